#pragma once

#include <gst/gst.h>

#include <optional>

#include "app/window/shared.h"
#include "platform/error.h"

namespace zorvel::overlay {

// Connects an overlaycomposition element to the window's overlay: "caps-changed" records the
// video size and frame rate (and tells the window a new size), "draw" hands over the painted
// controls for every frame.
Result<> connect_overlay_signals(GstElement* element, const StageReporter& reporter);

// What the caps of the element's input say: size (0 where unusable) and frame rate (absent when
// unknown, and when the stream carries no timing, 0/1, so that an announced rate stays).
struct CapsFacts {
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<double> frame_rate;
};
std::optional<CapsFacts> read_caps(const GstCaps* caps);

// Records the facts; true when the window is to be told of a new size. The first real size
// also wakes the controls.
bool record_caps(Guarded<OverlayState>& state, const CapsFacts& facts,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The sink half of a playback chain: converts and scales every picture to the window's size
// ("video-converter", "video-scaler") and draws it into the window with ximagesink. `live`
// sinks render as soon as they are linked and drop pictures more than 40 ms late. After the
// window's client size changes, the sink asks upstream to renegotiate, so the picture refits.
// The elements are added to `bin` and linked after `upstream`.
Result<> attach_window_sink(GstBin* bin, GstElement* upstream, const StageReporter& reporter,
                            bool live);

// Hands the playback window to a video-overlay sink ("playback window is unavailable" before the
// window exists) and makes the sink refit after the window's client size changes.
Result<> set_sink_window_handle(GstElement* sink, const StageReporter& reporter);

inline constexpr std::string_view kWindowUnavailable = "playback window is unavailable";
inline constexpr std::string_view kOverlayFallbackFailed = "failed to build overlay fallback";

}  // namespace zorvel::overlay
