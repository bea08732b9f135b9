#include "app/preview.h"

#include <X11/keysym.h>
#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "app/gst/handles.h"
#include "app/window/geometry.h"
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

// Image files written here, byte by byte, so that each kind is exactly what it says.
namespace png {

uint32_t crc(const std::string& bytes) {
  uint32_t value = 0xffffffffu;
  for (const unsigned char byte : bytes) {
    value ^= byte;
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (0xedb88320u & (0u - (value & 1u)));
  }
  return ~value;
}

std::string big_endian(uint32_t value) {
  return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string chunk(const std::string& type, const std::string& data) {
  return big_endian(uint32_t(data.size())) + type + data + big_endian(crc(type + data));
}

// The rows as a zlib stream of stored (uncompressed) blocks.
std::string stored(const std::string& rows) {
  std::string out = "\x78\x01";
  for (size_t at = 0; at == 0 || at < rows.size(); at += 65535) {
    const size_t length = std::min<size_t>(65535, rows.size() - at);
    out += char(at + length >= rows.size() ? 1 : 0);
    out += {char(length), char(length >> 8), char(~length), char(~length >> 8)};
    out += rows.substr(at, length);
  }
  uint32_t a = 1, b = 0;
  for (const unsigned char byte : rows) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return out + big_endian((b << 16) | a);
}

enum class Kind { Rgb8, Rgba16, Palette };

// A `width` x `height` PNG of four quarters in the given 0xRRGGBB colours.
std::string quarters(Kind kind, int width, int height, const std::array<uint32_t, 4>& colours) {
  const auto quarter = [&](int x, int y) {
    return (x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2);
  };
  std::string rows;
  for (int y = 0; y < height; ++y) {
    rows += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      const int q = quarter(x, y);
      if (kind == Kind::Palette) {
        rows += char(q);
        continue;
      }
      for (const int shift : {16, 8, 0}) {
        const char sample = char(colours[q] >> shift);
        rows += sample;
        if (kind == Kind::Rgba16) rows += sample;
      }
      if (kind == Kind::Rgba16) rows += "\xff\xff";  // opaque
    }
  }
  std::string header = big_endian(width) + big_endian(height);
  header += char(kind == Kind::Rgba16 ? 16 : 8);
  header += char(kind == Kind::Palette ? 3 : kind == Kind::Rgba16 ? 6 : 2);
  header += std::string(3, '\0');
  std::string out = "\x89PNG\r\n\x1a\n" + chunk("IHDR", header);
  if (kind == Kind::Palette) {
    std::string palette;
    for (const uint32_t colour : colours) palette += big_endian(colour).substr(1);
    out += chunk("PLTE", palette);
  }
  return out + chunk("IDAT", stored(rows)) + chunk("IEND", "");
}

}  // namespace png

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The same picture as a JPEG, through GStreamer's own encoder.
bool write_jpeg(const std::string& png_path, const std::string& path) {
  GError* raw = nullptr;
  gst::Pipeline pipeline(
      gst_parse_launch(("filesrc location=" + png_path +
                        " ! pngdec ! videoconvert ! jpegenc quality=95 ! filesink "
                        "location=" +
                        path)
                           .c_str(),
                       &raw));
  gst::GErrorPtr error(raw);
  if (!pipeline || error) return false;
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  gst::Message done(
      gst_bus_timed_pop_filtered(bus.get(), 10 * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return done && GST_MESSAGE_TYPE(done.get()) == GST_MESSAGE_EOS;
}

bool near(uint32_t colour, const std::array<uint8_t, 3>& bgr) {
  const auto close = [](uint32_t want, uint8_t got) {
    return std::abs(int(want & 0xff) - int(got)) < 40;
  };
  return close(colour >> 16, bgr[2]) && close(colour >> 8, bgr[1]) && close(colour, bgr[0]);
}

// `preview --image` shows the image as it would show a stream's picture: fitted, with its own
// aspect, into the stream's size and that into the window, black beside it. Real files of every
// common kind and shape, from a thumbnail to a wide banner.
TEST(Preview, ShowsAnImageFittedAsTheVideoWouldBe) {
  gst_init(nullptr, nullptr);
  constexpr std::array<uint32_t, 4> kQuarters{0xe02020, 0x20c040, 0x2040e0, 0xe0e020};
  // A preview that fails closes its window while the probe reads it: a failed read, where
  // Xlib's own handler would end the test program.
  test::quiet_x_errors();
  test::TempDir dir;
  struct Case {
    std::string name;
    std::optional<png::Kind> kind;  // none: a JPEG
    int width, height;
  };
  const Case cases[] = {
      {"rgb8.png", png::Kind::Rgb8, 64, 48},         {"rgba16.png", png::Kind::Rgba16, 1350, 380},
      {"palette.png", png::Kind::Palette, 300, 500}, {"small.jpg", std::nullopt, 64, 48},
      {"banner.jpg", std::nullopt, 1350, 380},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Xvfb xvfb;
    test::XProbe probe(xvfb.display());
    const std::string path = dir.path() + "/" + c.name;
    if (c.kind) {
      write_file(path, png::quarters(*c.kind, c.width, c.height, kQuarters));
    } else {
      const std::string source = path + ".png";
      write_file(source, png::quarters(png::Kind::Rgb8, c.width, c.height, kQuarters));
      ASSERT_TRUE(write_jpeg(source, path));
    }
    test::ChildOptions options;
    options.env = xvfb.env();
    options.env["FONTCONFIG_FILE"] = test::fixture_font_config();
    options.timeout = 30s;
    auto run = std::async(std::launch::async, [&] {
      return test::run_zorvel(
          {"preview", "--image", path, "--size", "1280x720", "--window", "640x360"}, options);
    });
    auto window = probe.wait_for_window("zorvel - preview", 15s);
    if (!window) {
      const auto result = run.get();
      FAIL() << result.err;
    }
    // The image into the 1280 x 720 stream, the stream into the 640 x 360 window: half of it.
    const auto fit = window::fit_video({1280, 720}, uint32_t(c.width), uint32_t(c.height));
    const int left = (1280 - fit.width) / 2, top = (720 - fit.height) / 2;
    const auto shown = [&](int x, int y) { return probe.pixel(*window, x / 2, y / 2); };
    std::string seen;
    bool ended = false;
    const auto fitted = [&] {
      if (run.wait_for(0s) == std::future_status::ready) return ended = true;
      seen.clear();
      bool all = true;
      for (int q = 0; q < 4; ++q) {
        const int x = left + (q % 2 == 0 ? 1 : 3) * fit.width / 4;
        const int y = top + (q < 2 ? 1 : 3) * fit.height / 4;
        const auto pixel = shown(x, y);
        all = all && pixel && near(kQuarters[q], *pixel);
        if (pixel)
          seen += fmt::format("{},{}: {} {} {}; ", x, y, (*pixel)[2], (*pixel)[1], (*pixel)[0]);
      }
      // Black beside the picture, where it does not fill the stream.
      const auto beside = left > 0 ? shown(left / 2, 360) : shown(640, top / 2);
      return all && beside && near(0x000000, *beside);
    };
    EXPECT_TRUE(test::eventually(fitted, 10s)) << seen;
    if (ended) {
      ADD_FAILURE() << "the preview ended early: " << run.get().err;
      continue;
    }
    auto g = probe.geometry(*window);
    ASSERT_TRUE(g);
    probe.move_to(g->x + 320, g->y + 180);
    probe.key(XK_Escape);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const auto result = run.get();
    EXPECT_EQ(result.status, 0) << result.err;
  }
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
