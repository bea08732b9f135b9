#include "app/peer/host.h"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "app/quality.h"
#include "platform/files.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "signal/rooms.h"
#include "signal/signal.h"
#include "tests/support/background.h"
#include "tests/support/fixture_window.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/session_files.h"
#include "tests/support/sign_in_rig.h"
#include "tests/support/sound_server.h"
#include "tests/support/test_viewer.h"
#include "tests/support/ws_client.h"
#include "tests/support/ws_server.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using test::EnvChanges;
using test::TestViewer;

// ---- Pieces ----

TEST(HostStatus, LinesAreCompactJsonWithEscapedTexts) {
  EXPECT_EQ(
      host::host_status_line("joined", "1a2b3c4d", "Ann", "42", "https://a/b.png"),
      R"([host-status] {"event":"joined","peer":"1a2b3c4d","label":"Ann","id":"42","avatar_url":"https://a/b.png"})");
  EXPECT_EQ(
      host::host_status_line("left", "1a2b3c4d", "viewer 1a2b3c4d", std::nullopt, std::nullopt),
      R"([host-status] {"event":"left","peer":"1a2b3c4d","label":"viewer 1a2b3c4d","id":null,"avatar_url":null})");
  // A label cannot end the line or forge another one; letters outside ASCII stay as they are.
  EXPECT_EQ(host::host_status_line("joined", "p", "Zoë \"x\"\n[host-status] {}\x1b", std::nullopt,
                                   std::nullopt),
            "[host-status] {\"event\":\"joined\",\"peer\":\"p\",\"label\":\"Zoë "
            "\\\"x\\\"\\n[host-status] "
            "{}\\u001b\",\"id\":null,\"avatar_url\":null}");
  // The relay's texts are cut as on the console lines: a 60 KB name does not flood the reader.
  const std::string long_text(60000, 'x');
  const std::string cut = std::string(2048, 'x') + " [cut: 57952 more bytes]";
  EXPECT_EQ(cut_foreign(long_text), cut);
  EXPECT_EQ(host::host_status_line("joined", long_text, long_text, long_text, long_text),
            R"([host-status] {"event":"joined","peer":")" + cut + R"(","label":")" + cut +
                R"(","id":")" + cut + R"(","avatar_url":")" + cut + R"("})");
  EXPECT_EQ(host::format_malformed_answer(Error("inner").context("malformed SDP")),
            "malformed answer: malformed SDP");
  EXPECT_EQ(host::share_code_lines("ABC-123"),
            (std::vector<std::string>{"", "  Share this code:  ABC-123", "",
                                      "  Viewers run:  zorvel watch --code ABC-123", ""}));
}

TEST(HostGop, ActiveAndMeasuredSizes) {
  struct Case {
    std::uint32_t fps, active;
  };
  for (auto [fps, active] :
       {Case{0, 2}, Case{30, 60}, Case{60, 120}, Case{120, 120}, Case{4294967295u, 120}}) {
    EXPECT_EQ(host::active_gop(fps), active) << fps;
  }
  EXPECT_EQ(host::measured_gop(59, 2s, 60), 60u);    // 29.5 rounds up to 30
  EXPECT_EQ(host::measured_gop(300, 2s, 30), 60u);   // limited to the configured rate
  EXPECT_EQ(host::measured_gop(180, 2s, 90), 180u);  // not capped at 120
  EXPECT_EQ(host::measured_gop(1, 10s, 30), 2u);     // at least one frame per second
}

