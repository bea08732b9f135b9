/*
 * Drives SignalClient against a local WebSocket server and checks both ends: the handshake,
 * messages each way, bad input, limits, pings, closing and failed connects. The fixture owns the
 * runtime, and its helpers run the client's coroutines to completion with block_on, so a test body
 * reads as sequential code. The server logs events as text lines such as "open" or "end ...", and
 * tests wait for a line before relying on that step. A client handed to close() is moved from and
 * must not be used again.
 */
#include "signal/client.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/runtime.h"
#include "signal/relay.h"
#include "tests/support/ws_server.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::WsTestServer;

class SignalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so the helpers can dereference
    // runtime_ without checking it.
    auto built = build_runtime();
    ASSERT_TRUE(built);
    runtime_ = std::move(*built);
  }

  Result<SignalClient> connect(const std::string& url, SignalClientOptions options = {}) {
    return runtime_->block_on(SignalClient::connect(url, options));
  }

  // The next message, or none when the queue ended; an error if nothing came within 10 s.
  Result<std::optional<Signal>> recv(SignalClient& client) {
    // The coroutine reaches client through the lambda's captures, so the temporary lambda must
    // outlive it. It does, because block_on returns before the full expression ends.
    return runtime_->block_on([&]() -> asio::awaitable<Result<std::optional<Signal>>> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
      // The operator || finishes with whichever side completes first and cancels the other. Index
      // 0 holds the result of recv, index 1 means the timer won.
      auto got = co_await (client.recv() || timer.async_wait(asio::use_awaitable));
      if (got.index() == 1) co_return fail("nothing received");
      co_return std::get<0>(std::move(got));
    }());
  }

  void close(SignalClient client) {
    auto closed = runtime_->block_on([&]() -> asio::awaitable<Result<>> {
      co_await SignalClient::close(std::move(client));
      co_return Result<>();
    }());
    // ASSERT_TRUE returns from this helper only; the calling test is marked failed but carries on.
    ASSERT_TRUE(closed);
  }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(SignalClientTest, MessagesGoBothWaysOverTheExactHandshake) {
  WsTestServer server;
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server.wait_for_line("open"));
  std::vector<std::string> request;
  for (const auto& line : server.events()) {
    if (line.starts_with("request ") || line.starts_with("header ")) {
      // The key is random for each handshake, so its value is cut off. All other header lines are
      // compared whole.
      request.push_back(line.starts_with("header Sec-WebSocket-Key: ") ? "header Sec-WebSocket-Key"
                                                                       : line);
    }
  }
  const std::vector<std::string> expected{"request GET /ws",
                                          "header Host: 127.0.0.1:" + std::to_string(server.port()),
                                          "header Connection: Upgrade",
                                          "header Upgrade: websocket",
                                          "header Sec-WebSocket-Version: 13",
                                          "header Sec-WebSocket-Key"};
  // Comparing whole vectors also fixes the order of the headers and fails on an extra one.
  EXPECT_EQ(request, expected);

  const Signal join = Signal::Join{"ABC"};
  ASSERT_TRUE(client->send(join));
  const Signal ice = Signal::Ice{"", 1, std::string(10000, 'c')};  // one frame, however long
  ASSERT_TRUE(client->sender().send(ice));
  EXPECT_TRUE(server.wait_for_line("text " + encode_signal(join)));
  EXPECT_TRUE(server.wait_for_line("text " + encode_signal(ice)));

  const Signal hosting = Signal::Hosting{"XYZ", "diag"};
  server.send_text(encode_signal(hosting));
  auto got = recv(*client);
  ASSERT_TRUE(got) << got.error().message();
  // An empty optional does not equal a Signal, so this also fails if the queue ended instead of
  // delivering.
  EXPECT_EQ(*got, hosting);

  close(std::move(*client));
  // Waiting for the end of the connection first makes the count below final; a second Close could
  // otherwise still be on its way.
  EXPECT_TRUE(server.wait_for([](const std::string& l) { return l.starts_with("end "); }));
  EXPECT_EQ(server.count("close 0 "), 1u);  // one Close, empty payload
}

