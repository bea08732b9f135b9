/*
 * Checks the drawing code of the overlay, from cached icons and simple shapes to the GStreamer
 * composition that carries the finished pixels. Most tests draw into a small transparent raster
 * and read its bytes back, four to a pixel with alpha last and colour premultiplied, which is why
 * expected colours are products of colour and alpha.
 */
#include "app/overlay/raster.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cmath>

namespace zorvel::overlay {
namespace {

// In bytes this is 230, 224, 209 (0.902 x 255 = 230), the colour used in the cache lookups below.
constexpr Colour kLight = {0.902, 0.878, 0.82, 1};

// Counts pixels whose alpha is not 0, so faint edge pixels count in full.
int inked(const Raster& raster) {
  int count = 0;
  for (size_t i = 3; i < raster.pixels.size(); i += 4) count += raster.pixels[i] != 0;
  return count;
}

TEST(OverlayRaster, IconsRenderOnceAndEvictByInsertionAge) {
  IconCache cache;
  Raster target = Raster::transparent(64, 64);
  render_svg_icon(target, 2, 2, 19, 4, kLight, cache);
  render_svg_icon(target, 2, 2, 19, 4, {0.902, 0.878, 0.82, 0.3}, cache);  // alpha not in the key
  EXPECT_EQ(cache.renders, 1u);
  EXPECT_GT(inked(target), 20);

  // 32 more distinct entries; the very first, though just used, is the one to go.
  for (uint32_t size = 1; size <= 32; ++size) {
    // Size 19 comes up here too, but with icon 0, which is a different entry from icon 4 at that
    // size.
    render_svg_icon(target, 0, 0, size, 0, kLight, cache);
    // A hit while the cache holds 31 entries. It must not renew the entry's age, so the 33rd
    // entry, size 32, still pushes it out.
    if (size == 30) render_svg_icon(target, 2, 2, 19, 4, kLight, cache);
  }
  EXPECT_EQ(cache.entries().size(), IconCache::kMaxEntries);
  EXPECT_EQ(cache.find(19, {230, 224, 209}, 4), nullptr);
  EXPECT_NE(cache.find(1, {230, 224, 209}, 0), nullptr);

  IconCache small;
  Raster one = Raster::transparent(4, 4);
  // A size below one pixel is raised to 1, both in the key and in the raster.
  render_svg_icon(one, 0, 0, 0.2, 2, kLight, small);
  ASSERT_EQ(small.entries().size(), 1u);
  EXPECT_EQ(small.entries().front().size, 1u);
  EXPECT_EQ(small.entries().front().raster.width, 1);
}

TEST(OverlayRaster, EveryIconHasItsOwnShape) {
  IconCache cache;
  std::vector<std::vector<uint8_t>> drawn;
  std::vector<int> ink;
  for (uint8_t icon = 0; icon < kIconCount; ++icon) {
    Raster raster = Raster::transparent(48, 48);
    render_svg_icon(raster, 0, 0, 48, icon, kLight, cache);
    EXPECT_GT(inked(raster), 150) << int(icon);
    for (const auto& earlier : drawn) EXPECT_NE(earlier, raster.pixels) << int(icon);
    drawn.push_back(raster.pixels);
    ink.push_back(inked(raster));
  }
  // The volume icons grow: each adds a wave.
  EXPECT_LT(ink[0], ink[1]);
  EXPECT_LT(ink[1], ink[2]);
  Raster none = Raster::transparent(8, 8);
  // kIconCount is one past the last icon, and the next call has an alpha above 1. Both must draw
  // nothing.
  render_svg_icon(none, 0, 0, 8, kIconCount, kLight, cache);
  render_svg_icon(none, 0, 0, 8, 1, {1, 1, 1, 1.5}, cache);
  EXPECT_EQ(inked(none), 0);
}

TEST(OverlayRaster, PanelsAndRoundedShapes) {
  Raster panel = Raster::transparent(40, 40);
  draw_panel(panel, 40, 40, 12, 1);
  EXPECT_NEAR(panel.at(20, 20)[3], 247, 1);  // fill at 0.97
  EXPECT_NEAR(panel.at(20, 20)[0], 21, 1);   // 0.086 x 0.97, premultiplied
  // Border over fill gives 0.92 + 0.08 x 0.97 = 0.998, about 254 of 255.
  EXPECT_GE(panel.at(20, 0)[3], 253);        // border at 0.92 over the fill
  EXPECT_EQ(panel.at(0, 0)[3], 0);           // outside the rounded corner

  auto capsule = rounded_rect_path(0, 0, 100, 20, 50);
  ASSERT_TRUE(capsule);
  EXPECT_DOUBLE_EQ(capsule->front().x, 10);  // radius limited to half the height
  EXPECT_FALSE(rounded_rect_path(0, 0, 0, 20, 4));
  // NaN needs its own case because a comparison such as width <= 0 is false for it.
  EXPECT_FALSE(rounded_rect_path(0, 0, std::nan(""), 20, 4));

  Raster circle = Raster::transparent(20, 20);
  fill_circle(circle, 10, 10, 0, kLight);
  EXPECT_EQ(inked(circle), 0);
  fill_circle(circle, 10, 10, 5, kLight);
  EXPECT_EQ(circle.at(10, 10)[3], 255);
  EXPECT_EQ(circle.at(1, 1)[3], 0);
}

TEST(OverlayRaster, CompositionsRoundRectanglesKeepAtLeastAPixelAndTakeThePixels) {
  gst_init(nullptr, nullptr);
  EXPECT_EQ(composition_from_raster({}), nullptr);

  std::vector<OverlayLayer> layers;
  // Positions and sizes are rounded to whole pixels: 10.5 becomes 11 and 20.4 becomes 20. The
  // height 0.3 would round to 0 and is raised to 1.
  layers.push_back({Raster::transparent(4, 2), 10.5f, 20.4f, 30.2f, 0.3f});
  // Halves round away from zero, so -2.5 becomes -3.
  layers.push_back({Raster::transparent(3, 3), -2.5f, 7.6f, 0.2f, 9.4f});
  Raster marked = Raster::transparent(2, 2);
  marked.pixels[0] = 77;
  // Moving a vector keeps its storage, so this address can still be compared after the raster has
  // been handed over.
  const uint8_t* data = marked.pixels.data();
  layers.push_back({std::move(marked), 0, 0, 2, 2});
  auto composition = composition_from_raster(std::move(layers));
  ASSERT_NE(composition, nullptr);
  ASSERT_EQ(gst_video_overlay_composition_n_rectangles(composition.get()), 3u);
  struct Expect {
    gint x, y;
    guint w, h;
  };
  const Expect expected[] = {{11, 20, 30, 1}, {-3, 8, 1, 9}, {0, 0, 2, 2}};
  for (guint i = 0; i < 3; ++i) {
    // The composition keeps ownership of the rectangle, so it is not released here.
    auto* rectangle = gst_video_overlay_composition_get_rectangle(composition.get(), i);
    gint x, y;
    guint w, h;
    gst_video_overlay_rectangle_get_render_rectangle(rectangle, &x, &y, &w, &h);
    EXPECT_EQ(x, expected[i].x) << i;
    EXPECT_EQ(y, expected[i].y) << i;
    EXPECT_EQ(w, expected[i].w) << i;
    EXPECT_EQ(h, expected[i].h) << i;
    EXPECT_EQ(gst_video_overlay_rectangle_get_flags(rectangle),
              GST_VIDEO_OVERLAY_FORMAT_FLAG_PREMULTIPLIED_ALPHA);
  }
  auto* last = gst_video_overlay_composition_get_rectangle(composition.get(), 2);
  // Asking for the unscaled pixels with the flag the rectangle already has needs no conversion, so
  // the original buffer comes back.
  GstBuffer* pixels = gst_video_overlay_rectangle_get_pixels_unscaled_raw(
      last, GST_VIDEO_OVERLAY_FORMAT_FLAG_PREMULTIPLIED_ALPHA);
  GstMapInfo map;
  ASSERT_TRUE(gst_buffer_map(pixels, &map, GST_MAP_READ));
  EXPECT_EQ(map.data, data);  // not copied
  EXPECT_EQ(map.data[0], 77);
  gst_buffer_unmap(pixels, &map);

  auto fallback = fallback_composition();
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(gst_video_overlay_composition_n_rectangles(fallback.get()), 1u);
}

}  // namespace
}  // namespace zorvel::overlay
