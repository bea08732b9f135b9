/*
 * Checks the pad probes that watch media flow, both for what they count and for when they let go
 * of their records. Counting is tried first on hand-made buffers and then on a short encoder
 * pipeline whose totals are known beforehand. Lifetimes are watched through weak pointers: a
 * record has to stay alive while a pad or bus holds it and be gone once the probe is removed or
 * its owner is destroyed.
 */
#include "app/media_diagnostics/progress.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/media_commands.h"
#include "app/peer/host_branch.h"
#include "app/webrtc/playout.h"
#include "app/webrtc/receive.h"
#include "app/webrtc/workers.h"

namespace zorvel {
namespace {

class Probes : public testing::Test {
 protected:
  // A failed assertion in SetUp makes gtest skip the test body, so no case runs without GStreamer.
  void SetUp() override { ASSERT_TRUE(init_gstreamer()); }
};

using Buffer = std::unique_ptr<GstBuffer, decltype([](GstBuffer* b) { gst_buffer_unref(b); })>;

// The payload bytes are left uninitialised, since just size, timestamp and flags are counted. A
// buffer without the delta flag can be decoded by itself and stands for a keyframe.
Buffer buffer(std::size_t size, GstClockTime pts, bool delta) {
  Buffer b(gst_buffer_new_allocate(nullptr, size, nullptr));
  GST_BUFFER_PTS(b.get()) = pts;
  if (delta) GST_BUFFER_FLAG_SET(b.get(), GST_BUFFER_FLAG_DELTA_UNIT);
  return b;
}

TEST_F(Probes, CountsPerStage) {
  MediaProgress progress;
  // The extra 999 ns are cut off, so 5.000999 ms counts as 5 ms.
  count_progress(progress, ProgressStage::Depay, buffer(10, 5 * GST_MSECOND + 999, false).get());
  count_progress(progress, ProgressStage::Depay, buffer(7, GST_CLOCK_TIME_NONE, true).get());
  const auto& depay = progress.stage(ProgressStage::Depay);
  EXPECT_EQ(depay.buffers, 2u);
  EXPECT_EQ(depay.bytes, 17u);
  EXPECT_GE(depay.last_buffer_ms, 1u);
  EXPECT_EQ(depay.last_pts_ms, 6u);   // 5 ms, stored plus one; an unstamped buffer keeps it
  EXPECT_EQ(progress.keyframes, 0u);  // keyframes count at the parsed stage only

  // A timestamp of 0 is a real one. The second buffer, at 1 s, is stored as 1000 + 1 = 1001 and,
  // being a delta unit, adds no keyframe.
  count_progress(progress, ProgressStage::Parsed, buffer(1, 0, false).get());
  count_progress(progress, ProgressStage::Parsed, buffer(1, GST_SECOND, true).get());
  EXPECT_EQ(progress.keyframes, 1u);
  EXPECT_EQ(progress.stage(ProgressStage::Parsed).last_pts_ms, 1001u);

  // Zero means that nothing has passed yet, which is why the stored times are kept above zero for
  // a stage that has seen a buffer.
  const auto& untouched = progress.stage(ProgressStage::AudioSinkInput);
  EXPECT_EQ(untouched.buffers + untouched.bytes + untouched.last_buffer_ms + untouched.last_pts_ms,
            0u);
  EXPECT_EQ(progress_stage_name(ProgressStage::VideoSinkInput), "video_sink_input");
  EXPECT_EQ(progress_stage_name(ProgressStage::AudioRtp), "audio_rtp");
}

// Blocks for at most 60 s and returns null on timeout; otherwise the caller owns the message.
// Errors are waited for too, so a broken pipeline ends the test at once.
GstMessage* wait_for_end(GstElement* pipeline) {
  gst::Bus bus(gst_element_get_bus(pipeline));
  return gst_bus_timed_pop_filtered(
      bus.get(), 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
}

// The probes on a small live chain; once the pipeline is gone every record has been released.
TEST_F(Probes, LivePipelineCountsAndReleasesRecords) {
  GError* raw = nullptr;
  // With key-int-max=10, the 30 frames have keyframes at 0, 10 and 20, which gives the three
  // expected below.
  gst::Pipeline pipeline(gst_parse_launch(
      "videotestsrc num-buffers=30 ! video/x-raw,width=160,height=120,framerate=30/1 "
      "! x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=10 "
      "! rtph264pay name=pay ! fakesink",
      &raw));
  // The error is taken over before the assertion, so it is freed on either way out.
  gst::GErrorPtr error(raw);
  ASSERT_TRUE(pipeline) << gst::error_text(error.get());
  gst::Element enc(gst_bin_get_by_name(GST_BIN(pipeline.get()), "enc"));
  gst::Element pay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "pay"));
  gst::Pad encoded(gst_element_get_static_pad(enc.get(), "src"));
  gst::Pad rtp(gst_element_get_static_pad(pay.get(), "src"));