TEST_F(SignalClientTest, BadFramesAreReportedAndReadingGoesOn) {
  WsTestServer server;
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server.wait_for_line("open"));

  // Capture must start before the first bad frame is sent, or its report could be missed.
  testing::internal::CaptureStderr();
  server.send_text("not json");
  // A valid message in a binary frame is skipped silently: it is neither returned by recv nor
  // mentioned in the expected output.
  server.send_binary(encode_signal(Signal::Join{"binary"}));
  server.send_text(R"({"type":"join"})");
  // The three bytes are U+202E in UTF-8, which the report must show escaped. Columns count bytes:
  // the text up to "bad" takes 12, the character 13 to 15, and the closing quote is column 16.
  server.send_text("{\"type\":\"bad\xE2\x80\xAE\"}");
  server.send_ping("hi");
  server.send_text(encode_signal(Signal::Error{"fine"}));
  auto got = recv(*client);
  // Frames are handled in order, so once "fine" has arrived the reports on those before it are
  // written. Capture ends ahead of the assertions, which may leave the test early.
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Signal(Signal::Error{"fine"}));
  EXPECT_EQ(err,
            "[signal] decode failed: expected ident at line 1 column 2\n"
            "[signal] decode failed: missing field `code`\n"
            "[signal] decode failed: unknown variant `bad\\u{202e}`, expected one of "
            "`authenticate`, `authenticated`, `host`, `hosting`, `join`, `streaminfo`, "
            "`viewerjoined`, `viewerleft`, `sdp`, `ice`, `error` at line 1 column 16\n");
  EXPECT_TRUE(server.wait_for_line("pong hi"));
  close(std::move(*client));
}

// The relay reads nothing above its own limit and forwards a viewer's message with the viewer's
// id added: anything much larger comes from a relay that does not behave, and a 21 MB answer
// read whole would hold the host for minutes. The connection ends instead.
TEST_F(SignalClientTest, MessagesAboveTheRelaysLimitEndTheConnection) {
  WsTestServer server;
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server.wait_for_line("open"));
  const auto answer = [](std::size_t size) {
    Signal::Sdp sdp{"0123abcd", "answer", ""};
    // Encoding with an empty sdp gives the size of everything around it, and the rest is filled
    // with "a", one byte each without escaping. The encoded message is then exactly size bytes; a
    // size below that overhead would wrap around.
    sdp.sdp = std::string(size - encode_signal(sdp).size(), 'a');
    return Signal(std::move(sdp));
  };
  // What a viewer may send, with the id the relay puts in.
  const Signal largest = answer(kMaxMessageBytes + 20);
  server.send_text(encode_signal(largest));
  auto got = recv(*client);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, largest);
  server.send_text(encode_signal(answer(21'000'000)));
  auto end = recv(*client);
  ASSERT_TRUE(end) << end.error().message();
  // The result is a success holding no message: the queue ended, as opposed to the error recv
  // gives after 10 s of silence.
  EXPECT_EQ(*end, std::nullopt);
  close(std::move(*client));
}

TEST_F(SignalClientTest, SendsAnEmptyPingAtEachKeepAliveTick) {
  WsTestServer server;
  auto client = connect(server.url(), {.keepalive = 100ms});
  ASSERT_TRUE(client) << client.error().message();
  // Three pings, not one, show that the timer is armed again after each tick.
  EXPECT_TRUE(server.wait_for_count("ping ", 3));
  close(std::move(*client));
}

TEST_F(SignalClientTest, ServerCloseEndsTheQueueAndLaterSendsFail) {
  WsTestServer server;
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().message();
  ASSERT_TRUE(server.wait_for_line("open"));
  // Taken before the server closes, to show that a sender held apart from the client fails as
  // well.
  auto copy = client->sender();
  server.send_text(encode_signal(Signal::ViewerLeft{"p1"}));
  server.close();

  auto first = recv(*client);
  ASSERT_TRUE(first);
  // The message sent just before the close is still delivered; only then does the queue report its
  // end.
  EXPECT_EQ(*first, Signal(Signal::ViewerLeft{"p1"}));
  auto end = recv(*client);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);

  // The writer ends through the stop flag; from then on sends fail and hand the message back.
  std::expected<void, SendFailure> sent;
  // A default expected<void> counts as success, so the loop is entered. It retries for about 5 s
  // (500 times 10 ms) and stops at the first failed send.
  for (int i = 0; i < 500 && sent; ++i) {
    sent = copy.send(Signal::Join{"late"});
    if (sent) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().signal, Signal(Signal::Join{"late"}));
  EXPECT_EQ(SendFailure::kText, "channel closed");
  EXPECT_FALSE(client->send(Signal::Join{"later"}));
  close(std::move(*client));
  EXPECT_EQ(server.count("close 0 "), 0u);  // the client sent no Close of its own
}

