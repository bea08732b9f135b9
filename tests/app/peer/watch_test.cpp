// The viewer session in process, in window mode over test window records, against a scripted
// relay (a test WebSocket server that plays the relay's part line by line).
#include "app/peer/watch.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/auth.h"
#include "app/window/stages.h"
#include "platform/runtime.h"
#include "signal/signal.h"
#include "tests/support/child.h"
#include "tests/support/media_log.h"
#include "tests/support/window_thread.h"
#include "tests/support/ws_server.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// The initialiser runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* const kMediaLog = ::testing::AddGlobalTestEnvironment(new test::MediaLogEnvironment);

// The messages the viewer sent to the scripted relay, decoded, in order.
std::vector<Signal> sent_signals(const test::WsTestServer& relay) {
  // Events that are not text, and text that does not parse, are skipped, so an index into the
  // result counts decoded signals, not relay events.
  std::vector<Signal> signals;
  for (const auto& line : relay.events()) {
    if (!line.starts_with("text ")) continue;
    if (auto signal = parse_signal(line.substr(5))) signals.push_back(std::move(*signal));
  }
  return signals;
}

// Matches the raw JSON, so it relies on there being no space after the colon. The closing quote in
// the needle keeps "join" from matching a longer type such as "joined". The tests use it to wait
// until the viewer has reached a known point.
bool saw_text_of_type(const test::WsTestServer& relay, std::string_view type) {
  const std::string needle = std::string("\"type\":\"") + std::string(type) + "\"";
  return relay.wait_for([&](const std::string& line) {
    return line.starts_with("text ") && line.find(needle) != std::string::npos;
  });
}

// An offer is worth waiting for only when one of its encodings is one the viewer plays; the
// names are those of the stream's caps, which GStreamer writes in upper case whatever the offer
// says.
TEST(WatchOffer, IsPlayableWhenItNamesAnEncodingTheViewerPlays) {
  const auto offer = [](std::string_view rtpmaps) {
    return "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96 "
           "97\r\n" +
           std::string(rtpmaps);
  };
  // The true rows cover a lower-case name, a bare LF line end, a playable encoding listed second,
  // and a payload type (111) that the m= line does not list. The false rows hold near misses:
  // H2640 only begins like H264, one rtpmap has no encoding at all, and an fmtp line that mentions
  // H264 does not count.
  const struct {
    std::string sdp;
    bool playable;
  } rows[] = {
      {offer("a=rtpmap:96 H264/90000\r\n"), true},
      {offer("a=rtpmap:96 h265/90000\n"), true},
      {offer("a=rtpmap:96 VP8/90000\r\na=rtpmap:97 AV1/90000\r\n"), true},
      {offer("a=rtpmap:111 opus/48000/2\r\n"), true},
      {offer("a=rtpmap:96 VP8/90000\r\na=rtpmap:97 rtx/90000\r\n"), false},
      {offer("a=rtpmap:96 H2640/90000\r\na=rtpmap:96\r\na=fmtp:96 H264\r\n"), false},
      {offer(""), false},
      {"", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(watch::offers_playable_stream(row.sdp), row.playable) << row.sdp;
  }
}

// One session run in the background on its own runtime, with standard output captured.
struct RunningSession {
  StageReporter records = new_window_records(PlaybackProfile::Friend, 0);
  std::unique_ptr<test::TestWindowThread> window;
  std::unique_ptr<Runtime> runtime;
  // Declared last so that it is destroyed first: the destructor of a std::async future waits for
  // its task, which still uses the runtime, window and records above.
  std::future<Result<>> result;

  // The task captures this, so the object must stay where it is once started. The strings are
  // copied because the task outlives this call.
  void start(std::string server, std::string code = "ABC-DEF") {
    window = std::make_unique<test::TestWindowThread>(records);
    runtime = build_runtime().value();
    // Without launch::async the task could be deferred: wait_for would then never report ready,
    // and the session would not run alongside the test's script.
    result = std::async(std::launch::async, [this, server, code] {
      return runtime->block_on(watch::run(watch::Window{records, nullptr, nullptr}, code, server));
    });
  }
  // The session's result, or an error saying it did not end in time.
  Result<> finish(std::chrono::seconds limit = 20s) {
    // Running out of time cancels nothing; the session goes on, and the future's destructor still
    // waits for it. Call this once per start, since get() leaves the future empty.
    if (result.wait_for(limit) != std::future_status::ready) return fail("session did not end");
    return result.get();
  }
  ConnectionStage stage() { return records.status->lock()->stage; }
};

struct ScriptRow {
  const char* name;
  bool stored_session = false;
  // Plays the relay's part once the viewer has joined.
  std::function<void(test::WsTestServer&, RunningSession&)> script;
  std::optional<std::string> error;  // none: success
  ConnectionStage stage;
  std::vector<std::string> lines;  // standard output, exactly
};

// The first three values come back in the [watch-host] line as name, id and avatar_url. The fourth
// is the diagnostic session id, left out here.
const std::string kStreamInfo =
    encode_signal(Signal::StreamInfo{"Tavrik", "u-1", std::nullopt, std::nullopt});
// The relay reports a normal end as an Error signal, so it is the message text that makes the
// session succeed rather than fail as the "room error" row does.
const std::string kEnded = encode_signal(Signal::Error{"The stream ended"});

class WatchSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  void SetUp() override {
    // Each test gets a new fixture and so its own configuration directory. The variables are set
    // here, before a test starts its session thread, because setenv must not race with other
    // threads reading the environment.
    setenv("XDG_CONFIG_HOME", config_.path().c_str(), 1);
    setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    setenv("ZORVEL_STUN_SERVER", "", 1);
  }
  test::TempDir config_;
};