TEST(HostAudio, UiPidIsADecimalWithAnOptionalPlus) {
  EXPECT_EQ(host::parse_ui_pid("1234"), 1234u);
  EXPECT_EQ(host::parse_ui_pid("+1234"), 1234u);
  for (const char* bad : {"", " 1234", "12a", "4294967296", "-1", "+"}) {
    EXPECT_EQ(host::parse_ui_pid(std::string(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(host::parse_ui_pid(std::nullopt), std::nullopt);
}

class HostSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    xvfb_ = new test::Xvfb();
    sound_ = new test::PipeWireServer();
  }
  static void TearDownTestSuite() {
    delete sound_;
    delete xvfb_;
  }
  void SetUp() override {
    sound_->use_in_process();
    setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    setenv("ZORVEL_STUN_SERVER", "", 1);
  }
  EnvChanges host_env(const test::TempDir& home) const {
    EnvChanges env = sound_->env();
    env["DISPLAY"] = xvfb_->display();
    env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
    env["ZORVEL_STUN_SERVER"] = "";
    env["XDG_CONFIG_HOME"] = home.path();
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
  }

  static test::Xvfb* xvfb_;
  static test::PipeWireServer* sound_;
};
test::Xvfb* HostSession::xvfb_ = nullptr;
test::PipeWireServer* HostSession::sound_ = nullptr;

TEST_F(HostSession, ServesViewersThatComeAndGoAndEndsWhenTheRelayGoes) {
  test::TempDir home;
  test::TonePlayers program({{440, test::PlayerApi::Native}}, sound_->env());
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "shared",
                                      .width = 320,
                                      .height = 240,
                                      .pid = static_cast<std::uint32_t>(program.root())});
  auto relay = std::make_unique<test::RelayProcess>();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay->port());
  test::Background host(test::zorvel_binary(),
                        {"host", "--hwnd", std::to_string(window), "--server", url, "--codec",
                         "h264", "--fps", "30", "--bitrate", "1000"},
                        host_env(home));
  ASSERT_TRUE(host.wait_for_out("Viewers run:", 30s)) << host.out() << host.err();
  EXPECT_TRUE(
      host.wait_for_out(fmt::format("[host] capturing audio from pid {}", program.root()), 1s))
      << host.out() << host.err();
  const std::string code = test::share_code(host.out());
  ASSERT_FALSE(code.empty());

  Runtime runtime(2);
  // Sound reaches a viewer as one run from its first packet: nothing held from before the viewer
  // was connected, so no jump of dozens of packets behind the first (the viewer's jitter buffer
  // would stamp the missing packets microseconds apart and its playback would fall behind). A
  // loaded machine may lose a packet here and there: each viewer's sound queue drops its oldest
  // packets rather than wait, by design, and holds ten of them, so a jump up to ten is allowed.
  constexpr std::uint16_t kSoundQueuePackets = 10;
  const auto starts_unbroken = [](const TestViewer& viewer) {
    std::vector<std::uint16_t> sequence;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(viewer.stats()->mutex);
        sequence = viewer.stats()->audio_sequence;
      }
      if (sequence.size() >= 20) break;
      std::this_thread::sleep_for(50ms);
    }
    std::string steps;
    for (std::size_t i = 1; i < sequence.size(); ++i) {
      const auto step = static_cast<std::uint16_t>(sequence[i] - sequence[i - 1]);
      if (step < 1 || step > kSoundQueuePackets) {
        steps += fmt::format(" {}->{}", sequence[i - 1], sequence[i]);
      }
    }
    return sequence.size() >= 20 ? steps : fmt::format("only {} packets", sequence.size());
  };
  TestViewer first(runtime, url, code);
  ASSERT_TRUE(first.wait_for_frames(30, 30s)) << host.out() << host.err();
  EXPECT_EQ(starts_unbroken(first), "");
  // What the host holds with one viewer, to compare once the others have come and gone.
  const auto held = [&] {
    std::this_thread::sleep_for(1s);  // a removed viewer's threads end just after its line
    return test::process_held(host.pid());
  };
  const auto alone = held();
  first.start_measuring_gaps();
  {
    std::lock_guard lock(first.stats()->mutex);
    first.stats()->audio.clear();
  }
  // Others join and leave while the first keeps watching.
  for (int round = 0; round < 2; ++round) {
    TestViewer second(runtime, url, code);
    TestViewer third(runtime, url, code);
    EXPECT_TRUE(second.wait_for_frames(10, 30s)) << host.out() << host.err();
    EXPECT_TRUE(third.wait_for_frames(10, 30s)) << host.out() << host.err();
    EXPECT_EQ(starts_unbroken(second), "");
    EXPECT_EQ(starts_unbroken(third), "");
  }
  {
    TestViewer broken(runtime, url, code, {.bad_answer = true});
    EXPECT_TRUE(host.wait_for_err("negotiation failed: malformed answer: malformed SDP", 15s))
        << host.err();
  }
  const auto before = first.frames();
  std::this_thread::sleep_for(1s);
  EXPECT_GT(first.frames(), before + 10);
  // The longest pause at the first viewer while others came and went: a figure, not a pass
  // mark (timing belongs to the benchmarks; a loaded machine stretches it).
  const auto gap_ms = first.max_gap().count();
  RecordProperty("max_frame_gap_ms", std::to_string(gap_ms));
  std::printf("max frame gap at the first viewer: %lld ms\n", static_cast<long long>(gap_ms));
  {
    std::lock_guard lock(first.stats()->mutex);
    // The program's tone is heard.
    const auto level = test::to_db(test::tone_level(first.stats()->audio, 440));
    EXPECT_GT(level, -30) << first.stats()->audio.size();
  }

  // The status lines of every viewer, exact.
  const std::regex joined(
      R"re(\[host-status\] \{"event":"joined","peer":"([0-9a-f]{8})","label":"viewer \1","id":null,"avatar_url":null\}\n)re");
  const std::regex left(
      R"re(\[host-status\] \{"event":"left","peer":"([0-9a-f]{8})","label":"viewer \1","id":null,"avatar_url":null\}\n)re");
  // A viewer that went is seen leaving once the relay has noticed its connection close and the
  // host has taken its branch down: on a loaded machine that can come after the checks above.
  EXPECT_TRUE(host.wait_for_out(R"([host-status] {"event":"left")", 15s, 5)) << host.out();
  const std::string out = host.out();
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), joined), std::sregex_iterator()),
      6);
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), left), std::sregex_iterator()), 5);

  // Five viewers came and went: the host holds what it held with the first alone. A viewer's
  // webrtcbin left behind keeps its ICE and peer-connection threads and its sockets; the
  // streaming threads come from a pool that may keep a couple idle.
  const auto after = held();
  EXPECT_LE(after.threads, alone.threads + 2) << alone.threads;
  EXPECT_LE(after.descriptors, alone.descriptors + 2) << alone.descriptors;

  // The relay goes: the host ends with an error at once.
  const auto stopped = std::chrono::steady_clock::now();
  relay.reset();
  const auto status = host.wait_exit(2s);
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_EQ(status, 1) << host.err();
  EXPECT_NE(host.err().find(std::string("Error: ") + std::string(host::kRelayConnectionLost)),
            std::string::npos)
      << host.err();
  first.leave();
}

