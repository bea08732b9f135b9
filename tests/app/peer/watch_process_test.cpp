// `zorvel watch` in its window as a process: a flood of relay messages from a scripted relay (a
// test WebSocket server playing the relay's part) while the session's timers and bus run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "signal/signal.h"
#include "tests/support/child.h"
#include "tests/support/ws_server.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace zorvel::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class WatchProcessTest : public ::testing::Test {
 protected:
  EnvChanges viewer_env(const Xvfb& xvfb) const {
    return {{"DISPLAY", xvfb.display()},
            {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
            {"ZORVEL_STUN_SERVER", ""},
            {"XDG_CONFIG_HOME", config_.path()},
            {"HOME", config_.path()},
            {"XDG_RUNTIME_DIR", no_sound_.path()},
            {"ZORVEL_MEDIA_DIAGNOSTICS", logs_.path()},
            // No host offers here: the viewer's own bound on the offer lies past the test's
            // waits, which a flood on a loaded machine may need.
            {"ZORVEL_CONNECT_TIME_LIMIT", "120"}};
  }
  // Whether the viewer asked the relay to join.
  static bool joined(WsTestServer& relay) {
    return relay.wait_for(
        [](const std::string& line) { return line.find(R"("type":"join")") != std::string::npos; },
        30s);
  }
  // The viewer's media log, whole.
  std::string media_log() const {
    std::string text;
    for (const auto& entry : std::filesystem::directory_iterator(logs_.path())) {
      std::ifstream in(entry.path());
      text += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return text;
  }

  TempDir config_;
  TempDir no_sound_;
  TempDir logs_;
};

// Every message of a long flood is handled once, in order: none is taken by a wait that lost
// to the window's poll timer or to the pipeline's failure channel.
TEST_F(WatchProcessTest, HandlesEveryMessageOfAFlood) {
  constexpr int kCandidates = 10000;
  constexpr int kNamesEvery = 5;  // an Authenticated (one printed line) after every fifth candidate
  Xvfb xvfb;
  WsTestServer relay;
  ZorvelProcess viewer({"watch", "--code", "ABC-DEF", "--server", relay.url()}, viewer_env(xvfb));
  ASSERT_TRUE(joined(relay)) << viewer.out() << viewer.err()
                             << ::testing::PrintToString(relay.events());
  relay.send_text(encode_signal(Signal::StreamInfo{"Tavrik", "u-1", std::nullopt, std::nullopt}));
  std::vector<std::string> expected = {
      "[watch] joining...", R"([watch-host] {"id":"u-1","name":"Tavrik","avatar_url":null})",
      "[watch] Tavrik's stream"};
  for (int i = 0; i < kCandidates; ++i) {
    relay.send_text(encode_signal(Signal::Ice{
        "", 0,
        "candidate:1 1 UDP 2122252543 127.0.0.1 " + std::to_string(20000 + i) + " typ host"}));
    if (i % kNamesEvery == 0) {
      const std::string name = "viewer-" + std::to_string(i);
      relay.send_text(encode_signal(Signal::Authenticated{name}));
      expected.push_back("[watch] signed in as " + name);
    }
    // Spread the flood over many of the loop's 100 ms window polls.
    if (i % 250 == 0) std::this_thread::sleep_for(20ms);
  }
  relay.send_text(encode_signal(Signal::Error{"The stream ended"}));
  expected.push_back("[watch-status] ended");
  const auto status = viewer.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << viewer.err();
  EXPECT_EQ(*status, 0) << viewer.err();
  const auto out = lines_of(viewer.out());
  std::vector<std::string> session_lines;
  for (const auto& line : out) {
    if (!line.starts_with("[webrtc]")) session_lines.push_back(line);
  }
  EXPECT_EQ(session_lines.size(), expected.size());
  EXPECT_TRUE(session_lines == expected) << viewer.err();
}

// A relay's 60 KB host name reaches the machine-readable line cut as on the console lines, so
// no party floods the program that reads the viewer's output.
TEST_F(WatchProcessTest, CutsLongRelayTextsInItsStatusLine) {
  Xvfb xvfb;
  WsTestServer relay;
  ZorvelProcess viewer({"watch", "--code", "ABC-DEF", "--server", relay.url()}, viewer_env(xvfb));
  ASSERT_TRUE(joined(relay)) << viewer.out() << viewer.err();
  const std::string name(60000, 'N');
  relay.send_text(encode_signal(Signal::StreamInfo{name, "u-1", std::nullopt, std::nullopt}));
  relay.send_text(encode_signal(Signal::Error{"The stream ended"}));
  const auto status = viewer.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << viewer.err();
  EXPECT_EQ(*status, 0) << viewer.err();
  const std::string cut = cut_foreign(name);
  EXPECT_EQ(cut, std::string(2048, 'N') + " [cut: 57952 more bytes]");
  std::vector<std::string> session_lines;
  for (const auto& line : lines_of(viewer.out())) {
    if (!line.starts_with("[webrtc]")) session_lines.push_back(line);
  }
  EXPECT_EQ(session_lines,
            (std::vector<std::string>{
                "[watch] joining...",
                R"([watch-host] {"id":"u-1","name":")" + cut + R"(","avatar_url":null})",
                "[watch] " + cut + "'s stream", "[watch-status] ended"}));
}

}  // namespace
}  // namespace zorvel::test