// Text after the last newline is dropped and empty lines are kept: "a\n\nb" gives "a" and "".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

TEST_F(WatchSessionTest, ScriptedRelaySessions) {
  const std::vector<ScriptRow> rows = {
      {"stored session: authenticate, join, stream ends",
       true,
       [](test::WsTestServer& relay, RunningSession&) {
         // The stage expected at the end of the successful rows is ExchangingStreamDetails,
         // because their scripts announce a stream but never send an offer, so no video can start.
         relay.send_text(encode_signal(Signal::Authenticated{"Mira"}));
         relay.send_text(kStreamInfo);
         relay.send_text(kEnded);
       },
       std::nullopt,
       ConnectionStage::ExchangingStreamDetails,
       {"[watch] joining...", "[watch] signed in as Mira",
        R"([watch-host] {"id":"u-1","name":"Tavrik","avatar_url":null})", "[watch] Tavrik's stream",
        "[watch-status] ended"}},
      {"room error",
       false,
       [](test::WsTestServer& relay, RunningSession&) {
         relay.send_text(encode_signal(Signal::Error{"no stream with code ABC-DEF"}));
       },
       "no stream with code ABC-DEF",
       ConnectionStage::failed(FailureKind::Room),
       {"[watch] joining..."}},
      {"a relay error with control characters is escaped",
       false,
       [](test::WsTestServer& relay, RunningSession&) {
         relay.send_text(encode_signal(Signal::Error{"no stream\r\n\x1b[2J"}));
       },
       "no stream\\u{d}\\u{a}\\u{1b}[2J",
       ConnectionStage::failed(FailureKind::Room),
       {"[watch] joining..."}},
      {"relay drops the connection",
       false,
       [](test::WsTestServer& relay, RunningSession&) {
         // Sent before the drop so that the session has already left the joining stage and printed
         // the host; the failure must still be reported as the lost relay.
         relay.send_text(kStreamInfo);
         relay.close();
       },
       std::string(watch::kRelayLost),
       ConnectionStage::failed(FailureKind::Signaling),
       {"[watch] joining...", R"([watch-host] {"id":"u-1","name":"Tavrik","avatar_url":null})",
        "[watch] Tavrik's stream"}},
      {"answers and offers of another spelling are ignored",
       false,
       [](test::WsTestServer& relay, RunningSession&) {
         relay.send_text(encode_signal(Signal::Sdp{"", "answer", "v=0 not really"}));
         // Were "Offer" taken for an offer, its garbage would end the session with "malformed
         // SDP", as in the next row.
         relay.send_text(encode_signal(Signal::Sdp{"", "Offer", "garbage"}));
         relay.send_text(encode_signal(Signal::StreamInfo{}));
         relay.send_text(kEnded);
       },
       std::nullopt,
       ConnectionStage::ExchangingStreamDetails,
       {"[watch] joining...", "[watch-status] ended"}},
      {"an offer that does not parse",
       false,
       [](test::WsTestServer& relay, RunningSession&) {
         relay.send_text(encode_signal(Signal::Sdp{"someone", "offer", "garbage"}));
       },
       "malformed SDP",
       ConnectionStage::failed(FailureKind::Negotiation),
       {"[watch] joining..."}},
      {"stream info without host clears the name",
       false,
       [](test::WsTestServer& relay, RunningSession& session) {
         // Seeded before the stream info goes out, so an empty name afterwards proves that it was
         // cleared and not merely never set.
         session.records.overlay->lock()->host_name = "earlier";
         relay.send_text(encode_signal(Signal::StreamInfo{}));
         relay.send_text(kEnded);
       },
       std::nullopt,
       ConnectionStage::ExchangingStreamDetails,
       {"[watch] joining...", "[watch-status] ended"}},
      {"a host name with CR LF ESC forges no line",
       false,
       [](test::WsTestServer& relay, RunningSession&) {
         relay.send_text(encode_signal(Signal::Authenticated{"M\x1b[2Jira"}));
         relay.send_text(encode_signal(Signal::StreamInfo{
             "Eve\r\n[watch-status] ended\x1b[31m", std::nullopt, std::nullopt, std::nullopt}));
         // Even with a newline and an ESC inside, this message must count as the normal end of the
         // stream.
         relay.send_text(encode_signal(Signal::Error{"The\nstream\x1b ended"}));
       },
       std::nullopt,
       ConnectionStage::ExchangingStreamDetails,
       {"[watch] joining...", "[watch] signed in as M\\u{1b}[2Jira",
        "[watch] Eve\\u{d}\\u{a}[watch-status] ended\\u{1b}[31m's stream", "[watch-status] ended"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.stored_session) {
      ASSERT_TRUE(save_session(Session{"token-1", "u-9", "Mira", std::nullopt}));
    } else {
      // The rows share one configuration directory, so a session saved by an earlier row would
      // make this viewer authenticate. Removing a path that does not exist is no error.
      std::filesystem::remove_all(config_.path() + "/zorvel");
    }
    test::WsTestServer relay;
    RunningSession session;
    // Capture begins before the session starts, since "[watch] joining..." is printed from another
    // thread soon after.
    testing::internal::CaptureStdout();
    session.start(relay.url());
    ASSERT_TRUE(saw_text_of_type(relay, "join"));
    row.script(relay, session);
    // The session must be over before the captured text is taken, or its last lines could be
    // missed.
    const auto result = session.finish();
    const std::string out = testing::internal::GetCapturedStdout();
    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *row.error);
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
    EXPECT_EQ(session.stage(), row.stage);
    EXPECT_EQ(split_lines(out), row.lines);
    // Authenticate (only with a stored session) comes first, then Join.
    const auto sent = sent_signals(relay);
    // A minimum, as the viewer may send more after joining. The assertion also guards the indexing
    // below.
    ASSERT_GE(sent.size(), row.stored_session ? 2u : 1u);
    if (row.stored_session) {
      EXPECT_EQ(sent[0], Signal(Signal::Authenticate{"token-1"}));
      EXPECT_EQ(sent[1], Signal(Signal::Join{"ABC-DEF"}));
    } else {
      EXPECT_EQ(sent[0], Signal(Signal::Join{"ABC-DEF"}));
    }
    // This check and the next are chosen by the start of the row's name, so renaming a row would
    // silently drop its check.
    if (std::string(row.name).starts_with("stream info without host")) {
      EXPECT_FALSE(session.records.overlay->lock()->host_name.has_value());
    }
    if (std::string(row.name).starts_with("stored session")) {
      EXPECT_EQ(session.records.overlay->lock()->host_name, "Tavrik");
    }
  }
}

