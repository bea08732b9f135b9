#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/fonts.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// The "media-progress" payloads' counters of video buffers at one stage, in the order logged,
// from every log file in the folder.
std::vector<std::int64_t> progress_counts(const std::string& dir, const char* stage) {
  std::vector<std::int64_t> counts;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      if (ec || !value.is_object()) continue;
      const auto& event = value.as_object();
      if (event.if_contains("event") == nullptr || event.at("event") != "media-progress") continue;
      const auto* counted = event.at("payload").at("progress").as_object().if_contains(stage);
      if (counted != nullptr) counts.push_back(counted->at("buffers").to_number<std::int64_t>());
    }
  }
  return counts;
}

TEST(LoopbackShow, PlaysTheCapturedWindowAndEndsWhenTheWindowCloses) {
  test::pin_fixture_fonts();
  test::Xvfb xvfb;
  test::FixtureWindows fixtures(xvfb.display());
  // A bright window to capture, away from where the playback window opens.
  const int64_t captured =
      fixtures.create({.title = "captured", .width = 320, .height = 180, .color = 0x20c040});
  test::XProbe probe(xvfb.display());
  test::ChildOptions options;
  options.env = xvfb.env();
  options.env["FONTCONFIG_FILE"] = test::fixture_font_config();
  options.env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
  options.env["ZORVEL_STUN_SERVER"] = "127.0.0.1:9";
  test::TempDir logs;
  options.env["ZORVEL_MEDIA_DIAGNOSTICS"] = logs.path();
  options.timeout = 60s;
  auto run = std::async(std::launch::async, [&] {
    return test::run_zorvel(
        {"loopback", "--hwnd", std::to_string(captured), "--show", "--seconds", "40", "--codec",
         "h264", "--no-audio", "--fps", "15", "--bitrate", "1000"},
        options);
  });
  auto window = probe.wait_for_window("zorvel - loopback", 30s);
  ASSERT_TRUE(window);
  // The captured green fills the window once video plays.
  EXPECT_TRUE(test::eventually(
      [&] {
        auto g = probe.geometry(*window);
        auto centre = g ? probe.pixel(*window, g->width / 2, g->height / 2) : std::nullopt;
        return centre && (*centre)[1] > 150 && (*centre)[0] < 100 && (*centre)[2] < 100;
      },
      20s));
  // Let pictures flow for a while: every picture that came back is decoded and shown. A sink
  // that joined the playing pipeline without its latency would time every picture at the edge
  // of late, and quality-of-service would then drop about every other one in the decoder.
  std::this_thread::sleep_for(6s);
  auto g = probe.geometry(*window);
  ASSERT_TRUE(g);
  probe.move_to(g->x + g->width / 2, g->y + g->height / 2);
  probe.key(XK_Escape);
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  // A window has nothing to finish: the command ends with it, not after the 5 s that a
  // recording's end of stream may take to come through (the viewer closes in about 0.1 s).
  constexpr std::chrono::milliseconds kRecordingDrain = 5s;
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, kRecordingDrain / 2);
  const auto result = run.get();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("[webrtc] receiving video"), std::string::npos);
  // The window closes with the pictures still in the decoder, so the last counts differ by
  // those; what was depayloaded one progress entry (2 s) earlier has been decoded by the last.
  const auto depayloaded = progress_counts(logs.path(), "depay");
  const auto decoded = progress_counts(logs.path(), "decoded");
  ASSERT_GE(depayloaded.size(), 2u);
  ASSERT_EQ(decoded.size(), depayloaded.size());
  const auto earlier = depayloaded[depayloaded.size() - 2];
  EXPECT_GT(earlier, 20);
  EXPECT_GE(decoded.back() * 10, earlier * 9) << decoded.back() << " of " << earlier;
}

}  // namespace
}  // namespace zorvel
