// What a relay answers to the client's opening handshake, and the frames that follow it: the
// client either refuses the answer with its "could not reach signalling server" text or reads
// the messages until the connection ends. The input is written back over a real socket on
// 127.0.0.1; "{accept}" in it becomes the accept value of the key the client sent, so that
// answers the client takes are reachable too.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "platform/runtime.h"
#include "signal/client.h"
#include "signal/websocket.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;
using boost::asio::ip::tcp;

namespace {

struct Rig {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string url = fmt::format("ws://127.0.0.1:{}/ws", acceptor.local_endpoint().port());
};

std::string with_accept(std::string_view input, std::string_view request) {
  constexpr std::string_view kKeyHeader = "Sec-WebSocket-Key: ";
  std::string key;
  if (const size_t at = request.find(kKeyHeader); at != std::string_view::npos) {
    const size_t start = at + kKeyHeader.size();
    key = request.substr(start, request.find("\r\n", start) - start);
  }
  constexpr std::string_view kPlaceholder = "{accept}";
  std::string out(input);
  for (size_t at = out.find(kPlaceholder); at != std::string::npos;
       at = out.find(kPlaceholder, at)) {
    const std::string accept = websocket_accept(key);
    out.replace(at, kPlaceholder.size(), accept);
    at += accept.size();
  }
  return out;
}

asio::awaitable<void> answer(tcp::acceptor& acceptor, std::string input) {
  auto [accept_ec, socket] = co_await acceptor.async_accept(use_tuple);
  if (accept_ec) co_return;
  std::string request;
  auto [read_ec, n] =
      co_await asio::async_read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", use_tuple);
  if (read_ec) co_return;
  const std::string bytes = with_accept(input, std::string_view(request).substr(0, n));
  co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Whatever the client still sends (its Close) is read until it hangs up.
  std::string rest;
  co_await asio::async_read(socket, asio::dynamic_buffer(rest, 1 << 20), use_tuple);
}

asio::awaitable<void> connect(std::string url) {
  auto client = co_await SignalClient::connect(url, {.connect_deadline = std::chrono::seconds(5)});
  if (!client) {
    FUZZ_CHECK(client.error().message().starts_with("could not reach signalling server at "));
    co_return;
  }
  while (co_await client->recv()) {
  }
  co_await SignalClient::close(std::move(*client));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  rig.io.restart();
  asio::co_spawn(rig.io, answer(rig.acceptor, std::string(fuzz::text(data, size))), asio::detached);
  asio::co_spawn(rig.io, connect(rig.url), asio::detached);
  rig.io.run();
  return 0;
}