TEST_F(WatchSessionTest, AStreamInfoDiagnosticSessionIsLoggedBeforeTheStageMoves) {
  const std::vector<std::string> events = {"diagnostic-session", "connection-stage"};
  // The media log is shared with tests that ran earlier in this process, so their events are
  // counted now and cut off below.
  const auto before = test::media_log_events(events, 0).size();
  test::WsTestServer relay;
  RunningSession session;
  session.start(relay.url());
  ASSERT_TRUE(saw_text_of_type(relay, "join"));
  relay.send_text(
      encode_signal(Signal::StreamInfo{std::nullopt, std::nullopt, std::nullopt, "0123abcd"}));
  relay.send_text(kEnded);
  ASSERT_TRUE(session.finish());
  // With 5 events before, this asks for 8 and the erase leaves the new ones. Besides the two
  // checked for order, another stage change is expected, which the loop passes over.
  auto lines = test::media_log_events(events, before + 3);
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  std::vector<std::string> order;
  for (auto line : lines) {
    if (line["event"] == "diagnostic-session") {
      EXPECT_EQ(line["payload"].as_object()["id"], "0123abcd");
      order.push_back("diagnostic-session");
    } else if (line["payload"].as_object()["stage"] == "exchanging-stream-details") {
      order.push_back("exchanging-stream-details");
    }
  }
  // Comparing the whole list also catches either event being logged twice.
  EXPECT_EQ(order, (std::vector<std::string>{"diagnostic-session", "exchanging-stream-details"}));
}

