#include "app/record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/dispatch.h"
#include "app/gst.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/media_file.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using test::FixtureWindows;
using test::TempDir;
using test::Xvfb;

// A fresh X server, windows on it and a folder for the recording; `record` runs the real
// program on that server.
class RecordRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_gstreamer()); }

  test::ChildResult record(int64_t hwnd, std::string_view codec, std::vector<std::string> more,
                           const test::EnvChanges& env_changes = {}) {
    std::vector<std::string> words{
        "record", "--hwnd", std::to_string(hwnd), "--codec", std::string(codec), "--out", out};
    words.insert(words.end(), more.begin(), more.end());
    auto env = x.env();
    env.insert(env_changes.begin(), env_changes.end());
    return test::run_zorvel(words, {.env = env});
  }

  Xvfb x;
  FixtureWindows windows{x.display()};
  TempDir dir;
  const std::string out = dir.path() + "/capture.mkv";
};

struct CodecCase {
  std::string codec;
  std::string encoder;
  std::string media_type;
  std::string printed;
};

void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec; }

class RecordCodec : public RecordRun, public ::testing::WithParamInterface<CodecCase> {};

// A 2 s recording of a known window at 30 fps holds a video stream of the window's size with
// at most 60 frames.
TEST_P(RecordCodec, WritesTheWindowAsMatroska) {
  const auto& c = GetParam();
  if (!gst::factory_exists(c.encoder.c_str())) GTEST_FAIL() << c.encoder << " is not installed";
  const int64_t window = windows.create({.title = "Recorded", .width = 640, .height = 360});
  auto result = record(window, c.codec, {"--seconds", "2", "--fps", "30"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Recording hwnd " + std::to_string(window) + " as " + c.printed +
                            " at 1500 kbps / 30 fps -> " + out + "\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("Wrote " + out + " ("), std::string::npos) << result.out;
  const auto info = test::inspect_matroska(out);
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.media_type, c.media_type);
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 360);
  // At most 2 s at 30 fps (and a little slack); a loaded machine may deliver far fewer.
  EXPECT_GE(info.frames, 1u);
  EXPECT_LE(info.frames, 66u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecordCodec,
                         ::testing::Values(CodecCase{"h264", "x264enc", "video/x-h264", "H264"},
                                           CodecCase{"h265", "x265enc", "video/x-h265", "H265"},
                                           CodecCase{"av1", "av1enc", "video/x-av1", "Av1"}),
                         [](const auto& info) { return info.param.codec; });

// 4:2:0 encoders refuse odd sizes: an odd window is recorded without its last column and row.
TEST_F(RecordRun, OddSizedWindow) {
  const int64_t window = windows.create({.title = "Odd", .width = 641, .height = 361});
  auto result = record(window, "h265", {"--seconds", "2", "--fps", "15"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto info = test::inspect_matroska(out);
  EXPECT_EQ(info.media_type, "video/x-h265");
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 360);
  EXPECT_GT(info.frames, 0u);
}

TEST_F(RecordRun, PrimaryMonitorAtScale) {
  auto result = record(0, "h264", {"--seconds", "2", "--fps", "15", "--scale", "960x540"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Video bitrate set automatically to 1500 kbps for 960x540 at 15 fps.\n"
                            "Recording hwnd 0 as H264 at 1500 kbps / 15 fps -> " +
                            out + "\n"),
            std::string::npos)
      << result.out;
  const auto info = test::inspect_matroska(out);
  EXPECT_EQ(info.media_type, "video/x-h264");
  EXPECT_EQ(info.width, 960);
  EXPECT_EQ(info.height, 540);
  EXPECT_GE(info.frames, 1u);
  EXPECT_LE(info.frames, 33u);
}

// The window closes two seconds into the recording: the command ends with the capture's error
// (not with an X error that ends the process), and what was written so far is a finished file.
TEST_F(RecordRun, WindowThatDisappears) {
  const int64_t window = windows.create({.title = "Short-lived", .width = 640, .height = 480});
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    windows.destroy(window);
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = record(window, "h264", {"--seconds", "20", "--fps", "30"});
  closer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_EQ(result.err, "Error: captured window closed (window " + std::to_string(window) +
                            " no longer exists)\n");
  // On a loaded machine the window may be gone before the first frame was encoded.
  const auto info = test::inspect_matroska(out);
  if (info.frames > 0) {
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.media_type, "video/x-h264");
    EXPECT_LE(info.frames, 30u * 15);
  }
}

TEST_F(RecordRun, MissingElementsAreNamed) {
  TempDir empty_plugins;
  auto result = record(0, "h265", {"--seconds", "1"},
                       {{"GST_PLUGIN_SYSTEM_PATH_1_0", empty_plugins.path()},
                        {"GST_PLUGIN_PATH_1_0", empty_plugins.path()},
                        {"GST_REGISTRY_1_0", empty_plugins.path() + "/registry.bin"}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: missing GStreamer elements: ximagesrc, videoconvert, x265enc, h265parse. Are "
            "the GStreamer X11 plugin and a matching encoder installed?\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

// A window that is never shown yields no frame; matroskamux still writes its header, and that
// file is not a recording.
TEST_F(RecordRun, NoFrameIsAFailure) {
  const int64_t window =
      windows.create({.title = "Hidden", .width = 640, .height = 480, .map = false});
  auto result = record(window, "h264", {"--seconds", "1", "--fps", "30"});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(result.out.find("Wrote "), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "Error: " + no_frames_text(out) + "\n");
}

TEST_F(RecordRun, BitrateTheEncoderRefuses) {
  auto result = record(0, "h265", {"--seconds", "1", "--bitrate", "200000"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err,
            "Error: bitrate 200000 kbps is outside what x265enc accepts (1 to 102400 kbps)\n");
  EXPECT_EQ(result.out, "Recording hwnd 0 as H265 at 200000 kbps / 60 fps -> " + out + "\n");
}

TEST(ReportRecording, SizesAndEmptyFiles) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing.mkv";
  EXPECT_EQ(report_recording(missing, 10).error().message(), captured_nothing_text(missing));
  const std::string empty = dir.path() + "/empty.mkv";
  std::ofstream(empty).close();
  EXPECT_EQ(report_recording(empty, 10).error().message(), captured_nothing_text(empty));
  const std::string header_only = dir.path() + "/header.mkv";
  std::ofstream(header_only) << std::string(408, 'x');
  EXPECT_EQ(report_recording(header_only, 0).error().message(), no_frames_text(header_only));
  EXPECT_EQ(wrote_line("a.mkv", 1), "Wrote a.mkv (0.0 MB)");
  EXPECT_EQ(wrote_line("a.mkv", 5242880), "Wrote a.mkv (5.0 MB)");
  EXPECT_EQ(wrote_line("a.mkv", 1100000), "Wrote a.mkv (1.0 MB)");
}

TEST(RunRecording, BusErrorEndsTheRunAndStopsThePipeline) {
  ASSERT_TRUE(init_gstreamer());
  TempDir dir;
  const std::string out = dir.path() + "/error.mkv";
  // The second source fails at once: its caps cannot be met.
  GError* raw = nullptr;
  gst::Pipeline pipeline(gst_parse_launch(
      ("videotestsrc is-live=true ! x264enc tune=zerolatency ! h264parse ! matroskamux ! "
       "filesink location=" +
       out +
       " videotestsrc ! video/x-raw,width=5,height=5,framerate=1/1 ! "
       "video/x-raw,width=6 ! fakesink")
          .c_str(),
      &raw));
  gst::GErrorPtr error(raw);
  ASSERT_TRUE(pipeline);
  auto result = run_recording(pipeline.get(), 5);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find(" ("), std::string::npos);
  GstState state;
  gst_element_get_state(pipeline.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
}

TEST(RunRecording, ZeroSecondsStillFinishes) {
  ASSERT_TRUE(init_gstreamer());
  GError* raw = nullptr;
  gst::Pipeline pipeline(gst_parse_launch("videotestsrc is-live=true ! fakesink", &raw));
  gst::GErrorPtr error(raw);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_recording(pipeline.get(), 0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(StartPipeline, RefusedStartIsReportedAndStopped) {
  ASSERT_TRUE(init_gstreamer());
  GError* raw = nullptr;
  gst::Pipeline pipeline(gst_parse_launch("filesrc location=/nonexistent/zorvel ! fakesink", &raw));
  gst::GErrorPtr error(raw);
  auto result = start_pipeline(pipeline.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Element failed to change its state");
  GstState state;
  gst_element_get_state(pipeline.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_EQ(join_errors(Error("a").context("b"), Error("c")).message(), "b: a; c");
}

}  // namespace
}  // namespace zorvel
