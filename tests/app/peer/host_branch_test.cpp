#include "app/peer/host_branch.h"

#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/webrtc/bus.h"
#include "platform/runtime.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// A live H.264 encode into a video tee and an Opus encode into an audio tee, as the host has,
// with a probe counting the keyframe requests that reach the encoder.
struct HostPipeline {
  gst::Pipeline pipeline;
  gst::Element video_tee;
  gst::Element audio_tee;
  std::shared_ptr<std::atomic<int>> requests = std::make_shared<std::atomic<int>>(0);

  HostPipeline() {
    GError* error = nullptr;
    pipeline.reset(gst_parse_launch(
        "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
        "x264enc name=stream-encoder tune=zerolatency speed-preset=ultrafast key-int-max=600 ! "
        "h264parse ! tee name=vtee allow-not-linked=true "
        "audiotestsrc is-live=true ! audioconvert ! audioresample ! opusenc ! rtpopuspay ! "
        "tee name=atee allow-not-linked=true",
        &error));
    if (error != nullptr) g_error_free(error);
    video_tee.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "vtee"));
    audio_tee.reset(gst_bin_get_by_name(GST_BIN(pipeline.get()), "atee"));
    gst::Element encoder(gst_bin_get_by_name(GST_BIN(pipeline.get()), "stream-encoder"));
    gst::Pad src(gst_element_get_static_pad(encoder.get(), "src"));
    gst_pad_add_probe(
        src.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          if (gst_video_event_is_force_key_unit(GST_PAD_PROBE_INFO_EVENT(info))) {
            gst::Box<std::shared_ptr<std::atomic<int>>>::get(data)->fetch_add(1);
          }
          return GST_PAD_PROBE_OK;
        },
        gst::Box<std::shared_ptr<std::atomic<int>>>::make(requests),
        gst::Box<std::shared_ptr<std::atomic<int>>>::release);
  }

  int children() const { return static_cast<int>(GST_BIN(pipeline.get())->numchildren); }
  static int request_pads(GstElement* tee) {
    int count = 0;
    for (GList* pad = GST_ELEMENT(tee)->srcpads; pad != nullptr; pad = pad->next) ++count;
    return count;
  }
};

class HostBranchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// One viewer as admission builds it: webrtcbin, a video sub-branch with payloader and caps
// filter, an audio sub-branch, states synced, tee pads linked last.
Result<HostBranch> admit(HostPipeline& host, const std::string& peer) {
  const std::string name = "viewer-" + peer;
  HostBranch branch;
  branch.label = peer;
  branch.webrtcbin = gst::take_floating(gst_element_factory_make("webrtcbin", name.c_str()));
  if (!gst_bin_add(GST_BIN(host.pipeline.get()), branch.webrtcbin.get())) return fail("add");
  std::vector<gst::Element> extra;
  extra.push_back(
      gst::take_floating(gst_element_factory_make("rtph264pay", (name + "-pay").c_str())));
  extra.push_back(
      gst::take_floating(gst_element_factory_make("capsfilter", (name + "-caps").c_str())));
  auto video = add_viewer_branch(host.pipeline.get(), host.video_tee.get(), branch.webrtcbin.get(),
                                 kVideoQueueBuffers, true, nullptr, std::move(extra));
  if (!video) return fail(video.error());
  branch.branches.push_back(std::move(*video));
  auto audio = add_viewer_branch(host.pipeline.get(), host.audio_tee.get(), branch.webrtcbin.get(),
                                 kAudioQueueBuffers, false, nullptr, {});
  if (!audio) return fail(audio.error());
  branch.branches.push_back(std::move(*audio));
  gst_element_sync_state_with_parent(branch.webrtcbin.get());
  for (auto& sub : branch.branches) {
    for (auto& element : sub.elements) gst_element_sync_state_with_parent(element.get());
    if (auto linked = link_tee_pad(sub); !linked) return fail(linked.error());
  }
  auto keyframes = StartupKeyframes::spawn(host.video_tee.get(), branch.webrtcbin.get());
  if (!keyframes) return fail(keyframes.error());
  branch.keyframes.emplace(std::move(*keyframes));
  return branch;
}

// A tee pad that cannot be linked is reported in the media framework's words, not by the short
// name of its link result.
TEST_F(HostBranchTest, ATeePadThatCannotBeLinkedIsReportedInWords) {
  HostPipeline host;
  auto branch = admit(host, "a1");
  ASSERT_TRUE(branch) << branch.error().message();
  auto again = link_tee_pad(branch->branches.front());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Pad was already linked");
  remove_viewer_branch(host.pipeline.get(), std::move(*branch));
}