// A viewer's account name comes from the relay, which takes it from the sign-in provider: the
// console shows it escaped and the status lines carry it as JSON, so no name can forge a line.
TEST_F(HostSession, SignedInViewersAreShownByTheirAccountNamesEscaped) {
  test::SignInRig rig;
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "named", .width = 320, .height = 240});
  test::HostProcess host(rig.port(), window, {"--codec", "h264", "--fps", "30", "--no-audio"},
                         {{"DISPLAY", xvfb_->display()}});
  ASSERT_FALSE(host.code().empty()) << host.process().err();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", rig.port());
  const std::string id = test::FakeDiscord::User{}.id;
  const std::string avatar = rig.discord().avatar_url("https://cdn.test");
  struct Case {
    std::string name;
    std::string console;  // the name on the "[host] ... joined" and "left" lines
    std::string json;     // the name as the status lines' "label"
  };
  const Case cases[] = {
      {"Ann\x1b[31m\r\n[host-status] {}\a", R"(Ann\u{1b}[31m\u{d}\u{a}[host-status] {}\u{7})",
       R"(Ann\u001b[31m\r\n[host-status] {}\u0007)"},
      {"\u202e\"Zo\u00eb\"\x7f", "\\u{202e}\"Zo\u00eb\"\\u{7f}", "\u202e\\\"Zo\u00eb\\\"\x7f"},
      {"", "", ""},
  };
  Runtime runtime(2);
  size_t seen = 0;  // how much of the host's output earlier rows used
  // The first status line after `line` in the host's output, once both are there. Lines of the
  // host's other threads (a viewer's ICE gathering) may come between the two.
  const auto lines_after = [&](const std::string& line) -> std::optional<std::string> {
    const std::string out = host.process().out();
    const auto at = out.find(line + "\n", seen);
    if (at == std::string::npos) return std::nullopt;
    for (auto next = at + line.size() + 1;;) {
      const auto end = out.find('\n', next);
      if (end == std::string::npos) return std::nullopt;
      if (out.compare(next, 14, "[host-status] ") == 0) {
        seen = end;
        return out.substr(next, end - next);
      }
      next = end + 1;
    }
  };
  for (const auto& [name, console, json] : cases) {
    SCOPED_TRACE(console);
    rig.discord().set_user({.global_name = name});
    std::optional<std::string> status;
    {
      TestViewer viewer(runtime, url, host.code(), {.session = rig.sign_in()});
      const std::string line = fmt::format("[host] {} joined (1 watching)", console);
      ASSERT_TRUE(test::eventually([&] { return (status = lines_after(line)).has_value(); }, 15s))
          << host.process().out();
    }
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*status, match, std::regex(R"re("peer":"([0-9a-f]{8})")re")))
        << *status;
    const std::string peer = match[1].str();
    EXPECT_EQ(*status, fmt::format(R"([host-status] {{"event":"joined","peer":"{}","label":"{}",)"
                                   R"("id":"{}","avatar_url":"{}"}})",
                                   peer, json, id, avatar));
    const std::string line = fmt::format("[host] {} left (0 remaining)", console);
    ASSERT_TRUE(test::eventually([&] { return (status = lines_after(line)).has_value(); }, 15s))
        << host.process().out();
    EXPECT_EQ(*status, fmt::format(R"([host-status] {{"event":"left","peer":"{}","label":"{}",)"
                                   R"("id":null,"avatar_url":null}})",
                                   peer, json));
  }
}