  auto progress = std::make_shared<MediaProgress>();
  const std::weak_ptr<MediaProgress> progress_alive = progress;
  // The probes go in before the pipeline plays, otherwise the first buffers could pass uncounted.
  // An id of 0 would mean that no probe was added.
  EXPECT_NE(install_progress_probe(encoded.get(), ProgressStage::Parsed, progress), 0u);
  EXPECT_NE(install_progress_probe(rtp.get(), ProgressStage::Rtp, progress), 0u);

  auto first_frames = std::make_shared<std::atomic<int>>(0);
  const std::weak_ptr<std::atomic<int>> first_frame_record = first_frames;
  // The callback captures a copy of the shared pointer, so the counter lives as long as the
  // probe's record.
  EXPECT_NE(
      install_first_video_frame_probe(encoded.get(), [counter = first_frames] { ++*counter; }), 0u);
  auto bitrate = std::make_shared<std::atomic<std::uint64_t>>(0);
  EXPECT_NE(install_incoming_bitrate_probe(rtp.get(), bitrate), 0u);

  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::unique_ptr<GstMessage, decltype(&gst_message_unref)> end(wait_for_end(pipeline.get()),
                                                                gst_message_unref);
  ASSERT_TRUE(end);
  ASSERT_EQ(GST_MESSAGE_TYPE(end.get()), GST_MESSAGE_EOS);

  const auto& parsed = progress->stage(ProgressStage::Parsed);
  const auto& sent = progress->stage(ProgressStage::Rtp);
  EXPECT_EQ(parsed.buffers, 30u);
  EXPECT_EQ(progress->keyframes, 3u);  // one every ten frames
  // A frame may be split over several RTP packets, so 30 is just a lower bound.
  EXPECT_GE(sent.buffers, 30u);
  // Both probes sit on the same pad, and the bitrate record is a running total of bytes that
  // nothing resets here, so the two sums must agree.
  EXPECT_EQ(sent.bytes.load(), bitrate->load());
  EXPECT_GT(sent.last_buffer_ms, 0u);
  EXPECT_GT(parsed.last_pts_ms, 0u);
  EXPECT_EQ(progress->stage(ProgressStage::Decoded).buffers, 0u);
  // Thirty frames passed this pad, yet the callback ran once.
  EXPECT_EQ(*first_frames, 1);

  // The pads hold the records until the pipeline and its pads are gone.
  progress.reset();
  first_frames.reset();
  EXPECT_FALSE(progress_alive.expired());
  end.reset();  // the message refers to the pipeline
  encoded.reset();
  rtp.reset();
  enc.reset();
  pay.reset();
  pipeline.reset();
  EXPECT_TRUE(progress_alive.expired());
  EXPECT_TRUE(first_frame_record.expired());
  // The test's own pointer is the last owner left, so the bitrate probe has dropped its copy.
  EXPECT_EQ(bitrate.use_count(), 1);
}

// Records of probes that are removed, or never run, are released as well.
TEST_F(Probes, RemovedProbesReleaseTheirRecords) {
  gst::Pad pad(gst_pad_new("src", GST_PAD_SRC));
  // One shared value is captured by all the records below, so it expires only after the last of
  // them is released.
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> record = alive;

  int wakes = 0;
  const gulong blocked = install_branch_blocked_probe(pad.get(), [&wakes, alive] { ++wakes; });
  EXPECT_NE(blocked, 0u);  // an idle pad: woken at once, and the probe stays to keep it blocked
  EXPECT_EQ(wakes, 1);
  const gulong block = install_incoming_video_block_probe(pad.get());
  EXPECT_NE(block, 0u);
  const gulong first = install_first_video_frame_probe(pad.get(), [alive] {});
  using Playout = PlayoutProbe<int>;
  gst::Element sink(gst_element_factory_make("fakesink", nullptr));
  // The callback is a stub; what matters is that the destroy function frees the record although no
  // buffer ever arrives.
  const gulong playout = gst::install_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; },
      std::make_unique<Playout>(sink.get(), alive, "video"), playout_probe_destroy<int>);
  using BusHandler = std::function<GstBusSyncReply(GstBus*, GstMessage*)>;
  auto bus_handler =
      std::make_unique<BusHandler>([alive](GstBus*, GstMessage*) { return GST_BUS_PASS; });
  gst::Bus bus(gst_bus_new());
  // The bus becomes the owner of the released handler and frees it through the destroy function
  // when the bus itself goes, so bus.reset() below is needed before the record can expire.
  gst_bus_set_sync_handler(
      bus.get(),
      [](GstBus* b, GstMessage* m, gpointer data) {
        // GStreamer takes a plain function pointer, so the handler object travels through the data
        // argument.
        return (*static_cast<BusHandler*>(data))(b, m);
      },
      bus_handler.release(), &gst::Box<BusHandler>::release);
  // From here on just the probes and the bus handler keep the value alive.
  alive.reset();
  EXPECT_FALSE(record.expired());

  for (gulong id : {blocked, block, first, playout}) gst_pad_remove_probe(pad.get(), id);
  bus.reset();
  EXPECT_TRUE(record.expired());
}

}  // namespace
}  // namespace zorvel
