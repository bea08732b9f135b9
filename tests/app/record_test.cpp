#include "app/record.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/gst/handles.h"
#include "app/gst/state.h"
#include "app/media_commands.h"
#include "app/quality.h"
#include "platform/files.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/media_file.h"
#include "tests/support/refused_outputs.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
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

  // The names in the recording's folder other than the recording: temporary files left behind.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path() != out) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  Xvfb x;
  FixtureWindows windows{x.display()};
  TempDir dir;
  const std::string out = dir.path() + "/capture.mkv";
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
  // Finished with its index and length, which the muxer writes by seeking back.
  EXPECT_GE(info.duration, info.seconds);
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
// The recording replaces an existing file only once it is finished, keeping its mode.
TEST_F(RecordRun, OddSizedWindow) {
  const int64_t window = windows.create({.title = "Odd", .width = 641, .height = 361});
  std::ofstream(out) << "older recording";
  std::filesystem::permissions(out, std::filesystem::perms(0600));
  auto result = record(window, "h265", {"--seconds", "2", "--fps", "15"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(others(), std::vector<std::string>{});
  // The file that was replaced was private; the recording in its place is too.
  EXPECT_EQ(std::filesystem::status(out).permissions(), std::filesystem::perms(0600));
  const auto info = test::inspect_matroska(out);
  EXPECT_EQ(info.media_type, "video/x-h265");
  EXPECT_EQ(info.width, 640);
  EXPECT_EQ(info.height, 360);
  EXPECT_GT(info.frames, 0u);
}

// The window changes size during the recording: the recording goes on at each size the window
// takes (an odd one without its last column or row), with the window's picture, as a player
// decodes it.
TEST_F(RecordRun, FollowsAWindowThatChangesSize) {
  constexpr std::array<uint32_t, 4> kQuarters{0xe02020, 0x20c040, 0x2040e0, 0xe0e020};
  const int64_t window =
      windows.create({.title = "Resized", .width = 641, .height = 361, .quarters = kQuarters});
  test::ZorvelProcess recording({"record", "--hwnd", std::to_string(window), "--codec", "h264",
                                 "--seconds", "4", "--fps", "15", "--out", out},
                                x.env());
  ASSERT_TRUE(recording.wait_for_out("Recording hwnd"));
  // Once the recording (still an unnamed file) holds pictures: more than the 408 bytes of a
  // Matroska header alone.
  EXPECT_TRUE(test::eventually(
      [&] { return test::size_of_file_held_in(recording.pid(), dir.path()) > 1024; }, 20s));
  windows.resize(window, 500, 201);
  ASSERT_EQ(recording.wait_exit(), 0) << recording.err();
  const auto decoded = test::decode_matroska(out);
  EXPECT_EQ(decoded.error, "");
  ASSERT_FALSE(decoded.sizes.empty());
  using Size = test::DecodedVideo::Size;
  EXPECT_EQ(decoded.sizes.front(), (Size{640, 360}));
  EXPECT_EQ(decoded.sizes.back(), (Size{500, 200}));
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2 == 0 ? 1 : 3) * 500 / 4, y = (q < 2 ? 1 : 3) * 200 / 4;
    const auto pixel = decoded.pixel(x, y);
    const auto close = [&](int shift, int channel) {
      return std::abs(int((kQuarters[q] >> shift) & 0xff) - int(pixel[channel])) < 48;
    };
    EXPECT_TRUE(close(16, 0) && close(8, 1) && close(0, 2))
        << "quarter " << q << ": " << int(pixel[0]) << " " << int(pixel[1]) << " " << int(pixel[2]);
  }
}

