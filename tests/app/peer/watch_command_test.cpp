// `zorvel watch` as a process against a real relay on 127.0.0.1: its fault rows with their exact
// lines and statuses, and recordings of a host's stream.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/peer/watch.h"
#include "app/record.h"
#include "platform/files.h"
#include "signal/signal.h"
#include "tests/support/busy_cores.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/host_process.h"
#include "tests/support/media_file.h"
#include "tests/support/refused_outputs.h"
#include "tests/support/relay_process.h"
#include "tests/support/session_files.h"
#include "tests/support/sign_in_rig.h"
#include "tests/support/sound_server.h"
#include "tests/support/test_host.h"
#include "tests/support/ws_client.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace zorvel::test {
namespace {

using namespace std::chrono_literals;

std::string relay_url(std::uint16_t port) {
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

class WatchCommandTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    relay_ = new RelayProcess();
    sound_ = new PipeWireServer();
  }
  static void TearDownTestSuite() {
    delete sound_;
    sound_ = nullptr;
    delete relay_;
    relay_ = nullptr;
  }

  // The viewer's environment: ICE on 127.0.0.1 only, no STUN, no stored sign-in, no display.
  EnvChanges viewer_env() const {
    return {{"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
            {"ZORVEL_STUN_SERVER", ""},
            {"XDG_CONFIG_HOME", config_.path()},
            {"HOME", config_.path()},
            {"DISPLAY", std::nullopt}};
  }
  std::vector<std::string> watch_args(const std::string& code, std::uint16_t port) const {
    return {"watch", "--code", code, "--server", relay_url(port), "--out", out_path()};
  }
  std::string out_path() const { return files_.path() + "/watched.mkv"; }

  // A plain WebSocket host holding a room; its code.
  struct PlainHost {
    std::unique_ptr<WsClient> client;
    std::string code;
  };
  static PlainHost plain_host(std::uint16_t port) {
    PlainHost host{WsClient::connect(port), {}};
    host.client->send(encode_signal(Signal::Host{{}}));
    auto hosting = parse_signal(host.client->recv().value_or(""));
    if (hosting && hosting->get<Signal::Hosting>())
      host.code = hosting->get<Signal::Hosting>()->code;
    return host;
  }

  // The viewer's and the shared program's desktop sound: a viewer that receives sound and cannot
  // play it ends its session.
  static inline PipeWireServer* sound_ = nullptr;
  static inline RelayProcess* relay_ = nullptr;
  TempDir config_;
  TempDir files_;
};

// A host's offer as webrtcbin takes it, with one video stream of the given encoding; its
// connection never comes up, since this host gives no candidates.
std::string offer_of(std::string_view encoding) {
  std::string fingerprint;
  for (int i = 0; i < 32; ++i) fingerprint += (i == 0 ? "" : ":") + std::string("A5");
  return "v=0\r\n"
         "o=- 1 0 IN IP4 0.0.0.0\r\n"
         "s=-\r\n"
         "t=0 0\r\n"
         "a=group:BUNDLE video0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:actpass\r\n"
         "a=ice-ufrag:aBcDeFgHiJkLmNoP\r\n"
         "a=ice-pwd:aBcDeFgHiJkLmNoPqRsTuVwXyZ012345\r\n"
         "a=rtcp-mux\r\n"
         "a=mid:video0\r\n"
         "a=sendonly\r\n"
         "a=rtpmap:96 " +
         std::string(encoding) +
         "/90000\r\n"
         "a=fingerprint:sha-256 " +
         fingerprint + "\r\n";
}

// A plain host that answers the viewer's join with `offer`, or with nothing when it is empty.
struct SilentHost {
  WsClient& host;
  std::string offer;
  void serve() const {
    auto joined = parse_signal(host.recv_containing("viewerjoined", 20s).value_or(""));
    EXPECT_TRUE(joined && joined->get<Signal::ViewerJoined>());
    if (offer.empty() || !joined || !joined->get<Signal::ViewerJoined>()) return;
    host.send(
        encode_signal(Signal::Sdp{joined->get<Signal::ViewerJoined>()->peer, "offer", offer}));
  }
};

struct FaultRow {
  const char* name;
  // Prepares the room and starts the viewer; returns it still running or ended.
  std::function<std::unique_ptr<ZorvelProcess>(WatchCommandTest&)> run;
  int status;
  std::string err;  // exact standard error, or its beginning when err_prefix
  bool err_prefix = false;
  std::string out_contains;
  std::string err_end = {};  // when set, only how standard error ends is judged
};

class WatchFaults : public WatchCommandTest {
 public:
  std::unique_ptr<ZorvelProcess> viewer(const std::string& code, std::uint16_t port,
                                        const EnvChanges& more = {}) {
    EnvChanges env = viewer_env();
    for (const auto& [name, value] : more) env[name] = value;
    return std::make_unique<ZorvelProcess>(watch_args(code, port), env);
  }
  // Holds what a row keeps alive until the viewer has ended.
  std::vector<std::unique_ptr<WsClient>> held;
  std::unique_ptr<RelayProcess> own_relay;
  std::unique_ptr<TestHost> sending;
  TempDir no_sound;
};

TEST_F(WatchFaults, EachFaultEndsWithItsLineAndStatus) {
  const std::uint16_t unreachable = test::free_port();
  std::vector<FaultRow> rows = {
      {"wrong code",
       [](WatchCommandTest& t) {
         return static_cast<WatchFaults&>(t).viewer("ABC-DEF", relay_->port());
       },
       1, "Error: no stream with code ABC-DEF\n", false, "[watch] joining...\n"},
      {"relay unreachable",
       [unreachable](WatchCommandTest& t) {
         return static_cast<WatchFaults&>(t).viewer("ABC-DEF", unreachable);
       },
       1, "Error: could not reach signalling server at " + relay_url(unreachable) + ": ", true, ""},
      {"room full",
       [](WatchCommandTest& t) {
         auto& self = static_cast<WatchFaults&>(t);
         auto host = plain_host(relay_->port());
         for (int i = 0; i < 16; ++i) {
           auto joined = WsClient::connect(relay_->port());
           joined->send(encode_signal(Signal::Join{host.code}));
           EXPECT_TRUE(joined->recv_containing("streaminfo"));
           self.held.push_back(std::move(joined));
         }
         self.held.push_back(std::move(host.client));
         return self.viewer(host.code, relay_->port());
       },
       1, "Error: stream is full\n", false, ""},
      {"unparsable offer",
       [](WatchCommandTest& t) {
         auto& self = static_cast<WatchFaults&>(t);
         auto host = plain_host(relay_->port());
         auto viewer = self.viewer(host.code, relay_->port());
         auto joined = parse_signal(host.client->recv_containing("viewerjoined", 20s).value_or(""));
         EXPECT_TRUE(joined && joined->get<Signal::ViewerJoined>());
         if (joined && joined->get<Signal::ViewerJoined>()) {
           host.client->send(encode_signal(
               Signal::Sdp{joined->get<Signal::ViewerJoined>()->peer, "offer", "not sdp"}));
         }
         self.held.push_back(std::move(host.client));
         return viewer;
       },
       1, "Error: malformed SDP\n", false, "[watch] joining...\n"},
      {"host leaves",
       [](WatchCommandTest& t) {
         auto& self = static_cast<WatchFaults&>(t);
         auto host = plain_host(relay_->port());
         auto viewer = self.viewer(host.code, relay_->port());
         EXPECT_TRUE(host.client->recv_containing("viewerjoined", 20s));
         host.client->close();
         EXPECT_TRUE(relay_->wait_for_out("[signal] room closed"));
         return viewer;
       },
       0, "", false, "[watch-status] ended\n"},
      {"relay lost",
       [](WatchCommandTest& t) {
         auto& self = static_cast<WatchFaults&>(t);
         self.own_relay = std::make_unique<RelayProcess>();
         auto host = plain_host(self.own_relay->port());
         auto viewer = self.viewer(host.code, self.own_relay->port());
         EXPECT_TRUE(host.client->recv_containing("viewerjoined", 20s));
         ::kill(self.own_relay->pid(), SIGKILL);
         self.held.push_back(std::move(host.client));
         return viewer;
       },
       1, "Error: connection to the signalling server was lost\n", false, ""},
      {"sound arrives and no sound server runs",
       [](WatchCommandTest& t) {
         auto& self = static_cast<WatchFaults&>(t);
         self.sending = std::make_unique<TestHost>(
             relay_->port(), SendingPeer::Options{SendingPeer::Codec::H264, true, 320, 240});
         return self.viewer(self.sending->code(), relay_->port(),
                            {{"XDG_RUNTIME_DIR", self.no_sound.path()}});
       },
       1, "", false, "",
       // A shutdown warning may come between the branch's line and the session's error.
       "Error: could not build OPUS receive branch: audio sink is unavailable\n"},
  };
  // A host that leaves its viewer waiting: the viewer ends on its own bound, shortened here.
  const EnvChanges short_bounds = {{"ZORVEL_CONNECT_TIME_LIMIT", "3"}};
  const auto waited_on = [&](std::string offer) {
    return [short_bounds, offer](WatchCommandTest& t) {
      auto& self = static_cast<WatchFaults&>(t);
      auto host = plain_host(relay_->port());
      auto viewer = self.viewer(host.code, relay_->port(), short_bounds);
      SilentHost{*host.client, offer}.serve();
      self.held.push_back(std::move(host.client));
      return viewer;
    };
  };
  rows.push_back({"host never offers", waited_on(""), 1,
                  "Error: " + std::string(watch::no_offer_text(3s)) + "\n", false,
                  "[watch] joining...\n"});
  rows.push_back({"offer of nothing playable", waited_on(offer_of("VP8")), 1,
                  "Error: " + std::string(watch::kNothingPlayable) + "\n", false,
                  "[watch] joining...\n"});
  rows.push_back({"offer whose stream never comes", waited_on(offer_of("H264")), 1,
                  "Error: " + std::string(watch::not_started_text(3s)) + "\n", false,
                  "[watch] joining...\n"});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto viewer = row.run(*this);
    const auto status = viewer->wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << viewer->out() << viewer->err() << relay_->out();
    EXPECT_EQ(*status, row.status);
    if (!row.err_end.empty()) {
      EXPECT_TRUE(viewer->err().starts_with(
          "[watch] could not build OPUS branch: audio sink is unavailable\n"))
          << viewer->err();
      EXPECT_TRUE(viewer->err().ends_with(row.err_end)) << viewer->err();
    } else if (row.err_prefix) {
      EXPECT_TRUE(viewer->err().starts_with(row.err)) << viewer->err();
      EXPECT_EQ(viewer->err().find('\n'), viewer->err().size() - 1) << viewer->err();
    } else {
      EXPECT_EQ(viewer->err(), row.err);
    }
    EXPECT_NE(viewer->out().find(row.out_contains), std::string::npos) << viewer->out();
    held.clear();
    own_relay.reset();
    sending.reset();
  }
}

