/*
 * Checks how the user's options and the facts about a window or monitor become capture settings:
 * frame rate, bitrate, scale, codec, encoder and audio owner. The bitrate and resolution helpers
 * are tested alone on tables, then resolve_quality is fed plain CaptureFacts values, so none of
 * these needs an X server. The last two tests start Xvfb: one compares the complete output of the
 * host command, the other measures real windows and then lets resolve_quality do the measuring
 * itself. Tests that call resolve_quality in this process initialise GStreamer first.
 */
#include "app/quality.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/media_commands.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

struct BitrateCase {
  uint32_t width, height, fps, kbps;
  bool constrained;
};

TEST(AutomaticBitrate, WorkedValues) {
  // Results move in steps of 500 kbps and never drop below 500, even for an empty picture.
  // Doubling the frame rate doubles 1080p from 18000 to 36000, but more pixels cost less than
  // their share: 2560x1440 has 1.78 times the pixels of 1920x1080 and gets 28500, about 1.58 times
  // the rate. 3840x2160 at 120 fps would need about twice 54500, so it stops at the 80000 ceiling
  // and is marked constrained.
  const BitrateCase cases[] = {
      {1920, 1080, 60, 18000, false},  {1280, 720, 60, 9500, false},
      {1280, 720, 30, 4500, false},    {2560, 1440, 60, 28500, false},
      {3840, 2160, 60, 54500, false},  {640, 360, 30, 1500, false},
      {160, 120, 2, 500, false},       {3840, 2160, 120, 80000, true},
      {1920, 1080, 120, 36000, false}, {0, 0, 60, 500, false},
  };
  for (const auto& c : cases) {
    const auto result = automatic_bitrate(c.width, c.height, c.fps);
    EXPECT_EQ(result.kbps, c.kbps) << c.width << "x" << c.height << "@" << c.fps;
    EXPECT_EQ(result.constrained, c.constrained) << c.width << "x" << c.height << "@" << c.fps;
  }
}

TEST(AutomaticBitrate, CeilingNoticeOnlyAboveTheCeiling) {
  // At 120 fps: 2614x2160 rounds to 80000 exactly, 2616x2160 to 80500.
  EXPECT_EQ(automatic_bitrate(2614, 2160, 120).kbps, 80000u);
  // Both sizes give 80000 kbps, so only the flag tells a value that lands on the ceiling from one
  // that was cut down to it.
  EXPECT_FALSE(automatic_bitrate(2614, 2160, 120).constrained);
  EXPECT_EQ(automatic_bitrate(2616, 2160, 120).kbps, 80000u);
  EXPECT_TRUE(automatic_bitrate(2616, 2160, 120).constrained);
}

