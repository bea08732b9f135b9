#include "app/webrtc/transport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/media_commands.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/media_file.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using test::FixtureWindows;
using test::TempDir;
using test::Xvfb;

// `zorvel loopback` on a private X server, WebRTC on 127.0.0.1 only, no STUN.
class LoopbackRun : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_gstreamer()); }

  test::ChildResult loopback(int64_t hwnd, std::string_view codec, std::vector<std::string> more,
                             const test::EnvChanges& extra = {}) {
    std::vector<std::string> words{
        "loopback", "--hwnd", std::to_string(hwnd), "--codec", std::string(codec), "--out", out};
    words.insert(words.end(), more.begin(), more.end());
    auto env = x.env();
    env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
    env["ZORVEL_STUN_SERVER"] = "";
    for (const auto& [name, value] : extra) env[name] = value;
    return test::run_zorvel(words, {.env = env});
  }

  Xvfb x;
  FixtureWindows windows{x.display()};
  TempDir dir;
  const std::string out = dir.path() + "/loopback.mkv";
};

struct CodecCase {
  std::string codec;
  std::string media_type;
  std::string printed;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.codec; }

class LoopbackCodec : public LoopbackRun, public ::testing::WithParamInterface<CodecCase> {};

// What went out through the sender comes back through the receiver, is decoded, re-encoded
// and written: the file's video has the window's size.
TEST_P(LoopbackCodec, RecordsWhatCameBack) {
  const auto& c = GetParam();
  const int64_t window = windows.create({.title = "Looped", .width = 480, .height = 272});
  // Long enough for a connection made on a loaded machine to still capture frames.
  auto result = loopback(window, c.codec, {"--seconds", "5", "--fps", "30"});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(
      result.out.find("Loopback hwnd " + std::to_string(window) + " as " + c.printed + " at "),
      std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("[webrtc] negotiation complete\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("[webrtc] receiving video\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("Wrote " + out + " ("), std::string::npos) << result.out;
  const auto info = test::inspect_matroska(out);
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.media_type, c.media_type);
  EXPECT_EQ(info.width, 480);
  EXPECT_EQ(info.height, 272);
  EXPECT_GE(info.frames, 1u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, LoopbackCodec,
                         ::testing::Values(CodecCase{"H264", "video/x-h264", "H264"},
                                           CodecCase{"H265", "video/x-h265", "H265"}));

// Runs that cannot deliver video fail with the reason, status 1.
TEST_F(LoopbackRun, FailuresNameTheirReason) {
  const int64_t shown = windows.create({.title = "Shown", .width = 320, .height = 240});
  const int64_t hidden =
      windows.create({.title = "Hidden", .width = 320, .height = 240, .map = false});
  struct Case {
    const char* name;
    int64_t window;
    std::string codec;
    std::vector<std::string> more;
    std::string error;
    test::EnvChanges env = {};
  };
  const Case cases[] = {
      {"AV1 has no RTP payloader here",
       shown,
       "AV1",
       {"--seconds", "1"},
       "Error: rtpav1pay missing"},
      {"a window that is not shown gives no frame",
       hidden,
       "H264",
       {"--seconds", "2"},
       "Error: captured nothing (" + out + " is empty or missing)"},
      // An address on no interface: no candidate, so the connection never comes up, and the
      // run still ends at its deadline.
      {"a connection that never comes up",
       shown,
       "H264",
       {"--seconds", "2"},
       "Error: loopback connection failed: peer connection never reached Connected",
       {{"ZORVEL_ICE_LOCAL_ADDRESSES", "192.0.2.1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    auto result = loopback(c.window, c.codec, c.more, c.env);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
  }
}

// The media log of a run holds the receive branch's operations.
TEST_F(LoopbackRun, MediaLogHoldsTheReceiveBranch) {
  const int64_t window = windows.create({.title = "Logged", .width = 320, .height = 240});
  // Long enough for a connection made on a loaded machine to still capture frames.
  auto result =
      loopback(window, "H264", {"--seconds", "5"}, {{"ZORVEL_MEDIA_DIAGNOSTICS", dir.path()}});
  ASSERT_EQ(result.status, 0) << result.err;
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().extension() == ".jsonl") {
      std::ifstream file(entry.path());
      std::stringstream text;
      text << file.rdbuf();
      log += text.str();
    }
  }
  for (const char* expected :
       {"\"element\":\"video-depayloader\"", "\"operation\":\"link-video-receive-elements\"",
        "\"operation\":\"remove-incoming-video-block-probe\"", "\"role\":\"loopback\"",
        "\"event\":\"webrtc-stats\"", "\"inbound_video\":{\"packets_received\":",
        "\"outbound_video\":{\"packets_sent\":", "\"event\":\"ice-route\"", "\"selected\":true",
        "\"scope\":\"loopback\"", "\"event\":\"media-progress\"", "\"ui_responsive\":null"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log.substr(0, 2000);
  }
}

}  // namespace
}  // namespace zorvel