// The output is checked as `record` checks it, before the relay is reached (here there is no
// relay to reach): each refusal names the path and its reason, and what was at the path stays
// as it was.
TEST_F(WatchCommandTest, AnOutputThatCannotTakeARecordingIsRefusedFirst) {
  const auto laid = test::lay_refused_outputs(files_.path());
  const std::string missing = files_.path() + "/missing/a.mkv";
  const struct {
    const char* name;
    std::string out;
    std::string reason;
  } rows[] = {
      {"a FIFO", laid.fifo, std::string(kNotRegularFile)},
      {"a symbolic link", laid.link, std::string(kNotRegularFile)},
      {"a device", laid.device, std::string(kNotRegularFile)},
      {"a folder", laid.folder, "Is a directory (os error 21)"},
      {"in a missing folder", missing, "No such file or directory (os error 2)"},
      {"in a folder that cannot be written", "/sys/watched.mkv", "Permission denied (os error 13)"},
  };
  const std::uint16_t unreachable = test::free_port();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ZorvelProcess viewer(
        {"watch", "--code", "ABC-DEF", "--server", relay_url(unreachable), "--out", row.out},
        viewer_env());
    const auto status = viewer.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(viewer.err(), "Error: " + output_path_text(row.out) + ": " + row.reason + "\n");
    EXPECT_EQ(viewer.out(), "");
  }
  std::ifstream in(laid.linked);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "linked");
  std::vector<std::string> expected{"fifo", "link", "linked"};
  if (laid.device != "/dev/null") expected.push_back("null");
  EXPECT_EQ(laid.names(), expected);  // nothing left beside them
}

