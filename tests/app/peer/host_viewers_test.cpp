/*
 * Runs the host's per-viewer pipeline code on a pipeline that is never set playing. IdleHost
 * builds a source linked to a tee, and its admit() adds a viewer the way the tests need one:
 * webrtcbin, sub-branch, linked tee pad. The tests then pass those viewers to error routing and
 * teardown, or make a sub-branch fail, and compare child and pad counts with the values from
 * before. The last test brings up the tee alone and feeds it by hand to check the frame probe.
 * GStreamer has to be initialised before the first IdleHost, which the fixture does once for the
 * suite.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/gst/handles.h"
#include "app/peer/host.h"
#include "app/peer/host_branch.h"
#include "platform/runtime.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// A host pipeline with its video tee, left idle: nothing here needs media to flow.
struct IdleHost {
  gst::Pipeline pipeline = gst::new_pipeline();
  gst::Element tee;

  // The source handle ends with the constructor; the pipeline keeps the element, and the probe
  // test finds it again by the name "capture".
  IdleHost() {
    gst::Element source(gst::take_floating(gst_element_factory_make("fakesrc", "capture")));
    tee = gst::take_floating(gst_element_factory_make("tee", "video-tee"));
    gst_bin_add_many(GST_BIN(pipeline.get()), source.get(), tee.get(), nullptr);
    gst_element_link(source.get(), tee.get());
  }
  // Counts direct children only, so a webrtcbin adds one however many elements it holds inside.
  int children() const { return static_cast<int>(GST_BIN(pipeline.get())->numchildren); }
  // A tee's source pads exist only on request, so anything above zero without a viewer is a pad
  // that was not given back.
  int tee_pads() const { return static_cast<int>(GST_ELEMENT(tee.get())->numsrcpads); }
  bool contains(const std::string& name) const {
    gst::Element found(gst_bin_get_by_name(GST_BIN(pipeline.get()), name.c_str()));
    return found != nullptr;
  }

  // A viewer as admission leaves it: webrtcbin and a video sub-branch, the tee pad linked.
  Result<HostBranch> admit(const std::string& peer) {
    HostBranch branch;
    branch.label = peer;
    branch.webrtcbin =
        gst::take_floating(gst_element_factory_make("webrtcbin", ("viewer-" + peer).c_str()));
    // The webrtcbin must be in the pipeline before its sub-branch is built, since pads link only
    // between elements under a common parent. The add also fails on a name already taken, so peers
    // must differ within one host.
    if (!gst_bin_add(GST_BIN(pipeline.get()), branch.webrtcbin.get())) return fail("add");
    auto video = add_viewer_branch(pipeline.get(), tee.get(), branch.webrtcbin.get(),
                                   kVideoQueueBuffers, true, nullptr, {});
    if (!video) return fail(video.error());
    // add_viewer_branch returns the tee pad requested but unlinked; joining it to the first
    // element completes the path.
    gst::Pad sink(gst_element_get_static_pad(video->elements.front().get(), "sink"));
    if (gst_pad_link(video->tee_pad.get(), sink.get()) != GST_PAD_LINK_OK) return fail("link");
    branch.branches.push_back(std::move(*video));
    return branch;
  }
};

class HostViewers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Gives the full path with type and name at each level, such as
// "/GstPipeline:pipeline0/GstFakeSrc:capture".
std::string path_of(GstObject* object) {
  gst::GString path(gst_object_get_path_string(object));
  return path.get();
}

// A pipeline error names the viewer whose element posted it; the shared chain's names none.
TEST_F(HostViewers, ABusErrorIsRoutedToTheViewerWhoseElementFailed) {
  IdleHost host;
  std::unordered_map<std::string, HostBranch> viewers;
  for (const char* peer : {"1a2b3c4d", "9f8e7d6c", "00c0ffee"}) {
    auto branch = host.admit(peer);
    ASSERT_TRUE(branch) << branch.error().message();
    viewers.emplace(peer, std::move(*branch));
  }
  // A webrtcbin is itself a bin; the path of its first child runs through the viewer's element
  // without ending there.
  GstElement* inner = GST_ELEMENT(GST_BIN(viewers.at("1a2b3c4d").webrtcbin.get())->children->data);
  struct Row {
    const char* name;
    std::string path;
    std::optional<std::string> viewer;
  };
  // The branch queue sits beside the webrtcbin in the pipeline, not inside it, so its path never
  // passes through the webrtcbin.
  const Row rows[] = {
      {"inside a viewer's webrtcbin", path_of(GST_OBJECT(inner)), "1a2b3c4d"},
      {"a viewer's webrtcbin", path_of(GST_OBJECT(viewers.at("9f8e7d6c").webrtcbin.get())),
       "9f8e7d6c"},
      {"a viewer's branch queue",
       path_of(GST_OBJECT(viewers.at("00c0ffee").branches.front().elements.front().get())),
       "00c0ffee"},
      {"the video tee", path_of(GST_OBJECT(host.tee.get())), std::nullopt},
      {"the capture", "/GstPipeline:pipeline0/GstFakeSrc:capture", std::nullopt},
      {"no source", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(viewer_of_error(row.path, viewers), row.viewer) << row.path;
  }
  for (auto& [peer, branch] : viewers) remove_viewer_branch(host.pipeline.get(), std::move(branch));
}

// A sub-branch that fails half-way is taken apart again: the pipeline, the tee and the webrtcbin
// are as they were before the call.
TEST_F(HostViewers, AFailedSubBranchLeavesThePipelineAsItWas) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> extra;  // factory and caps ("" for none)
    // Puts the element in another pipeline first; an element has one parent, so the host's
    // pipeline then refuses it.
    bool owned_elsewhere;
    const char* expected;
  };
  const Row rows[] = {
      {"elements that do not link",
       {{"capsfilter", "video/x-raw"}, {"audioconvert", ""}},
       false,
       "Failed to link elements 'extra-0' and 'extra-1'"},
      {"a last element the webrtcbin refuses",
       {{"capsfilter", "audio/x-raw"}},
       false,
       "Pads do not have common format"},
      {"an element the pipeline refuses", {{"identity", ""}}, true, "Failed to add element"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IdleHost host;
    gst::Element webrtcbin(gst::take_floating(gst_element_factory_make("webrtcbin", "viewer-p")));
    ASSERT_TRUE(gst_bin_add(GST_BIN(host.pipeline.get()), webrtcbin.get()));
    // Taken after the webrtcbin is added: source, tee and webrtcbin make 3, and the failed call
    // must leave exactly those.
    const int before = host.children();
    gst::Pipeline elsewhere = gst::new_pipeline();
    std::vector<gst::Element> extra;
    for (const auto& [factory, caps] : row.extra) {
      const std::string name = "extra-" + std::to_string(extra.size());
      gst::Element element(gst::take_floating(gst_element_factory_make(factory, name.c_str())));
      if (*caps != '\0') {
        gst::Caps filter(gst_caps_from_string(caps));
        g_object_set(element.get(), "caps", filter.get(), nullptr);
      }
      if (row.owned_elsewhere) {
        gst_bin_add(GST_BIN(elsewhere.get()), element.get());
      }
      extra.push_back(std::move(element));
    }
    auto branch = add_viewer_branch(host.pipeline.get(), host.tee.get(), webrtcbin.get(),
                                    kVideoQueueBuffers, true, nullptr, std::move(extra));
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error().message(), row.expected);
    EXPECT_EQ(host.children(), before);
    EXPECT_FALSE(host.contains("viewer-p-video-queue"));
    EXPECT_EQ(host.tee_pads(), 0);
    // The webrtcbin's sink pads are requested too, so zero shows the branch's pad was released.
    EXPECT_EQ(GST_ELEMENT(webrtcbin.get())->numsinkpads, 0);
  }
}

// Once the worker is gone, a removal still happens (on the blocking pool, before queue returns)
// and a flush still gets its answer.
TEST_F(HostViewers, TheTeardownFallbackTakesOverWhenTheWorkerIsGone) {
  IdleHost host;
  const int before = host.children();
  Runtime runtime(2);
  // The coroutine uses captures held in a temporary closure, which lives until the end of this
  // statement; block_on finishes within it.
  auto result = runtime.block_on([&]() -> asio::awaitable<Result<>> {
    auto teardown = ViewerTeardown::spawn(host.pipeline.get());
    // Failures are returned and asserted outside, because a fatal gtest assertion uses a plain
    // return, which a coroutine cannot contain.
    if (!teardown) co_return fail(teardown.error());
    // Ended before anything is queued, so both removals take the fallback.
    teardown->end_worker();
    for (const char* peer : {"a", "b"}) {
      auto branch = host.admit(peer);
      if (!branch) co_return fail(branch.error());
      TeardownRequest remove{TeardownRequest::Remove{std::move(*branch)}};
      if (auto queued = co_await teardown->queue(std::move(remove)); !queued) co_return queued;
      // Checked before any flush, so it passes only if the removal was complete when queue
      // returned.
      if (host.contains(std::string("viewer-") + peer)) co_return fail("the viewer is still there");
    }
    if (auto flushed = co_await flush_teardown(*teardown, 0); !flushed) co_return flushed;
    co_return co_await teardown->shutdown();
  }());
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(host.children(), before);
  EXPECT_EQ(host.tee_pads(), 0);
}

// The probe on the video tee counts every buffer and stamps the newest in milliseconds since
// the session's start; events are not frames.
TEST_F(HostViewers, TheCaptureFrameProbeCountsBuffersAndStampsTheNewest) {
  IdleHost host;
  gst::Pad tee_sink(gst_element_get_static_pad(host.tee.get(), "sink"));
  gst::Pad feed(GST_PAD(gst_object_ref_sink(gst_pad_new("feed", GST_PAD_SRC))));
  gst::Element capture(gst_bin_get_by_name(GST_BIN(host.pipeline.get()), "capture"));
  // A sink pad has one peer, so the capture must let go before the feed can link.
  gst_element_unlink(capture.get(), host.tee.get());
  ASSERT_EQ(gst_pad_link(feed.get(), tee_sink.get()), GST_PAD_LINK_OK);
  // Without this a tee with no linked outputs returns not-linked, and the pushes below would not
  // be GST_FLOW_OK.
  g_object_set(host.tee.get(), "allow-not-linked", TRUE, nullptr);
  // Only the tee changes state: its pads accept data while the capture stays idle, so the three
  // pushed buffers are the only ones counted.
  ASSERT_NE(gst_element_set_state(host.tee.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // The feed belongs to no element, so no state change activates it.
  gst_pad_set_active(feed.get(), TRUE);

  struct Row {
    const char* name;
    std::chrono::milliseconds started_ago;
    std::uint64_t at_least, below;
  };
  // The stamp must lie in [at_least, below). The last row starts an hour from now, so the elapsed
  // time is negative and 0 to 1 allows only a stamp of 0.
  const Row rows[] = {
      {"started 1.5 s ago", 1500ms, 1500, 60'000},
      {"started just now", 0ms, 0, 60'000},
      {"a start the clock has not reached", -3'600'000ms, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host::CaptureActivity activity;
    const gulong probe = host::install_capture_frame_probe(
        tee_sink.get(), activity, std::chrono::steady_clock::now() - row.started_ago);
    ASSERT_NE(probe, 0u);
    // Stream-start, caps and segment must precede the first buffer, in this order. The probe is
    // already installed, so the zero counts below show it ignores them.
    gst_pad_push_event(feed.get(), gst_event_new_stream_start("capture"));
    gst::Caps caps(gst_caps_from_string("video/x-h264"));
    gst_pad_push_event(feed.get(), gst_event_new_caps(caps.get()));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(feed.get(), gst_event_new_segment(&segment));
    EXPECT_EQ(activity.frames->load(), 0u);
    EXPECT_EQ(activity.last_frame_ms->load(), 0u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(gst_pad_push(feed.get(), gst_buffer_new_allocate(nullptr, 100, nullptr)),
                GST_FLOW_OK);
    }
    EXPECT_EQ(activity.frames->load(), 3u);
    EXPECT_GE(activity.last_frame_ms->load(), row.at_least);
    EXPECT_LT(activity.last_frame_ms->load(), row.below);
    // Removed while this row's activity still exists, so the next row's buffers meet only their
    // own probe.
    gst_pad_remove_probe(tee_sink.get(), probe);
  }
  // An element must be back in the NULL state before its last reference goes.
  gst_element_set_state(host.tee.get(), GST_STATE_NULL);
}

}  // namespace
}  // namespace zorvel
