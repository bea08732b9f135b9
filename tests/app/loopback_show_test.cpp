#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <future>

#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/fonts.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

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
  auto g = probe.geometry(*window);
  ASSERT_TRUE(g);
  probe.move_to(g->x + g->width / 2, g->y + g->height / 2);
  probe.key(XK_Escape);
  ASSERT_EQ(run.wait_for(15s), std::future_status::ready);
  const auto result = run.get();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("[webrtc] receiving video"), std::string::npos);
}

}  // namespace
}  // namespace zorvel
