/*
 * Runs one coroutine on a thread of its own, beside a listener that is already bound when the
 * constructor returns, so the port is known before start.
 */
#include "tests/support/local_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace zorvel::test {

LocalServer::LocalServer()
    : acceptor_(io_,
                boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {}

LocalServer::~LocalServer() { stop(); }

void LocalServer::stop() {
  io_.stop();
  // Not joinable before start or after a first join, so stop may be called repeatedly, as the
  // destructor does.
  if (thread_.joinable()) thread_.join();
}

void LocalServer::start(boost::asio::awaitable<void> main) {
  boost::asio::co_spawn(io_, std::move(main), boost::asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

}  // namespace zorvel::test
