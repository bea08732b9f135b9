// `zorvel watch` in its window with sound on, against a real relay and a real `zorvel host` that
// captures a program's sound, all on 127.0.0.1: the viewer's live playout settles near the
// stream's own latency instead of climbing towards its one-second budget. The host and the shared
// program use one sound session; the viewer plays through a session of its own, PipeWire as on a
// desktop or PulseAudio alone.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/host_process.h"
#include "tests/support/playout_log.h"
#include "tests/support/relay_process.h"
#include "tests/support/sound_server.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace zorvel::test {
namespace {

using namespace std::chrono_literals;

// How long the viewer plays sound before its playout offset is read.
constexpr auto kListen = 5s;
// A start that had to absorb the branch's build and the output's opening once stays well below.
constexpr int64_t kSettledOffsetMs = 250;
// Not every start shows a late sound output: each row starts the viewer this many times.
constexpr int kStarts = 2;
// From the viewer's window to its sound.
constexpr auto kJoinLimit = 30s;

class WatchSound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new Xvfb();
    relay_ = new RelayProcess();
    program_sound_ = new PipeWireServer();
  }
  static void TearDownTestSuite() {
    delete program_sound_;
    delete relay_;
    delete xvfb_;
  }

  static inline Xvfb* xvfb_ = nullptr;
  static inline RelayProcess* relay_ = nullptr;
  static inline PipeWireServer* program_sound_ = nullptr;
};

struct ViewerSound {
  const char* name;
  std::function<EnvChanges(std::unique_ptr<PipeWireServer>&, std::unique_ptr<PulseAudioServer>&)>
      start;
};

// The viewer's own sound session: PipeWire as on a desktop, or PulseAudio alone.
const ViewerSound kViewerSessions[] = {
    {"PipeWire session",
     [](auto& pipewire, auto&) {
       pipewire = std::make_unique<PipeWireServer>();
       return pipewire->env();
     }},
    {"PulseAudio server",
     [](auto&, auto& pulse) {
       pulse = std::make_unique<PulseAudioServer>();
       return pulse->env();
     }},
};

std::string described(const PlayoutCorrections& found) {
  std::string text;
  for (const auto& c : found.corrections) {
    text += fmt::format(" [{} ms at {} ms, {}]", c.offset_ms, c.observed_running_ms,
                        c.audio ? "sound" : "picture");
  }
  return text;
}

// A `zorvel host` sharing a window whose program plays a tone in the program's own session.
struct SharingHost {
  TonePlayers program;
  FixtureWindows windows;
  std::unique_ptr<HostProcess> host;

  SharingHost(const std::string& display, std::uint16_t relay_port, const EnvChanges& sound)
      : program({{1000, PlayerApi::Native}}, sound), windows(display) {
    const auto window = windows.create(
        {.title = "shared", .width = 320, .height = 240, .pid = uint32_t(program.root())});
    EnvChanges env = sound;
    env["DISPLAY"] = display;
    host = std::make_unique<HostProcess>(
        relay_port, window,
        std::vector<std::string>{"--codec", "h264", "--fps", "30", "--bitrate", "1500"}, env);
  }
  // Empty when the host runs and captures the program's sound, else what went wrong.
  std::string failure() {
    if (host->code().empty()) return host->process().out() + host->process().err();
    if (!host->process().wait_for_out(
            fmt::format("[host] capturing audio from pid {}", program.root()), 1s)) {
      return host->process().out() + host->process().err();
    }
    return "";
  }
};

// What a test looks at in each start of the viewer.
struct ViewerChecks {
  // Called again and again while the viewer joins, until its sound arrives (it may not be called
  // at all when the sound comes first).
  std::function<void(pid_t)> joining = [](pid_t) {};
  // Called once the viewer has played sound for kListen, with its live playout.
  std::function<void(pid_t, const PlayoutCorrections&)> played;
};

