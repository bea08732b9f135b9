/*
 * Drives an nghttp2 client session by hand over one socket. Submitting queues frames in the
 * session, flush moves them to the socket, and run_until feeds received bytes back in, which fires
 * the callbacks that fill the maps of replies, finished streams and resets, keyed by stream id.
 * There is no background thread, so answers are noticed only while run_until is running.
 */
#include "tests/support/h2_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zorvel::test {

// Nested in H2Client so that these C-style callbacks can reach its private members; user_data is
// the client pointer given to the session when it was created.
struct H2Client::Callbacks {
  static H2Client& self(void* user_data) { return *static_cast<H2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                       void* user_data) {
    // The entry is created by the first header, so a reply can exist before its stream is
    // complete.
    HttpReply& reply = self(user_data).replies_[frame->hd.stream_id];
    const std::string key(reinterpret_cast<const char*>(name), name_size);
    const std::string text(reinterpret_cast<const char*>(value), value_size);
    if (key == ":status") {
      reply.status = std::stoi(text);
    } else {
      reply.headers.emplace(key, text);
    }
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t size,
                     void* user_data) {
    self(user_data).replies_[id].body.append(reinterpret_cast<const char*>(data), size);
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    H2Client& c = self(user_data);
    if (frame->hd.type == NGHTTP2_GOAWAY) c.goaway_ = true;
    // The end of a stream is marked on HEADERS when the answer has no body and on the last DATA
    // frame otherwise.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c.complete_[frame->hd.stream_id] = true;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM)
      c.resets_[frame->hd.stream_id] = frame->rst_stream.error_code;
    return 0;
  }
  // Called while the session produces output, as often as the body needs. With 20000 bytes and
  // room for 16384, the first call copies 16384 and the second 3616, and only then is EOF set,
  // which ends the request.
  static ssize_t read_body(nghttp2_session*, int32_t id, uint8_t* out, size_t size, uint32_t* flags,
                           nghttp2_data_source*, void* user_data) {
    auto& [body, sent] = self(user_data).bodies_[id];
    const size_t n = std::min(size, body.size() - sent);
    std::memcpy(out, body.data() + sent, n);
    sent += n;
    if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

H2Client::H2Client(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("could not connect");
  // Small frames leave at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_client_new(&session_, callbacks, this);
  // The session has its own copy of the callbacks by now.
  nghttp2_session_callbacks_del(callbacks);
  // The client's SETTINGS must open the connection; flush sends it together with the connection
  // preface that nghttp2 adds.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  flush();
}

H2Client::~H2Client() {
  nghttp2_session_del(session_);
  ::close(fd_);
}

int32_t H2Client::submit(std::string_view method, std::string_view path,
                         std::vector<std::pair<std::string, std::string>> headers,
                         std::string body) {
  // Pseudo-headers must come before ordinary ones, so the caller's headers are appended.
  std::vector<std::pair<std::string, std::string>> all{{":method", std::string(method)},
                                                       {":scheme", "http"},
                                                       {":authority", "127.0.0.1"},
                                                       {":path", std::string(path)}};
  all.insert(all.end(), headers.begin(), headers.end());
  // These entries point into the strings of all, which must not change until the request is
  // submitted. With no flags set, nghttp2 then copies names and values.
  std::vector<nghttp2_nv> nv;
  for (auto& [name, value] : all) {
    nv.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                            reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                            NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_body;
  const bool has_body = !body.empty();
  // Without a provider the HEADERS frame itself ends the stream.
  const int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                            has_body ? &provider : nullptr, nullptr);
  // The id is known only after submitting, and read_body looks the body up by id while flush runs,
  // so it has to be stored between the two.
  if (has_body) bodies_[id] = {std::move(body), 0};
  flush();
  return id;
}

void H2Client::reset(int32_t id) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

void H2Client::send_raw(std::string_view bytes) {
  // Frames already queued go out first, so the raw bytes do not land in front of them.
  flush();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a SIGPIPE
    // that would end the test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      closed_ = true;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns true once the session has nothing left to send, false on a session or socket error. Each
// chunk stays valid only until the next nghttp2_session_mem_send, so it is written out completely
// first.
bool H2Client::flush() {
  for (;;) {
    const uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) return n == 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        closed_ = true;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
  }
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before closed_, so something that already happened counts even after
  // the connection has ended.
  while (!done()) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again, where the time left is worked out anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[16384];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      // Asked once more because closed_ has just changed: a wait for closed() succeeds here.
      return done();
    }
    // A client that cannot read the server's bytes has no use for the connection any more.
    if (nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer),
                                 static_cast<size_t>(n)) < 0) {
      closed_ = true;
      return done();
    }
    // Received frames can call for output, such as acknowledgements, window updates or more of a
    // request body once the server's window opens.
    flush();
  }
  return true;
}

HttpReply H2Client::request(std::string_view method, std::string_view path,
                            std::vector<std::pair<std::string, std::string>> headers,
                            std::string body) {
  const int32_t id = submit(method, path, std::move(headers), std::move(body));
  // A reset also ends the wait, so a refused stream does not use up the whole time-out. Headers
  // received before such a reset are not returned.
  run_until([&] { return answered(id) || reset_code(id) >= 0; });
  return answered(id) ? replies_[id] : HttpReply{};
}

bool H2Client::answered(int32_t id) const { return complete_.contains(id); }

int64_t H2Client::reset_code(int32_t id) const {
  auto it = resets_.find(id);
  return it == resets_.end() ? -1 : it->second;
}

// Length and stream id are big-endian: a payload of 300 bytes gives 00 01 2c. The mask 0x7f clears
// the reserved top bit of the id. Type, flags and payload are not checked against each other, so
// malformed frames can be built.
std::string h2_frame(uint8_t type, uint8_t flags, uint32_t stream_id, std::string_view payload) {
  std::string frame;
  const size_t size = payload.size();
  frame.push_back(static_cast<char>((size >> 16) & 0xff));
  frame.push_back(static_cast<char>((size >> 8) & 0xff));
  frame.push_back(static_cast<char>(size & 0xff));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<char>((stream_id >> shift) & (shift == 24 ? 0x7f : 0xff)));
  frame.append(payload);
  return frame;
}

}  // namespace zorvel::test