// The stored sign-in is read without waiting and only when it is a regular file of a sensible
// size: a FIFO in its place (which no one will ever write) or a huge file ends the viewer at
// once with the reason.
TEST_F(WatchCommandTest, AStoredSignInThatIsNoSessionFileIsRefused) {
  const std::filesystem::path session =
      std::filesystem::path(config_.path()) / "zorvel" / "session.json";
  for (const auto& row : test::bad_session_files()) {
    SCOPED_TRACE(row.name);
    row.lay(session);
    ZorvelProcess viewer(watch_args("ABC-DEF", relay_->port()), viewer_env());
    const auto status = viewer.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
    EXPECT_EQ(*status, 1);
    EXPECT_EQ(viewer.err(), "Error: read session " + session.string() + ": " + row.reason + "\n");
  }
  std::filesystem::remove_all(session.parent_path());
}

struct RecordingRow {
  const char* name;
  SendingPeer::Options options;
  std::vector<std::string> extra_args;
  std::string media_type;
};

TEST_F(WatchCommandTest, RecordsTheHostsVideoUntilTheStreamEnds) {
  const std::vector<RecordingRow> rows = {
      {"h264 with opus", {SendingPeer::Codec::H264, true, 320, 240}, {}, "video/x-h264"},
      {"h265 with opus, monitor profile ignored",
       {SendingPeer::Codec::H265, true, 352, 288},
       {"--profile", "monitor", "--cascade", "3"},
       "video/x-h265"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(out_path());
    auto host = std::make_unique<TestHost>(relay_->port(), row.options);
    const std::string code = host->code();
    ASSERT_FALSE(code.empty());
    auto args = watch_args(code, relay_->port());
    args.insert(args.end(), row.extra_args.begin(), row.extra_args.end());
    EnvChanges env = viewer_env();
    for (const auto& [name, value] : sound_->env()) env[name] = value;
    ZorvelProcess viewer(args, env);
    ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving video", 60s))
        << viewer.out() << viewer.err();
    // Let video flow for a while, then end the stream from the host's side.
    std::this_thread::sleep_for(3s);
    host->leave();
    const auto status = viewer.wait_exit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << viewer.err();
    EXPECT_NE(viewer.out().find("[watch-status] ended\n"), std::string::npos) << viewer.out();
    const auto info = inspect_matroska(out_path());
    EXPECT_EQ(info.error, "") << viewer.out() << viewer.err();
    EXPECT_EQ(info.media_type, row.media_type);
    EXPECT_EQ(info.width, row.options.width);
    EXPECT_EQ(info.height, row.options.height);
    EXPECT_GT(info.frames, 10u) << viewer.out() << viewer.err();
    // Finished with its index and length, which the muxer writes by seeking back.
    EXPECT_GE(info.duration, info.seconds);
  }
}

// The user's stop (Ctrl-C, or SIGTERM from a service manager) ends a recording as the stream's
// end does: the file is finished and reads to its last frame.
TEST_F(WatchCommandTest, AStopSignalFinishesTheRecording) {
  const struct {
    const char* name;
    int signal;
  } rows[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(out_path());
    TestHost host(relay_->port(), {SendingPeer::Codec::H264, false, 320, 240});
    ASSERT_FALSE(host.code().empty());
    ZorvelProcess viewer(watch_args(host.code(), relay_->port()), viewer_env());
    ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving video", 60s))
        << viewer.out() << viewer.err();
    std::this_thread::sleep_for(5s);
    viewer.signal(row.signal);
    const auto status = viewer.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
    EXPECT_EQ(*status, 0) << viewer.err();
    EXPECT_EQ(viewer.err().find("Error:"), std::string::npos) << viewer.err();
    const auto info = inspect_matroska(out_path());
    EXPECT_EQ(info.error, "") << viewer.out() << viewer.err();
    EXPECT_EQ(info.media_type, "video/x-h264");
    EXPECT_GE(info.seconds, 4.0) << info.frames << " frames\n" << viewer.out() << viewer.err();
  }
}

// How the user's stops end a recording that has an older file to replace: a second Ctrl-C while
// the recording is finished changes nothing (the finished recording takes the file's place and
// nothing is left beside it); a Ctrl-C the moment the new file exists, before anything could be
// recorded, and a session whose video never made a picture (the file would hold only the
// muxer's header) leave the older file as it was, with nothing beside it either.
TEST_F(WatchCommandTest, StopsWhileFinishingOrBeforeAFrameKeepTheRightFile) {
  using Stop = std::function<void(ZorvelProcess&)>;
  const auto twice = [](std::chrono::milliseconds apart) -> Stop {
    return [apart](ZorvelProcess& viewer) {
      ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving video", 60s)) << viewer.err();
      std::this_thread::sleep_for(3s);
      viewer.signal(SIGINT);
      std::this_thread::sleep_for(apart);
      viewer.signal(SIGINT);
    };
  };
  struct Row {
    const char* name;
    bool keyframes;  // else the host's video never decodes into a picture
    Stop stop;
    bool recorded;  // else the older file stays
    std::vector<int> statuses;
  };
  const std::string folder = files_.path();
  const std::vector<Row> rows = {
      // A second Ctrl-C that comes once the recording is in place ends the process as the
      // signal does.
      {"a second Ctrl-C 20 ms after the first", true, twice(20ms), true, {0, 128 + SIGINT}},
      {"a second Ctrl-C 80 ms after the first", true, twice(80ms), true, {0, 128 + SIGINT}},
      {"Ctrl-C as soon as the new file exists",
       true,
       [folder](ZorvelProcess& viewer) {
         // Open in the process, or named beside the older file.
         const auto made = [&] {
           return holds_file_in(viewer.pid(), folder) ||
                  std::distance(std::filesystem::directory_iterator(folder),
                                std::filesystem::directory_iterator{}) > 1;
         };
         const auto give_up = std::chrono::steady_clock::now() + 20s;
         while (!made() && std::chrono::steady_clock::now() < give_up) {
           std::this_thread::sleep_for(1ms);
         }
         viewer.signal(SIGINT);
       },
       false,
       // Before the session takes the signal it ends the process; after, it ends the session.
       {0, 128 + SIGINT}},
      {"no picture ever decoded",
       false,
       [](ZorvelProcess& viewer) {
         ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving video", 60s)) << viewer.err();
         std::this_thread::sleep_for(2s);
         viewer.signal(SIGINT);
       },
       false,
       {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    std::ofstream(out_path()) << "older";
    TestHost host(relay_->port(), {SendingPeer::Codec::H264, false, 320, 240, row.keyframes});
    ASSERT_FALSE(host.code().empty());
    ZorvelProcess viewer(watch_args(host.code(), relay_->port()), viewer_env());
    row.stop(viewer);
    const auto status = viewer.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
    EXPECT_NE(std::find(row.statuses.begin(), row.statuses.end(), *status), row.statuses.end())
        << *status << "\n"
        << viewer.err();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"watched.mkv"});
    if (row.recorded) {
      const auto info = inspect_matroska(out_path());
      EXPECT_EQ(info.error, "") << viewer.out() << viewer.err();
      EXPECT_GT(info.frames, 10u);
      EXPECT_GE(info.duration, info.seconds);
    } else {
      std::ifstream in(out_path(), std::ios::binary);
      const std::string kept(std::istreambuf_iterator<char>(in), {});
      EXPECT_TRUE(kept == "older") << "it holds " << kept.size() << " other bytes";
    }
  }
}

// In a folder that another user may write, that user puts a link to a file of root's in the
// place of every new file that appears there. The recording is written, given its mode and
// measured through the file it made, and put in place only while its name still names that file:
// root's file stays as it was, whether the recording makes a new file or replaces one open to
// everyone (whose mode it takes).
TEST_F(WatchCommandTest, AnotherUsersLinkInTheNewFilesPlaceIsNeverFollowed) {
  ASSERT_EQ(::chmod(files_.path().c_str(), 0755), 0);
  SwappedNewFiles shared(files_.path());
  const std::string target = shared.folder() + "/watched.mkv";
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
    TestHost host(relay_->port(), {SendingPeer::Codec::H264, false, 320, 240});
    ASSERT_FALSE(host.code().empty());
    ZorvelProcess viewer(
        {"watch", "--code", host.code(), "--server", relay_url(relay_->port()), "--out", target},
        viewer_env());
    ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving video", 60s))
        << viewer.out() << viewer.err();
    std::this_thread::sleep_for(2s);
    host.leave();
    const auto status = viewer.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
    EXPECT_TRUE(shared.private_file_untouched()) << viewer.err();
    EXPECT_EQ(*status, 0) << viewer.err();
    EXPECT_GT(inspect_matroska(target).frames, 10u);
  }
}

