#include "platform/x11.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "tests/support/fixture_window.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

TEST(RefreshRate, FromModeTimings) {
  EXPECT_EQ(x11::refresh_rate_hz(148500000, 2200, 1125), std::optional<uint32_t>(60));
  EXPECT_EQ(x11::refresh_rate_hz(148352000, 2200, 1125), std::optional<uint32_t>(60));  // 59.94
  EXPECT_EQ(x11::refresh_rate_hz(593410000, 2720, 1525), std::optional<uint32_t>(143));
  EXPECT_EQ(x11::refresh_rate_hz(0, 2200, 1125), std::optional<uint32_t>(0));
  EXPECT_FALSE(x11::refresh_rate_hz(148500000, 0, 1125));  // what Xvfb reports
  EXPECT_FALSE(x11::refresh_rate_hz(148500000, 2200, 0));
}

// Windows close while the list is being read: each scan leaves them out instead of ending
// the process with an X error.
TEST(TopLevelWindows, WindowsClosingMidScan) {
  test::Xvfb x;
  x.use_in_process();
  test::FixtureWindows steady(x.display());
  const int64_t kept = steady.create({.title = "Kept", .width = 400, .height = 300});
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    test::FixtureWindows windows(x.display());
    while (!stop) {
      std::vector<int64_t> made;
      for (int i = 0; i < 20; ++i) {
        made.push_back(windows.create({.title = "Churn", .width = 400, .height = 300}));
      }
      for (const auto id : made) windows.destroy(id);
    }
  });
  auto connection = x11::connect();
  ASSERT_TRUE(connection);
  for (int scan = 0; scan < 100; ++scan) {
    auto windows = x11::top_level_windows(*connection);
    ASSERT_TRUE(windows);
    bool found = false;
    for (const auto& w : *windows) found = found || (w.id == kept && w.title == "Kept");
    EXPECT_TRUE(found);
  }
  stop = true;
  churn.join();
  EXPECT_EQ(x11::window_state(*connection, kept), x11::WindowState::Shown);
  steady.destroy(kept);
  EXPECT_EQ(x11::window_state(*connection, kept), x11::WindowState::Gone);
  EXPECT_EQ(x11::window_pid(*connection, kept), 0u);
  EXPECT_EQ(x11::window_state(*connection, -1), x11::WindowState::Gone);
}

TEST(Monitors, XvfbScreen) {
  test::Xvfb x;
  x.use_in_process();
  auto connection = x11::connect();
  ASSERT_TRUE(connection);
  const auto primary = x11::primary_monitor(*connection);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->area.width, 1920u);
  EXPECT_EQ(primary->area.height, 1080u);
  EXPECT_FALSE(primary->refresh_hz);
  test::FixtureWindows windows(x.display());
  const int64_t window = windows.create({.title = "On screen", .x = 100, .y = 100});
  const auto monitor = x11::monitor_of_window(*connection, window);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->area.width, 1920u);
  EXPECT_EQ(x11::screen_size(*connection), (std::pair<int32_t, int32_t>{1920, 1080}));
}

}  // namespace
}  // namespace zorvel
