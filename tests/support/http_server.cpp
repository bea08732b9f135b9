/*
 * Answers HTTP requests with whatever a test's handler returns, on the server thread of a
 * LocalServer. The accept loop starts one session coroutine for each connection, and a session
 * reads a request, records its target, calls the handler and writes the reply, until the
 * connection ends or a reply says never. Only the list of targets is shared with the test's
 * thread, under a mutex. The destructor joins the server thread before the handler and that list
 * are destroyed.
 */
#include "tests/support/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "platform/runtime.h"
#include "tests/support/local_server.h"

namespace zorvel::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpTestServer::Impl {
  // First, so that it goes last: its io_context outlives the sockets below.
  LocalServer server;

  // The members declared after the server are destroyed before it. Joining the thread here, ahead
  // of them all, keeps a running session from using a handler, mutex or list that is already gone.
  ~Impl() { server.stop(); }
  explicit Impl(RequestHandler h) : handler(std::move(h)) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await server.acceptor().async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(server.io(), session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    // Kept across requests: a read may take in bytes beyond the end of one request, and the next
    // read must start with them.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> request;
      auto [read_ec, n] = co_await http::async_read(socket, buffer, request, use_tuple);
      if (read_ec) co_return;
      Request whole{
          std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request)
        whole.headers.emplace_back(field.name_string(), field.value());
      {
        // Recorded before the handler runs, so a request that is never answered still shows in
        // targets(). The lock is released first, so a handler may call targets() itself.
        std::lock_guard lock(mutex);
        received.push_back(whole.target);
      }
      // Runs on the only server thread, so a handler that blocks holds up the other connections
      // too. Reply::delay waits on a timer instead, which leaves them running.
      const Reply reply = handler(whole);
      if (reply.delay.count() > 0) {
        asio::steady_timer pause(server.io(), reply.delay);
        co_await pause.async_wait(use_tuple);
      }
      if (reply.never) {
        // Keep the connection open, silent, until the server goes.
        asio::steady_timer forever(server.io(), asio::steady_timer::time_point::max());
        co_await forever.async_wait(use_tuple);
        co_return;
      }
      http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
      response.set(http::field::content_type, "application/json");
      // set replaces a field of the same name, so a content type given here wins over the default,
      // and of two equal names the last one stays.
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Needs the body in place: it derives Content-Length from it, which tells the client where
      // the reply ends on a kept connection.
      response.prepare_payload();
      auto [write_ec, written] = co_await http::async_write(socket, response, use_tuple);
      if (write_ec || !request.keep_alive()) co_return;
    }
  }

  RequestHandler handler;
  mutable std::mutex mutex;
  std::vector<std::string> received;
};

HttpTestServer::HttpTestServer(Handler handler)
    : HttpTestServer(RequestHandler(
          [h = std::move(handler)](const Request& request) { return h(request.target); })) {}

HttpTestServer::HttpTestServer(RequestHandler handler)
    : impl_(std::make_unique<Impl>(std::move(handler))) {
  // The coroutine uses the Impl through its this pointer, so it is started only once the Impl is
  // at its final address.
  impl_->server.start(impl_->accept_loop());
}

std::string HttpTestServer::Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return value;
  }
  return {};
}

bool HttpTestServer::Request::has_header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (beast::iequals(key, name)) return true;
  }
  return false;
}

HttpTestServer::~HttpTestServer() = default;

std::uint16_t HttpTestServer::port() const { return impl_->server.port(); }

std::string HttpTestServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> HttpTestServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->received;
}

}  // namespace zorvel::test
