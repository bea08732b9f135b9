/*
 * Does the arithmetic for opening, resizing and hit-testing a playback window; it keeps no state
 * and makes no window-system calls. Rectangles are in screen pixels with right and bottom
 * exclusive. A window's size has to be worked out with initial_size or fit_video first, because
 * place_window takes the result.
 */
#include "app/window/geometry.h"

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"

namespace zorvel::window {

Size initial_size(int32_t width, int32_t height, double dpi, const Area& work) {
  const float scale = float(dpi) / 96.0f;
  return {std::min(round_i32(float(width) * scale), work.width()),
          std::min(round_i32(float(height) * scale), work.height())};
}

Point place_window(bool monitor, uint32_t cascade, Size size, double dpi, const Area& work) {
  const float scale = float(dpi) / 96.0f;
  if (monitor) {
    const int32_t margin = round_i32(24.0f * scale);
    return {work.right - size.width - margin, work.bottom - size.height - margin};
  }
  // Cascade 7 counts as 5, so at 96 dpi the offset is 160 px.
  const int32_t offset = round_i32(float(std::min<uint32_t>(cascade, 5)) * 32.0f * scale);
  int32_t x = offset + (work.left + work.right - size.width) / 2;
  int32_t y = offset + (work.top + work.bottom - size.height) / 2;
  // The inner max keeps the upper bound from falling below the area's start, so a window larger
  // than the area opens at its left and top edges.
  x = std::max(std::min(x, std::max(work.left, work.right - size.width)), work.left);
  y = std::max(std::min(y, std::max(work.top, work.bottom - size.height)), work.top);
  return {x, y};
}

std::optional<Area> aspect_lock(Edge edge, Area proposed, uint32_t video_width,
                                uint32_t video_height) {
  if (video_width == 0 || video_height == 0) return std::nullopt;
  if (proposed.width() <= 0 || proposed.height() <= 0) return std::nullopt;
  const float aspect = float(video_width) / float(video_height);
  switch (edge) {
    case Edge::Top:
    case Edge::Bottom:
      proposed.right = proposed.left + round_i32(float(proposed.height()) * aspect);
      break;
    case Edge::TopLeft:
    case Edge::TopRight:
      // The top moves here, so the bottom corner opposite the dragged one stays put.
      proposed.top = proposed.bottom - round_i32(float(proposed.width()) / aspect);
      break;
    default:
      proposed.bottom = proposed.top + round_i32(float(proposed.width()) / aspect);
      break;
  }
  return proposed;
}

Size fit_video(Size box, uint32_t video_width, uint32_t video_height) {
  if (box.width <= 0 || box.height <= 0 || video_width == 0 || video_height == 0) return {};
  const int64_t bw = box.width, bh = box.height, vw = video_width, vh = video_height;
  // Cross products compare the aspects without rounding: a 1000x500 box and 1920x1080 video give
  // 1080000 > 960000, so the height limits and the width is (960000 + 540) / 1080 = 889.
  if (bw * vh > bh * vw) {
    return {saturate_i32(double((bh * vw + vh / 2) / vh)), box.height};
  }
  return {box.width, saturate_i32(double((bw * vh + vw / 2) / vw))};
}

std::optional<VideoPoint> client_to_video(int32_t client_width, int32_t client_height, double x,
                                          double y, uint32_t video_width, uint32_t video_height) {
  if (video_width == 0 || video_height == 0 || client_width <= 0 || client_height <= 0) {
    return std::nullopt;
  }
  const double cw = client_width, ch = client_height, vw = video_width, vh = video_height;
  double s = std::min(cw / vw, ch / vh);
  if (std::isnan(s)) s = cw / vw;
  // Nothing is clamped: a point on the bars gives a negative coordinate or one past the video's
  // size.
  return VideoPoint{(x - (cw - vw * s) / 2) / s, (y - (ch - vh * s) / 2) / s};
}

}  // namespace zorvel::window
