/*
 * Draws the overlay's shapes and icons with cairo and librsvg into plain pixel rasters, then wraps
 * finished rasters as GStreamer overlay rectangles. The drawing functions borrow a raster's bytes
 * through a temporary cairo surface, blend over what is already there and flush before returning;
 * input they cannot draw leaves the raster unchanged. Icons go from SVG text to a raster held in a
 * per-thread cache and are then painted with the requested opacity. At the end
 * composition_from_raster moves the pixels into GStreamer memory, so drawing has to be finished by
 * then.
 */
#include "app/overlay/raster.h"

#include <cairo.h>
#include <fmt/format.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <cmath>

#include "platform/numeric.h"

namespace zorvel::overlay {
namespace {

// Outline icons in a 256-unit square: strokes 16 wide with round ends, drawn as filled shapes
// (the document fills one path), all outer boundaries turning the same way so that the pieces
// of one icon add up under the non-zero rule.
constexpr std::array<const char*, kIconCount> kIconPaths = {
    // speaker, silent
    "M16 88L69.63 88L160 29.26L160 226.74L69.63 168L16 168ZM32 152L74.37 152L144 197.26L144 5"
    "8.74L74.37 104L32 104Z",
    // speaker, one wave
    "M16 88L69.63 88L160 29.26L160 226.74L69.63 168L16 168ZM32 152L74.37 152L144 197.26L144 5"
    "8.74L74.37 104L32 104ZM191.6 88.4A56 56 0 0 1 191.6 167.6A8 8 0 0 1 180.28 156.28A40 40 "
    "0 0 0 180.28 99.72A8 8 0 0 1 191.6 88.4Z",
    // speaker, two waves
    "M16 88L69.63 88L160 29.26L160 226.74L69.63 168L16 168ZM32 152L74.37 152L144 197.26L144 5"
    "8.74L74.37 104L32 104ZM191.6 88.4A56 56 0 0 1 191.6 167.6A8 8 0 0 1 180.28 156.28A40 40 "
    "0 0 0 180.28 99.72A8 8 0 0 1 191.6 88.4ZM219.88 60.12A96 96 0 0 1 219.88 195.88A8 8 0 0 "
    "1 208.57 184.57A80 80 0 0 0 208.57 71.43A8 8 0 0 1 219.88 60.12Z",
    // speaker crossed out
    "M16 88L69.63 88L160 29.26L160 226.74L69.63 168L16 168ZM32 152L74.37 152L144 197.26L144 5"
    "8.74L74.37 104L32 104ZM191.6 88.4A56 56 0 0 1 191.6 167.6A8 8 0 0 1 180.28 156.28A40 40 "
    "0 0 0 180.28 99.72A8 8 0 0 1 191.6 88.4ZM219.88 60.12A96 96 0 0 1 219.88 195.88A8 8 0 0 "
    "1 208.57 184.57A80 80 0 0 0 208.57 71.43A8 8 0 0 1 219.88 60.12ZM37.66 26.34L229.66 218."
    "34A8 8 0 0 1 218.34 229.66L26.34 37.66A8 8 0 0 1 37.66 26.34Z",
    // close cross
    "M63.66 52.34L203.66 192.34A8 8 0 0 1 192.34 203.66L52.34 63.66A8 8 0 0 1 63.66 52.34ZM20"
    "3.66 63.66L63.66 203.66A8 8 0 0 1 52.34 192.34L192.34 52.34A8 8 0 0 1 203.66 63.66Z",
    // arrows out
    "M48 40L104 40A8 8 0 0 1 104 56L48 56A8 8 0 0 1 48 40ZM56 48L56 104A8 8 0 0 1 40 104L40 4"
    "8A8 8 0 0 1 56 48ZM53.66 42.34L109.66 98.34A8 8 0 0 1 98.34 109.66L42.34 53.66A8 8 0 0 1"
    " 53.66 42.34ZM208 56L152 56A8 8 0 0 1 152 40L208 40A8 8 0 0 1 208 56ZM216 48L216 104A8 8"
    " 0 0 1 200 104L200 48A8 8 0 0 1 216 48ZM213.66 53.66L157.66 109.66A8 8 0 0 1 146.34 98.3"
    "4L202.34 42.34A8 8 0 0 1 213.66 53.66ZM48 200L104 200A8 8 0 0 1 104 216L48 216A8 8 0 0 1"
    " 48 200ZM40 208L40 152A8 8 0 0 1 56 152L56 208A8 8 0 0 1 40 208ZM42.34 202.34L98.34 146."
    "34A8 8 0 0 1 109.66 157.66L53.66 213.66A8 8 0 0 1 42.34 202.34ZM208 216L152 216A8 8 0 0 "
    "1 152 200L208 200A8 8 0 0 1 208 216ZM200 208L200 152A8 8 0 0 1 216 152L216 208A8 8 0 0 1"
    " 200 208ZM202.34 213.66L146.34 157.66A8 8 0 0 1 157.66 146.34L213.66 202.34A8 8 0 0 1 20"
    "2.34 213.66Z",
    // arrows in
    "M104 112L48 112A8 8 0 0 1 48 96L104 96A8 8 0 0 1 104 112ZM96 104L96 48A8 8 0 0 1 112 48L"
    "112 104A8 8 0 0 1 96 104ZM98.34 109.66L42.34 53.66A8 8 0 0 1 53.66 42.34L109.66 98.34A8 "
    "8 0 0 1 98.34 109.66ZM152 96L208 96A8 8 0 0 1 208 112L152 112A8 8 0 0 1 152 96ZM144 104L"
    "144 48A8 8 0 0 1 160 48L160 104A8 8 0 0 1 144 104ZM146.34 98.34L202.34 42.34A8 8 0 0 1 2"
    "13.66 53.66L157.66 109.66A8 8 0 0 1 146.34 98.34ZM104 160L48 160A8 8 0 0 1 48 144L104 14"
    "4A8 8 0 0 1 104 160ZM112 152L112 208A8 8 0 0 1 96 208L96 152A8 8 0 0 1 112 152ZM109.66 1"
    "57.66L53.66 213.66A8 8 0 0 1 42.34 202.34L98.34 146.34A8 8 0 0 1 109.66 157.66ZM152 144L"
    "208 144A8 8 0 0 1 208 160L152 160A8 8 0 0 1 152 144ZM160 152L160 208A8 8 0 0 1 144 208L1"
    "44 152A8 8 0 0 1 160 152ZM157.66 146.34L213.66 202.34A8 8 0 0 1 202.34 213.66L146.34 157"
    ".66A8 8 0 0 1 157.66 146.34Z",
};

// Not-a-number alpha fails both comparisons and is refused. Red, green and blue need only be
// finite, because values outside 0 to 1 are clamped later on.
bool drawable(const Colour& colour) {
  return std::isfinite(colour.red) && std::isfinite(colour.green) && std::isfinite(colour.blue) &&
         colour.alpha >= 0 && colour.alpha <= 1;
}

// Frees the surface on early returns too. A cairo context holds its own reference to its target,
// so the two may be destroyed in either order.
struct SurfaceDestroy {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDestroy {
  void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDestroy>;
using Context = std::unique_ptr<cairo_t, ContextDestroy>;

// A cairo surface over the raster's own bytes (ARGB32 rows of 4 x width bytes are what a
// Raster is).
Surface surface_of(Raster& raster) {
  // Callers take null to mean there is nothing to draw on.
  if (raster.width <= 0 || raster.height <= 0) return nullptr;
  // The surface borrows the pixels: the raster must outlive it, and its vector must not be resized
  // meanwhile.
  Surface surface(cairo_image_surface_create_for_data(
      raster.pixels.data(), CAIRO_FORMAT_ARGB32, raster.width, raster.height, raster.width * 4));
  // On failure cairo returns an error surface, not null, so the status has to be asked for.
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  return surface;
}

// Appends to the context's current path without painting. A Quad starts from the current point, so
// a Move or Line has to come before it.
void trace(cairo_t* cr, const Path& path) {
  double x = 0, y = 0;
  for (const auto& point : path) {
    switch (point.kind) {
      case PathPoint::Move:
        cairo_move_to(cr, point.x, point.y);
        break;
      case PathPoint::Line:
        cairo_line_to(cr, point.x, point.y);
        break;
      case PathPoint::Quad:
        // A quadratic curve as the cubic through the same points.
        cairo_get_current_point(cr, &x, &y);
        // Each cubic control point lies two thirds of the way from an end point to the quadratic
        // one. From (0, 0) to (3, 3) with control (3, 0), they are (2, 0) and (3, 1).
        cairo_curve_to(cr, x + 2.0 / 3.0 * (point.cx - x), y + 2.0 / 3.0 * (point.cy - y),
                       point.x + 2.0 / 3.0 * (point.cx - point.x),
                       point.y + 2.0 / 3.0 * (point.cy - point.y), point.x, point.y);
        break;
      case PathPoint::Close:
        cairo_close_path(cr);
        break;
    }
  }
}

// Rounds to the nearest byte after scaling: 0.078 gives 19.89, so 20. Alpha is left out because
// icons are rendered opaque and faded when painted.
std::array<uint8_t, 3> colour_bytes(const Colour& colour) {
  const auto byte = [](double value) {
    return uint8_t(std::clamp(std::round(value * 255.0), 0.0, 255.0));
  };
  return {byte(colour.red), byte(colour.green), byte(colour.blue)};
}

// Returns an empty raster when the document cannot be parsed or drawn; the caller recognises that
// by its empty pixels.
Raster render_icon(uint8_t icon, uint32_t size, const std::array<uint8_t, 3>& rgb) {
  const std::string document = icon_document(icon, size, rgb);
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(document.data()),
                                                 document.size(), &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return {};
  }
  // Limited before the cast so that a huge size cannot turn negative.
  Raster raster = Raster::transparent(int32_t(std::min<uint32_t>(size, INT32_MAX)),
                                      int32_t(std::min<uint32_t>(size, INT32_MAX)));
  Surface surface = surface_of(raster);
  bool drawn = false;
  if (surface) {
    Context cr(cairo_create(surface.get()));
    // Makes the document fill the whole raster, whatever units librsvg would derive from its own
    // width and height.
    const RsvgRectangle viewport{0, 0, double(size), double(size)};
    drawn = rsvg_handle_render_document(handle, cr.get(), &viewport, &error) != FALSE;
    // Cairo may hold drawing back; the flush puts it into the raster's bytes, which are read
    // directly afterwards.
    cairo_surface_flush(surface.get());
  }
  if (error != nullptr) g_error_free(error);
  g_object_unref(handle);
  // Moving the vector keeps its buffer at the same address, so the surface, which is still alive
  // here, goes on pointing at valid memory.
  return drawn ? std::move(raster) : Raster{};
}

// Heap-held owner of a layer's bytes, deleted by GStreamer's callback once the memory wrapping
// them is freed.
struct PixelOwner {
  std::vector<uint8_t> pixels;
};

}  // namespace

std::optional<Path> rounded_rect_path(double x, double y, double width, double height,
                                      double radius) {
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) ||
      !std::isfinite(radius) || width <= 0 || height <= 0) {
    return std::nullopt;
  }
  // A 100 x 40 rectangle asked for radius 30 gets 20, so its short sides become two curves that
  // meet without a straight part.
  const double r = std::clamp(radius, 0.0, std::min(width, height) / 2);
  const double right = x + width, bottom = y + height;
  // Runs clockwise from the end of the top-left corner, with y pointing down. Each Quad names its
  // end point first, then the square corner as control point.
  return Path{
      {PathPoint::Move, x + r, y},
      {PathPoint::Line, right - r, y},
      {PathPoint::Quad, right, y + r, right, y},
      {PathPoint::Line, right, bottom - r},
      {PathPoint::Quad, right - r, bottom, right, bottom},
      {PathPoint::Line, x + r, bottom},
      {PathPoint::Quad, x, bottom - r, x, bottom},
      {PathPoint::Line, x, y + r},
      {PathPoint::Quad, x + r, y, x, y},
      {PathPoint::Close},
  };
}

