#include "app/overlay/gst.h"

#include <numeric>

#include "app/gst.h"
#include "app/overlay.h"
#include "app/overlay/raster.h"

namespace zorvel::overlay {
namespace {

struct CapsHandles {
  std::shared_ptr<Guarded<OverlayState>> overlay;
  std::shared_ptr<WindowShared> window;
};

struct DrawHandles {
  std::shared_ptr<Guarded<OverlayState>> overlay;
  std::shared_ptr<GstVideoOverlayComposition> fallback;
};

void on_caps_changed(GstElement*, GstCaps* caps, guint, guint, gpointer data) {
  auto& handles = gst::Box<CapsHandles>::get(data);
  const auto facts = read_caps(caps);
  if (!facts) return;
  if (!record_caps(*handles.overlay, *facts)) return;
  // Posted, never sent: the streaming thread does not wait for the window.
  handles.window->post({WM_VIDEO_SIZE, facts->width, facts->height});
}

GstVideoOverlayComposition* on_draw(GstElement*, GstSample*, gpointer data) {
  auto& handles = gst::Box<DrawHandles>::get(data);
  return paint_overlay(*handles.overlay, handles.fallback.get()).release();
}

}  // namespace

std::optional<CapsFacts> read_caps(const GstCaps* caps) {
  if (caps == nullptr || !GST_IS_CAPS(caps) || gst_caps_is_empty(caps)) return std::nullopt;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (structure == nullptr) return std::nullopt;
  CapsFacts facts;
  gint value = 0;
  if (gst_structure_get_int(structure, "width", &value) && value > 0) facts.width = value;
  if (gst_structure_get_int(structure, "height", &value) && value > 0) facts.height = value;
  gint num = 0, den = 0;
  if (gst_structure_get_fraction(structure, "framerate", &num, &den) && den != 0 && num != 0) {
    const int64_t divisor = std::gcd(int64_t(num), int64_t(den));
    int64_t n = num / divisor, d = den / divisor;
    if (d < 0) n = -n, d = -d;
    facts.frame_rate = double(n) / double(d);
  }
  return facts;
}

bool record_caps(Guarded<OverlayState>& state, const CapsFacts& facts,
                 std::chrono::steady_clock::time_point now) {
  auto lock = state.lock();
  if (lock.damaged()) return false;
  const uint32_t old_width = lock->video_width, old_height = lock->video_height;
  lock->video_width = facts.width;
  lock->video_height = facts.height;
  if (facts.frame_rate) lock->frame_rate = facts.frame_rate;
  const bool is_new = (facts.width != 0 || facts.height != 0) &&
                      (facts.width != old_width || facts.height != old_height);
  if (is_new && old_width == 0 && old_height == 0) lock->last_activity = now;
  return is_new;
}

Result<> connect_overlay_signals(GstElement* element, const StageReporter& reporter) {
  auto fallback = fallback_composition();
  if (!fallback) return fail(std::string(kOverlayFallbackFailed));
  std::shared_ptr<GstVideoOverlayComposition> shared_fallback(
      fallback.release(),
      [](GstVideoOverlayComposition* c) { gst_video_overlay_composition_unref(c); });
  g_signal_connect_data(
      element, "caps-changed", G_CALLBACK(on_caps_changed),
      gst::Box<CapsHandles>::make({reporter.overlay, reporter.window}),
      [](gpointer data, GClosure*) { gst::Box<CapsHandles>::release(data); }, GConnectFlags(0));
  g_signal_connect_data(
      element, "draw", G_CALLBACK(on_draw),
      gst::Box<DrawHandles>::make({reporter.overlay, std::move(shared_fallback)}),
      [](gpointer data, GClosure*) { gst::Box<DrawHandles>::release(data); }, GConnectFlags(0));
  return {};
}

}  // namespace zorvel::overlay
