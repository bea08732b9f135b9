// `zorvel watch` in its window against a real relay and a real `zorvel host`, both on 127.0.0.1:
// the status card first, then the host's video, and closing the window ends the session well;
// an X server that goes away under the playing window ends it on one error; viewers follow the
// shared window to a new size.
#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/window/card.h"
#include "app/window/geometry.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/fonts.h"
#include "tests/support/host_process.h"
#include "tests/support/media_file.h"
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
  explicit HostedWindow(const test::Xvfb& x, const test::WindowParams& window = {.title = "shared",
                                                                                 .width = 320,
                                                                                 .height = 180,
                                                                                 .color = 0x20c040})
      : fixtures(x.display()),
        shared(fixtures.create(window)),
        host(relay.port(), shared,
             {"--codec", "h264", "--fps", "15", "--bitrate", "1000", "--no-audio"},
             {{"DISPLAY", x.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}}) {}

  // `zorvel watch` of this host on `display`, with `args` after the code and the server.
  std::unique_ptr<test::ZorvelProcess> watch(const std::string& display,
                                             const test::EnvChanges& more = {},
                                             const std::vector<std::string>& args = {}) {
    test::EnvChanges env{{"DISPLAY", display},
                         {"FONTCONFIG_FILE", test::fixture_font_config()},
                         {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
                         {"ZORVEL_STUN_SERVER", ""},
                         {"XDG_CONFIG_HOME", config.path()},
                         {"HOME", config.path()},
                         {"XDG_RUNTIME_DIR", no_sound.path()}};
    for (const auto& [name, value] : more) env[name] = value;
    std::vector<std::string> words{"watch", "--code", host.code(), "--server",
                                   "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws"};
    words.insert(words.end(), args.begin(), args.end());
    return std::make_unique<test::ZorvelProcess>(words, env);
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

// Top left, top right, bottom left, bottom right: the shared window's quarters, as 0xRRGGBB.
constexpr std::array<uint32_t, 4> kQuarters{0xe02020, 0x20c040, 0x2040e0, 0xe0e020};

// Whether an R,G,B pixel is near the 0xRRGGBB colour (the stream is compressed twice over).
bool near(uint32_t colour, uint8_t r, uint8_t g, uint8_t b) {
  const auto close = [](uint32_t want, uint8_t got) {
    return std::abs(static_cast<int>(want & 0xff) - static_cast<int>(got)) < 48;
  };
  return close(colour >> 16, r) && close(colour >> 8, g) && close(colour, b);
}

// The video point at the middle of quarter `i` of a `width` x `height` picture.
std::pair<int, int> quarter_middle(int i, int width, int height) {
  return {(i % 2 == 0 ? 1 : 3) * width / 4, (i < 2 ? 1 : 3) * height / 4};
}

// Whether the viewer's window shows a `width` x `height` video of the quarters: the window
// takes the video's aspect, and nine points across each quarter have its colour (a picture
// read with the wrong row length has stripes of all four colours everywhere).
bool shows_quarters(test::XProbe& probe, uint64_t window, int width, int height,
                    std::string* seen = nullptr) {
  const auto g = probe.geometry(window);
  if (!g || g->height == 0) return false;
  const double aspect = double(width) / height, shown = double(g->width) / g->height;
  if (std::abs(shown - aspect) > 0.02 * aspect) {
    if (seen != nullptr) *seen = fmt::format("a {}x{} window", g->width, g->height);
    return false;
  }
  const auto fit = window::fit_video({g->width, g->height}, uint32_t(width), uint32_t(height));
  if (fit.width == 0 || fit.height == 0) return false;
  if (seen != nullptr) seen->clear();
  for (int i = 0; i < 4; ++i) {
    for (int step = 0; step < 9; ++step) {
      // At a quarter, a half and three quarters of the quarter's width and height.
      const int vx = (i % 2) * width / 2 + (step % 3 + 1) * width / 8;
      const int vy = (i / 2) * height / 2 + (step / 3 + 1) * height / 8;
      const int x = (g->width - fit.width) / 2 + vx * fit.width / width;
      const int y = (g->height - fit.height) / 2 + vy * fit.height / height;
      const auto pixel = probe.pixel(window, x, y);
      if (pixel && near(kQuarters[i], (*pixel)[2], (*pixel)[1], (*pixel)[0])) continue;
      if (seen != nullptr && pixel) {
        *seen = fmt::format("quarter {} at ({},{}): rgb {} {} {}", i, x, y, (*pixel)[2],
                            (*pixel)[1], (*pixel)[0]);
      }
      return false;
    }
  }
  return true;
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

// The shared window changes size while viewers watch: one in its window, and one recording
// (`--out`) that joined at the first new size. Each takes every new size with the window's own
// picture, its quarters where they belong, the recording as a player decodes it. Odd sizes are
// the hard case, the stream dropping the window's last row or column: a capture cropped to the
// first size went on capturing pictures of that size under the new size's name, which every
// viewer read with the wrong row length (until a viewer joining made the capture look again).
TEST(WatchWindow, ViewersFollowTheSharedWindowToItsNewSize) {
  test::pin_fixture_fonts();
  // A viewer that fails closes its window while the probe reads it.
  test::quiet_x_errors();
  test::Xvfb host_x;
  HostedWindow hosted(host_x,
                      {.title = "shared", .width = 844, .height = 589, .quarters = kQuarters});
  ASSERT_FALSE(hosted.host.code().empty())
      << hosted.host.process().out() << hosted.host.process().err();
  test::Xvfb viewer_x;
  auto viewer = hosted.watch(viewer_x.display());
  test::XProbe probe(viewer_x.display());
  const auto window = probe.wait_for_window("zorvel - viewer", 30s);
  ASSERT_TRUE(window) << viewer->out() << viewer->err();
  std::string seen;
  const auto shows = [&](int width, int height) {
    return test::eventually([&] { return shows_quarters(probe, *window, width, height, &seen); },
                            20s);
  };
  ASSERT_TRUE(shows(844, 588)) << seen << viewer->out() << viewer->err()
                               << hosted.host.process().err();

  hosted.fixtures.resize(hosted.shared, 1198, 394);
  EXPECT_TRUE(shows(1198, 394)) << seen << viewer->out() << viewer->err()
                                << hosted.host.process().err();

  test::TempDir files;
  const std::string recording = files.path() + "/watched.mkv";
  auto recorder = hosted.watch("", {{"DISPLAY", std::nullopt}}, {"--out", recording});
  ASSERT_TRUE(recorder->wait_for_out("[webrtc] receiving video", 30s))
      << recorder->out() << recorder->err();
  // The recording holds a few seconds of each size.
  std::this_thread::sleep_for(2s);
  hosted.fixtures.resize(hosted.shared, 845, 591);
  EXPECT_TRUE(shows(844, 590)) << seen << viewer->out() << viewer->err()
                               << hosted.host.process().err();
  std::this_thread::sleep_for(2s);
  recorder->signal(SIGINT);
  const auto status = recorder->wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << recorder->out() << recorder->err();
  EXPECT_EQ(*status, 0) << recorder->err();
  gst_init(nullptr, nullptr);
  const auto decoded = test::decode_matroska(recording);
  EXPECT_EQ(decoded.error, "") << recorder->err();
  ASSERT_FALSE(decoded.sizes.empty()) << recorder->err();
  using Size = test::DecodedVideo::Size;
  EXPECT_EQ(decoded.sizes.front(), (Size{1198, 394}));
  EXPECT_EQ(decoded.sizes.back(), (Size{844, 590})) << recorder->err();
  for (int i = 0; i < 4; ++i) {
    const auto [x, y] = quarter_middle(i, decoded.sizes.back().width, decoded.sizes.back().height);
    const auto pixel = decoded.pixel(x, y);
    EXPECT_TRUE(near(kQuarters[i], pixel[0], pixel[1], pixel[2]))
        << "quarter " << i << " at " << x << "," << y << ": " << int(pixel[0]) << " "
        << int(pixel[1]) << " " << int(pixel[2]);
  }
}

}  // namespace
}  // namespace zorvel