TEST(ParseResolution, Table) {
  struct Case {
    std::string text;
    // Empty when the text must be refused; only then is the error text compared.
    std::optional<std::pair<uint32_t, uint32_t>> size;
    std::string error;
  };
  // The text is split at the first x of either case, and Unicode white space around each number is
  // dropped. That is why 1920x1080x2 fails on a digit: its second half is "1080x2". Digits are
  // read from the left, so 99999999999ax1 overflows 32 bits before the letter is reached. 0x0
  // parses, because limits on the size are applied later, by resolve_quality.
  const Case cases[] = {
      {"1920x1080", std::pair{1920u, 1080u}, ""},
      {" 1280 X 720 ", std::pair{1280u, 720u}, ""},
      {"\u00a0+640x\u3000360\u2029", std::pair{640u, 360u}, ""},
      {"0x0", std::pair{0u, 0u}, ""},
      {"1280", std::nullopt, "scale must look like 1920x1080"},
      {"x720", std::nullopt, "cannot parse integer from empty string"},
      {"1280x", std::nullopt, "cannot parse integer from empty string"},
      {"1920x1080x2", std::nullopt, "invalid digit found in string"},
      {"-1x5", std::nullopt, "invalid digit found in string"},
      {"+x5", std::nullopt, "invalid digit found in string"},
      {"4294967296x1", std::nullopt, "number too large to fit in target type"},
      {"4294967295x1", std::pair{4294967295u, 1u}, ""},
      {"99999999999ax1", std::nullopt, "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    const auto result = parse_resolution(c.text);
    if (c.size) {
      // Stops the test here on failure, since the next line dereferences the result.
      ASSERT_TRUE(result) << c.text << ": " << result.error().message();
      EXPECT_EQ(*result, *c.size) << c.text;
    } else {
      ASSERT_FALSE(result) << c.text;
      EXPECT_EQ(result.error().message(), c.error) << c.text;
    }
  }
}

QualityArgs args(std::string codec = "h265") {
  QualityArgs a;
  a.codec = std::move(codec);
  return a;
}

// Settings from the options and what the display says, on plain values.
TEST(ResolveQuality, FromFacts) {
  ASSERT_TRUE(init_gstreamer());
  const CaptureFacts unknown;
  // In order: refresh rate in Hz, size, and the process id of the window's owner.
  const CaptureFacts window_facts{144, std::pair<int64_t, int64_t>{1280, 720}, 4242};

  auto monitor = resolve_quality(args(), 0, unknown);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->fps, 60u);
  EXPECT_EQ(monitor->bitrate_kbps, 18000u);  // 1920x1080 fallback
  // Handle 0 yields an audio value of 0, which is not the same as having no audio; an empty
  // optional means that.
  EXPECT_EQ(monitor->audio, std::optional<uint32_t>(0));
  EXPECT_EQ(monitor->codec, VideoCodec::H265);
  EXPECT_EQ(monitor->encoder->factory, "x265enc");
  EXPECT_FALSE(monitor->scale);

  // HEVC is accepted as another name for H265, although the unknown codec message does not list
  // it.
  auto window = resolve_quality(args("HEVC"), 77, window_facts);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->fps, 120u);  // 144 Hz capped
  // The bitrate is worked out from the capped 120 fps, not from the display's 144.
  EXPECT_EQ(window->bitrate_kbps, automatic_bitrate(1280, 720, 120).kbps);
  EXPECT_EQ(window->audio, std::optional<uint32_t>(4242));
  EXPECT_EQ(window->hwnd, 77);

  // A reported rate of 0 or 1 counts as unknown and becomes 60, whereas an fps of 1 given as an
  // option is kept, as the end of this test checks.
  for (const uint32_t rate : {0u, 1u}) {
    auto low = resolve_quality(args(), 77, {rate, std::nullopt, 0});
    ASSERT_TRUE(low);
    EXPECT_EQ(low->fps, 60u) << rate;
    EXPECT_FALSE(low->audio) << "no owner, no audio";
  }
  // Sizes that cannot be used fall back to 1920x1080.
  for (const auto& size : {std::pair<int64_t, int64_t>{0, 0}, std::pair<int64_t, int64_t>{-5, 600},
                           std::pair<int64_t, int64_t>{800, 0}}) {
    // One unusable dimension discards the whole size: 800x0 does not keep its 800.
    auto fallback = resolve_quality(args(), 77, {60, size, 1});
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->bitrate_kbps, 18000u);
  }

  // Options win over facts, but fps is still capped at 120. A given bitrate of 0 is kept as it is
  // and does not ask for the automatic value.
  auto given = args("H264");
  given.fps = 4000;
  given.bitrate = 0;
  given.scale = "1280x720";
  given.no_audio = true;
  auto explicit_settings = resolve_quality(given, 0, unknown);
  ASSERT_TRUE(explicit_settings);
  EXPECT_EQ(explicit_settings->fps, 120u);
  EXPECT_EQ(explicit_settings->bitrate_kbps, 0u);
  EXPECT_EQ(explicit_settings->scale, (std::pair<uint32_t, uint32_t>{1280, 720}));
  EXPECT_FALSE(explicit_settings->audio);
  EXPECT_EQ(explicit_settings->encoder->factory, "x264enc");

  auto av1 = resolve_quality(args("AV1"), 0, unknown);
  ASSERT_TRUE(av1);
  EXPECT_EQ(av1->encoder->factory, "av1enc");
  auto one = args();
  one.fps = 1;
  EXPECT_EQ(resolve_quality(one, 0, unknown)->fps, 1u);
}

