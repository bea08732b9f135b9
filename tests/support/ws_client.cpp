/*
 * Talks to a server on loopback through a raw socket, one-shot HTTP exchanges or a WebSocket
 * client. The Asio-based code starts an operation whose handler sets a flag, then runs the
 * io_context on the calling thread until the flag is set or time runs out, so a client progresses
 * only while some call runs its context. WsClient keeps at most one read outstanding, even across
 * calls: start_read begins it, and its handler either stores a text message in ready_ for recv or
 * marks the connection ended.
 */
#include "tests/support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>

namespace zorvel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// `done` is a reference because a handler changes it while this loop runs.
bool run_io_until(asio::io_context& io, const bool& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // A context that runs out of work stops itself, and run_one_for would then return at once
    // without running anything.
    if (io.stopped()) io.restart();
    io.run_one_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return true;
}

}  // namespace

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect counts as closed, so read_until fails at once and wait_closed returns true.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) closed_ = true;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, and the loop sends the rest. MSG_NOSIGNAL turns
    // a write to a closed peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::read_some(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // The cast rounds down, so 0.9 ms left already counts as a time-out.
  if (left.count() <= 0) return false;
  pollfd poll_fd{fd_, POLLIN, 0};
  if (::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero is the peer's orderly end and a negative result an error such as a reset. Both set
  // closed_, while a time-out leaves it false, which is how wait_closed tells them apart.
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  received_.append(chunk, static_cast<size_t>(n));
  return true;
}

bool RawConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches everything received so far, so text split over two reads is found. Nothing is
  // consumed: asking for the same text again succeeds at once.
  while (received_.find(text) == std::string::npos) {
    if (!read_some(deadline)) return false;
  }
  return true;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_some(deadline)) {
  }
  return closed_;
}

std::string masked_text_frame(std::string_view text) {
  std::string frame;
  frame += static_cast<char>(0x81);
  // The top bit marks the payload as masked, as client frames must be: 5 bytes of text give 0x85.
  if (text.size() < 126) {
    frame += static_cast<char>(0x80 | text.size());
  } else {
    // A length field of 126 announces a 16-bit length, high byte first: 300 bytes give 0xFE 0x01
    // 0x2C. The text must therefore not exceed 65535 bytes.
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>((text.size() >> 8) & 0xff);
    frame += static_cast<char>(text.size() & 0xff);
  }
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  frame.append(reinterpret_cast<const char*>(mask), 4);
  // The four mask bytes repeat along the text: a leading 'H' (0x48) becomes 0x48 ^ 0x12 = 0x5A.
  for (size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

HttpReply http_exchange(uint16_t port, const std::string& request, bool head,
                        std::chrono::milliseconds timeout) {
  asio::io_context io;
  tcp::socket socket(io);
  // This overload throws when the connection fails, whereas a time-out or a failed read gives an
  // empty reply with status 0.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  bool done = false;
  beast::error_code failure;
  asio::async_write(socket, asio::buffer(request), [&](beast::error_code ec, size_t) {
    failure = ec;
    done = true;
  });
  // A server may answer and close before it has read everything (a body over its limit): read
  // the answer even when the write failed.
  if (!run_io_until(io, done, timeout)) return {};
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A HEAD answer may state a Content-Length with no body behind it; without the skip the parser
  // would wait for those bytes.
  parser.skip(head);
  // Lifts Beast's default limit, so that a large body is not reported as a failed read.
  parser.body_limit(std::numeric_limits<uint64_t>::max());
  done = false;
  http::async_read(socket, buffer, parser, [&](beast::error_code ec, size_t) {
    // Replaces any error the write left, so the read alone decides the outcome.
    failure = ec;
    done = true;
  });
  if (!run_io_until(io, done, timeout) || failure) return {};
  HttpReply reply;
  const auto& response = parser.get();
  reply.status = static_cast<int>(response.result_int());
  for (const auto& field : response) {
    std::string name(field.name_string());
    // Names keep the sender's spelling until here. After lower-casing, emplace also ignores
    // repeats that differ only in case.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    reply.headers.emplace(name, std::string(field.value()));
  }
  reply.body = response.body();
  return reply;
}

HttpReply http_request(uint16_t port, std::string_view method, std::string_view path,
                       std::string_view extra_headers, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers);
  // A POST without a body still states a length of 0, while other methods without one omit the
  // header.
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n\r\n";
  request += body;
  return http_exchange(port, request, method == "HEAD");
}

WsClient::WsClient(std::shared_ptr<asio::io_context> io)
    : io_(std::move(io)), ws_(*io_), alive_(std::make_shared<bool>(true)) {}

WsClient::~WsClient() {
  *alive_ = false;
  // Closing the socket makes a pending read complete with an error, which is what lets the wait
  // below end.
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
  // A read still pending refers to this client: let it finish before the client goes.
  if (reading_) run_io_until(*io_, read_done_, std::chrono::seconds(2));
}

std::unique_ptr<WsClient> WsClient::connect(uint16_t port, std::shared_ptr<asio::io_context> io,
                                            std::chrono::milliseconds timeout, int receive_buffer,
                                            std::string_view source) {
  if (!io) io = std::make_shared<asio::io_context>();
  std::unique_ptr<WsClient> client(new WsClient(io));
  beast::error_code ec;
  auto& socket = client->ws_.next_layer();
  socket.open(tcp::v4(), ec);
  // Set before connecting, because TCP settles its window scaling during the connection handshake.
  if (receive_buffer > 0)
    socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
  socket.set_option(tcp::no_delay(true), ec);
  if (!source.empty()) {
    const auto from = asio::ip::make_address(source, ec);
    // Port 0 lets the system pick the local port, so only the address is fixed.
    if (!ec) socket.bind(tcp::endpoint(from, 0), ec);
    if (ec) return nullptr;
  }
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return nullptr;
  // Keeps each message in a single frame instead of letting Beast split it.
  client->ws_.auto_fragment(false);
  client->ws_.read_message_max(64 * 1024 * 1024);
  // Beast handles incoming control frames inside a read, so last_pong_ changes only while a read
  // is in progress, not during ping() by itself.
  client->ws_.control_callback(
      [client = client.get()](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) client->last_pong_ = std::string(payload);
      });
  bool done = false;
  client->ws_.async_handshake("127.0.0.1", "/ws", [&](beast::error_code handshake_error) {
    ec = handshake_error;
    done = true;
  });
  if (!client->run_until(done, timeout) || ec) return nullptr;
  return client;
}