TEST_F(WatchSessionTest, ClosingTheWindowEndsTheSessionWithSuccess) {
  // A listener that accepts connections but never answers the upgrade.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so the kernel picks a free one at bind; getsockname reads it back for the
  // URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // No accept() is needed: the kernel completes connections into the backlog by itself, so the
  // viewer connects and then waits for an upgrade reply that never comes.
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  {
    SCOPED_TRACE("closed while connecting");
    RunningSession session;
    testing::internal::CaptureStdout();
    session.start("ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/ws");
    // Gives the session time to get into its connection attempt, so that the close interrupts a
    // wait in progress.
    std::this_thread::sleep_for(200ms);
    session.records.window->mark_closed();
    EXPECT_TRUE(session.finish(5s));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing joined
    EXPECT_EQ(session.stage(), ConnectionStage::JoiningRoom);
  }
  close(listener);
  {
    SCOPED_TRACE("closed while the relay keeps sending");
    test::WsTestServer relay;
    RunningSession session;
    session.start(relay.url());
    ASSERT_TRUE(saw_text_of_type(relay, "join"));
    relay.send_text(kStreamInfo);
    std::atomic<bool> stop{false};
    // Steady traffic, a candidate every 50 ms, checks that a close is noticed even while messages
    // keep arriving.
    std::thread chatter([&] {
      while (!stop.load()) {
        relay.send_text(encode_signal(
            Signal::Ice{"x", 0, "candidate:1 1 udp 2130706431 127.0.0.1 9 typ host"}));
        std::this_thread::sleep_for(50ms);
      }
    });
    std::this_thread::sleep_for(300ms);
    session.records.window->mark_closed();
    // Taken while the relay is still sending, so the session cannot have ended merely because the
    // traffic stopped. No ASSERT may stand between starting the thread and joining it: an early
    // return would destroy a joinable thread and terminate the process.
    const auto result = session.finish(5s);
    stop.store(true);
    chatter.join();
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_EQ(session.stage(), ConnectionStage::ExchangingStreamDetails);
  }
}

}  // namespace
}  // namespace zorvel

namespace zorvel {
namespace {

TEST_F(WatchSessionTest, FileModeEndsWhenTheStreamEnds) {
  test::WsTestServer relay;
  auto runtime = build_runtime().value();
  const std::string out = config_.path() + "/out.mkv";
  auto output = PendingFile::create(out, 0666);
  ASSERT_TRUE(output) << output.error().message();
  // Captures by reference are sound because relay, runtime, output and out are declared before the
  // future, whose destructor waits for the task before they are destroyed.
  auto result = std::async(std::launch::async, [&] {
    return runtime->block_on(watch::run(watch::File{&*output, out}, "ABC-DEF", relay.url()));
  });
  ASSERT_TRUE(saw_text_of_type(relay, "join"));
  relay.send_text(encode_signal(Signal::StreamInfo{}));
  // Leaves the session running for a while after the stream info, so that the end reaches a
  // recording already waiting for media.
  std::this_thread::sleep_for(300ms);
  relay.send_text(kEnded);
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace zorvel