// A 720p30 recording on a machine with two more cores kept busy keeps up with the stream: at
// the stop the file holds the session from its first picture on. A recording that re-encoded at
// the encoder's default preset fell further behind the longer it ran (a few cores' work at this
// size, with dozens of pictures held for look-ahead) and lost what it was behind by at the stop.
TEST_F(WatchCommandTest, ARecordingKeepsUpOnABusyMachine) {
  constexpr auto kSession = 10s;
  // A stream joined live starts on its next keyframe (one a second).
  constexpr double kStartSeconds = 1.5;
  BusyCores busy(2);
  TestHost host(relay_->port(), {SendingPeer::Codec::H264, false, 1280, 720});
  ASSERT_FALSE(host.code().empty());
  ZorvelProcess viewer(watch_args(host.code(), relay_->port()), viewer_env());
  ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving video", 60s)) << viewer.out() << viewer.err();
  const auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kSession);
  viewer.signal(SIGINT);
  const double session =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto status = viewer.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
  EXPECT_EQ(*status, 0) << viewer.err();
  const auto info = inspect_matroska(out_path());
  EXPECT_EQ(info.error, "") << viewer.out() << viewer.err();
  EXPECT_EQ(info.width, 1280);
  EXPECT_GE(info.seconds, session - kStartSeconds) << info.frames << " frames";
}

