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
#include <string>
#include <thread>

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

std::string described(const PlayoutCorrections& found) {
  std::string text;
  for (const auto& c : found.corrections) {
    text += fmt::format(" [{} ms at {} ms, {}]", c.offset_ms, c.observed_running_ms,
                        c.audio ? "sound" : "picture");
  }
  return text;
}

TEST_F(WatchSound, ThePlayoutOffsetStaysNearTheStreamsLatency) {
  const ViewerSound rows[] = {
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
  TonePlayers program({{1000, PlayerApi::Native}}, program_sound_->env());
  FixtureWindows windows(xvfb_->display());
  const auto window = windows.create(
      {.title = "shared", .width = 320, .height = 240, .pid = uint32_t(program.root())});
  EnvChanges host_env = program_sound_->env();
  host_env["DISPLAY"] = xvfb_->display();
  HostProcess host(relay_->port(), window, {"--codec", "h264", "--fps", "30", "--bitrate", "1500"},
                   host_env);
  ASSERT_FALSE(host.code().empty()) << host.process().out() << host.process().err();
  ASSERT_TRUE(host.process().wait_for_out(
      fmt::format("[host] capturing audio from pid {}", program.root()), 1s))
      << host.process().out() << host.process().err();
  XProbe probe(xvfb_->display());

  for (const auto& row : rows) {
    std::unique_ptr<PipeWireServer> pipewire;
    std::unique_ptr<PulseAudioServer> pulse;
    EnvChanges env = row.start(pipewire, pulse);
    for (int start = 1; start <= kStarts; ++start) {
      SCOPED_TRACE(fmt::format("{}, start {}", row.name, start));
      TempDir config;
      TempDir logs;
      env["DISPLAY"] = xvfb_->display();
      env["ZORVEL_MEDIA_DIAGNOSTICS"] = logs.path();
      env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
      env["ZORVEL_STUN_SERVER"] = "";
      env["HOME"] = config.path();
      ZorvelProcess viewer({"watch", "--code", host.code(), "--server",
                            fmt::format("ws://127.0.0.1:{}/ws", relay_->port())},
                           env);
      const auto shown = probe.wait_for_window("zorvel - viewer", 30s);
      ASSERT_TRUE(shown) << viewer.out() << viewer.err();
      ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving audio", 30s))
          << viewer.out() << viewer.err();
      std::this_thread::sleep_for(kListen);
      const auto found = read_playout_corrections(media_log_of(logs.path(), viewer.pid()));
      viewer.signal(SIGINT);
      const auto status = viewer.wait_exit(15s);
      ASSERT_TRUE(found.has_value()) << "no media log";
      EXPECT_LT(found->offset_ms, kSettledOffsetMs) << "corrections:" << described(*found);
      EXPECT_EQ(status, 0) << viewer.err();
      ASSERT_TRUE(eventually([&] { return !probe.wait_for_window("zorvel - viewer", 0ms); }, 10s));
    }
  }
}

}  // namespace
}  // namespace zorvel::test