void fill_path_solid(Raster& raster, const Path& path, const Colour& colour) {
  if (!drawable(colour) || path.empty()) return;
  Surface surface = surface_of(raster);
  if (!surface) return;
  Context cr(cairo_create(surface.get()));
  // Under the winding rule, overlapping parts that turn the same way add up; opposite turns cut a
  // hole.
  cairo_set_fill_rule(cr.get(), CAIRO_FILL_RULE_WINDING);
  cairo_set_antialias(cr.get(), CAIRO_ANTIALIAS_DEFAULT);
  cairo_set_source_rgba(cr.get(), colour.red, colour.green, colour.blue, colour.alpha);
  trace(cr.get(), path);
  cairo_fill(cr.get());
  cairo_surface_flush(surface.get());
}

void stroke_path(Raster& raster, const Path& path, double width, LineCap cap,
                 const Colour& colour) {
  // The finite test comes first because a not-a-number width would pass the comparison with zero.
  if (!drawable(colour) || path.empty() || !std::isfinite(width) || width <= 0) return;
  Surface surface = surface_of(raster);
  if (!surface) return;
  Context cr(cairo_create(surface.get()));
  cairo_set_source_rgba(cr.get(), colour.red, colour.green, colour.blue, colour.alpha);
  cairo_set_line_width(cr.get(), width);
  cairo_set_line_cap(cr.get(), cap == LineCap::Round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_MITER);
  // Cairo's default is 10. At 4, corners sharper than about 29 degrees are cut off flat instead of
  // ending in a long spike.
  cairo_set_miter_limit(cr.get(), 4);
  trace(cr.get(), path);
  cairo_stroke(cr.get());
  cairo_surface_flush(surface.get());
}

