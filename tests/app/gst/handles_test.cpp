#include "app/gst/handles.h"

#include <gtest/gtest.h>

#include "app/media_commands.h"

namespace zorvel {
namespace {

TEST(GstHandles, PipelineIsStoppedAndReleased) {
  ASSERT_TRUE(init_gstreamer());
  EXPECT_TRUE(gst::factory_exists("videotestsrc"));
  EXPECT_FALSE(gst::factory_exists("no-such-element"));
  GError* raw = nullptr;
  gst::Pipeline pipeline(gst_parse_launch("videotestsrc num-buffers=3 ! fakesink", &raw));
  gst::GErrorPtr error(raw);
  ASSERT_TRUE(pipeline) << gst::error_text(error.get());
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  gst::Element kept = gst::ref(pipeline.get());
  pipeline.reset();
  GstState state;
  gst_element_get_state(kept.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_EQ(GST_OBJECT_REFCOUNT_VALUE(kept.get()), 1);
}

}  // namespace
}  // namespace zorvel
