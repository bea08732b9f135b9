#include "app/webrtc/receive.h"

#include <gtest/gtest.h>

#include "app/gst/handles.h"
#include "app/media_commands.h"

namespace zorvel {
namespace {

// A pad as webrtcbin would add it: its caps name the RTP encoding.
gst::Pad incoming_pad(const char* encoding) {
  gst::Pad pad(GST_PAD(gst_object_ref_sink(gst_pad_new(nullptr, GST_PAD_SRC))));
  gst_pad_set_active(pad.get(), TRUE);
  gst_pad_push_event(pad.get(), gst_event_new_stream_start("s"));
  gst::Caps caps(
      gst_caps_new_simple("application/x-rtp", "encoding-name", G_TYPE_STRING, encoding, nullptr));
  gst_pad_push_event(pad.get(), gst_event_new_caps(caps.get()));
  return pad;
}

// Pads nobody takes are refused (a second stream of a claimed kind, an unknown encoding) and
// still end in a sink, so that the shared transport keeps flowing.
TEST(LoopbackPads, RefusedPadsEndInAFakesink) {
  ASSERT_TRUE(init_gstreamer());
  gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  LoopbackReceiveContext context;
  context.pipeline = std::make_unique<gst::WeakRef>(pipeline.get());
  context.workers = ReceiveWorkers::create();
  context.playout = LivePlayout::create(pipeline.get());
  context.target_mutex = std::make_shared<std::mutex>();
  context.target = std::make_shared<std::optional<VideoTarget>>();
  auto held = context.workers->claim_stream(StreamKind::Audio);  // a playing audio branch
  ASSERT_TRUE(held);
  for (const char* encoding : {"OPUS", "VP8"}) {
    SCOPED_TRACE(encoding);
    auto pad = incoming_pad(encoding);
    testing::internal::CaptureStderr();
    receive::on_loopback_pad_added(nullptr, pad.get(), &context);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kIgnoringStream) + "\n");
    gst::Pad peer(gst_pad_get_peer(pad.get()));
    ASSERT_TRUE(peer);
    EXPECT_EQ(gst::factory_name(GST_PAD_PARENT(peer.get())), "fakesink");
  }
  // A video pad that finds no target left is released and still flows.
  auto video = incoming_pad("H264");
  receive::on_loopback_pad_added(nullptr, video.get(), &context);
  EXPECT_TRUE(gst_pad_is_linked(video.get()));
  EXPECT_TRUE(context.workers->claim_stream(StreamKind::Video).has_value());
  held.reset();
  EXPECT_TRUE(join_worker(*context.workers));
}

}  // namespace
}  // namespace zorvel