// Against the real `zorvel host` sharing an Xvfb window: how a recording ends when the host
// leaves and when the relay is lost, with H.264 and with H.265.
class WatchRealHost : public WatchCommandTest {
 protected:
  static void SetUpTestSuite() {
    WatchCommandTest::SetUpTestSuite();
    xvfb_ = new Xvfb();
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
    WatchCommandTest::TearDownTestSuite();
  }
  static inline Xvfb* xvfb_ = nullptr;
};

TEST_F(WatchRealHost, RecordingsEndWhenTheHostLeavesOrTheRelayIsLost) {
  struct Row {
    const char* name;
    std::vector<std::string> host_args;
    int width, height;
    std::vector<std::string> viewer_args;
    bool relay_lost;  // else the host leaves
    bool sound;       // the shared program plays a tone, which the host sends as Opus
    int status;
    std::string err;
    std::string media_type;
  };
  const std::vector<Row> rows = {
      {"h264, the host leaves",
       {"--codec", "h264", "--fps", "30", "--bitrate", "1000", "--no-audio"},
       320,
       240,
       {},
       false,
       false,
       0,
       "",
       "video/x-h264"},
      {"h265 with opus, monitor profile ignored, the relay is lost",
       {"--codec", "h265", "--fps", "30", "--bitrate", "1000"},
       352,
       288,
       {"--profile", "monitor", "--cascade", "3"},
       true,
       true,
       1,
       "Error: connection to the signalling server was lost\n",
       "video/x-h265"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(out_path());
    TempDir no_sound;
    std::optional<TonePlayers> program;
    if (row.sound)
      program.emplace(std::vector<TonePlayers::Tone>{{440, PlayerApi::Native}}, sound_->env());
    FixtureWindows windows(xvfb_->display());
    const auto window = windows.create(
        {.title = "shared",
         .width = row.width,
         .height = row.height,
         .pid = program ? std::optional<std::uint32_t>(program->root()) : std::nullopt});
    auto relay = std::make_unique<RelayProcess>();
    EnvChanges host_env =
        row.sound ? sound_->env() : EnvChanges{{"XDG_RUNTIME_DIR", no_sound.path()}};
    host_env["DISPLAY"] = xvfb_->display();
    HostProcess host(relay->port(), window, row.host_args, host_env);
    ASSERT_FALSE(host.code().empty()) << host.process().out() << host.process().err();
    auto args = watch_args(host.code(), relay->port());
    args.insert(args.end(), row.viewer_args.begin(), row.viewer_args.end());
    EnvChanges env = viewer_env();
    if (row.sound) {
      for (const auto& [name, value] : sound_->env()) env[name] = value;
    }
    ZorvelProcess viewer(args, env);
    ASSERT_TRUE(viewer.wait_for_out("[webrtc] receiving video", 60s))
        << viewer.out() << viewer.err() << host.process().err();
    if (row.sound) {
      EXPECT_TRUE(viewer.wait_for_out("[webrtc] receiving audio", 10s))
          << viewer.out() << viewer.err() << host.process().err();
    }
    // Let video flow for a while, then end the stream.
    std::this_thread::sleep_for(3s);
    if (row.relay_lost) {
      ::kill(relay->pid(), SIGKILL);
    } else {
      host.process().signal(SIGINT);
    }
    const auto status = viewer.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << viewer.out() << viewer.err();
    EXPECT_EQ(*status, row.status) << viewer.err();
    // Its last line is the outcome (warnings may come before it).
    EXPECT_TRUE(viewer.err().ends_with(row.err)) << viewer.err();
    EXPECT_EQ(viewer.err().find("Error:"),
              row.err.empty() ? std::string::npos : viewer.err().size() - row.err.size())
        << viewer.err();
    if (!row.relay_lost) {
      EXPECT_NE(viewer.out().find("[watch-status] ended\n"), std::string::npos) << viewer.out();
    }
    // The recording is finished either way: it reads to its end, at the window's size.
    const auto info = inspect_matroska(out_path());
    EXPECT_EQ(info.error, "") << viewer.out() << viewer.err();
    EXPECT_EQ(info.media_type, row.media_type);
    EXPECT_EQ(info.width, row.width);
    EXPECT_EQ(info.height, row.height);
    EXPECT_GT(info.frames, 10u) << viewer.out() << viewer.err();
  }
}

}  // namespace
}  // namespace zorvel::test