void fill_rounded_rect(Raster& raster, double x, double y, double width, double height,
                       double radius, const Colour& colour) {
  if (auto path = rounded_rect_path(x, y, width, height, radius)) {
    fill_path_solid(raster, *path, colour);
  }
}

void fill_circle(Raster& raster, double cx, double cy, double radius, const Colour& colour) {
  // A negative radius is allowed and drawn by its magnitude; zero draws nothing.
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(radius) || radius == 0) return;
  if (!drawable(colour)) return;
  Surface surface = surface_of(raster);
  if (!surface) return;
  Context cr(cairo_create(surface.get()));
  cairo_set_source_rgba(cr.get(), colour.red, colour.green, colour.blue, colour.alpha);
  cairo_arc(cr.get(), cx, cy, std::abs(radius), 0, 2 * M_PI);
  cairo_fill(cr.get());
  cairo_surface_flush(surface.get());
}

void draw_panel(Raster& raster, double width, double height, double radius, double alpha) {
  // Clamped because a fade slightly above 1 would otherwise be refused as a colour: alpha 1.1
  // gives 1.067, drawn as 1. At alpha 0.5 the fill is 0.485 and the border 0.46.
  const double fill = std::clamp(0.97 * alpha, 0.0, 1.0);
  const double border = std::clamp(0.92 * alpha, 0.0, 1.0);
  fill_rounded_rect(raster, 0, 0, width, height, radius, {0.078, 0.078, 0.086, fill});
  if (auto path = rounded_rect_path(0.5, 0.5, width - 1, height - 1, radius)) {
    stroke_path(raster, *path, 1, LineCap::Butt, {0.165, 0.165, 0.18, border});
  }
}

