#include "app/peer/host.h"

#include <fmt/format.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/peer.h"
#include "app/webrtc/negotiation.h"
#include "platform/runtime.h"
#include "signal/client.h"
#include "tests/support/background.h"
#include "tests/support/fixture_window.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/sound_server.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using test::EnvChanges;

// ---- Pieces ----

TEST(HostStatus, LinesAreCompactJsonWithEscapedTexts) {
  EXPECT_EQ(
      host::host_status_line("joined", "1a2b3c4d", "Ann", "42", "https://a/b.png"),
      R"([host-status] {"event":"joined","peer":"1a2b3c4d","label":"Ann","id":"42","avatar_url":"https://a/b.png"})");
  EXPECT_EQ(
      host::host_status_line("left", "1a2b3c4d", "viewer 1a2b3c4d", std::nullopt, std::nullopt),
      R"([host-status] {"event":"left","peer":"1a2b3c4d","label":"viewer 1a2b3c4d","id":null,"avatar_url":null})");
  // A label cannot end the line or forge another one; letters outside ASCII stay as they are.
  EXPECT_EQ(host::host_status_line("joined", "p", "Zoë \"x\"\n[host-status] {}\x1b", std::nullopt,
                                   std::nullopt),
            "[host-status] {\"event\":\"joined\",\"peer\":\"p\",\"label\":\"Zoë "
            "\\\"x\\\"\\n[host-status] "
            "{}\\u001b\",\"id\":null,\"avatar_url\":null}");
  EXPECT_EQ(host::format_malformed_answer(Error("inner").context("malformed SDP")),
            "malformed answer: malformed SDP");
  EXPECT_EQ(host::share_code_lines("ABC-123"),
            (std::vector<std::string>{"", "  Share this code:  ABC-123", "",
                                      "  Viewers run:  zorvel watch --code ABC-123", ""}));
}

TEST(HostGop, ActiveAndMeasuredSizes) {
  struct Case {
    std::uint32_t fps, active;
  };
  for (auto [fps, active] :
       {Case{0, 2}, Case{30, 60}, Case{60, 120}, Case{120, 120}, Case{4294967295u, 120}}) {
    EXPECT_EQ(host::active_gop(fps), active) << fps;
  }
  EXPECT_EQ(host::measured_gop(59, 2s, 60), 60u);    // 29.5 rounds up to 30
  EXPECT_EQ(host::measured_gop(300, 2s, 30), 60u);   // limited to the configured rate
  EXPECT_EQ(host::measured_gop(180, 2s, 90), 180u);  // not capped at 120
  EXPECT_EQ(host::measured_gop(1, 10s, 30), 2u);     // at least one frame per second
}

TEST(HostAudio, UiPidIsADecimalWithAnOptionalPlus) {
  EXPECT_EQ(host::parse_ui_pid("1234"), 1234u);
  EXPECT_EQ(host::parse_ui_pid("+1234"), 1234u);
  for (const char* bad : {"", " 1234", "12a", "4294967296", "-1", "+"}) {
    EXPECT_EQ(host::parse_ui_pid(std::string(bad)), std::nullopt) << bad;
  }
  EXPECT_EQ(host::parse_ui_pid(std::nullopt), std::nullopt);
}

// ---- A viewer written here: one webrtcbin answering through the relay ----

struct ViewerStats {
  std::mutex mutex;
  std::uint64_t video_frames = 0;
  std::optional<GstClockTime> last_pts;
  GstClockTime max_gap = 0;
  bool measuring_gaps = false;
  std::vector<float> audio;
};

class TestViewer {
 public:
  TestViewer(Runtime& runtime, std::string url, std::string code, bool bad_answer = false)
      : stats_(std::make_shared<ViewerStats>()) {
    pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    auto webrtcbin = create_webrtcbin("test-viewer");
    EXPECT_TRUE(webrtcbin);
    webrtcbin_ = webrtcbin->get();
    gst_bin_add(GST_BIN(pipeline_.get()), webrtcbin_);
    g_signal_connect_data(webrtcbin_, "pad-added", G_CALLBACK(&TestViewer::on_pad_added),
                          gst::Box<Context>::make(Context{pipeline_.get(), stats_}),
                          &gst::Box<Context>::release_closure, GConnectFlags{});
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    auto [stop_sender, stop] = make_channel<Unit>(runtime.io().get_executor());
    stop_.emplace(std::move(stop_sender));
    finished_ = std::make_shared<std::promise<void>>();
    asio::co_spawn(runtime.io(),
                   session(std::move(url), std::move(code), bad_answer, std::move(stop)),
                   [done = finished_](std::exception_ptr) { done->set_value(); });
  }

  ~TestViewer() { leave(); }

  void leave() {
    if (!stop_) return;
    stop_.reset();  // ends the session coroutine, which closes its relay connection
    finished_->get_future().wait_for(5s);
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  }

  std::shared_ptr<ViewerStats> stats() const { return stats_; }
  std::uint64_t frames() const {
    std::lock_guard lock(stats_->mutex);
    return stats_->video_frames;
  }
  bool wait_for_frames(std::uint64_t count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (frames() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return frames() >= count;
  }

 private:
  struct Context {
    GstElement* pipeline;
    std::shared_ptr<ViewerStats> stats;
  };

  static void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto& context = gst::Box<Context>::get(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    const auto name = rtp_encoding_name(pad);
    const bool audio = name && *name == "OPUS";
    const char* description =
        audio ? "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
                "audio/x-raw,format=F32LE,rate=48000,channels=2 ! fakesink name=sink sync=false"
              : "rtph264depay ! h264parse ! avdec_h264 ! fakesink name=sink sync=false";
    GError* error = nullptr;
    GstElement* bin = gst_parse_bin_from_description(description, TRUE, &error);
    if (error != nullptr) g_error_free(error);
    if (bin == nullptr) return;
    gst::Element sink(gst_bin_get_by_name(GST_BIN(bin), "sink"));
    gst::Pad sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
    using Stats = std::shared_ptr<ViewerStats>;
    auto probe = audio ? +[](GstPad*, GstPadProbeInfo* info, gpointer user) {
      GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      GstMapInfo map;
      if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        auto& stats = *gst::Box<Stats>::get(user);
        std::lock_guard lock(stats.mutex);
        const auto* samples = reinterpret_cast<const float*>(map.data);
        for (size_t i = 0; i + 1 < map.size / sizeof(float); i += 2) stats.audio.push_back(samples[i]);
        gst_buffer_unmap(buffer, &map);
      }
      return GST_PAD_PROBE_OK;
    }
                       : +[](GstPad*, GstPadProbeInfo* info, gpointer user) {
      GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      auto& stats = *gst::Box<Stats>::get(user);
      std::lock_guard lock(stats.mutex);
      ++stats.video_frames;
      const GstClockTime pts = GST_BUFFER_PTS(buffer);
      if (GST_CLOCK_TIME_IS_VALID(pts)) {
        if (stats.measuring_gaps && stats.last_pts && pts > *stats.last_pts) {
          stats.max_gap = std::max(stats.max_gap, pts - *stats.last_pts);
        }
        stats.last_pts = pts;
      }
      return GST_PAD_PROBE_OK;
    };
    gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, probe,
                      gst::Box<Stats>::make(context.stats), &gst::Box<Stats>::release);
    gst_bin_add(GST_BIN(context.pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    gst::Pad bin_sink(gst_element_get_static_pad(bin, "sink"));
    gst_pad_link(pad, bin_sink.get());
  }

  asio::awaitable<void> session(std::string url, std::string code, bool bad_answer,
                                Receiver<Unit> stop) {
    auto client = co_await SignalClient::connect(url);
    if (!client) co_return;
    (void)client->send(Signal::Join{code});
    auto outbound = signal_sink(client->sender());
    auto [failure_sender, failures] =
        make_channel<ViewerFailure>(co_await asio::this_coro::executor);
    DiagnosticsRole role("test-viewer");
    connect_ice_candidate_handler(webrtcbin_, outbound, "", role);
    for (;;) {
      auto next = co_await (client->recv() || stop.receive());
      if (next.index() == 1) break;
      auto message = std::get<0>(std::move(next));
      if (!message) break;
      if (auto* sdp = std::get_if<Signal::Sdp>(&message->value); sdp && sdp->kind == "offer") {
        if (bad_answer) {
          (void)client->send(Signal::Sdp{"", "answer", "this is not a session description"});
          continue;
        }
        auto offer = parse_session_description(sdp->sdp, "offer");
        if (offer)
          install_remote_offer(webrtcbin_, std::move(*offer), outbound, failure_sender, nullptr);
      } else if (auto* ice = std::get_if<Signal::Ice>(&message->value)) {
        add_remote_ice_candidate(webrtcbin_, ice->mline, ice->candidate, role);
      }
    }
    co_await SignalClient::close(std::move(*client));
  }

  gst::Pipeline pipeline_;
  GstElement* webrtcbin_ = nullptr;
  std::shared_ptr<ViewerStats> stats_;
  std::optional<Sender<Unit>> stop_;
  std::shared_ptr<std::promise<void>> finished_;
};

class HostSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    xvfb_ = new test::Xvfb();
    sound_ = new test::PipeWireServer();
  }
  static void TearDownTestSuite() {
    delete sound_;
    delete xvfb_;
  }
  void SetUp() override {
    sound_->use_in_process();
    setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    setenv("ZORVEL_STUN_SERVER", "", 1);
  }
  EnvChanges host_env(const test::TempDir& home) const {
    EnvChanges env = sound_->env();
    env["DISPLAY"] = xvfb_->display();
    env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
    env["ZORVEL_STUN_SERVER"] = "";
    env["XDG_CONFIG_HOME"] = home.path();
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
  }

  static test::Xvfb* xvfb_;
  static test::PipeWireServer* sound_;
};
test::Xvfb* HostSession::xvfb_ = nullptr;
test::PipeWireServer* HostSession::sound_ = nullptr;