// Starts the viewer in its window `starts` times, one after the other, in the sound session
// `env`, and checks each start.
void start_viewers(const std::string& display, std::uint16_t relay_port, const std::string& code,
                   EnvChanges env, int starts, const ViewerChecks& checks) {
  XProbe probe(display);
  for (int start = 1; start <= starts; ++start) {
    SCOPED_TRACE(fmt::format("start {}", start));
    TempDir config;
    TempDir logs;
    env["DISPLAY"] = display;
    env["ZORVEL_MEDIA_DIAGNOSTICS"] = logs.path();
    env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
    env["ZORVEL_STUN_SERVER"] = "";
    env["HOME"] = config.path();
    ZorvelProcess viewer(
        {"watch", "--code", code, "--server", fmt::format("ws://127.0.0.1:{}/ws", relay_port)},
        env);
    const auto shown = probe.wait_for_window("zorvel - viewer", 30s);
    ASSERT_TRUE(shown) << viewer.out() << viewer.err();
    const auto joined_by = std::chrono::steady_clock::now() + kJoinLimit;
    while (!viewer.wait_for_out("[webrtc] receiving audio", 0ms) &&
           std::chrono::steady_clock::now() < joined_by) {
      checks.joining(viewer.pid());
    }
    ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving audio", 0ms))
        << viewer.out() << viewer.err();
    std::this_thread::sleep_for(kListen);
    const auto found = read_playout_corrections(media_log_of(logs.path(), viewer.pid()));
    ASSERT_TRUE(found.has_value()) << "no media log";
    checks.played(viewer.pid(), *found);
    viewer.signal(SIGINT);
    const auto status = viewer.wait_exit(15s);
    EXPECT_EQ(status, 0) << viewer.err();
    ASSERT_TRUE(eventually([&] { return !probe.wait_for_window("zorvel - viewer", 0ms); }, 10s));
  }
}

TEST_F(WatchSound, ThePlayoutOffsetStaysNearTheStreamsLatency) {
  SharingHost sharing(xvfb_->display(), relay_->port(), program_sound_->env());
  ASSERT_EQ(sharing.failure(), "");
  for (const auto& row : kViewerSessions) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<PipeWireServer> pipewire;
    std::unique_ptr<PulseAudioServer> pulse;
    start_viewers(
        xvfb_->display(), relay_->port(), sharing.host->code(), row.start(pipewire, pulse), kStarts,
        {.played = [](pid_t, const PlayoutCorrections& found) {
          EXPECT_LT(found.offset_ms, kSettledOffsetMs) << "corrections:" << described(found);
        }});
  }
}

// The indexes of the playback streams a process holds on a sound server.
std::vector<std::string> streams_of(pid_t pid, const EnvChanges& env) {
  auto listed = run_child("/usr/bin/pactl", {"list", "sink-inputs"}, {.env = env, .timeout = 5s});
  std::vector<std::string> found;
  std::istringstream lines(listed.out);
  std::string index;
  const std::string owner = fmt::format("application.process.id = \"{}\"", pid);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (line.find(owner) != std::string::npos) found.push_back(index);
  }
  return found;
}

// The viewer's sound plays through the stream its output made on the sound server before the
// sound arrived, on PipeWire beside a program that asks for short periods (a call, a level meter:
// the graph then runs every stream at that pace) and on PulseAudio. A stream made when the
// first sound reached the output held that sound while the server set the stream up, tens of
// milliseconds and more on PipeWire, and the playout then moved the whole session later.
TEST_F(WatchSound, TheFirstSoundPlaysThroughTheStreamMadeBeforeItArrived) {
  constexpr int kShortPeriodMs = 10;
  SharingHost sharing(xvfb_->display(), relay_->port(), program_sound_->env());
  ASSERT_EQ(sharing.failure(), "");
  for (const auto& row : kViewerSessions) {
    std::unique_ptr<PipeWireServer> pipewire;
    std::unique_ptr<PulseAudioServer> pulse;
    const EnvChanges env = row.start(pipewire, pulse);
    SCOPED_TRACE(
        pipewire ? fmt::format("{} beside a program asking {} ms periods", row.name, kShortPeriodMs)
                 : std::string(row.name));
    std::optional<TonePlayers> short_periods;
    if (pipewire) {
      short_periods.emplace(std::vector<TonePlayers::Tone>{{.hz = 300,
                                                            .api = PlayerApi::Native,
                                                            .wave = "silence",
                                                            .volume = 0,
                                                            .period_ms = kShortPeriodMs}},
                            env);
    }
    std::vector<std::string> before;
    start_viewers(
        xvfb_->display(), relay_->port(), sharing.host->code(), env, kStarts,
        {.joining =
             [&](pid_t viewer) {
               if (before.empty()) before = streams_of(viewer, env);
             },
         .played =
             [&](pid_t viewer, const PlayoutCorrections& found) {
               EXPECT_EQ(before.size(), 1u) << "no stream of the viewer's before its sound";
               // The first stream the viewer had is the one that plays its sound.
               EXPECT_EQ(streams_of(viewer, env), before)
                   << "the sound plays through a stream made when it arrived; corrections:"
                   << described(found);
               before.clear();
             }});
  }
}

}  // namespace
}  // namespace zorvel::test