// Sixteen clients that join with the code and never answer the offer no longer keep friends out
// for as long as the host runs: the host drops each once its bound (shortened here) has passed,
// says so, and has the relay end its connection; a friend then gets in, and stays past the bound
// once connected.
TEST_F(HostSession, ViewersThatNeverConnectAreDroppedAndTheirPlacesFreed) {
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "held", .width = 320, .height = 240});
  test::RelayProcess relay;
  constexpr auto kLimit = 3s;
  test::HostProcess host(relay.port(), window, {"--codec", "h264", "--fps", "30", "--no-audio"},
                         {{"DISPLAY", xvfb_->display()}, {"ZORVEL_CONNECT_TIME_LIMIT", "3"}});
  ASSERT_FALSE(host.code().empty()) << host.process().err();
  std::vector<std::unique_ptr<test::WsClient>> silent;
  // From an address of their own: the relay keeps it out of the room once they are dropped.
  for (std::size_t i = 0; i < kMaxViewers; ++i) {
    silent.push_back(test::WsClient::connect(relay.port(), nullptr, 10s, 0, "127.0.0.2"));
    ASSERT_TRUE(silent.back());
    silent.back()->send(encode_signal(Signal::Join{host.code()}));
    ASSERT_TRUE(silent.back()->recv_containing(R"("type":"streaminfo")"));
  }
  auto late = test::WsClient::connect(relay.port());
  late->send(encode_signal(Signal::Join{host.code()}));
  EXPECT_EQ(late->recv(), encode_signal(Signal::Error{std::string(kStreamFull)}));

  // Each was offered a stream and is dropped in turn: the host's lines, then the relay ends its
  // connection.
  std::vector<std::string> peers;
  for (auto& client : silent) {
    auto offer = parse_signal(client->recv_containing(R"("kind":"offer")", 30s).value_or(""));
    ASSERT_TRUE(offer && offer->get<Signal::Sdp>()) << host.process().err();
    peers.push_back(offer->get<Signal::Sdp>()->peer);
  }
  for (std::size_t i = 0; i < silent.size(); ++i) {
    EXPECT_TRUE(silent[i]->wait_closed(30s)) << i;
    EXPECT_TRUE(
        host.process().wait_for_err(fmt::format("[host] viewer {} negotiation failed: {}\n",
                                                peers[i], host::viewer_not_connected(kLimit)),
                                    5s))
        << host.process().err();
    EXPECT_TRUE(host.process().wait_for_out(
        fmt::format(R"([host-status] {{"event":"left","peer":"{}","label":"viewer {}",)"
                    R"("id":null,"avatar_url":null}})",
                    peers[i], peers[i]),
        5s))
        << host.process().out();
  }

  Runtime runtime(2);
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay.port());
  TestViewer friend_viewer(runtime, url, host.code());
  ASSERT_TRUE(friend_viewer.wait_for_frames(10, 30s)) << host.process().err();
  std::this_thread::sleep_for(kLimit + 1s);
  const auto before = friend_viewer.frames();
  EXPECT_TRUE(friend_viewer.wait_for_frames(before + 10, 10s));
  EXPECT_EQ(host.process().count_err("negotiation failed"), kMaxViewers) << host.process().err();
  friend_viewer.leave();
}

