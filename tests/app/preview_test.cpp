#include "app/preview.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <utility>

#include "tests/support/child.h"
#include "tests/support/fonts.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

bool dark(const std::optional<std::array<uint8_t, 3>>& pixel) {
  return pixel && (*pixel)[0] < 50 && (*pixel)[1] < 50 && (*pixel)[2] < 50;
}

TEST(Preview, ShowsThePatternWithThePinnedPanelsAndEndsOnEscape) {
  test::pin_fixture_fonts();
  test::Xvfb xvfb;
  test::XProbe probe(xvfb.display());
  test::ChildOptions options;
  options.env = xvfb.env();
  options.env["FONTCONFIG_FILE"] = test::fixture_font_config();
  options.timeout = 30s;
  auto run = std::async(std::launch::async, [&] {
    return test::run_zorvel({"preview", "--pin", "--size", "1280x720", "--window", "640x360"},
                            options);
  });
  auto window = probe.wait_for_window("zorvel - preview", 15s);
  ASSERT_TRUE(window);
  auto g = probe.geometry(*window);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 640);
  EXPECT_EQ(g->height, 360);
  // The stream is scaled into the window; the controls, laid out in the stream's pixels at
  // twice the window's scale, land at their places on screen: the badge at the top left, the
  // close button at the top right, over the bright bars.
  EXPECT_TRUE(test::eventually(
      [&] {
        auto bar = probe.pixel(*window, 320, 100);
        return bar && !dark(bar) && dark(probe.pixel(*window, 22, 38)) &&
               dark(probe.pixel(*window, 587, 38));
      },
      10s));
  EXPECT_FALSE(dark(probe.pixel(*window, 60, 38)));  // right of the dot-only badge
  probe.move_to(g->x + 320, g->y + 180);
  probe.key(XK_Escape);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const auto result = run.get();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Preview: 1280x720 at 60 fps in a 640x360 window."), std::string::npos);
  EXPECT_NE(result.out.find("(pinned open). Esc or the X closes."), std::string::npos);
}

// Options the preview cannot run with end it with their reason, before the stream starts.
TEST(Preview, BadOptionsFailWithTheirReason) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  test::TempDir dir;
  const std::string missing = dir.path() + "/missing.png";
  const std::string kBuild = "Error: failed to build the preview source: ";
  // Files that are not images: their reason names them and carries no element internals.
  const std::string text = dir.path() + "/notes.png";
  std::ofstream(text) << "not a picture\n";
  const std::string empty = dir.path() + "/empty.png";
  std::ofstream{empty};
  const std::pair<uint32_t, uint32_t> kDefaultStream{1920, 1080};
  const Case cases[] = {
      {{"preview", "--fps", "0"}, "Error: fps must be greater than zero\n"},
      {{"preview", "--pattern", "no-such-pattern"}, kBuild},
      // Patterns go by number too, and a number that names none is refused like a name.
      {{"preview", "--pattern", "999"}, kBuild},
      {{"preview", "--pattern", "99999999999"}, kBuild},
      {{"preview", "--image", missing},
       "Error: cannot read the image '" + missing + "': No such file or directory (os error 2)\n"},
      {{"preview", "--image", dir.path()},
       "Error: cannot read the image '" + dir.path() + "': Is a directory (os error 21)\n"},
      {{"preview", "--window", "2147483648x720"},
       "Error: number too large to fit in target type\n"},
      {{"preview", "--window", "1280x4294967295"},
       "Error: number too large to fit in target type\n"},
      // Sizes the stream's scaler cannot take.
      {{"preview", "--size", "0x0"}, "Error: " + invalid_size_text("0x0") + "\n"},
      {{"preview", "--size", "1280x0"}, "Error: " + invalid_size_text("1280x0") + "\n"},
      {{"preview", "--size", "32768x720"}, "Error: " + invalid_size_text("32768x720") + "\n"},
      // Windows in which the picture would be thinner than GStreamer can draw on.
      {{"preview", "--window", "1x1"},
       "Error: " + small_window_text("1x1", kDefaultStream, {1, 1}) + "\n"},
      {{"preview", "--window", "0x0"},
       "Error: " + small_window_text("0x0", kDefaultStream, {0, 0}) + "\n"},
      {{"preview", "--window", "2x720"},
       "Error: " + small_window_text("2x720", kDefaultStream, {2, 1}) + "\n"},
      {{"preview", "--size", "32767x1", "--window", "1280x720"},
       "Error: " + small_window_text("1280x720", {32767, 1}, {1280, 0}) + "\n"},
      {{"preview", "--image", text}, "Error: " + unreadable_image_text(text) + ": "},
      {{"preview", "--image", empty}, "Error: " + unreadable_image_text(empty) + ": "},
  };
  test::Xvfb xvfb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    test::ChildOptions options;
    options.env = xvfb.env();
    options.timeout = 30s;
    const auto result = test::run_zorvel(c.args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // GStreamer has nothing to complain about: the command refused first.
    EXPECT_EQ(result.err.find("CRITICAL"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("/GstPipeline:"), std::string::npos) << result.err;
    if (c.error == kBuild) {
      EXPECT_TRUE(result.err.ends_with(": videotestsrc has no pattern '" + c.args.back() + "'\n"))
          << result.err;
    }
  }
}

}  // namespace
}  // namespace zorvel
