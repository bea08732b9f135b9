/*
 * Tests how the caps of a GStreamer stream reach the shared overlay state and the window. The
 * first test passes parsed caps in by hand with chosen times, and reads from the result of
 * record_caps whether the window has to be told. The second runs a real pipeline whose overlay
 * element triggers the same updates through its signals, then checks the mailbox and the painted
 * state.
 */
#include "app/overlay/gst.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/gst/handles.h"
#include "tests/support/fonts.h"

namespace zorvel::overlay {
namespace {

using namespace std::chrono_literals;

// The wrapper takes over the reference from the parser. A temporary lives until the end of the
// full expression, so get() is valid inside the read_caps call.
gst::Caps caps(const char* text) { return gst::Caps(gst_caps_from_string(text)); }

TEST(OverlayCaps, SizesRatesAndWhenTheWindowIsTold) {
  gst_init(nullptr, nullptr);
  auto status = std::make_shared<Guarded<ConnectionStatus>>();
  const auto start = std::chrono::steady_clock::now();
  Guarded<OverlayState> state(new_overlay_state(PlaybackProfile::Friend, 0, status, start));
  const auto old_activity = state.lock()->last_activity;

  auto first = read_caps(caps("video/x-raw,width=1280,height=720,framerate=30000/1001").get());
  ASSERT_TRUE(first);
  EXPECT_NEAR(*first->frame_rate, 29.97002997, 1e-8);
  EXPECT_TRUE(record_caps(state, *first, start + 1s));
  EXPECT_EQ(state.lock()->last_activity, start + 1s);  // the first picture wakes the controls
  // The same size again is no news for the window.
  EXPECT_FALSE(record_caps(state, *first, start + 2s));
  // No timing in the stream (0/1): the rate known so far stays.
  auto bigger = read_caps(caps("video/x-raw,width=1920,height=1080,framerate=0/1").get());
  ASSERT_TRUE(bigger);
  EXPECT_FALSE(bigger->frame_rate);
  EXPECT_TRUE(record_caps(state, *bigger, start + 3s));
  {
    auto s = state.lock();
    EXPECT_EQ(s->video_width, 1920u);
    EXPECT_NEAR(*s->frame_rate, 29.97, 0.01);
    EXPECT_EQ(s->last_activity, start + 1s);  // a later size does not wake them
  }
  EXPECT_NE(old_activity, start + 1s);
  // A negative width reads as 0 instead of wrapping to a huge unsigned number, while the rate
  // keeps its sign: -30/2 is -15.
  auto negative = read_caps(caps("video/x-raw,width=-4,framerate=-30/2").get());
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->width, 0u);
  EXPECT_DOUBLE_EQ(*negative->frame_rate, -15);
  EXPECT_FALSE(read_caps(caps("EMPTY").get()));
}

TEST(OverlayCaps, ARunningElementPaintsAndPostsTheSizeOnce) {
  test::pin_fixture_fonts();
  gst_init(nullptr, nullptr);
  auto reporter = new_window_records(PlaybackProfile::Friend, 0);
  auto mailbox = Mailbox::create();
  ASSERT_TRUE(mailbox);
  // The window is set before the pipeline plays, so the first size has somewhere to go.
  reporter.window->set_window(42, *mailbox);

  gst::Pipeline pipeline(gst_parse_launch(
      "videotestsrc num-buffers=5 ! video/x-raw,width=640,height=360,framerate=30/1 ! "
      "overlaycomposition name=o ! videoconvert ! fakesink name=sink",
      nullptr));
  ASSERT_NE(pipeline, nullptr);
  gst::Element overlay(gst_bin_get_by_name(GST_BIN(pipeline.get()), "o"));
  // Connected before PLAYING, or the first caps could pass unseen.
  ASSERT_TRUE(connect_overlay_signals(overlay.get(), reporter));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  // Five buffers lead to end of stream; after ten seconds without it or an error, the result is
  // null.
  gst::Message done(gst_bus_timed_pop_filtered(
      bus.get(), 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(GST_MESSAGE_TYPE(done.get()), GST_MESSAGE_EOS);
  // Stops the streaming threads, so nothing changes the state while it is checked.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  std::vector<MailboxMessage> posted;
  (*mailbox)->drain([&](const MailboxMessage& message) { posted.push_back(message); });
  // Five frames of one size give a single message.
  EXPECT_EQ(posted, (std::vector<MailboxMessage>{{WM_VIDEO_SIZE, 640, 360}}));
  auto s = reporter.overlay->lock();
  EXPECT_EQ(s->video_width, 640u);
  EXPECT_DOUBLE_EQ(*s->frame_rate, 30);
  EXPECT_FALSE(s->controls.empty());  // painted while awake
  EXPECT_TRUE(s->cached_composition);
}

}  // namespace
}  // namespace zorvel::overlay
