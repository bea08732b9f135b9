#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <thread>

namespace zorvel::test {

// The shared part of the tests' local servers: a listener on 127.0.0.1 with an ephemeral port
// and one thread running the server's io_context, stopped and joined when the value goes.
class LocalServer {
 public:
  LocalServer();
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  // Runs the server's main coroutine on the server thread.
  void start(boost::asio::awaitable<void> main);
  // Stops the thread; what the server holds can then be released. Pending coroutines go with
  // the io_context, when the value goes.
  void stop();

  boost::asio::io_context& io() { return io_; }
  boost::asio::ip::tcp::acceptor& acceptor() { return acceptor_; }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context io_;
  // Keeps the thread running after the main coroutine ends: a test may still hand the server
  // work (a send to a peer that has gone), which must complete rather than wait for ever.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace zorvel::test