// X keeps no pixels of a window's part off the screen. Of a window reaching off it the host
// sends what the screen shows and says once that part of it cannot be captured; of a window
// wholly off it nothing new goes out, and the host says that once. The screen is 1920 by 1080.
TEST_F(HostSession, AWindowOffTheScreenIsToldOnce) {
  struct Case {
    std::string name;
    int x, y;
    std::string_view line;
  };
  for (const auto& c :
       {Case{"3 px past the right edge", 1920 - 320 + 3, 100, host::kPartlyOffScreenLine},
        Case{"41 px past the bottom", 100, 1080 - 240 + 41, host::kPartlyOffScreenLine},
        Case{"past the left and top edges", -41, -3, host::kPartlyOffScreenLine},
        Case{"wholly off the screen", 1930, 100, host::kOffScreenLine}}) {
    SCOPED_TRACE(c.name);
    test::FixtureWindows windows(xvfb_->display());
    const auto window =
        windows.create({.title = c.name, .width = 320, .height = 240, .x = c.x, .y = c.y});
    test::RelayProcess relay;
    test::HostProcess host(relay.port(), window, {"--codec", "h264", "--fps", "30", "--no-audio"},
                           {{"DISPLAY", xvfb_->display()}});
    ASSERT_FALSE(host.code().empty()) << host.process().err();
    Runtime runtime(2);
    TestViewer viewer(runtime, fmt::format("ws://127.0.0.1:{}/ws", relay.port()), host.code());
    EXPECT_TRUE(host.process().wait_for_err(std::string(c.line) + "\n", 15s))
        << host.process().err();
    const bool partly = c.line == host::kPartlyOffScreenLine;
    if (partly) {
      // The part on the screen goes out, frame after frame, and the line is not said again.
      EXPECT_TRUE(viewer.wait_for_frames(60, 30s)) << host.process().err();
    } else {
      // The capture goes on taking the window for a while; none of it goes out.
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(viewer.frames(), 0u);
    }
    EXPECT_EQ(host.process().count_err(c.line), 1u) << host.process().err();
    EXPECT_EQ(host.process().count_err(partly ? host::kOffScreenLine : host::kPartlyOffScreenLine),
              0u)
        << host.process().err();
    viewer.leave();
  }
}

// Strangers that never connect and join again from a new connection the moment the host drops
// them (or the room refuses them) cannot keep the room full: a friend trying once a second gets
// in within the host's bound and a few seconds, and viewers that connected are never pushed out.
TEST_F(HostSession, StrangersRejoiningAtOnceCannotKeepAFriendOut) {
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "contested", .width = 320, .height = 240});
  test::RelayProcess relay;
  constexpr auto kLimit = 3s;
  test::HostProcess host(relay.port(), window, {"--codec", "h264", "--fps", "30", "--no-audio"},
                         {{"DISPLAY", xvfb_->display()}, {"ZORVEL_CONNECT_TIME_LIMIT", "3"}});
  ASSERT_FALSE(host.code().empty()) << host.process().err();
  Runtime runtime(2);
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay.port());
  TestViewer watching(runtime, url, host.code());
  ASSERT_TRUE(watching.wait_for_frames(10, 30s)) << host.process().err();

  std::atomic<bool> stop = false;
  std::atomic<std::size_t> holding = 0;  // strangers in the room now
  std::vector<std::thread> strangers;
  for (std::size_t i = 0; i < kMaxViewers; ++i) {
    strangers.emplace_back([&] {
      while (!stop) {
        auto client = test::WsClient::connect(relay.port(), nullptr, 10s, 0, "127.0.0.2");
        if (!client) continue;
        client->send(encode_signal(Signal::Join{host.code()}));
        if (client->recv(5s).value_or("").find(R"("type":"streaminfo")") == std::string::npos) {
          client->close();
          std::this_thread::sleep_for(200ms);
          continue;
        }
        ++holding;
        while (!stop && !client->wait_closed(50ms)) {
        }
        --holding;
      }
    });
  }
  const auto strangers_in = std::chrono::steady_clock::now();
  while (holding < kMaxViewers - 1 && std::chrono::steady_clock::now() < strangers_in + 30s)
    std::this_thread::sleep_for(20ms);
  const auto held = std::chrono::steady_clock::now();
  EXPECT_EQ(holding, kMaxViewers - 1);

  std::unique_ptr<TestViewer> late;
  int tries = 0;
  while (std::chrono::steady_clock::now() < held + kLimit + 5s) {
    const auto next = std::chrono::steady_clock::now() + 1s;
    ++tries;
    late = std::make_unique<TestViewer>(runtime, url, host.code());
    while (!late->admitted() && !late->refusal() && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(20ms);
    if (late->admitted()) break;
    late.reset();
    std::this_thread::sleep_until(next);
  }
  ASSERT_TRUE(late) << tries << " tries refused\n" << host.process().err();
  EXPECT_TRUE(late->wait_for_frames(10, 30s)) << host.process().err();

  // Past the bound again, with the strangers still at it, both connected viewers still watch.
  std::this_thread::sleep_for(kLimit + 1s);
  const auto watched = watching.frames();
  const auto late_watched = late->frames();
  EXPECT_TRUE(watching.wait_for_frames(watched + 10, 10s));
  EXPECT_TRUE(late->wait_for_frames(late_watched + 10, 10s));
  stop = true;
  for (auto& stranger : strangers) stranger.join();
  EXPECT_GE(host.process().count_err("negotiation failed"), kMaxViewers - 1)
      << host.process().err();
  late->leave();
  watching.leave();
}

