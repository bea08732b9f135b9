#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/gst/handles.h"
#include "app/media_commands.h"
#include "app/quality.h"
#include "app/webrtc/transport.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// GStreamer's leak tracer watches every object made after start-up; it has to be named before
// GStreamer starts. (Its type filters match exact type names only, so the test sorts.)
const bool kTracerNamed = [] {
  setenv("GST_TRACERS", "leaks", 1);
  return true;
}();

GstTracer* leak_tracer() {
  GList* tracers = gst_tracing_get_active_tracers();
  GstTracer* found = nullptr;
  for (GList* item = tracers; item != nullptr; item = item->next) {
    auto* tracer = static_cast<GstTracer*>(item->data);
    if (found == nullptr && g_str_has_prefix(G_OBJECT_TYPE_NAME(tracer), "GstLeaksTracer")) {
      found = GST_TRACER(gst_object_ref(tracer));
    }
  }
  g_list_free_full(tracers, gst_object_unref);
  return found;
}

// The elements, pads and buses the tracer sees alive, as "Type name" lines. (Plugin features,
// the system clock and the like live as long as the process.)
std::string live_objects(GstTracer* tracer) {
  GstStructure* report = nullptr;
  g_signal_emit_by_name(tracer, "get-live-objects", &report);
  std::string lines;
  if (report == nullptr) return "no report";
  const GValue* leaks = gst_structure_get_value(report, "live-objects-list");
  for (guint i = 0; leaks != nullptr && i < gst_value_list_get_size(leaks); ++i) {
    const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(leaks, i));
    const GValue* object = gst_structure_get_value(entry, "object");
    // The report lends its objects: freeing it drops a reference it never took.
    if (object != nullptr && G_VALUE_HOLDS(object, GST_TYPE_OBJECT)) {
      gst_object_ref(g_value_get_object(object));
    } else if (object != nullptr && G_VALUE_HOLDS(object, GST_TYPE_MINI_OBJECT)) {
      gst_mini_object_ref(GST_MINI_OBJECT_CAST(g_value_get_boxed(object)));
    }
    if (object == nullptr || !G_VALUE_HOLDS(object, GST_TYPE_OBJECT)) continue;
    auto* gst_object = GST_OBJECT(g_value_get_object(object));
    const GType type = G_OBJECT_TYPE(gst_object);
    if (!g_type_is_a(type, GST_TYPE_ELEMENT) && !g_type_is_a(type, GST_TYPE_PAD) &&
        !g_type_is_a(type, GST_TYPE_BUS)) {
      continue;
    }
    lines += std::string(G_OBJECT_TYPE_NAME(gst_object)) + " " + GST_OBJECT_NAME(gst_object) + "\n";
  }
  gst_structure_free(report);
  return lines;
}

// A loopback run releases every element, pad and bus it made: the pipeline, both webrtcbins
// with all they made inside, the receive branch and its workers.
TEST(LoopbackTeardown, LeavesNoGStreamerObjectAlive) {
  ASSERT_TRUE(kTracerNamed);
  test::Xvfb x;
  x.use_in_process();
  setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  setenv("ZORVEL_STUN_SERVER", "", 1);
  ASSERT_TRUE(init_gstreamer());
  GstTracer* tracer = leak_tracer();
  ASSERT_NE(tracer, nullptr) << "the leaks tracer is not active";
  ASSERT_EQ(live_objects(tracer), "");
  {
    // The tracer does see what is alive.
    gst::Element held = gst::take_floating(gst_element_factory_make("identity", "held"));
    ASSERT_NE(live_objects(tracer).find("GstIdentity held\n"), std::string::npos);
  }
  ASSERT_EQ(live_objects(tracer), "");

  test::FixtureWindows windows(x.display());
  const int64_t window = windows.create({.title = "Released", .width = 320, .height = 240});
  test::TempDir dir;
  QualityArgs args;
  args.no_audio = true;
  args.codec = "H264";
  args.fps = 30;
  auto settings = resolve_quality(args, window);
  ASSERT_TRUE(settings) << settings.error().message();
  auto ran = run_loopback(*settings, LoopbackFile{dir.path() + "/loopback.mkv"}, 5);
  ASSERT_TRUE(ran) << ran.error().message();

  // Threads of the elements drop their last references as they end.
  std::string alive = live_objects(tracer);
  for (int i = 0; i < 50 && !alive.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    alive = live_objects(tracer);
  }
  EXPECT_EQ(alive, "");
  gst_object_unref(tracer);
}

}  // namespace
}  // namespace zorvel