TEST(ResolveQuality, ErrorsInOrder) {
  ASSERT_TRUE(init_gstreamer());
  struct Case {
    std::string codec;
    std::optional<uint32_t> fps;
    std::optional<std::string> scale;
    std::string error;
  };
  // The first row is wrong twice, which shows that fps is checked before the codec. The scale
  // comes last because its limits and message depend on the encoder the codec selects. "1280"
  // cannot be parsed, so the parser's reason is appended; 8x8 parses but is below x265enc's
  // minimum of 16, so there is no further reason to add.
  const Case cases[] = {
      {"nope", 0, std::nullopt, "fps must be greater than zero"},
      {"h 265", std::nullopt, std::nullopt,
       "unknown codec 'h 265' (expected auto, av1, h265 or h264)"},
      {"", std::nullopt, std::nullopt, "unknown codec '' (expected auto, av1, h265 or h264)"},
      {"autoo", std::nullopt, std::nullopt,
       "unknown codec 'autoo' (expected auto, av1, h265 or h264)"},
      {"h264", std::nullopt, "1280",
       invalid_scale_text("1280", 2, 16384, "x264enc") + ": scale must look like 1920x1080"},
      {"h265", std::nullopt, "8x8", invalid_scale_text("8x8", 16, 16384, "x265enc")},
  };
  for (const auto& c : cases) {
    QualityArgs a = args(c.codec);
    a.fps = c.fps;
    a.scale = c.scale;
    const auto result = resolve_quality(a, 0, {});
    ASSERT_FALSE(result) << c.codec;
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// The printed lines, through the host command, which resolves and announces before it finds that
// no relay listens where it is sent.
TEST(ResolveQuality, PrintedNotices) {
  test::Xvfb x;
  struct Case {
    std::vector<std::string> options;
    std::string out;
    std::string err;
  };
  const std::string hint =
      "Error: could not reach signalling server at ws://127.0.0.1:1/ws: IO error: Connection "
      "refused (os error 111)\n";
  // The automatic bitrate line appears only when no bitrate was given, and the encoder line only
  // for codec auto. A bitrate given by hand is not held to the automatic ceiling, so 200000 passes
  // through.
  const Case cases[] = {
      {{"--scale", "3840x2160", "--fps", "120"},
       "Video bitrate set automatically to 80000 kbps for 3840x2160 at 120 fps.\n"
       "[quality-status] {\"event\":\"automatic-bitrate-constrained\",\"message\":\"Automatic "
       "quality is limited to 80 Mbps at 3840x2160 and 120 fps\"}\n"
       "Hosting hwnd 0 as H265 at 80000 kbps / 120 fps\n",
       "[quality] automatic video bitrate capped at 80000 kbps; 3840x2160 at 120 fps is "
       "quality-constrained\n" +
           hint},
      // Xvfb's mode has no timings: its refresh rate is unknown, so 60 fps.
      {{"--codec", "AUTO"},
       "Encoder auto-selected H265 via x265enc zero-copy fallback.\n"
       "Video bitrate set automatically to 18000 kbps for 1920x1080 at 60 fps.\n"
       "Hosting hwnd 0 as H265 at 18000 kbps / 60 fps\n",
       hint},
      {{"--bitrate", "200000", "--codec", "h264"},
       "Hosting hwnd 0 as H264 at 200000 kbps / 60 fps\n",
       hint},
      {{"--fps", "0"}, "", "Error: fps must be greater than zero\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words{"host", "--hwnd", "0", "--server", "ws://127.0.0.1:1/ws"};
    words.insert(words.end(), c.options.begin(), c.options.end());
    auto result = test::run_zorvel(words, {.env = x.env()});
    // Runs that resolve their settings also exit with 1, because the connection is refused, so the
    // exact output is what tells the cases apart.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// A real window's size and owner; a handle that names no window falls back.
TEST(MeasureCapture, WindowsOnTheServer) {
  test::Xvfb x;
  // measure_capture runs inside the test and is given no display, so this server must be selected
  // before the first call.
  x.use_in_process();
  test::FixtureWindows windows(x.display());
  const int64_t window =
      windows.create({.title = "Sized", .width = 1280, .height = 720, .pid = 4321});
  const auto facts = measure_capture(window);
  EXPECT_EQ(facts.size, (std::pair<int64_t, int64_t>{1280, 720}));
  EXPECT_EQ(facts.pid, 4321u);
  EXPECT_FALSE(facts.refresh_hz);
  const auto monitor = measure_capture(0);
  EXPECT_EQ(monitor.size, (std::pair<int64_t, int64_t>{1920, 1080}));
  // An unknown handle is not an error here: the size is left empty and the owner is 0.
  const auto none = measure_capture(window + 1000);
  EXPECT_FALSE(none.size);
  EXPECT_EQ(none.pid, 0u);

  ASSERT_TRUE(init_gstreamer());
  // Without facts as an argument, resolve_quality measures the window itself. 1280x720 at the
  // fallback 60 fps gives 9500 kbps, as in the table of worked values.
  auto settings = resolve_quality(args(), window);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->bitrate_kbps, 9500u);
  EXPECT_EQ(settings->audio, std::optional<uint32_t>(4321));
  // A missing window still resolves, to the 1920x1080 bitrate and no audio, so success here does
  // not prove that the window exists.
  auto missing = resolve_quality(args(), window + 1000);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->bitrate_kbps, 18000u);
  EXPECT_FALSE(missing->audio);
}

}  // namespace
}  // namespace zorvel
