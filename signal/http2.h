#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "signal/http.h"

struct nghttp2_session;

namespace zorvel {

// The relay's HTTP/2 side (cleartext, by prior knowledge): a connection that opens with the
// client preface is served here, each stream as one request through the same router as the
// HTTP/1.1 connections.

// The 24 bytes an HTTP/2 client opens its connection with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Streams a connection may have open at once, counting those whose handlers still run after a
// reset: more are refused (REFUSED_STREAM) before they cost a handler.
inline constexpr size_t kHttp2MaxStreams = 100;
// The largest header block of a request, as HPACK counts it (name, value and 32 per field): the
// same as the HTTP/1.1 head limit. A larger one ends the connection, as an oversized head does.
inline constexpr size_t kHttp2HeaderListLimit = 8 * 1024;
// The bytes of one header block on the wire (its HEADERS and CONTINUATION frames together), which
// the library gathers before a field reaches the limit above: a literal field is never larger on
// the wire than it counts, so twice the list limit leaves room for padding and table updates.
// A longer block ends the connection.
inline constexpr size_t kHttp2HeaderBlockLimit = 2 * kHttp2HeaderListLimit;
// Flow-control windows: a stream may have this much body in the relay before its handler reads
// it, and a connection all its streams together no more: what one connection holds unread stays
// near what an HTTP/1.1 connection may. A body is taken from the window only as its reader
// consumes it.
inline constexpr int32_t kHttp2StreamWindow = 64 * 1024;
inline constexpr int32_t kHttp2ConnectionWindow = kHttp2StreamWindow;
// Streams a client may reset, or have refused, in a burst, and how many more per second after:
// past that it is opening streams only to drop them, and the connection ends.
inline constexpr uint64_t kHttp2WastedStreamBurst = 1000;
inline constexpr uint64_t kHttp2WastedStreamRate = 33;
// CONTINUATION frames after one HEADERS frame; more end the connection.
inline constexpr size_t kHttp2MaxContinuations = 8;
// Requests taken from the input before their handlers run and their answers are written: what
// is left of the input waits, as an HTTP/1.1 connection reads the next request only after the
// answer. One read may hold many requests; this keeps what their answers hold in step.
inline constexpr size_t kHttp2RequestBatch = 4;
// Answers queued on a connection and held back by the client's windows: at this many a new
// stream is refused (REFUSED_STREAM) instead of adding its answer to them. Streams whose handlers
// still wait (long polls) have no answer and do not count.
inline constexpr size_t kHttp2MaxHeldAnswers = 4;
// The dynamic table of the encoder of our answers' headers.
inline constexpr size_t kHttp2EncoderTableSize = 512;
// Bytes gathered from the session into one socket write.
inline constexpr size_t kHttp2WriteChunk = 64 * 1024;

// One stream's request as the session collects it, and its answer while it is sent.
struct Http2Stream {
  HttpRequestHead head;
  size_t header_bytes = 0;
  std::string body;  // received and not yet taken by the body reader
  uint64_t body_received = 0;
  size_t unconsumed = 0;   // received bytes not yet given back to the flow-control windows
  bool head_done = false;  // the header block is complete and checked
  bool body_done = false;  // the client ended its side of the stream
  bool closed = false;     // reset, or its connection ended: nobody will read the answer
  bool handler_done = false;
  // The answer's body while it is sent: its head went to the library with the answer.
  std::string response_body;
  size_t response_sent = 0;
  // When the answer was queued; none until it is. Its last frame may not be out yet.
  std::optional<std::chrono::steady_clock::time_point> answered_at;
  bool answer_sent = false;   // the answer's last frame went to the output
  uint64_t answer_order = 0;  // the answer's place among those the connection queued
};

// The protocol state of one connection: fed the bytes read and asked for the bytes to write. It
// does no input or output of its own; its callbacks only collect each stream's head and body.
class Http2Session {
 public:
  Http2Session();
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Whether the session could be created (the library may be missing).
  bool ok() const { return session_ != nullptr; }

  // Takes bytes read from the client; false once the connection must end (a protocol error: the
  // GOAWAY is queued for writing).
  bool receive(std::string_view bytes);
  // Whether input was left unread after a batch of requests (kHttp2RequestBatch); it goes on
  // with resume() once their handlers ran and their answers were written.
  bool paused() const { return !pending_.empty(); }
  bool resume() { return receive(std::exchange(pending_, {})); }
  // Streams whose requests are complete and checked since the last call, in order, each once:
  // they go to the router.
  std::vector<int32_t> take_started();
  // Streams whose state changed (body bytes, end of body, closed) since the last call.
  std::vector<int32_t> take_changed();
  // The stream's record, or null once it is gone.
  Http2Stream* stream(int32_t id);

  // Takes the body received so far and gives its bytes back to the windows.
  std::string take_body(int32_t id);
  // Queues the answer of a stream; a HEAD answer keeps its headers but sends no body.
  void answer(int32_t id, HttpResponse response, bool head_only);
  // The handler of a stream has ended; its record goes once the stream is closed too.
  void handler_finished(int32_t id);
  // The connection is gone: every stream is closed.
  void end();

  // The next bytes to write (empty when there are none); valid until the next call.
  std::string_view next_output();
  bool wants_read() const;
  bool wants_write() const;
  // Records whose handlers run or whose answers are not yet sent.
  size_t streams_in_flight() const { return streams_.size(); }
  // Whether a request is being served: a stream whose handler runs, or whose answer is queued and
  // not yet out. A header block still arriving, or a control frame, is no request being served.
  bool serving() const;
  // Answers that were queued before the output was last drained and are still not out: only the
  // client's windows hold them.
  size_t held_answers() const;
  // When the longest-waiting answer that is not yet out was queued, if any.
  std::optional<std::chrono::steady_clock::time_point> oldest_unsent_answer() const;

 private:
  struct Callbacks;
  void fail(uint32_t error_code);
  bool spend_wasted_stream();
  void drop_if_finished(int32_t id);

  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, Http2Stream> streams_;
  std::vector<int32_t> started_;
  std::vector<int32_t> changed_;
  size_t header_block_bytes_ = 0;  // of the header block being received
  std::string pending_;            // input left after a batch of requests
  uint64_t answers_queued_ = 0;
  uint64_t drained_after_ = 0;  // answers queued when the output was last drained
  bool failed_ = false;
  double wasted_tokens_ = static_cast<double>(kHttp2WastedStreamBurst);
  std::chrono::steady_clock::time_point wasted_refill_ = std::chrono::steady_clock::now();
};

// Serves one connection whose first bytes, `received`, hold the client preface, until the client
// closes it or breaks the protocol, or one of the HTTP/1.1 limits passes: time_limit with no
// request being served (counted from `idle_since`, when the connection began to wait for its
// first request, and from the end of each request after), whatever frames come meanwhile; an
// answer not out within time_limit of being queued; one write that waited that long for the
// client. client is the peer's address, which the per-client limits count the connection's
// requests by.
asio::awaitable<void> serve_http2(tcp::socket socket, std::string received,
                                  std::chrono::steady_clock::time_point idle_since,
                                  std::chrono::seconds time_limit,
                                  std::optional<asio::ip::address> client, RouteRequest route);

}  // namespace zorvel
