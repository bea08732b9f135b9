#pragma once

// Where a playback window opens, how a resize keeps the video's aspect, and how client points
// map to video pixels.

#include <cstdint>
#include <optional>

namespace zorvel::window {

struct Area {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// The requested size scaled by dpi/96 and clipped to the work area.
Size initial_size(int32_t width, int32_t height, double dpi, const Area& work);
// Monitor windows sit 24 px (scaled) inside the work area's bottom-right corner; friend windows
// are centred, moved down and right 32 px (scaled) per cascade step up to 5, and clamped.
Point place_window(bool monitor, uint32_t cascade, Size size, double dpi, const Area& work);

// The edge or corner a resize drags.
enum class Edge { Left, Right, Top, TopLeft, TopRight, Bottom, BottomLeft, BottomRight };
// Makes the proposed rectangle keep the video's aspect; absent when nothing is adjusted.
std::optional<Area> aspect_lock(Edge edge, Area proposed, uint32_t video_width,
                                uint32_t video_height);
// The largest size with the video's aspect that fills the box on one axis (0 x 0 for an empty
// box).
Size fit_video(Size box, uint32_t video_width, uint32_t video_height);

struct VideoPoint {
  double x = 0;
  double y = 0;
};
// Inverts the sink's letterboxing: a client point to video pixels.
std::optional<VideoPoint> client_to_video(int32_t client_width, int32_t client_height, double x,
                                          double y, uint32_t video_width, uint32_t video_height);

}  // namespace zorvel::window
