#pragma once

#include <gst/video/video-overlay-composition.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/text.h"
#include "app/window/shared.h"

namespace zorvel::overlay {

// Straight (not premultiplied) red, green, blue and alpha, 0 to 1. A colour whose alpha is
// negative, above 1 or not a number is not drawn.
struct Colour {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;
};

inline constexpr uint8_t kIconCount = 7;

// Rounded rectangle: the radius is limited to half of each side, corners are quadratic curves
// with the corner as control point; empty for an empty or non-finite rectangle.
struct PathPoint {
  enum Kind : uint8_t { Move, Line, Quad, Close } kind;
  double x = 0, y = 0, cx = 0, cy = 0;  // cx, cy: the control point of a Quad
};
using Path = std::vector<PathPoint>;
std::optional<Path> rounded_rect_path(double x, double y, double width, double height,
                                      double radius);

void fill_path_solid(Raster& raster, const Path& path, const Colour& colour);
enum class LineCap { Butt, Round };
// Strokes with miter joins (limit 4).
void stroke_path(Raster& raster, const Path& path, double width, LineCap cap, const Colour& colour);
void fill_rounded_rect(Raster& raster, double x, double y, double width, double height,
                       double radius, const Colour& colour);
void fill_circle(Raster& raster, double cx, double cy, double radius, const Colour& colour);
// The dark translucent panel behind every control, with its 1-pixel border.
void draw_panel(Raster& raster, double width, double height, double radius, double alpha);

// Rendered icons of one painting thread, oldest first: at most 32 of them and 1 MiB of pixels.
class IconCache {
 public:
  struct Entry {
    uint32_t size = 0;
    std::array<uint8_t, 3> rgb{};
    uint8_t icon = 0;
    Raster raster;
  };
  static constexpr size_t kMaxEntries = 32;
  static constexpr size_t kMaxBytes = 1 << 20;

  Raster* find(uint32_t size, const std::array<uint8_t, 3>& rgb, uint8_t icon);
  // Keeps the entry (dropping the oldest as needed) unless it alone is over the byte limit.
  Raster* insert(Entry entry);
  const std::deque<Entry>& entries() const { return entries_; }
  // SVG renders since the cache was made (a miss renders once).
  uint64_t renders = 0;

 private:
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
};

// The calling thread's own cache.
IconCache& thread_icon_cache();

// Draws icon `icon` as a square of `size` pixels (rounded up, at least 1) with its top-left at
// (x, y) rounded to whole pixels, in the colour, its alpha as opacity.
void render_svg_icon(Raster& raster, double x, double y, double size, uint8_t icon,
                     const Colour& colour, IconCache& cache = thread_icon_cache());
// The SVG document of an icon at a pixel size and colour.
std::string icon_document(uint8_t icon, uint32_t size, const std::array<uint8_t, 3>& rgb);

// One software-drawn raster and the rectangle, in video pixels, it is scaled into.
struct OverlayLayer {
  Raster raster;
  float x = 0, y = 0, width = 0, height = 0;
};

using Composition = OverlayComposition;

// One rectangle per layer, in order; empty list or nothing made: null. Rectangles are rounded
// to whole pixels and at least 1 x 1. The pixels move into the composition uncopied.
Composition composition_from_raster(std::vector<OverlayLayer> layers);
// One transparent pixel at (0, 0): the overlay when there is nothing to show.
Composition fallback_composition();

}  // namespace zorvel::overlay
