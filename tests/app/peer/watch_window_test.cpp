// `zorvel watch` in its window against a real relay and a real `zorvel host`, both on 127.0.0.1:
// the status card first, then the host's video, and closing the window ends the session well;
// an X server that goes away under the playing window ends it on one error.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

// A real `zorvel host` sharing a bright window (320 x 180, green) on `x`, through its own relay;
// the viewer's window opens centred at 1280 x 720, clear of it.
struct HostedWindow {
  explicit HostedWindow(const test::Xvfb& x)
      : fixtures(x.display()),
        shared(
            fixtures.create({.title = "shared", .width = 320, .height = 180, .color = 0x20c040})),
        host(relay.port(), shared,
             {"--codec", "h264", "--fps", "15", "--bitrate", "1000", "--no-audio"},
             {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}}) {}

  // `zorvel watch` of this host on `display`.
  std::unique_ptr<test::ZorvelProcess> watch(const std::string& display,
                                             const test::EnvChanges& more = {}) {
    test::EnvChanges env{{"DISPLAY", display},
                         {"FONTCONFIG_FILE", test::fixture_font_config()},
                         {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
                         {"ZORVEL_STUN_SERVER", ""},
                         {"XDG_CONFIG_HOME", config.path()},
                         {"HOME", config.path()},
                         {"XDG_RUNTIME_DIR", no_sound.path()}};
    for (const auto& [name, value] : more) env[name] = value;
    return std::make_unique<test::ZorvelProcess>(
        std::vector<std::string>{"watch", "--code", host.code(), "--server",
                                 "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws"},
        env);
  }

  test::FixtureWindows fixtures;
  int64_t shared;
  test::RelayProcess relay;
  test::TempDir no_sound;
  test::TempDir config;
  test::HostProcess host;
};

// Whether the shared green fills the centre of the viewer's window, as it does once video plays.
bool shows_the_video(test::XProbe& probe, uint64_t window) {
  const auto g = probe.geometry(window);
  auto centre = g ? probe.pixel(window, g->width / 2, g->height / 2) : std::nullopt;
  return centre && (*centre)[1] > 150 && (*centre)[0] < 100 && (*centre)[2] < 100;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(WatchWindow, GoesFromTheCardToTheHostsVideoAndEndsWellWhenClosed) {
  test::pin_fixture_fonts();
  test::Xvfb xvfb;
  HostedWindow hosted(xvfb);
  ASSERT_FALSE(hosted.host.code().empty())
      << hosted.host.process().out() << hosted.host.process().err();
  // A paused host answers nothing, so the viewer stays on its card until it resumes.
  hosted.host.process().signal(SIGSTOP);

  // The viewer's own bound on the offer lies past the waits below, which a loaded machine may
  // need before the host resumes.
  auto viewer = hosted.watch(xvfb.display(), {{"ZORVEL_CONNECT_TIME_LIMIT", "120"}});
  test::XProbe probe(xvfb.display());
  const auto window = probe.wait_for_window("zorvel - viewer", 30s);
  ASSERT_TRUE(window) << viewer->out() << viewer->err();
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
      << viewer->out() << viewer->err();
  EXPECT_NE(viewer->out().find("[watch] joining...\n"), std::string::npos) << viewer->out();

  hosted.host.process().signal(SIGCONT);
  EXPECT_TRUE(test::eventually([&] { return shows_the_video(probe, *window); }, 30s))
      << viewer->out() << viewer->err() << hosted.host.process().err();

  probe.request_close(*window);
  const auto status = viewer->wait_exit(15s);
  ASSERT_TRUE(status.has_value()) << viewer->out() << viewer->err();
  EXPECT_EQ(*status, 0) << viewer->err();
  // The pipeline being shut down is no latency fault.
  EXPECT_EQ(viewer->err().find("could not recalculate latency"), std::string::npos)
      << viewer->err();
  // The host sees its viewer leave.
  EXPECT_TRUE(hosted.host.process().wait_for_out(R"([host-status] {"event":"left")", 15s))
      << hosted.host.process().out();
}

// The X server under the viewer's window dies (as when the desktop session ends) while video
// plays. Xlib's own handler would print its message and end the process on whichever thread
// met the broken connection first, the video sink's as likely as the window's; the viewer
// instead ends its session on one error: the pipeline stops, the relay connection closes (the
// host sees its viewer leave) and the media log is written to its end.
TEST(WatchWindow, EndsOnOneErrorWhenTheXServerGoesAway) {
  test::pin_fixture_fonts();
  // The host shares a window on an X server of its own, which stays.
  test::Xvfb host_x;
  HostedWindow hosted(host_x);
  ASSERT_FALSE(hosted.host.code().empty())
      << hosted.host.process().out() << hosted.host.process().err();

  test::Xvfb viewer_x;
  test::TempDir logs;
  auto viewer = hosted.watch(viewer_x.display(), {{"ZORVEL_MEDIA_DIAGNOSTICS", logs.path()}});
  {
    // The probe's own connection must be gone before the server is.
    test::XProbe probe(viewer_x.display());
    const auto window = probe.wait_for_window("zorvel - viewer", 30s);
    ASSERT_TRUE(window) << viewer->out() << viewer->err();
    EXPECT_TRUE(test::eventually([&] { return shows_the_video(probe, *window); }, 30s))
        << viewer->out() << viewer->err() << hosted.host.process().err();
  }
  viewer_x.kill_now();

  const auto status = viewer->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "still running after its X server went away\n"
                                  << viewer->out() << viewer->err();
  EXPECT_EQ(*status, 1) << viewer->err();
  std::vector<std::string> errors;
  for (const auto& line : lines_of(viewer->err())) {
    if (line.starts_with("Error:")) errors.push_back(line);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"Error: lost the connection to the X display"})
      << viewer->err();
  // Xlib's own words would mean its handler, not the session, ended the process.
  EXPECT_EQ(viewer->err().find("X connection to"), std::string::npos) << viewer->err();
  EXPECT_TRUE(hosted.host.process().wait_for_out(R"([host-status] {"event":"left")", 15s))
      << hosted.host.process().out();
  // The media log holds the session's events, each line written whole.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(logs.path())) {
    std::ifstream in(entry.path());
    log += std::string(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(log.find(R"("pad-added")"), std::string::npos) << log.substr(0, 2000);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
}

}  // namespace
}  // namespace zorvel
