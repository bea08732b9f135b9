// `zorvel watch` in its window against a real relay and a real `zorvel host`, both on 127.0.0.1:
// the status card first, then the host's video, and closing the window ends the session well.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <vector>

#include "app/window/card.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/fonts.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

bool same_colours(const std::vector<uint8_t>& shown, const std::vector<uint8_t>& expected) {
  if (shown.size() != expected.size()) return false;
  for (size_t i = 0; i < shown.size(); i += 4) {
    if (shown[i] != expected[i] || shown[i + 1] != expected[i + 1] ||
        shown[i + 2] != expected[i + 2]) {
      return false;
    }
  }
  return true;
}

TEST(WatchWindow, GoesFromTheCardToTheHostsVideoAndEndsWellWhenClosed) {
  test::pin_fixture_fonts();
  test::Xvfb xvfb;
  test::FixtureWindows fixtures(xvfb.display());
  // A bright window to share, clear of where the viewer's window opens (centred, 1280 x 720).
  const int64_t shared =
      fixtures.create({.title = "shared", .width = 320, .height = 180, .color = 0x20c040});
  test::RelayProcess relay;
  test::TempDir no_sound;
  test::HostProcess host(relay.port(), shared,
                         {"--codec", "h264", "--fps", "15", "--bitrate", "1000", "--no-audio"},
                         {{"DISPLAY", xvfb.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}});
  ASSERT_FALSE(host.code().empty()) << host.process().out() << host.process().err();
  // A paused host answers nothing, so the viewer stays on its card until it resumes.
  host.process().signal(SIGSTOP);

  test::TempDir config;
  test::ZorvelProcess viewer({"watch", "--code", host.code(), "--server",
                              "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws"},
                             {{"DISPLAY", xvfb.display()},
                              {"FONTCONFIG_FILE", test::fixture_font_config()},
                              {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
                              {"ZORVEL_STUN_SERVER", ""},
                              {"XDG_CONFIG_HOME", config.path()},
                              {"HOME", config.path()},
                              {"XDG_RUNTIME_DIR", no_sound.path()}});
  test::XProbe probe(xvfb.display());
  const auto window = probe.wait_for_window("zorvel - viewer", 30s);
  ASSERT_TRUE(window) << viewer.out() << viewer.err();
  auto g = probe.geometry(*window);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1280);
  EXPECT_EQ(g->height, 720);
  // The card for the stage the viewer waits in, exactly as drawn offscreen.
  const auto card = window::paint_card(
      1280, 720, 96, window::stage_copy(ConnectionStage::ExchangingStreamDetails));
  std::vector<uint8_t> shown;
  EXPECT_TRUE(test::eventually(
      [&] {
        shown = probe.pixels(*window);
        return same_colours(shown, card.pixels);
      },
      20s))
      << viewer.out() << viewer.err();
  EXPECT_NE(viewer.out().find("[watch] joining...\n"), std::string::npos) << viewer.out();

  host.process().signal(SIGCONT);
  // The shared green fills the window once video plays.
  EXPECT_TRUE(test::eventually(
      [&] {
        g = probe.geometry(*window);
        auto centre = g ? probe.pixel(*window, g->width / 2, g->height / 2) : std::nullopt;
        return centre && (*centre)[1] > 150 && (*centre)[0] < 100 && (*centre)[2] < 100;
      },
      30s))
      << viewer.out() << viewer.err() << host.process().err();

  probe.request_close(*window);
  const auto status = viewer.wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
  EXPECT_EQ(*status, 0) << viewer.err();
  // The pipeline being shut down is no latency fault.
  EXPECT_EQ(viewer.err().find("could not recalculate latency"), std::string::npos) << viewer.err();
  // The host sees its viewer leave.
  EXPECT_TRUE(host.process().wait_for_out(R"([host-status] {"event":"left")", 15s))
      << host.process().out();
}

}  // namespace
}  // namespace zorvel
