/*
 * Plays the server side of one WebSocket conversation and keeps a log of it. The serve() coroutine
 * reads the HTTP upgrade request, then refuses it or turns the socket into a WebSocket stream and
 * reads until an error, with record() adding a line at each step. The test thread reads that log
 * under the mutex, woken by the condition variable. Sends go through run_on_server(), which runs
 * them on the server's io_context and blocks until they finish. They use the stream, which exists
 * only after an upgrade that was not refused, so a test waits for "open" before it sends.
 */
#include "tests/support/ws_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <optional>

#include "platform/runtime.h"
#include "tests/support/local_server.h"

namespace zorvel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestServer::Impl {
  // First, so that it goes last: its io_context outlives the sockets below.
  LocalServer server;

  // A destructor's body runs before any member is destroyed, so the server is stopped while ws,
  // mutex and lines, which serve() uses, still exist.
  ~Impl() { server.stop(); }
  explicit Impl(Options o) : options(o) {}

  // Notifies after the lock is released, so a woken waiter can take the mutex at once.
  void record(std::string line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }

  asio::awaitable<void> serve() {
    auto [accept_ec, socket] = co_await server.acceptor().async_accept(use_tuple);
    if (accept_ec) co_return;
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The request is read here rather than by the WebSocket stream, so that it can be logged, and
    // refused with a plain HTTP response.
    auto [read_ec, n] = co_await http::async_read(socket, buffer, request, use_tuple);
    if (read_ec) {
      record("end " + read_ec.message());
      co_return;
    }
    record("request " + std::string(request.method_string()) + " " + std::string(request.target()));
    for (const auto& field : request) {
      record("header " + std::string(field.name_string()) + ": " + std::string(field.value()));
    }
    // Zero means accept. With 403, for example, the client gets an HTTP/1.1 403 with the
    // seven-byte body "refused", ws stays empty and "open" is never recorded.
    if (options.refuse_status != 0) {
      http::response<http::string_body> response(static_cast<http::status>(options.refuse_status),
                                                 11);
      response.body() = "refused";
      // Sets Content-Length from the body, so it must come after the body is assigned.
      response.prepare_payload();
      co_await http::async_write(socket, response, use_tuple);
      socket.shutdown(tcp::socket::shutdown_both);
      co_return;
    }
    ws.emplace(std::move(socket));
    // Beast calls this only from within a read on the stream, so control frames are logged while
    // the loop below is reading.
    ws->control_callback([this](websocket::frame_type kind, std::string_view payload) {
      switch (kind) {
        case websocket::frame_type::ping:
          record("ping " + std::string(payload));
          break;
        case websocket::frame_type::pong:
          record("pong " + std::string(payload));
          break;
        case websocket::frame_type::close: {
          // The payload of a close holds only the reason text; the code has to come from the
          // stream. A normal close without a reason gives "close 1000 " with a trailing space,
          // which an exact match must include.
          const auto reason = ws->reason();
          record("close " + std::to_string(reason.code) + " " +
                 std::string(reason.reason.data(), reason.reason.size()));
          break;
        }
      }
    });
    // The request has already been taken off the socket, so it is passed in; the overload without
    // it would wait for a second one.
    auto [accept_ws_ec] = co_await ws->async_accept(request, use_tuple);
    if (accept_ws_ec) {
      record("end " + accept_ws_ec.message());
      co_return;
    }
    record("open");
    // Ends the coroutine but not the connection: ws belongs to Impl and keeps the socket open.
    if (options.silent) co_return;
    for (;;) {
      beast::flat_buffer message;
      // Completes with a whole message, so one sent in several fragments still becomes one line.
      // After a close handshake the read fails, which puts an "end" line after the "close" line.
      auto [ec, size] = co_await ws->async_read(message, use_tuple);
      if (ec) {
        record("end " + ec.message());
        co_return;
      }
      record(std::string(ws->got_text() ? "text " : "binary ") +
             beast::buffers_to_string(message.data()));
    }
  }

  // The stream is not thread-safe, so its operations run on the io_context that serve() uses.
  // Capturing by reference works because the wait keeps this frame alive. Calling it from the
  // server's own thread would block the thread that has to run the operation.
  template <class Op>
  void run_on_server(Op op) {
    std::promise<void> done;
    asio::co_spawn(
        server.io(),
        [&]() -> asio::awaitable<void> {
          co_await op();
          done.set_value();
        },
        asio::detached);
    done.get_future().wait();
  }

  Options options;
  // Empty until the upgrade request has been read and not refused.
  std::optional<websocket::stream<tcp::socket>> ws;
  // Guards lines, which the server's thread writes and the test's thread reads.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> lines;
};

WsTestServer::WsTestServer() : WsTestServer(Options{}) {}

WsTestServer::WsTestServer(Options options) : impl_(std::make_unique<Impl>(options)) {
  impl_->server.start(impl_->serve());
}

WsTestServer::~WsTestServer() = default;

std::uint16_t WsTestServer::port() const { return impl_->server.port(); }

std::string WsTestServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

void WsTestServer::send_text(const std::string& text) {
  impl_->run_on_server([&]() -> asio::awaitable<void> {
    impl_->ws->text(true);
    // An error comes back in the ignored tuple instead of as an exception, so run_on_server()
    // still gets to release its waiting caller.
    co_await impl_->ws->async_write(asio::buffer(text), use_tuple);
  });
}

void WsTestServer::send_binary(const std::string& data) {
  impl_->run_on_server([&]() -> asio::awaitable<void> {
    impl_->ws->binary(true);
    co_await impl_->ws->async_write(asio::buffer(data), use_tuple);
  });
}

void WsTestServer::send_ping(const std::string& payload) {
  impl_->run_on_server([&]() -> asio::awaitable<void> {
    // A control frame carries at most 125 bytes of payload, and c_str() ends it at the first zero
    // byte.
    co_await impl_->ws->async_ping(websocket::ping_data(payload.c_str()), use_tuple);
  });
}

void WsTestServer::close() {
  impl_->run_on_server([&]() -> asio::awaitable<void> {
    co_await impl_->ws->async_close(websocket::close_code::normal, use_tuple);
  });
}

std::vector<std::string> WsTestServer::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->lines;
}

bool WsTestServer::wait_for(const std::function<bool(const std::string&)>& match,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Searches the whole log each time, so a line recorded before the call counts too. The predicate
  // runs with the mutex held and must not call events() or count().
  return impl_->changed.wait_for(lock, timeout, [&] {
    for (const auto& line : impl_->lines) {
      if (match(line)) return true;
    }
    return false;
  });
}

bool WsTestServer::wait_for_line(const std::string& line, std::chrono::milliseconds timeout) const {
  return wait_for([&](const std::string& l) { return l == line; }, timeout);
}

bool WsTestServer::wait_for_count(const std::string& line, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count(impl_->lines.begin(), impl_->lines.end(), line)) >=
           n;
  });
}

std::size_t WsTestServer::count(const std::string& line) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count(impl_->lines.begin(), impl_->lines.end(), line));
}

}  // namespace zorvel::test
