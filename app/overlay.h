#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/window/shared.h"

namespace zorvel::overlay {

// The composition to draw over the next video frame (a new reference): the cached one while
// nothing it shows has changed, a newly painted one, a transparent one while the controls
// sleep, or `fallback`. Holds the overlay's lock for the whole run and writes back the control
// rectangles.
OverlayComposition paint_overlay(
    Guarded<OverlayState>& state, GstVideoOverlayComposition* fallback,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Width in layout units of the badge's bold title and, when present, its "  ·  {detail}".
double measure_badge_text(std::string_view title, const std::optional<std::string>& detail,
                          double px, double raster_scale);

// "720p", "1080p60", "4K30", "1920x1200", "1920x1200@60".
std::string quality_label(uint32_t width, uint32_t height, std::optional<double> frame_rate);
// "2 Mbps"-style items joined by "  ·  "; absent when there are none.
std::optional<std::string> stream_items(std::optional<uint32_t> incoming_kbps,
                                        const std::optional<std::string>& host_name,
                                        std::optional<uint64_t> viewer_count);

inline constexpr std::string_view kItemSeparator = "  \u00b7  ";

}  // namespace zorvel::overlay