// A hit does not move the entry, so eviction follows insertion order, not use. The pointer stays
// valid until that entry is dropped, since a deque keeps its other elements in place when its ends
// change.
Raster* IconCache::find(uint32_t size, const std::array<uint8_t, 3>& rgb, uint8_t icon) {
  for (auto& entry : entries_) {
    if (entry.size == size && entry.rgb == rgb && entry.icon == icon) return &entry.raster;
  }
  return nullptr;
}

Raster* IconCache::insert(Entry entry) {
  // Measured before the entry is moved from below.
  const size_t bytes = entry.raster.pixels.size();
  if (bytes > kMaxBytes) return nullptr;
  // With 1,000,000 bytes held and a 100,000-byte icon arriving, the oldest go until at most
  // 948,576 remain, even if there are far fewer than 32 entries.
  while (!entries_.empty() && (entries_.size() >= kMaxEntries || bytes_ + bytes > kMaxBytes)) {
    // Subtracted before the pop, while the raster can still be measured.
    bytes_ -= entries_.front().raster.pixels.size();
    entries_.pop_front();
  }
  bytes_ += bytes;
  entries_.push_back(std::move(entry));
  return &entries_.back().raster;
}

IconCache& thread_icon_cache() {
  // One cache per thread needs no lock; a raster pointer from it belongs to the calling thread.
  thread_local IconCache cache;
  return cache;
}