TEST_F(HostSession, InterruptEndsTheHostCleanlyAndWithoutSoundServerAudioIsDisabled) {
  test::TempDir home;
  test::TempDir empty_runtime;
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "quiet", .width = 320, .height = 240});
  test::RelayProcess relay;
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay.port());
  auto env = host_env(home);
  env["XDG_RUNTIME_DIR"] = empty_runtime.path();
  test::Background host(
      test::zorvel_binary(),
      {"host", "--hwnd", std::to_string(window), "--server", url, "--codec", "h264", "--fps", "30"},
      env);
  ASSERT_TRUE(host.wait_for_out("Viewers run:", 30s)) << host.err();
  EXPECT_TRUE(host.wait_for_err("[host] audio disabled: no sound server is running", 1s))
      << host.err();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(5s), 0) << host.err();
}

// Refused at once, before a line is printed or the relay is reached: the window is checked as
// `record` checks it, and a codec whose payloader is missing could never reach a viewer.
TEST_F(HostSession, RefusedBeforeAnythingIsPrintedOrConnected) {
  test::TempDir home;
  test::WsTestServer relay;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"host", "--hwnd", "12345", "--server", relay.url(), "--no-audio"},
       "Error: window 12345 does not exist\n"},
      {{"host", "--hwnd", "0", "--codec", "av1", "--server", relay.url(), "--no-audio"},
       "Error: rtpav1pay missing: no element factory named \"rtpav1pay\"\n"},
      {{"loopback", "--hwnd", "0", "--codec", "av1", "--seconds", "1", "--out",
        home.path() + "/out.mkv"},
       "Error: rtpav1pay missing: no element factory named \"rtpav1pay\"\n"},
      // The frame rate comes first, as `record` checks it: before the window and the payloader.
      {{"host", "--hwnd", "12345", "--fps", "0", "--server", relay.url(), "--no-audio"},
       "Error: " + std::string(kFpsZero) + "\n"},
      {{"host", "--hwnd", "0", "--codec", "av1", "--fps", "0", "--server", relay.url(),
        "--no-audio"},
       "Error: " + std::string(kFpsZero) + "\n"},
      {{"loopback", "--hwnd", "0", "--codec", "av1", "--fps", "0", "--seconds", "1", "--out",
        home.path() + "/out.mkv"},
       "Error: " + std::string(kFpsZero) + "\n"},
  };
  for (const auto& c : cases) {
    test::Background command(test::zorvel_binary(), c.args, host_env(home));
    EXPECT_EQ(command.wait_exit(30s), 1) << c.args[0] << " " << c.args[2];
    EXPECT_EQ(command.out(), "") << c.args[0] << " " << c.args[2];
    EXPECT_EQ(command.err(), c.error);
  }
  EXPECT_EQ(relay.events(), std::vector<std::string>{});
}

// The stored sign-in is read without waiting and only when it is a regular file of a sensible
// size: a FIFO in its place (which no one will ever write) or a huge file ends the host at once
// with the reason.
TEST_F(HostSession, AStoredSignInThatIsNoSessionFileIsRefused) {
  test::TempDir home;
  const std::filesystem::path session =
      std::filesystem::path(home.path()) / "zorvel" / "session.json";
  for (const auto& row : test::bad_session_files()) {
    SCOPED_TRACE(row.name);
    row.lay(session);
    test::WsTestServer relay;  // it takes one connection
    test::Background host(test::zorvel_binary(),
                          {"host", "--hwnd", "0", "--codec", "h264", "--fps", "15", "--server",
                           relay.url(), "--no-audio"},
                          host_env(home));
    EXPECT_EQ(host.wait_exit(30s), 1) << host.out() << host.err();
    EXPECT_EQ(host.err(), "Error: read session " + session.string() + ": " + row.reason + "\n");
  }
}

