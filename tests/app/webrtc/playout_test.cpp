#include "app/webrtc/playout.h"

#include <gst/base/gstbasesink.h>
#include <gst/check/gsttestclock.h>
#include <gtest/gtest.h>

#include <vector>

#include "app/gst/handles.h"
#include "app/media_commands.h"

namespace zorvel {
namespace {

constexpr GstClockTime ms(std::uint64_t n) { return n * GST_MSECOND; }

// One stream: a pad of our own pushing straight into a fakesink, so that every push runs the
// timing probe on this thread and its verdict is known when the push returns.
struct Stream {
  Stream(GstElement* pipeline, const char* name) {
    sink = gst_element_factory_make("fakesink", name);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "signal-handoffs", TRUE, nullptr);
    gst_bin_add(GST_BIN(pipeline), sink);
    g_signal_connect(sink, "handoff",
                     G_CALLBACK(+[](GstElement*, GstBuffer* b, GstPad*, gpointer d) {
                       static_cast<Stream*>(d)->rendered.push_back(
                           GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_RESYNC));
                     }),
                     this);
    src = gst::Pad(gst_pad_new("src", GST_PAD_SRC));
    gst::Pad sink_pad(gst_element_get_static_pad(sink, "sink"));
    gst_pad_link(src.get(), sink_pad.get());
  }
  void start() {
    gst_pad_set_active(src.get(), TRUE);
    gst_pad_push_event(src.get(), gst_event_new_stream_start("s"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(src.get(), gst_event_new_segment(&segment));
  }
  // Pushes a buffer of this running time; true when it reached the sink.
  bool push(GstClockTime running) {
    const std::size_t before = rendered.size();
    GstBuffer* buffer = gst_buffer_new();
    GST_BUFFER_PTS(buffer) = running;
    gst_pad_push(src.get(), buffer);
    return rendered.size() > before;
  }
  std::int64_t ts_offset() const { return gst_base_sink_get_ts_offset(GST_BASE_SINK(sink)); }

  GstElement* sink = nullptr;
  gst::Pad src;
  std::vector<bool> rendered;  // the RESYNC flag of each rendered buffer
};

class Playout : public testing::Test {
 protected:
  // Before the members, which are GStreamer objects, are made.
  static void SetUpTestSuite() { ASSERT_TRUE(init_gstreamer()); }
  void SetUp() override {
    playout = LivePlayout::create(pipeline.get());
    clock.reset(GST_CLOCK(gst_test_clock_new_with_start_time(0)));
    gst_pipeline_use_clock(GST_PIPELINE(pipeline.get()), clock.get());
    ASSERT_TRUE(LivePlayout::attach(playout, video.sink, false, "watch"));
    ASSERT_TRUE(LivePlayout::attach(playout, audio.sink, true, "watch"));
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    video.start();
    audio.start();
    base = gst_element_get_base_time(video.sink);
  }
  void TearDown() override { gst_element_set_state(pipeline.get(), GST_STATE_NULL); }

  void at(GstClockTime now) { gst_test_clock_set_time(GST_TEST_CLOCK(clock.get()), base + now); }
  std::size_t errors() {
    std::size_t count = 0;
    gst::Bus bus(gst_element_get_bus(pipeline.get()));
    while (gst::Message message{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)}) ++count;
    return count;
  }

  gst::Pipeline pipeline{GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr)))};
  Stream video{pipeline.get(), "video"};
  Stream audio{pipeline.get(), "audio"};
  std::shared_ptr<LivePlayout> playout;
  gst::Ptr<GstClock> clock;
  GstClockTime base = 0;
};

// A late audio buffer moves both sinks by the same offset and is itself marked for resync; a
// video buffer up to 40 ms late is left alone.
TEST_F(Playout, LateAudioCorrectsBothSinks) {
  at(ms(1190));
  EXPECT_TRUE(video.push(ms(1160)));
  EXPECT_EQ(playout->ts_offset(), 0);
  EXPECT_TRUE(audio.push(ms(1000)));
  EXPECT_EQ(playout->ts_offset(), static_cast<std::int64_t>(ms(250)));
  EXPECT_EQ(video.ts_offset(), static_cast<std::int64_t>(ms(250)));
  EXPECT_EQ(audio.ts_offset(), static_cast<std::int64_t>(ms(250)));
  EXPECT_EQ(audio.rendered, std::vector<bool>{true});
  EXPECT_EQ(video.rendered, std::vector<bool>{false});
  // Within budget now: no more marks.
  EXPECT_TRUE(audio.push(ms(1100)));
  EXPECT_EQ(audio.rendered.back(), false);
}

// A video correction marks the next audio buffer, never a video one.
TEST_F(Playout, VideoCorrectionResyncsTheNextAudioBuffer) {
  at(ms(1150));
  EXPECT_TRUE(video.push(ms(1000)));
  EXPECT_EQ(playout->ts_offset(), static_cast<std::int64_t>(ms(210)));
  EXPECT_TRUE(video.push(ms(1100)));
  EXPECT_TRUE(audio.push(ms(1200)));
  EXPECT_EQ(video.rendered, (std::vector<bool>{false, false}));
  EXPECT_EQ(audio.rendered, std::vector<bool>{true});
}

// Beyond the 1 s budget buffers are dropped; after a whole second outside it one error is
// posted, and never another, not even for the other stream.
TEST_F(Playout, OutOfBudgetDropsThenErrorsOnce) {
  at(ms(2000));
  EXPECT_FALSE(video.push(0));
  at(ms(2500));
  EXPECT_FALSE(video.push(0));
  EXPECT_EQ(errors(), 0u);
  at(ms(3000));
  EXPECT_FALSE(video.push(0));
  EXPECT_EQ(errors(), 1u);
  at(ms(5000));
  EXPECT_FALSE(audio.push(0));
  at(ms(6100));
  EXPECT_FALSE(audio.push(0));
  EXPECT_FALSE(video.push(0));
  EXPECT_EQ(errors(), 0u);
  EXPECT_EQ(playout->ts_offset(), 0);
}

// One correctable buffer in between starts the second of grace again.
TEST_F(Playout, CorrectableBufferRestartsTheWindow) {
  at(ms(2000));
  EXPECT_FALSE(video.push(0));
  at(ms(2900));
  EXPECT_TRUE(video.push(ms(2500)));  // needs 460 ms: corrected
  at(ms(3100));
  EXPECT_FALSE(video.push(0));  // a new window starts here
  EXPECT_EQ(errors(), 0u);
}

TEST_F(Playout, OnlyClockedSinksAttach) {
  gst::Element identity(gst_element_factory_make("identity", nullptr));
  auto attached = LivePlayout::attach(playout, identity.get(), false, "watch");
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().message(), "playback output is not a clocked sink");
}

}  // namespace
}  // namespace zorvel