std::string icon_document(uint8_t icon, uint32_t size, const std::array<uint8_t, 3>& rgb) {
  // The colour is written as two hex digits per byte, so {20, 20, 22} becomes #141416. An index
  // past the table gives an empty path, hence a blank picture instead of a read out of bounds.
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" "
      "viewBox=\"0 0 256 256\" fill=\"#{1:02x}{2:02x}{3:02x}\"><path d=\"{4}\"/></svg>",
      size, rgb[0], rgb[1], rgb[2], icon < kIconCount ? kIconPaths[icon] : "");
}

void render_svg_icon(Raster& raster, double x, double y, double size, uint8_t icon,
                     const Colour& colour, IconCache& cache) {
  if (!drawable(colour) || icon >= kIconCount || !std::isfinite(size)) return;
  // 15.2 becomes 16 and 0 becomes 1; the whole-pixel size is also part of the cache key.
  const uint32_t pixels = std::max<uint32_t>(1, round_u32(std::ceil(size)));
  if (pixels > 4096) return;
  // Alpha stays out of the key, so an icon that is fading reuses one raster through the whole
  // fade.
  const auto rgb = colour_bytes(colour);
  Raster uncached;
  Raster* icon_raster = cache.find(pixels, rgb, icon);
  if (icon_raster == nullptr) {
    // Counts attempts, including failed ones. A failure is not cached, so the next draw tries
    // again.
    ++cache.renders;
    Raster rendered = render_icon(icon, pixels, rgb);
    if (rendered.pixels.empty()) return;
    // Tested before the move, because insert would discard an entry it refuses. A 512-pixel icon
    // takes exactly 1,048,576 bytes and fits; a 513-pixel one takes 1,052,676 and lives in the
    // local raster until this call ends.
    if (rendered.pixels.size() <= IconCache::kMaxBytes) {
      icon_raster = cache.insert({pixels, rgb, icon, std::move(rendered)});
    } else {
      uncached = std::move(rendered);
      icon_raster = &uncached;
    }
  }
  Surface target = surface_of(raster);
  Surface source = surface_of(*icon_raster);
  if (!target || !source) return;
  Context cr(cairo_create(target.get()));
  // Whole-pixel positions map icon pixels one to one onto the target, so the nearest filter copies
  // them without blurring.
  cairo_set_source_surface(cr.get(), source.get(), std::round(x), std::round(y));
  // Must follow the line above, which creates the pattern that this filter is set on.
  cairo_pattern_set_filter(cairo_get_source(cr.get()), CAIRO_FILTER_NEAREST);
  cairo_paint_with_alpha(cr.get(), colour.alpha);
  cairo_surface_flush(target.get());
}

