// The relay client over TLS, against a local wss server with certificates made for the test.
// The client trusts the system's roots; OpenSSL lets SSL_CERT_FILE name them, which this test
// points at its own certificate before the first TLS connection of the process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <filesystem>

#include "platform/runtime.h"
#include "signal/client.h"
#include "tests/support/child.h"
#include "tests/support/local_server.h"

namespace zorvel {
namespace {

namespace fs = std::filesystem;
namespace ssl = asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

struct Certificate {
  std::string cert;
  std::string key;
};

using namespace std::chrono_literals;

// A self-signed certificate for the name localhost.
Certificate make_certificate(const fs::path& folder, const std::string& name) {
  Certificate c{(folder / (name + ".pem")).string(), (folder / (name + ".key")).string()};
  auto made =
      test::run_child("/usr/bin/openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext",
                       "subjectAltName=DNS:localhost", "-keyout", c.key, "-out", c.cert});
  EXPECT_EQ(made.status, 0) << made.err;
  return c;
}

// Accepts wss connections and counts those whose opening handshake succeeded.
class TlsWsServer {
 public:
  // `hang_up`: close each connection once it is open, so that a client ends on its own.
  explicit TlsWsServer(const Certificate& certificate, bool hang_up = false)
      : tls_(ssl::context::tls_server), hang_up_(hang_up) {
    tls_.use_certificate_chain_file(certificate.cert);
    tls_.use_private_key_file(certificate.key, ssl::context::pem);
    server_.start(accept_loop());
  }
  ~TlsWsServer() { server_.stop(); }

  std::uint16_t port() const { return server_.port(); }
  int opened() const { return opened_; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await server_.acceptor().async_accept(use_tuple);
      if (ec) co_return;
      asio::co_spawn(server_.io(), session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    websocket::stream<ssl::stream<tcp::socket>> ws(std::move(socket), tls_);
    auto [tls_ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
    if (tls_ec) co_return;
    auto [ws_ec] = co_await ws.async_accept(use_tuple);
    if (ws_ec) co_return;
    ++opened_;
    if (hang_up_) co_return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (ec) co_return;
      buffer.consume(n);
    }
  }

  ssl::context tls_;
  bool hang_up_ = false;
  std::atomic<int> opened_{0};
  test::LocalServer server_;
};

TEST(SignalClientTls, VerifiesTheServerAgainstTheTrustedRootsAndItsName) {
  test::TempDir dir;
  const Certificate trusted = make_certificate(dir.path(), "trusted");
  const Certificate stranger = make_certificate(dir.path(), "stranger");
  ASSERT_EQ(::setenv("SSL_CERT_FILE", trusted.cert.c_str(), 1), 0);
  ASSERT_EQ(::setenv("SSL_CERT_DIR", dir.path().c_str(), 1), 0);
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime);

  TlsWsServer good(trusted);
  const std::string url = "wss://localhost:" + std::to_string(good.port()) + "/ws";
  auto client = (*runtime)->block_on(SignalClient::connect(url));
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ(good.opened(), 1);
  auto closed = (*runtime)->block_on([&]() -> asio::awaitable<Result<>> {
    co_await SignalClient::close(std::move(*client));
    co_return Result<>();
  }());
  EXPECT_TRUE(closed);

  // The address names the server by an IP address its certificate does not hold.
  const std::string by_address = "wss://127.0.0.1:" + std::to_string(good.port()) + "/ws";
  auto mismatch = (*runtime)->block_on(SignalClient::connect(by_address));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().message().starts_with("could not reach signalling server at " +
                                                     by_address + ": IO error: "))
      << mismatch.error().message();

  TlsWsServer bad(stranger);
  const std::string untrusted = "wss://localhost:" + std::to_string(bad.port()) + "/ws";
  auto refused = (*runtime)->block_on(SignalClient::connect(untrusted));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("could not reach signalling server at " +
                                                    untrusted +
                                                    ": IO error: certificate verify failed"))
      << refused.error().message();
  EXPECT_EQ(good.opened(), 1);
  EXPECT_EQ(bad.opened(), 0);
}

// The program itself, which opens OpenSSL only when it first needs it: the same verification on
// a real viewer's connection to its relay.
TEST(SignalClientTls, TheProgramVerifiesTheServerToo) {
  test::TempDir dir;
  const Certificate trusted = make_certificate(dir.path(), "trusted");
  const Certificate stranger = make_certificate(dir.path(), "stranger");
  const test::EnvChanges env = {{"SSL_CERT_FILE", trusted.cert},
                                {"SSL_CERT_DIR", dir.path()},
                                {"HOME", dir.path()},
                                {"XDG_CONFIG_HOME", {}},
                                {"DISPLAY", {}},
                                // A viewer runs GStreamer, whose leak report would end it with
                                // another status.
                                {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto watch = [&](std::uint16_t port) {
    return test::run_zorvel({"watch", "--code", "ABC-DEF", "--out", dir.path() + "/out.mkv",
                             "--server", "wss://localhost:" + std::to_string(port) + "/ws"},
                            {.env = env, .timeout = 30s});
  };

  TlsWsServer good(trusted, true);
  const auto reached = watch(good.port());
  EXPECT_FALSE(reached.timed_out);
  EXPECT_EQ(good.opened(), 1) << reached.err;
  EXPECT_EQ(reached.err.find("certificate"), std::string::npos) << reached.err;

  TlsWsServer bad(stranger, true);
  const auto refused = watch(bad.port());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("could not reach signalling server at wss://localhost:" +
                             std::to_string(bad.port()) + "/ws: IO error: certificate verify failed"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(bad.opened(), 0);
}

}  // namespace
}  // namespace zorvel