// The room is the relay's to refuse: a relay that answers the host's request with an error
// before any room exists ends the host with that error instead of leaving it waiting for a code
// that will never come. Once the room exists, errors are only printed. A real relay opens the
// room whatever the list holds.
TEST_F(HostSession, ARelayThatRefusesTheRoomEndsTheHost) {
  test::TempDir home;
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "refused", .width = 320, .height = 240});
  const auto host_args = [&](const std::string& server) {
    return std::vector<std::string>{"host",     "--hwnd",    std::to_string(window),
                                    "--server", server,      "--codec",
                                    "h264",     "--no-audio"};
  };
  const std::string refusal = "visible_to lists an invalid account id";
  {
    test::WsTestServer relay;
    test::Background host(test::zorvel_binary(), host_args(relay.url()), host_env(home));
    ASSERT_TRUE(
        relay.wait_for([](const std::string& line) { return line.starts_with("text "); }, 30s))
        << host.err();
    relay.send_text(encode_signal(Signal::Error{refusal}));
    EXPECT_EQ(host.wait_exit(10s), 1) << host.err();
    EXPECT_EQ(host.err(), fmt::format("[host] server: {}\nError: {}\n", refusal, refusal));
    EXPECT_EQ(host.out().find("Share this code"), std::string::npos) << host.out();
  }
  {
    test::WsTestServer relay;
    test::Background host(test::zorvel_binary(), host_args(relay.url()), host_env(home));
    ASSERT_TRUE(
        relay.wait_for([](const std::string& line) { return line.starts_with("text "); }, 30s))
        << host.err();
    relay.send_text(encode_signal(Signal::Hosting{"ABC-234", std::nullopt}));
    ASSERT_TRUE(host.wait_for_out("Viewers run:", 10s)) << host.err();
    relay.send_text(encode_signal(Signal::Error{refusal}));
    ASSERT_TRUE(host.wait_for_err("[host] server: " + refusal + "\n", 10s)) << host.err();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(host.wait_exit(0ms), std::nullopt) << host.err();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(10s), 0) << host.err();
  }
  test::RelayProcess relay;
  auto args = host_args(fmt::format("ws://127.0.0.1:{}/ws", relay.port()));
  for (const std::string list : {"", "1001,", "Ann"})
    args.insert(args.end(), {"--visible-to", list});
  test::Background host(test::zorvel_binary(), args, host_env(home));
  EXPECT_TRUE(host.wait_for_out("Viewers run:", 30s)) << host.out() << host.err();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(10s), 0) << host.err();
}

// The five audio elements are looked for before any sound server is reached: a host without
// Opus says so, rather than what its sound server did.
TEST_F(HostSession, AudioElementsAreCheckedBeforeTheSoundCaptureOpens) {
  test::TempDir empty_runtime;
  for (const auto& [key, value] : sound_->env()) unsetenv(key.c_str());
  setenv("XDG_RUNTIME_DIR", empty_runtime.path().c_str(), 1);
  GstRegistry* registry = gst_registry_get();
  GstPluginFeature* opus = gst_registry_lookup_feature(registry, "opusenc");
  ASSERT_NE(opus, nullptr);
  gst_registry_remove_feature(registry, opus);
  gst::Pipeline pipeline = gst::new_pipeline();
  auto audio = host::build_host_audio_chain(pipeline.get(), 0);
  gst_registry_add_feature(registry, opus);
  gst_object_unref(opus);
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "missing audio elements: opusenc");
}