TEST_F(HostSession, ServesViewersThatComeAndGoAndEndsWhenTheRelayGoes) {
  test::TempDir home;
  test::TonePlayers program({{440, test::PlayerApi::Native}}, sound_->env());
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "shared",
                                      .width = 320,
                                      .height = 240,
                                      .pid = static_cast<std::uint32_t>(program.root())});
  auto relay = std::make_unique<test::RelayProcess>();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay->port());
  test::Background host(test::zorvel_binary(),
                        {"host", "--hwnd", std::to_string(window), "--server", url, "--codec",
                         "h264", "--fps", "30", "--bitrate", "1000"},
                        host_env(home));
  ASSERT_TRUE(host.wait_for_out("Viewers run:", 30s)) << host.out() << host.err();
  EXPECT_TRUE(
      host.wait_for_out(fmt::format("[host] capturing audio from pid {}", program.root()), 1s))
      << host.out() << host.err();
  const std::string code = test::share_code(host.out());
  ASSERT_FALSE(code.empty());

  Runtime runtime(2);
  TestViewer first(runtime, url, code);
  ASSERT_TRUE(first.wait_for_frames(30, 30s)) << host.out() << host.err();
  {
    std::lock_guard lock(first.stats()->mutex);
    first.stats()->measuring_gaps = true;
    first.stats()->audio.clear();
  }
  // Others join and leave while the first keeps watching.
  for (int round = 0; round < 2; ++round) {
    TestViewer second(runtime, url, code);
    TestViewer third(runtime, url, code);
    EXPECT_TRUE(second.wait_for_frames(10, 30s));
    EXPECT_TRUE(third.wait_for_frames(10, 30s));
  }
  {
    TestViewer broken(runtime, url, code, true);
    EXPECT_TRUE(host.wait_for_err("negotiation failed: malformed answer: malformed SDP", 15s))
        << host.err();
  }
  const auto before = first.frames();
  std::this_thread::sleep_for(1s);
  EXPECT_GT(first.frames(), before + 10);
  {
    std::lock_guard lock(first.stats()->mutex);
    // The longest pause at the first viewer while others came and went: a figure, not a pass
    // mark (timing belongs to the benchmarks; a loaded machine stretches it).
    const auto gap_ms = first.stats()->max_gap / GST_MSECOND;
    RecordProperty("max_frame_gap_ms", std::to_string(gap_ms));
    std::printf("max frame gap at the first viewer: %llu ms\n",
                static_cast<unsigned long long>(gap_ms));
    // The program's tone is heard.
    const auto level = test::to_db(test::tone_level(first.stats()->audio, 440));
    EXPECT_GT(level, -30) << first.stats()->audio.size();
  }

  // The status lines of every viewer, exact.
  const std::regex joined(
      R"re(\[host-status\] \{"event":"joined","peer":"([0-9a-f]{8})","label":"viewer \1","id":null,"avatar_url":null\}\n)re");
  const std::regex left(
      R"re(\[host-status\] \{"event":"left","peer":"([0-9a-f]{8})","label":"viewer \1","id":null,"avatar_url":null\}\n)re");
  const std::string out = host.out();
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), joined), std::sregex_iterator()),
      6);
  EXPECT_EQ(
      std::distance(std::sregex_iterator(out.begin(), out.end(), left), std::sregex_iterator()), 5);

  // The relay goes: the host ends with an error at once.
  const auto stopped = std::chrono::steady_clock::now();
  relay.reset();
  const auto status = host.wait_exit(2s);
  EXPECT_LE(std::chrono::steady_clock::now() - stopped, 2s);
  EXPECT_EQ(status, 1) << host.err();
  EXPECT_NE(host.err().find(std::string("Error: ") + std::string(host::kRelayConnectionLost)),
            std::string::npos)
      << host.err();
  first.leave();
}

TEST_F(HostSession, InterruptEndsTheHostCleanlyAndWithoutSoundServerAudioIsDisabled) {
  test::TempDir home;
  test::TempDir empty_runtime;
  test::FixtureWindows windows(xvfb_->display());
  const auto window = windows.create({.title = "quiet", .width = 320, .height = 240});
  test::RelayProcess relay;
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay.port());
  auto env = host_env(home);
  env["XDG_RUNTIME_DIR"] = empty_runtime.path();
  test::Background host(
      test::zorvel_binary(),
      {"host", "--hwnd", std::to_string(window), "--server", url, "--codec", "h264", "--fps", "30"},
      env);
  ASSERT_TRUE(host.wait_for_out("Viewers run:", 30s)) << host.err();
  EXPECT_TRUE(host.wait_for_err("[host] audio disabled: no sound server is running", 1s))
      << host.err();
  host.signal(SIGINT);
  EXPECT_EQ(host.wait_exit(5s), 0) << host.err();
}

}  // namespace
}  // namespace zorvel