bool WsClient::run_until(const bool& done, std::chrono::milliseconds timeout) {
  return run_io_until(*io_, done, timeout);
}

void WsClient::start_read() {
  // Beast allows one read at a time, so a read left over from a timed-out recv is used again. recv
  // calls this only with ready_ empty, so no message is overwritten.
  if (reading_ || ended_) return;
  reading_ = true;
  read_done_ = false;
  buffer_.clear();
  ws_.async_read(buffer_, [this, alive = alive_](beast::error_code ec, size_t) {
    // Set before the `alive` test, because the destructor waits for this flag after clearing
    // *alive_.
    read_done_ = true;
    if (!*alive) return;
    reading_ = false;
    if (ec) {
      ended_ = true;
      end_reason_ = ec.message();
      // Beast reports `closed` after a Close frame; a dropped TCP connection gives a different
      // error.
      got_close_frame_ = ec == websocket::error::closed;
      return;
    }
    // A binary message ends the read but leaves ready_ empty, so recv passes over it and starts
    // another read.
    if (ws_.got_text()) ready_ = beast::buffers_to_string(buffer_.data());
  });
}

void WsClient::send(std::string_view text) {
  if (ended_) return;
  bool done = false;
  // The message type is a setting of the stream, and an earlier send_binary may have left it on
  // binary.
  ws_.text(true);
  ws_.async_write(asio::buffer(text.data(), text.size()),
                  [&](beast::error_code, size_t) { done = true; });
  // Running the context can also complete a pending read, so a message may land in ready_ during a
  // send.
  run_until(done, std::chrono::seconds(10));
}

void WsClient::send_binary(std::string_view bytes) {
  if (ended_) return;
  bool done = false;
  ws_.binary(true);
  ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                  [&](beast::error_code, size_t) { done = true; });
  run_until(done, std::chrono::seconds(10));
}

void WsClient::ping(std::string_view payload) {
  bool done = false;
  ws_.async_ping(websocket::ping_data(payload.data(), payload.size()),
                 [&](beast::error_code) { done = true; });
  run_until(done, std::chrono::seconds(5));
}

std::optional<std::string> WsClient::recv(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before ended_, so a message that had already arrived is still returned after drop().
    if (ready_) return std::exchange(ready_, std::nullopt);
    if (ended_) return std::nullopt;
    start_read();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // On time-out the read stays pending for the next call. When it finishes in time, the loop
    // goes round to return the text, note the end or read again.
    if (left.count() <= 0 || !run_until(read_done_, left))
      return ready_ ? std::exchange(ready_, std::nullopt) : std::nullopt;
  }
}

std::optional<std::string> WsClient::recv_containing(std::string_view text,
                                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Each pass gets only what remains of the whole limit: after 3 s of 5 s, recv may wait 2 s.
    auto message = recv(left);
    if (!message) return std::nullopt;
    if (message->find(text) != std::string::npos) return message;
  }
}

bool WsClient::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Receiving is what notices the end, since ended_ is set by the read handler.
    recv(left);
  }
  return true;
}

void WsClient::close() {
  bool done = false;
  // ended_ is not set here; a pending or later read records the end.
  ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
  run_until(done, std::chrono::seconds(5));
}

void WsClient::drop() {
  beast::error_code ignored;
  ws_.next_layer().close(ignored);
  // Lets the cancelled read's handler run, which clears reading_ and records the error.
  if (reading_) run_until(read_done_, std::chrono::seconds(2));
  // Needed when no read was pending to note the end; end_reason_ then stays empty.
  ended_ = true;
}

}  // namespace zorvel::test
