#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorvel::test {

// One HTTP answer as a client sees it. Header names are lower case; the first value counts.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has_header(const std::string& name) const { return headers.contains(name); }
};

// Sends raw request text to 127.0.0.1:port and reads one answer (without a body for HEAD).
HttpReply http_exchange(uint16_t port, const std::string& request, bool head = false,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
// A GET (or another method) of path with extra header lines ("Name: value\r\n" each).
HttpReply http_request(uint16_t port, std::string_view method, std::string_view path,
                       std::string_view extra_headers = "", std::string_view body = "");

// A plain TCP connection to 127.0.0.1:port for what the other clients will not send: requests
// cut short, bytes behind a request, hand-made frames.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send(std::string_view bytes);
  // Reads until `text` has arrived (true), or the time-out passes or the peer closes (false).
  bool read_until(std::string_view text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the peer closes the connection within the time-out.
  bool wait_closed(std::chrono::milliseconds timeout);
  // Everything read so far.
  const std::string& received() const { return received_; }

 private:
  // One read of at most the time left; false once the peer has closed or on time-out.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// A client's masked WebSocket text frame holding `text` (a single frame, FIN set).
std::string masked_text_frame(std::string_view text);

// A WebSocket client of the relay on 127.0.0.1. Not thread-safe; several clients may share one
// io_context when they are driven from one thread.
class WsClient {
 public:
  // Connects and completes the opening handshake on "/ws"; nullptr when either fails. A
  // receive_buffer above 0 shrinks the socket's receive buffer, so that a client that stops
  // reading backs the relay up quickly. A source (another loopback address, "127.0.0.2") makes
  // the client come from there.
  static std::unique_ptr<WsClient> connect(
      uint16_t port, std::shared_ptr<boost::asio::io_context> io = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(10), int receive_buffer = 0,
      std::string_view source = {});
  ~WsClient();

  void send(std::string_view text);
  void send_binary(std::string_view bytes);
  void ping(std::string_view payload);
  // The next text message, or nothing on time-out or once the connection has ended.
  std::optional<std::string> recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Receives until a message containing `text` arrives; the messages passed over are dropped.
  std::optional<std::string> recv_containing(
      std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once reading has ended (the relay closed the connection or it failed), waiting up to the
  // time-out for it. Messages that arrive meanwhile are dropped.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The error that ended reading (empty while open).
  std::string end_reason() const { return end_reason_; }
  bool got_close_frame() const { return got_close_frame_; }
  std::string last_pong() const { return last_pong_; }
  // Starts a Close handshake.
  void close();
  // Drops the TCP connection without any Close frame.
  void drop();

 private:
  explicit WsClient(std::shared_ptr<boost::asio::io_context> io);
  void start_read();
  bool run_until(const bool& done, std::chrono::milliseconds timeout);

  std::shared_ptr<boost::asio::io_context> io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
  bool reading_ = false;
  bool read_done_ = false;
  bool ended_ = false;
  bool got_close_frame_ = false;
  std::string end_reason_;
  std::string last_pong_;
  std::optional<std::string> ready_;
  std::shared_ptr<bool> alive_;
};

}  // namespace zorvel::test
