/*
 * Plays sine tones from separate client processes into a test sound server and judges, by the
 * level of each tone in the capture's sink monitor, whose sound open_audio_capture takes in. The
 * fixture's tests share one PipeWire server. A test starts its players, opens a capture on a
 * process tree or on everything but one, and waits for the expected number of links before it
 * measures, since an unlinked stream would read as silence. The remaining tests cover the choice
 * of target, the process tree lookup, a PulseAudio server and the absence of any server.
 */
#include "platform/audio_capture.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/support/child.h"
#include "tests/support/sound_server.h"

namespace zorvel::audio {
namespace {

using test::PlayerApi;
using test::TonePlayers;
using namespace std::chrono_literals;

// Each player gets a frequency of its own, so the level at one frequency tells which process was
// heard even when all of them are mixed in one sink.
constexpr double kProgram = 440;
constexpr double kChild = 1000;
constexpr double kUnrelated = 2500;
constexpr auto kLinkLimit = 10s;

// Waits until the capture has linked exactly `count` streams.
bool wait_for_links(const AudioCapture& capture, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kLinkLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only an exact match counts, and the first one seen ends the wait. Waiting for 0 right after
    // opening would therefore succeed at once, so a test of links going away must first wait for
    // them to appear.
    if (capture.linked_streams() == count) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Levels of the three test tones in a sink's monitor, in dB.
struct Levels {
  double program, child, unrelated;
};
Levels measure(const std::string& sink, const test::EnvChanges& env) {
  auto samples = test::capture_sink_monitor(sink, 1200ms, env);
  // The first moments hold the links' and streams' start-up.
  if (samples.size() > 9600) samples.erase(samples.begin(), samples.begin() + 9600);
  // The values fill Levels by position, so their order must follow the order of its fields.
  return {test::to_db(test::tone_level(samples, kProgram)),
          test::to_db(test::tone_level(samples, kChild)),
          test::to_db(test::tone_level(samples, kUnrelated))};
}

// A fresh session sometimes leaves a player silent in the sink's own monitor: a check of what
// the user hears is retried.
Levels measure_user_sink(const test::EnvChanges& env) {
  Levels levels{};
  for (int attempt = 0; attempt < 4; ++attempt) {
    levels = measure(test::kUserSink, env);
    // One good reading of all three tones ends the retries. After the fourth attempt the last
    // reading is returned even if a tone is missing, and the caller's own expectations then fail
    // on it.
    if (levels.program > -30 && levels.child > -30 && levels.unrelated > -30) break;
  }
  return levels;
}

// The capture runs inside the test process while the players and pactl are children. SetUp points
// the process at the shared server and env() does the same for the children, so both sides must
// meet on one server.
class PipeWireCapture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    server_ = new test::PipeWireServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { server_->use_in_process(); }
  static test::EnvChanges env() { return server_->env(); }

  static test::PipeWireServer* server_;
};
test::PipeWireServer* PipeWireCapture::server_ = nullptr;

TEST_F(PipeWireCapture, TakesTheProcessTreeAloneAndLeavesTheUserSinkAsItWas) {
  // Both client kinds in one tree: a PulseAudio-API player carries its process on its node, a
  // native one only on its client.
  TonePlayers tree({{kProgram, PlayerApi::Pulse}, {kChild, PlayerApi::Native}}, env());
  TonePlayers other({{kUnrelated, PlayerApi::Native}}, env());
  auto capture =
      open_audio_capture(capture_target(static_cast<std::uint32_t>(tree.root()), std::nullopt));
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(capture->server(), SoundServer::PipeWire);
  // The tree's two players make two links; the unrelated player must not add a third.
  ASSERT_TRUE(wait_for_links(*capture, 2));

  const auto captured = measure(capture->sink_name(), env());
  EXPECT_GT(captured.program, -20);
  EXPECT_GT(captured.child, -20);
  // The limit is relative to the wanted tone: with the program at -15 dB, the unrelated tone must
  // stay below -75 dB.
  EXPECT_LT(captured.unrelated, captured.program - 60);

  // Capturing must not reroute anything, so the user's sink still has to carry all three tones,
  // including the two being captured.
  const auto heard = measure_user_sink(env());
  EXPECT_GT(heard.program, -30);
  EXPECT_GT(heard.child, -30);
  EXPECT_GT(heard.unrelated, -30);

  // The capture brings a sink of its own, which must not take over as the default.
  auto info = test::run_child("/usr/bin/pactl", {"info"}, {.env = env()});
  EXPECT_NE(info.out.find(std::string("Default Sink: ") + test::kUserSink), std::string::npos);
}

TEST_F(PipeWireCapture, FollowsStreamsThatStartAndStopAndVanishesWithTheCapture) {
  // The tree's program starts playing after the capture has begun and stops a while later.
  test::Background tree(
      "/bin/sh",
      {"-c",
       "sleep 0.5; gst-launch-1.0 -q audiotestsrc is-live=true freq=440 ! pipewiresink & "
       "player=$!; sleep 3; kill $player; sleep 30"},
      env());
  // The shell is the root of the tree and the player its child. The half second of sleep leaves
  // the capture without streams at first, and the closing sleep keeps the root alive after the
  // player is killed.
  auto capture =
      open_audio_capture(capture_target(static_cast<std::uint32_t>(tree.pid()), std::nullopt));
  ASSERT_TRUE(capture) << capture.error().message();
  EXPECT_EQ(capture->linked_streams(), 0u);
  EXPECT_TRUE(wait_for_links(*capture, 1));
  EXPECT_TRUE(wait_for_links(*capture, 0));

  const std::string sink = capture->sink_name();
  auto sinks = [&] {
    return test::run_child("/usr/bin/pactl", {"list", "short", "sinks"}, {.env = env()}).out;
  };
  EXPECT_NE(sinks().find(sink), std::string::npos);
  { auto released = std::move(*capture); }
  // The move into a scoped variable has just destroyed the capture. The server may drop the sink a
  // little later, so its list is polled for up to five seconds.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sinks().find(sink) != std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sinks().find(sink), std::string::npos);
}

TEST_F(PipeWireCapture, ExcludesTheUserInterfaceTreeForTheMonitor) {
  TonePlayers ui({{kProgram, PlayerApi::Native}}, env());
  TonePlayers other({{kUnrelated, PlayerApi::Pulse}}, env());
  // Process 0 means no program was chosen, so the second argument becomes the tree to leave out
  // and only the other player is linked.
  auto capture = open_audio_capture(capture_target(0, static_cast<std::uint32_t>(ui.root())));
  ASSERT_TRUE(capture) << capture.error().message();
  ASSERT_TRUE(wait_for_links(*capture, 1));
  const auto captured = measure(capture->sink_name(), env());
  EXPECT_GT(captured.unrelated, -20);
  EXPECT_LT(captured.program, captured.unrelated - 60);
}

TEST(CaptureTarget, ChoosesTheTreeOrTheMonitorRules) {
  // A chosen program wins over the tree to exclude: with 42 and 7, the 7 plays no part.
  EXPECT_EQ(capture_target(42, 7).mode, CaptureTarget::Mode::IncludeTree);
  EXPECT_EQ(capture_target(42, 7).pid, 42u);
  EXPECT_EQ(capture_target(0, 7).mode, CaptureTarget::Mode::ExcludeTree);
  EXPECT_EQ(capture_target(0, 7).pid, 7u);
  EXPECT_EQ(capture_target(0, std::nullopt).mode, CaptureTarget::Mode::Everything);
}

TEST(ProcessTree, FindsDescendantsOnly) {
  const auto self = static_cast<std::uint32_t>(getpid());
  // Running sleep in the background and waiting for it keeps the shell as a separate parent, which
  // gives a tree of three generations.
  test::Background child("/bin/sh", {"-c", "sleep 30 & wait"});
  // The grandchild (sleep) needs a moment to exist.
  std::uint32_t grandchild = 0;
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    auto list = test::run_child("/usr/bin/pgrep", {"-P", std::to_string(child.pid())});
    // pgrep exits with a non-zero status while there is no child yet, so its output is parsed only
    // on success.
    if (list.status == 0) grandchild = static_cast<std::uint32_t>(std::stoul(list.out));
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(in_process_tree(grandchild, static_cast<std::uint32_t>(child.pid())));
  EXPECT_TRUE(in_process_tree(grandchild, self));
  // A process belongs to its own tree, but a parent is not in its child's tree. Linux process ids
  // stay far below 999999999, so the last check asks about a process that cannot exist and expects
  // a plain false.
  EXPECT_TRUE(in_process_tree(self, self));
  EXPECT_FALSE(in_process_tree(self, static_cast<std::uint32_t>(child.pid())));
  EXPECT_FALSE(in_process_tree(1, self));
  EXPECT_FALSE(in_process_tree(999999999, self));
}

TEST(SoundServers, PulseAudioGivesTheWholeMixAndNoServerIsAnError) {
  gst_init(nullptr, nullptr);
  {
    test::PulseAudioServer pulse;
    pulse.use_in_process();
    auto capture =
        open_audio_capture(capture_target(static_cast<std::uint32_t>(getpid()), std::nullopt));
    ASSERT_TRUE(capture) << capture.error().message();
    EXPECT_EQ(capture->server(), SoundServer::PulseAudio);
    // Although a process was given, the source is the monitor of the default sink, so the choice
    // of process does not narrow the sound here.
    EXPECT_EQ(capture->sink_name(), "@DEFAULT_MONITOR@");
  }
  test::TempDir empty;
  // An empty runtime directory holds no server sockets, and the two variables that could name a
  // server elsewhere are given no value.
  test::apply_env({{"XDG_RUNTIME_DIR", empty.path()},
                   {"PULSE_SERVER", std::nullopt},
                   {"PIPEWIRE_REMOTE", std::nullopt}});
  auto none = open_audio_capture(capture_target(1, std::nullopt));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoSoundServer);
}

}  // namespace
}  // namespace zorvel::audio