Composition composition_from_raster(std::vector<OverlayLayer> layers) {
  std::vector<GstVideoOverlayRectangle*> rectangles;
  for (auto& layer : layers) {
    if (layer.raster.width <= 0 || layer.raster.height <= 0) continue;
    // Edges are rounded, not sizes, so touching layers still touch. With x 10.4 and width 20.3 the
    // edges are 10 and 31, giving width 21, and a neighbour starting at 30.7 also begins at 31.
    const int32_t left = round_i32(layer.x);
    const int32_t top = round_i32(layer.y);
    const int32_t right = round_i32(double(layer.x) + layer.width);
    const int32_t bottom = round_i32(double(layer.y) + layer.height);
    // The subtraction is done in 64 bits because edges at opposite ends of the 32-bit range would
    // overflow.
    const guint width = guint(std::max<int64_t>(int64_t(right) - left, 1));
    const guint height = guint(std::max<int64_t>(int64_t(bottom) - top, 1));
    const guint raster_width = guint(layer.raster.width);
    const guint raster_height = guint(layer.raster.height);
    auto owner = std::make_unique<PixelOwner>(PixelOwner{std::move(layer.raster.pixels)});
    // Size and address are read beforehand: the call below empties the owner, and C++ does not fix
    // the order in which arguments are evaluated.
    const gsize bytes = owner->pixels.size();
    guint8* data = owner->pixels.data();
    GstMemory* memory = gst_memory_new_wrapped(
        GstMemoryFlags(0), data, bytes, 0, bytes, owner.release(),
        [](gpointer owned) { std::unique_ptr<PixelOwner>(static_cast<PixelOwner*>(owned)); });
    GstBuffer* buffer = gst_buffer_new();
    // The buffer takes over the memory's reference, so there is no separate unref for it.
    gst_buffer_append_memory(buffer, memory);
    // Tells GStreamer how to read the bytes. Cairo's ARGB32 is a native-endian word, which lies in
    // memory as B, G, R, A on little-endian machines.
    gst_buffer_add_video_meta(buffer, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_FORMAT_BGRA,
                              raster_width, raster_height);
    // Cairo stores colour already multiplied by alpha; without the flag, translucent edges would
    // be multiplied twice and turn dark. The raster is scaled when its size differs from the
    // rectangle's.
    GstVideoOverlayRectangle* rectangle = gst_video_overlay_rectangle_new_raw(
        buffer, left, top, width, height, GST_VIDEO_OVERLAY_FORMAT_FLAG_PREMULTIPLIED_ALPHA);
    // The rectangle holds its own reference to the buffer.
    gst_buffer_unref(buffer);
    if (rectangle != nullptr) rectangles.push_back(rectangle);
  }
  if (rectangles.empty()) return nullptr;
  Composition composition(gst_video_overlay_composition_new(rectangles.front()));
  for (size_t i = 1; i < rectangles.size(); ++i) {
    // Adding needs a composition nobody else references, which holds here because it was just
    // made.
    gst_video_overlay_composition_add_rectangle(composition.get(), rectangles[i]);
  }
  // The composition took references of its own, so the ones from creation are dropped once all
  // have been added.
  for (auto* rectangle : rectangles) gst_video_overlay_rectangle_unref(rectangle);
  return composition;
}

Composition fallback_composition() {
  std::vector<OverlayLayer> layers;
  layers.push_back({Raster::transparent(1, 1), 0, 0, 1, 1});
  return composition_from_raster(std::move(layers));
}

}  // namespace zorvel::overlay