// A file that is replaced hands on its read, write and execute bits only: a recording must never
// run as the old file's owner or group, nor keep its sticky bit.
TEST_F(RecordRun, ReplacedFileHandsOnItsPermissionBitsOnly) {
  const int64_t window = windows.create({.title = "Modes", .width = 320, .height = 240});
  struct Case {
    unsigned before;
    unsigned after;
  };
  for (const auto c : {Case{04755, 0755}, Case{03640, 0640}}) {
    SCOPED_TRACE(fmt::format("{:o}", c.before));
    std::ofstream(out) << "older recording";
    ASSERT_EQ(::chmod(out.c_str(), c.before), 0);
    auto result = record(window, "h264", {"--seconds", "1", "--fps", "15"});
    ASSERT_EQ(result.status, 0) << result.err;
    struct stat info {};
    ASSERT_EQ(::stat(out.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.after);
    EXPECT_GT(test::inspect_matroska(out).frames, 0u);
  }
}

// A bare file name is written in the current folder, replacing what was there.
TEST_F(RecordRun, BareFileNameInTheCurrentFolder) {
  std::ofstream(out) << "older recording";
  auto result = test::run_zorvel({"record", "--hwnd", "0", "--codec", "h264", "--seconds", "3",
                                  "--fps", "15", "--scale", "320x180", "--out", "capture.mkv"},
                                 {.env = x.env(), .cwd = dir.path()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Wrote capture.mkv ("), std::string::npos) << result.out;
  EXPECT_EQ(test::inspect_matroska(out).media_type, "video/x-h264");
  EXPECT_EQ(others(), std::vector<std::string>{});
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
  const auto start = std::chrono::steady_clock::now();
  test::ZorvelProcess recording({"record", "--hwnd", std::to_string(window), "--codec", "h264",
                                 "--seconds", "20", "--fps", "30", "--out", out},
                                x.env());
  // Once the recording line is out the window has been checked and capture is starting; a slow
  // start must not find the window already gone.
  EXPECT_TRUE(recording.wait_for_out("Recording hwnd", std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  windows.destroy(window);
  const auto status = recording.wait_exit(std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(status, 1) << recording.out() << recording.err();
  EXPECT_EQ(recording.err(), "Error: captured window closed (window " + std::to_string(window) +
                                 " no longer exists)\n");
  // On a loaded machine the window may be gone before the first frame was encoded.
  const auto info = test::inspect_matroska(out);
  if (info.frames > 0) {
    EXPECT_EQ(info.error, "");
    EXPECT_EQ(info.media_type, "video/x-h264");
    EXPECT_LE(info.frames, 30u * 15);
  }
}

// Ctrl-C, or a request to terminate, abandons the recording: the new file goes, a file already
// at the output stays as it was, and the process ends by the signal as it would have.
TEST_F(RecordRun, InterruptedRecordingLeavesNothingBehind) {
  const int64_t window = windows.create({.title = "Interrupted", .width = 640, .height = 360});
  std::ofstream(out) << "keep";
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    test::ZorvelProcess recording({"record", "--hwnd", std::to_string(window), "--codec", "h264",
                                   "--fps", "30", "--seconds", "60", "--out", out},
                                  x.env());
    ASSERT_TRUE(recording.wait_for_out("Recording hwnd"));
    ASSERT_TRUE(test::holds_file_in(recording.pid(), dir.path()));  // the new file is written
    // Into the recording proper, not only its start.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    recording.signal(signal);
    EXPECT_EQ(recording.wait_exit(std::chrono::seconds(15)), 128 + signal) << recording.err();
    EXPECT_EQ(others(), std::vector<std::string>{});
    EXPECT_EQ(read_text(out), "keep");
  }
}

// In a folder that another user may write, that user puts a link to a file of root's in the
// place of every new file that appears there. The recording is written, given its mode and
// measured through the file it made, and put in place only while its name still names that file:
// root's file stays as it was, whether the recording makes a new file or replaces one open to
// everyone (whose mode it takes).
TEST_F(RecordRun, AnotherUsersLinkInTheNewFilesPlaceIsNeverFollowed) {
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  test::SwappedNewFiles shared(dir.path());
  const int64_t window = windows.create({.title = "Shared", .width = 320, .height = 240});
  const std::string target = shared.folder() + "/capture.mkv";
  const struct {
    const char* name;
    bool replaces;
  } rows[] = {{"a new recording", false}, {"replacing a file open to everyone", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(target);
    if (row.replaces) {
      std::ofstream(target) << "older recording";
      ASSERT_EQ(::chmod(target.c_str(), 0777), 0);
    }
    auto result = test::run_zorvel({"record", "--hwnd", std::to_string(window), "--codec", "h264",
                                    "--seconds", "2", "--fps", "15", "--out", target},
                                   {.env = x.env()});
    EXPECT_TRUE(shared.private_file_untouched()) << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_GT(test::inspect_matroska(target).frames, 0u);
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
// file is not a recording: an existing file keeps its content and nothing else is left behind.
TEST_F(RecordRun, NoFrameIsAFailure) {
  const int64_t window =
      windows.create({.title = "Hidden", .width = 640, .height = 480, .map = false});
  auto result = record(window, "h264", {"--seconds", "1", "--fps", "30"});
  EXPECT_EQ(result.status, 1) << result.out;
  EXPECT_EQ(result.out.find("Wrote "), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "Error: " + no_frames_text(out) + "\n");
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(others(), std::vector<std::string>{});

  std::ofstream(out) << "keep";
  auto again = record(window, "h264", {"--seconds", "1", "--fps", "30"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(read_text(out), "keep");
  EXPECT_EQ(others(), std::vector<std::string>{});
}

// Where the picture of a window of one colour is not that colour inside `shown` and black outside
// it, at sample points a few pixels apart (every edge row and column among them), as "x,y"
// texts; points next to an edge of `shown` are left out (the encoder blurs an edge a little).
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
};

std::string unlike_the_screen(const test::Picture& picture, const Area& shown, uint32_t color) {
  const std::array<uint8_t, 3> window_bgr{static_cast<uint8_t>(color & 0xff),
                                          static_cast<uint8_t>((color >> 8) & 0xff),
                                          static_cast<uint8_t>((color >> 16) & 0xff)};
  const auto samples = [](int size) {
    std::vector<int> at;
    for (int i = 0; i < size; i += 8) at.push_back(i);
    at.push_back(size - 1);
    return at;
  };
  const auto near = [](int at, int edge, int size) {
    return edge > 0 && edge < size && std::abs(at - edge) < 2;
  };
  std::string unlike;
  int count = 0;
  for (const int y : samples(picture.height)) {
    for (const int x : samples(picture.width)) {
      if (near(x, shown.x, picture.width) || near(x, shown.x + shown.width, picture.width) ||
          near(y, shown.y, picture.height) || near(y, shown.y + shown.height, picture.height)) {
        continue;
      }
      const bool inside =
          x >= shown.x && x < shown.x + shown.width && y >= shown.y && y < shown.y + shown.height;
      const auto expected = inside ? window_bgr : std::array<uint8_t, 3>{0, 0, 0};
      const auto seen = picture.at(x, y);
      bool alike = true;
      for (int i = 0; i < 3; ++i) alike = alike && std::abs(seen[i] - expected[i]) <= 24;
      if (!alike && count++ < 5) {
        unlike += fmt::format(" {},{}:{:02x}{:02x}{:02x}", x, y, seen[2], seen[1], seen[0]);
      }
    }
  }
  return count == 0 ? "" : fmt::format("{} points unlike the screen:{}", count, unlike);
}

// X keeps no pixels of a window's part off the screen and refuses to read a rectangle that
// reaches off it. The recording keeps the window's size, with what the screen shows of the window
// and black where the screen has no pixels; a window wholly off the screen gives no frame, and
// the failure says so. The screen is 1920 by 1080.
TEST_F(RecordRun, AWindowOffTheScreenIsRecordedAsTheScreenShowsIt) {
  constexpr uint32_t kColor = 0x3366cc;
  struct Case {
    std::string name;
    int x, y;
    Area shown;  // in the window's own coordinates; none for a window wholly off the screen
  };
  for (const auto& c : {Case{"3 px past the right edge", 1920 - 640 + 3, 100, {0, 0, 637, 360}},
                        Case{"41 px past the bottom", 100, 1080 - 360 + 41, {0, 0, 640, 319}},
                        Case{"past the left and top edges", -41, -3, {41, 3, 599, 357}},
                        Case{"wholly off the screen", 1930, 100, {}}}) {
    SCOPED_TRACE(c.name);
    const int64_t window = windows.create(
        {.title = c.name, .width = 640, .height = 360, .x = c.x, .y = c.y, .color = kColor});
    auto result = record(window, "h264", {"--seconds", "1", "--fps", "10"});
    windows.destroy(window);
    if (c.shown.width == 0) {
      EXPECT_EQ(result.status, 1) << result.out;
      EXPECT_EQ(result.err, "Error: " + off_screen_text(out) + "\n");
      EXPECT_FALSE(std::filesystem::exists(out));
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    const auto pictures = test::decode_pictures(out);
    ASSERT_FALSE(pictures.empty());
    for (const auto& picture : pictures) {
      ASSERT_EQ(picture.width, 640);
      ASSERT_EQ(picture.height, 360);
      EXPECT_EQ(unlike_the_screen(picture, c.shown, kColor), "");
    }
    std::filesystem::remove(out);
  }
}

// A window that moves off the screen while it is recorded keeps its size in the recording, with
// the part still on the screen where it was in the window and black where it went off.
TEST_F(RecordRun, AWindowMovingOffTheScreenKeepsItsSize) {
  constexpr uint32_t kColor = 0x3366cc;
  const int64_t window = windows.create(
      {.title = "Moving", .width = 640, .height = 360, .x = 100, .y = 100, .color = kColor});
  test::ZorvelProcess recording({"record", "--hwnd", std::to_string(window), "--codec", "h264",
                                 "--fps", "10", "--seconds", "3", "--out", out},
                                x.env());
  ASSERT_TRUE(recording.wait_for_out("Recording hwnd"));
  // Into the recording proper, not only its start.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  windows.move(window, 1920 - 540, 100);
  ASSERT_EQ(recording.wait_exit(), 0) << recording.err();
  const auto pictures = test::decode_pictures(out);
  ASSERT_FALSE(pictures.empty());
  const Area whole{0, 0, 640, 360}, moved{0, 0, 540, 360};
  for (const auto& picture : pictures) {
    ASSERT_EQ(picture.width, 640);
    ASSERT_EQ(picture.height, 360);
    // Before the move or after it.
    if (unlike_the_screen(picture, whole, kColor).empty()) continue;
    EXPECT_EQ(unlike_the_screen(picture, moved, kColor), "");
  }
  EXPECT_EQ(unlike_the_screen(pictures.back(), moved, kColor), "");
}

// Failures before the recording starts: each names its cause, prints nothing it should not
// (the bitrate notice only once the window is known to exist), and leaves an existing file as it
// was with nothing beside it. {out} stands for the --out path, {window} for the window's id.
TEST_F(RecordRun, FailuresNameTheirCause) {
  const int64_t window = windows.create({.title = "Target", .width = 640, .height = 360});
  const int64_t gone = windows.create({.title = "Gone", .width = 640, .height = 360});
  windows.destroy(gone);
  const std::string folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  // Things in an output's place that a file must never replace, with the file a link points to.
  const auto laid = test::lay_refused_outputs(dir.path());
  const auto specials_before = laid.names();
  const auto not_regular = [](const std::string& path) {
    return "cannot write the recording to '" + path + "': " + std::string(kNotRegularFile);
  };
  const std::string notice =
      "Video bitrate set automatically to 1500 kbps for 640x360 at 30 fps.\n";
  struct Case {
    std::string name;
    std::string hwnd;  // the --hwnd word
    std::vector<std::string> more;
    test::EnvChanges env;
    std::string out;
    std::string err;  // after "Error: "
  };
  const std::string self = std::to_string(window);
  const Case cases[] = {
      {"no display", "0", {}, {{"DISPLAY", ":999999"}}, "", "could not open X display ':999999'"},
      {"no window", std::to_string(gone), {}, {}, "", missing_window_text(gone)},
      {"no window, as X tools write its id",
       fmt::format("{:#x}", gone),
       {},
       {},
       "",
       missing_window_text(gone)},
      {"fps 0 is refused before the window is looked at",
       std::to_string(gone),
       {"--fps", "0"},
       {},
       "",
       std::string(kFpsZero)},
      {"out is a FIFO", self, {"--out", laid.fifo}, {}, notice, not_regular(laid.fifo)},
      {"out is a symbolic link", self, {"--out", laid.link}, {}, notice, not_regular(laid.link)},
      {"out is a device", self, {"--out", laid.device}, {}, notice, not_regular(laid.device)},
      {"window id past X's range", "4294967296", {}, {}, "", missing_window_text(4294967296)},
      {"negative window", "-5", {}, {}, "", negative_hwnd_text(-5)},
      {"out is a folder",
       self,
       {"--out", folder},
       {},
       notice,
       "cannot write the recording to '" + folder + "': Is a directory (os error 21)"},
      {"out is empty",
       self,
       {"--out", ""},
       {},
       notice,
       "cannot write the recording to '': No such file or directory (os error 2)"},
      {"out in a missing folder",
       self,
       {"--out", dir.path() + "/missing/a.mkv"},
       {},
       notice,
       "cannot write the recording to '" + dir.path() +
           "/missing/a.mkv': No such file or directory (os error 2)"},
      {"out in a folder that cannot be written",
       self,
       {"--out", "/sys/zorvel-capture.mkv"},
       {},
       notice,
       "cannot write the recording to '/sys/zorvel-capture.mkv': Permission denied (os error "
       "13)"},
      {"scale 0x0",
       self,
       {"--scale", "0x0"},
       {},
       "",
       invalid_scale_text("0x0", 2, 16384, "x264enc")},
      {"scale 1x1",
       self,
       {"--scale", "1x1"},
       {},
       "",
       invalid_scale_text("1x1", 2, 16384, "x264enc")},
      {"odd scale",
       self,
       {"--scale", "641x360"},
       {},
       "",
       invalid_scale_text("641x360", 2, 16384, "x264enc")},
      {"scale too large",
       self,
       {"--scale", "20000x20000"},
       {},
       "",
       invalid_scale_text("20000x20000", 2, 16384, "x264enc")},
      {"scale unreadable",
       self,
       {"--scale", "axb"},
       {},
       "",
       invalid_scale_text("axb", 2, 16384, "x264enc") + ": invalid digit found in string"},
      {"scale without x",
       self,
       {"--scale", "1280"},
       {},
       "",
       invalid_scale_text("1280", 2, 16384, "x264enc") + ": scale must look like 1920x1080"},
  };
  std::ofstream(out) << "keep";
  for (const auto& c : cases) {
    std::vector<std::string> words{"record", "--hwnd=" + c.hwnd, "--codec",
                                   "h264",   "--seconds",        "1"};
    const auto given = [&](std::string_view option) {
      return std::find(c.more.begin(), c.more.end(), option) != c.more.end();
    };
    if (!given("--out")) words.insert(words.end(), {"--out", out});
    if (!given("--fps")) words.insert(words.end(), {"--fps", "30"});
    words.insert(words.end(), c.more.begin(), c.more.end());
    auto env = x.env();
    for (const auto& [name, value] : c.env) env[name] = value;
    auto result = test::run_zorvel(words, {.env = env});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, c.out) << c.name;
    EXPECT_EQ(result.err, "Error: " + c.err + "\n") << c.name;
    EXPECT_EQ(read_text(out), "keep") << c.name;
    EXPECT_EQ(others(), (std::vector<std::string>{"folder", "specials"})) << c.name;
    EXPECT_EQ(laid.names(), specials_before) << c.name;
  }
  EXPECT_EQ(std::filesystem::status(laid.fifo).type(), std::filesystem::file_type::fifo);
  EXPECT_TRUE(std::filesystem::is_symlink(laid.link));
  EXPECT_EQ(read_text(laid.linked), "linked");
  EXPECT_EQ(std::filesystem::status(laid.device).type(), std::filesystem::file_type::character);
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

// A sink that cannot open its file refuses PLAYING; its own message on the bus is the cause.
TEST(RunRecording, RefusedStartCarriesTheElementsReason) {
  ASSERT_TRUE(init_gstreamer());
  GError* raw = nullptr;
  gst::Pipeline pipeline(
      gst_parse_launch("videotestsrc ! filesink location=/nonexistent/zorvel.mkv", &raw));
  gst::GErrorPtr error(raw);
  ASSERT_TRUE(pipeline);
  auto result = run_recording(pipeline.get(), 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Element failed to change its state");
  ASSERT_EQ(result.error().chain().size(), 2u);
  EXPECT_TRUE(result.error().chain()[1].starts_with(
      "Could not open file \"/nonexistent/zorvel.mkv\" for writing. ("))
      << result.error().message();
}

}  // namespace
}  // namespace zorvel
