#include "app/gst/bus.h"

#include <gtest/gtest.h>

#include "app/gst/handles.h"
#include "app/gst/state.h"
#include "app/media_commands.h"

namespace zorvel::gst {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Pipeline launch(const char* text) {
  GError* raw = nullptr;
  Pipeline pipeline(gst_parse_launch(text, &raw));
  GErrorPtr error(raw);
  EXPECT_TRUE(pipeline) << error_text(error.get());
  return pipeline;
}

// The one bus loop ends on the first of: its time, its condition, an end of stream, an error.
TEST(BusLoop, EndsOnTimeConditionEndOfStreamOrError) {
  ASSERT_TRUE(init_gstreamer());
  struct Case {
    const char* name;
    const char* pipeline;
    std::chrono::nanoseconds limit;
    bool keep_going;
    bool error;
    std::chrono::nanoseconds at_most;
  };
  const Case cases[] = {
      {"end of stream", "videotestsrc num-buffers=3 ! fakesink", 20s, true, false, 10s},
      {"error", "videotestsrc ! video/x-raw,width=5 ! video/x-raw,width=6 ! fakesink", 20s, true,
       true, 10s},
      {"time", "videotestsrc is-live=true ! fakesink", 300ms, true, false, 5s},
      {"condition", "videotestsrc is-live=true ! fakesink", 20s, false, false, 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipeline = launch(c.pipeline);
    ASSERT_TRUE(pipeline);
    Bus bus(gst_element_get_bus(pipeline.get()));
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    const auto start = Clock::now();
    auto error = watch_bus(bus.get(), c.limit, [&] { return c.keep_going; });
    EXPECT_LT(Clock::now() - start, c.at_most);
    if (c.error) {
      ASSERT_TRUE(error);
      EXPECT_NE(error->message().find(" ("), std::string::npos) << error->message();
    } else {
      EXPECT_FALSE(error) << error->message();
    }
    EXPECT_TRUE(stop_pipeline(std::nullopt, pipeline.get()));
  }
  EXPECT_EQ(seconds_limit(3), 3s);
  EXPECT_EQ(seconds_limit(UINT64_MAX), std::chrono::nanoseconds::max());
}

// Draining waits for the end of stream that was sent, or for the caller's own signal.
TEST(BusLoop, DrainEndsOnEndOfStreamOrWhenFinished) {
  ASSERT_TRUE(init_gstreamer());
  auto pipeline = launch("videotestsrc is-live=true ! fakesink");
  ASSERT_TRUE(pipeline);
  Bus bus(gst_element_get_bus(pipeline.get()));
  ASSERT_TRUE(start_pipeline(pipeline.get()));
  auto start = Clock::now();
  drain_bus(bus.get(), 20s, [] { return true; });
  EXPECT_LT(Clock::now() - start, 1s);
  gst_element_send_event(pipeline.get(), gst_event_new_eos());
  start = Clock::now();
  drain_bus(bus.get(), 20s);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(stop_pipeline(std::nullopt, pipeline.get()));
}

// A refused start names the refusing element's own reason.
TEST(BusLoop, RefusedStartCarriesTheReason) {
  ASSERT_TRUE(init_gstreamer());
  auto pipeline = launch("videotestsrc ! filesink location=/nonexistent/zorvel.mkv");
  ASSERT_TRUE(pipeline);
  Bus bus(gst_element_get_bus(pipeline.get()));
  EXPECT_EQ(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  const Error refused = refused_start_error(bus.get());
  EXPECT_EQ(refused.outermost(), kStateChangeFailed);
  EXPECT_NE(refused.message().find("Could not open file"), std::string::npos) << refused.message();
  EXPECT_EQ(refused_start_error(nullptr).message(), kStateChangeFailed);
}

}  // namespace
}  // namespace zorvel::gst
