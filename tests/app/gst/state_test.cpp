#include "app/gst/state.h"

#include <gtest/gtest.h>

#include "app/gst/handles.h"
#include "app/media_commands.h"

namespace zorvel::gst {
namespace {

TEST(StateWait, NamesAndTimeouts) {
  ASSERT_TRUE(init_gstreamer());
  EXPECT_EQ(state_name(GST_STATE_VOID_PENDING), "VoidPending");
  EXPECT_EQ(state_name(GST_STATE_PLAYING), "Playing");
  auto pipeline = gst::take_floating(gst_parse_launch("videotestsrc ! fakesink", nullptr));
  EXPECT_FALSE(is_playing(pipeline.get()));
  EXPECT_TRUE(set_state_and_wait(pipeline.get(), GST_STATE_PLAYING));
  EXPECT_TRUE(is_playing(pipeline.get()));
  EXPECT_TRUE(set_state_and_wait(pipeline.get(), GST_STATE_NULL));
  auto refusing =
      gst::take_floating(gst_parse_launch("filesrc location=/nonexistent ! fakesink", nullptr));
  EXPECT_EQ(set_state_and_wait(refusing.get(), GST_STATE_PLAYING).error().message(),
            "Element failed to change its state");
  gst_element_set_state(refusing.get(), GST_STATE_NULL);
}

TEST(StartPipeline, RefusedStartIsReportedAndStopped) {
  ASSERT_TRUE(init_gstreamer());
  GError* raw = nullptr;
  gst::Pipeline pipeline(gst_parse_launch("filesrc location=/nonexistent/zorvel ! fakesink", &raw));
  gst::GErrorPtr error(raw);
  auto result = start_pipeline(pipeline.get());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Element failed to change its state");
  GstState state;
  gst_element_get_state(pipeline.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
}

}  // namespace
}  // namespace zorvel::gst
