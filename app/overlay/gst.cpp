/*
 * Connects a GStreamer pipeline to the playback window and to the state its controls are painted
 * from. Caps seen by the overlay element are cut down to a size and frame rate, stored under the
 * overlay's lock and posted to the window when the size is new; the draw signal paints from that
 * same state. The sink chain gets its native window before it joins the bin, and a probe on the
 * sink's input compares the client size with the last one it saw. Callbacks find their handles in
 * boxes passed as user data, which are released with the signal connection or probe.
 */
#include "app/overlay/gst.h"

#include <gst/video/videooverlay.h>

#include <numeric>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/properties.h"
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
  // release() gives up ownership without unreferencing, so the new reference passes to the element
  // as the signal's return value.
  return paint_overlay(*handles.overlay, handles.fallback.get()).release();
}

// Watches the window's client size from the sink's input; a change asks upstream to renegotiate.
struct RefitState {
  // Weak, so the probe does not keep the overlay alive; once the overlay is gone, buffers simply
  // pass through.
  std::weak_ptr<Guarded<OverlayState>> overlay;
  // 0 x 0 until a size has been seen.
  uint32_t width = 0;
  uint32_t height = 0;
};

GstPadProbeReturn refit_probe(GstPad* pad, GstPadProbeInfo*, gpointer data) {
  auto& state = gst::Box<RefitState>::get(data);
  auto overlay = state.overlay.lock();
  if (!overlay) return GST_PAD_PROBE_OK;
  auto lock = overlay->try_lock();  // never wait for the window thread's holders
  // A busy lock costs nothing but a delay: the remembered size is untouched, so the next buffer
  // makes the same comparison.
  if (!lock || lock->damaged()) return GST_PAD_PROBE_OK;
  const uint32_t width = (*lock)->client_width, height = (*lock)->client_height;
  // Unlocks before the event is pushed, so upstream elements do not handle it while the overlay is
  // held.
  lock.reset();
  if (width == state.width && height == state.height) return GST_PAD_PROBE_OK;
  // The first size is recorded without an event: 0 x 0 to 1280 x 720 stays silent, then 1280 x 720
  // to 1920 x 1080 pushes one reconfigure.
  const bool first = state.width == 0 && state.height == 0;
  state.width = width;
  state.height = height;
  if (!first) gst_pad_push_event(pad, gst_event_new_reconfigure());
  return GST_PAD_PROBE_OK;
}

gst::Element make(const char* factory, const char* name) {
  return gst::take_floating(gst_element_factory_make(factory, name));
}

}  // namespace

Result<> set_sink_window_handle(GstElement* sink, const StageReporter& reporter) {
  if (!GST_IS_VIDEO_OVERLAY(sink)) return fail("ximagesink does not implement GstVideoOverlay");
  std::optional<int64_t> window;
  {
    // The handle's lock covers just the copy of the window id, not the calls into the sink.
    auto handle = reporter.window->handle.lock();
    window = handle->window;
  }
  if (!window) return fail(std::string(kWindowUnavailable));
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), guintptr(*window));
  gst::Pad pad(gst_element_get_static_pad(sink, "sink"));
  if (pad) {
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, refit_probe,
                      gst::Box<RefitState>::make({reporter.overlay}),
                      gst::Box<RefitState>::release);
  }
  return {};
}

Result<> attach_window_sink(GstBin* bin, GstElement* upstream, const StageReporter& reporter,
                            bool live) {
  gst::Element convert = make("videoconvert", "video-converter");
  gst::Element scale = make("videoscale", "video-scaler");
  gst::Element sink = make("ximagesink", "video-sink");
  if (!convert) return fail("videoconvert is unavailable");
  if (!scale) return fail("videoscale is unavailable");
  if (!sink) return fail("ximagesink is unavailable");
  gst::set_property(sink.get(), "sync", true);
  gst::set_property(sink.get(), "force-aspect-ratio", true);
  if (live) {
    // With async off, the state change does not wait for a first picture, which a live source may
    // deliver late.
    gst::set_property(sink.get(), "async", false);
    gst::set_property(sink.get(), "show-preroll-frame", false);
    // The cast matters: g_object_set reads a 64-bit variadic argument here, in nanoseconds.
    g_object_set(sink.get(), "max-lateness", gint64(40 * GST_MSECOND), nullptr);
  }
  // Done before the sink can start, since ximagesink opens a window of its own when it has none to
  // draw into.
  if (auto handed = set_sink_window_handle(sink.get(), reporter); !handed) return handed;
  GstElement* elements[] = {convert.get(), scale.get(), sink.get()};
  for (GstElement* element : elements) {
    if (!gst_bin_add(bin, element)) {
      return fail("Failed to add elements");
    }
  }
  if (!gst_element_link_many(upstream, convert.get(), scale.get(), sink.get(), nullptr)) {
    return fail("Failed to link elements");
  }
  return {};
}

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
    // Reduced in 64 bits, so 50/2 becomes 25/1 and negating the smallest 32-bit value cannot
    // overflow.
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
  // Caps without a rate leave the earlier one standing.
  if (facts.frame_rate) lock->frame_rate = facts.frame_rate;
  // A size of 0 x 0 is stored but not reported, so the next real size counts as a first one again
  // and wakes the controls.
  const bool is_new = (facts.width != 0 || facts.height != 0) &&
                      (facts.width != old_width || facts.height != old_height);
  if (is_new && old_width == 0 && old_height == 0) lock->last_activity = now;
  return is_new;
}

Result<> connect_overlay_signals(GstElement* element, const StageReporter& reporter) {
  // Built before anything is connected, so a failure leaves the element without handlers.
  auto fallback = fallback_composition();
  if (!fallback) return fail(std::string(kOverlayFallbackFailed));
  std::shared_ptr<GstVideoOverlayComposition> shared_fallback(
      fallback.release(),
      [](GstVideoOverlayComposition* c) { gst_video_overlay_composition_unref(c); });
  g_signal_connect_data(element, "caps-changed", G_CALLBACK(on_caps_changed),
                        gst::Box<CapsHandles>::make({reporter.overlay, reporter.window}),
                        &gst::Box<CapsHandles>::release_closure, GConnectFlags(0));
  g_signal_connect_data(element, "draw", G_CALLBACK(on_draw),
                        gst::Box<DrawHandles>::make({reporter.overlay, std::move(shared_fallback)}),
                        &gst::Box<DrawHandles>::release_closure, GConnectFlags(0));
  return {};
}

}  // namespace zorvel::overlay