TEST_F(HostBranchTest, TwentyJoinsAndLeavesThroughTheWorkerLeaveNothingBehind) {
  HostPipeline host;
  const int base = host.children();
  ASSERT_NE(gst_element_set_state(host.pipeline.get(), GST_STATE_PLAYING),
            GST_STATE_CHANGE_FAILURE);
  Runtime runtime(2);
  // The host's own bus handler, which takes every message of the pipeline: a message it kept
  // would keep the element that posted it, and a webrtcbin its ICE agent, sockets and threads.
  std::vector<std::unique_ptr<gst::WeakRef>> gone;
  auto result = runtime.block_on([&]() -> asio::awaitable<Result<>> {
    auto bus = install_bus_handler(host.pipeline.get(), "host", nullptr,
                                   co_await asio::this_coro::executor);
    if (!bus) co_return fail(bus.error());
    auto teardown = ViewerTeardown::spawn(host.pipeline.get());
    if (!teardown) co_return fail(teardown.error());
    // One viewer stays for the whole run while others come and go.
    auto stay = admit(host, "stay");
    if (!stay) co_return fail(stay.error());
    for (int cycle = 0; cycle < 20; ++cycle) {
      auto a = admit(host, "a" + std::to_string(cycle));
      auto b = admit(host, "b" + std::to_string(cycle));
      if (!a || !b) co_return fail("admission failed");
      std::this_thread::sleep_for(20ms);
      gone.push_back(std::make_unique<gst::WeakRef>(a->webrtcbin.get()));
      gone.push_back(std::make_unique<gst::WeakRef>(b->webrtcbin.get()));
      TeardownRequest remove_a{TeardownRequest::Remove{std::move(*a)}};
      if (auto q = co_await teardown->queue(std::move(remove_a)); !q) co_return q;
      TeardownRequest remove_b{TeardownRequest::Remove{std::move(*b)}};
      if (auto q = co_await teardown->queue(std::move(remove_b)); !q) co_return q;
      if (auto f = co_await flush_teardown(*teardown, 0); !f) co_return f;
    }
    TeardownRequest remove_stay{TeardownRequest::Remove{std::move(*stay)}};
    if (auto q = co_await teardown->queue(std::move(remove_stay)); !q) co_return q;
    auto stopped = co_await teardown->shutdown();
    // The handler's channel rings this runtime: it goes before the runtime does.
    gst::Bus pipeline_bus(gst_element_get_bus(host.pipeline.get()));
    gst_bus_set_sync_handler(pipeline_bus.get(), nullptr, nullptr, nullptr);
    co_return stopped;
  }());
  ASSERT_TRUE(result) << result.error().message();
  // Every removed viewer's webrtcbin is gone while the pipeline still runs.
  std::size_t alive = gone.size();
  for (int i = 0; i < 100 && alive > 0; ++i) {
    alive = std::count_if(gone.begin(), gone.end(),
                          [](const auto& weak) { return weak->lock() != nullptr; });
    if (alive > 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(alive, 0u) << "of " << gone.size() << " removed webrtcbins";
  EXPECT_EQ(host.children(), base);
  EXPECT_EQ(HostPipeline::request_pads(host.video_tee.get()), 0);
  EXPECT_EQ(HostPipeline::request_pads(host.audio_tee.get()), 0);
}

TEST_F(HostBranchTest, KeyframeRequestsShareOneThrottleAndTheStartupBurstNeedsAConnection) {
  HostPipeline host;
  ASSERT_NE(gst_element_set_state(host.pipeline.get(), GST_STATE_PLAYING),
            GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for(300ms);
  const int before = host.requests->load();
  request_keyframe(host.video_tee.get());
  request_keyframe(host.video_tee.get());  // within 200 ms: held back
  EXPECT_EQ(host.requests->load(), before + 1);
  std::this_thread::sleep_for(210ms);
  request_keyframe(host.video_tee.get());
  EXPECT_EQ(host.requests->load(), before + 2);

  // The first request after the wake-up goes out unchecked; the next finds the webrtcbin not
  // connected and ends the burst.
  std::this_thread::sleep_for(210ms);
  gst::Element webrtcbin = gst::take_floating(gst_element_factory_make("webrtcbin", "viewer-k"));
  auto keyframes = StartupKeyframes::spawn(host.video_tee.get(), webrtcbin.get());
  ASSERT_TRUE(keyframes);
  keyframes->wake_sender().send(false);
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(host.requests->load(), before + 3);
  keyframes->stop();

  // A viewer removed before it ever connected: the stop alone ends the thread.
  auto idle = StartupKeyframes::spawn(host.video_tee.get(), webrtcbin.get());
  ASSERT_TRUE(idle);
  idle->stop();
  EXPECT_EQ(host.requests->load(), before + 3);
}

}  // namespace
}  // namespace zorvel
