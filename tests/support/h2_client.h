#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/ws_client.h"

struct nghttp2_session;

namespace zorvel::test {

// An HTTP/2 client (cleartext, prior knowledge) of 127.0.0.1 on libnghttp2's client side, over
// a blocking socket driven from the calling thread. Streams are submitted, then the connection
// is run until what the test waits for has happened.
class H2Client {
 public:
  explicit H2Client(uint16_t port);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  // A request; extra headers are lower-case name and value pairs. Returns the stream id.
  int32_t submit(std::string_view method, std::string_view path,
                 std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string body = "");
  // Resets a stream of ours (CANCEL).
  void reset(int32_t id);
  // Runs the connection until `done` holds (true) or the time-out passes or it ends (false).
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // One request, run until it is answered: status 0 when it was not.
  HttpReply request(std::string_view method, std::string_view path,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::string body = "");

  bool answered(int32_t id) const;
  const HttpReply& reply(int32_t id) { return replies_[id]; }
  // The error code the server reset a stream with (-1 when it did not).
  int64_t reset_code(int32_t id) const;
  bool goaway_received() const { return goaway_; }
  // The server closed the connection (or it failed).
  bool closed() const { return closed_; }
  // Bytes written straight to the socket, past the session (for hostile frames).
  void send_raw(std::string_view bytes);

 private:
  struct Callbacks;
  bool flush();

  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, HttpReply> replies_;
  std::map<int32_t, bool> complete_;
  std::map<int32_t, int64_t> resets_;
  std::map<int32_t, std::pair<std::string, size_t>> bodies_;  // request bodies being sent
  bool goaway_ = false;
  bool closed_ = false;
};

// A raw HTTP/2 frame: 9-byte header and payload.
std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload);

}  // namespace zorvel::test