TEST_F(SignalClientTest, CloseIsBoundedWhenTheServerNeverAnswers) {
  WsTestServer server({.silent = true});
  auto client = connect(server.url());
  ASSERT_TRUE(client) << client.error().message();
  // The sender has to be copied now, since close consumes the client.
  auto copy = client->sender();
  const auto start = std::chrono::steady_clock::now();
  close(std::move(*client));
  // 500 ms of grace, then both tasks are cancelled; a hang would take the test's time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(copy.send(Signal::Join{"after close"}));
}

TEST_F(SignalClientTest, ReleasingWithoutCloseDropsTheConnection) {
  WsTestServer server;
  {
    auto client = connect(server.url());
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE(server.wait_for_line("open"));
  }
  // The client was destroyed at the brace above and no block_on is running, so the connection has
  // to go down without further help from the test.
  EXPECT_TRUE(server.wait_for([](const std::string& l) { return l.starts_with("end "); }));
  EXPECT_EQ(server.count("close 0 "), 0u);
}

TEST_F(SignalClientTest, ConnectFailuresNameTheUrlAndTheReason) {
  WsTestServer refusing({.refuse_status = 503});
  WsTestServer banner({.refuse_status = 200});
  // A listener that accepts connections into its backlog and never answers.
  asio::io_context io;
  // Port 0 lets the system pick a free one. The acceptor must stay open through the loop below, or
  // connects to it would be refused instead of timing out.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_port = std::to_string(silent.local_endpoint().port());
  std::string closed_port;
  {
    // Binding finds a port, and leaving the scope closes it again, so a connect there is refused.
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = std::to_string(probe.local_endpoint().port());
  }
  struct Case {
    std::string url;
    std::string reason;
    std::chrono::milliseconds deadline = 30s;
    std::string shown = {};  // the address in the message, when not `url` (no user information)
  };
  const Case cases[] = {
      {refusing.url(), "HTTP error: 503 Service Unavailable"},
      {banner.url("/"), "HTTP error: 200 OK"},
      {"ws://127.0.0.1:" + closed_port + "/ws", "IO error: Connection refused (os error 111)"},
      {"http://127.0.0.1/ws", "URL error: URL scheme not supported"},
      {"WS://127.0.0.1:" + silent_port + "/ws", "URL error: URL scheme not supported"},
      {"ws:/ws", "URL error: No host name in the URL"},
      // Not a port: the authority would end at "x" and the request go to the port before it.
      {"ws://127.0.0.1:" + closed_port + "x/ws", "HTTP format error: invalid authority"},
      {"ws://user@/ws", "URL error: URL contains empty host name", 30s, "ws:///ws"},
      {"ws://user:secret@127.0.0.1:" + closed_port + "/ws",
       "IO error: Connection refused (os error 111)", 30s, "ws://127.0.0.1:" + closed_port + "/ws"},
      {"ws://127.0.0.1:" + silent_port + "/ws", "IO error: connection timed out", 300ms},
  };
  for (const auto& c : cases) {
    auto client = connect(c.url, {.connect_deadline = c.deadline});
    ASSERT_FALSE(client) << c.url;
    EXPECT_EQ(client.error().message(), "could not reach signalling server at " +
                                            (c.shown.empty() ? c.url : c.shown) + ": " + c.reason);
  }
  auto not_a_url = connect("not a url");
  ASSERT_FALSE(not_a_url);
  // Only the start is fixed here; the detail after "HTTP format error: " is left open.
  EXPECT_TRUE(not_a_url.error().message().starts_with(
      "could not reach signalling server at not a url: HTTP format error: "))
      << not_a_url.error().message();
}

}  // namespace
}  // namespace zorvel