// A relay that does not behave, scripted on a plain WebSocket server: it lets more viewers into
// the room than the relay would, floods the host with ICE candidates and texts while the
// viewers' branches, the timers and the bus run, sends a text far too long to print and then an
// answer of 21 MB. Every message is handled, in order (the texts are numbered, the candidates
// counted in the media log), and the host ends at once when the relay's connection goes.
TEST_F(HostSession, AScriptedRelayCannotMakeTheHostLoseOrWedge) {
  test::TempDir home;
  test::TempDir logs;
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "scripted", .width = 320, .height = 240});
  test::WsTestServer relay;
  auto env = host_env(home);
  env["ZORVEL_MEDIA_DIAGNOSTICS"] = logs.path();
  // None of these viewers ever connects, and a loaded machine may take longer than the host's
  // bound on that to work through the flood: the bound is not what this test is about.
  env["ZORVEL_CONNECT_TIME_LIMIT"] = "3600";
  test::Background host(test::zorvel_binary(),
                        {"host", "--hwnd", std::to_string(window), "--server", relay.url(),
                         "--codec", "h264", "--fps", "30", "--no-audio"},
                        env);
  ASSERT_TRUE(
      relay.wait_for([](const std::string& line) { return line.starts_with("text "); }, 30s))
      << host.err();
  relay.send_text(encode_signal(Signal::Hosting{"SCRIPTED", std::nullopt}));
  ASSERT_TRUE(host.wait_for_out("Viewers run:", 10s)) << host.err();
  const auto peer = [](int n) { return fmt::format("{:08x}", n); };

  // One more than the room holds.
  for (int n = 0; n <= 16; ++n) relay.send_text(encode_signal(Signal::ViewerJoined{peer(n)}));
  EXPECT_TRUE(host.wait_for_out("(16 watching)", 120s)) << host.out() << host.err();
  EXPECT_TRUE(host.wait_for_err(
      fmt::format("[host] refusing viewer {}: 16 are watching already", peer(16)), 10s))
      << host.err();
  for (int n = 0; n < 16; ++n) relay.send_text(encode_signal(Signal::ViewerLeft{peer(n)}));

  // 10,000 candidates in four waves of ten viewers, each followed by a numbered text; nothing
  // waits for the host, so everything queues up behind the joins while the branches come up and
  // go. The texts are the exact count (the loop cannot tell them from the candidates between
  // them); the media log, which drops lines rather than hold anyone up, shows that candidates
  // reached their connections.
  constexpr int kWaves = 4, kPerWave = 10, kValid = 150, kInvalid = 100;
  int texts = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    const int first = 100 + wave * kPerWave;
    for (int v = 0; v < kPerWave; ++v)
      relay.send_text(encode_signal(Signal::ViewerJoined{peer(first + v)}));
    for (int i = 0; i < kValid + kInvalid; ++i) {
      for (int v = 0; v < kPerWave; ++v) {
        const std::string candidate =
            i < kValid
                ? fmt::format("candidate:{} 1 UDP 2122252543 127.0.0.1 {} typ host", i, 40000 + i)
                : fmt::format("not a candidate {}", i);
        relay.send_text(encode_signal(Signal::Ice{peer(first + v), 0, candidate}));
        relay.send_text(encode_signal(Signal::Error{std::to_string(texts++)}));
      }
    }
    for (int v = 0; v < kPerWave; ++v)
      relay.send_text(encode_signal(Signal::ViewerLeft{peer(first + v)}));
  }
  relay.send_text(encode_signal(Signal::Error{std::string(60'000, 'x')}));
  ASSERT_TRUE(host.wait_for_err("[host] server: xxx", 300s)) << host.err().substr(0, 2000);

  const std::string err = host.err();
  std::size_t at = 0;
  for (int n = 0; n < texts; ++n) {
    const auto found = err.find(fmt::format("[host] server: {}\n", n), at);
    ASSERT_NE(found, std::string::npos) << "text " << n << " missing or out of order";
    at = found;
  }
  EXPECT_NE(err.find("[host] server: " + std::string(2048, 'x') + " [cut: 57952 more bytes]\n"),
            std::string::npos);
  EXPECT_EQ(host.count_out(" joined ("), 16u + kWaves * kPerWave) << host.out();
  EXPECT_TRUE(host.wait_for_out("left (", 60s, 16 + kWaves * kPerWave)) << host.out();

  // Every candidate of every wave's viewer, counted by connection.
  std::map<std::string, int> remote;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const std::regex role(R"re("role":"(host-viewer-\d+)")re");
  for (;;) {
    remote.clear();
    for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (line.find(R"("event":"ice-candidate")") == std::string::npos ||
            line.find(R"("direction":"remote")") == std::string::npos ||
            !std::regex_search(line, match, role)) {
          continue;
        }
        ++remote[match[1]];
      }
    }
    if (remote.size() >= kWaves * kPerWave || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(remote.size(), static_cast<std::size_t>(kWaves * kPerWave));
  for (const auto& [name, count] : remote) {
    EXPECT_GT(count, 0) << name;
    EXPECT_LE(count, 2 * kValid + kInvalid) << name;
  }

  // An answer of 21 MB for a viewer that is there: the relay client ends the connection
  // rather than read it, and the host ends with it, its viewer taken down.
  relay.send_text(encode_signal(Signal::ViewerJoined{peer(999)}));
  ASSERT_TRUE(host.wait_for_out(fmt::format("viewer {} joined", peer(999)), 30s)) << host.out();
  relay.send_text(
      encode_signal(Signal::Sdp{peer(999), "answer", "v=0\r\n" + std::string(21'000'000, 'a')}));
  EXPECT_EQ(host.wait_exit(60s), 1) << host.err().substr(err.size());
  EXPECT_NE(host.err().find(std::string("Error: ") + std::string(host::kRelayConnectionLost)),
            std::string::npos);
}

}  // namespace
}  // namespace zorvel
