/*
 * Checks the window arithmetic with plain numbers, no display needed. The first test sizes a
 * window for its dpi and work area and feeds that size into the placement; the second covers
 * keeping the aspect during a drag, fitting a video into a box, and mapping a client point back to
 * a video pixel.
 */
#include "app/window/geometry.h"

#include <gtest/gtest.h>

namespace zorvel::window {
namespace {

const Area kScreen = {0, 0, 1920, 1080};

TEST(WindowPlacement, ScalesCascadesAndClips) {
  struct Case {
    const char* name;
    bool monitor;
    uint32_t cascade;
    int32_t width, height;
    double dpi;
    Area work;
    Size size;
    Point at;
  };
  // A cascade step is 32 px at 96 dpi, so step 1 moves 320,180 to 352,212, and step 7 stops at 5 *
  // 32 = 160. The monitor ignores the cascade and keeps 24 px from the right and bottom: 1920 -
  // 480 - 24 = 1416. At 144 dpi that margin is 36.
  const Case cases[] = {
      {"friend at 96", false, 0, 1280, 720, 96, kScreen, {1280, 720}, {320, 180}},
      {"cascade 1", false, 1, 1280, 720, 96, kScreen, {1280, 720}, {352, 212}},
      {"cascade 7 is 5", false, 7, 1280, 720, 96, kScreen, {1280, 720}, {480, 340}},
      {"144 dpi", false, 0, 1280, 720, 144, {0, 0, 2560, 1440}, {1920, 1080}, {320, 180}},
      {"clipped to the work area", false, 2, 1280, 720, 144, kScreen, {1920, 1080}, {0, 0}},
      {"monitor", true, 3, 480, 270, 96, {0, 0, 1920, 1040}, {480, 270}, {1416, 746}},
      {"monitor at 144", true, 0, 480, 270, 144, kScreen, {720, 405}, {1164, 639}},
  };
  for (const auto& c : cases) {
    const Size size = initial_size(c.width, c.height, c.dpi, c.work);
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_EQ(place_window(c.monitor, c.cascade, size, c.dpi, c.work), c.at) << c.name;
  }
}

TEST(WindowFitting, AspectLockFitAndLetterboxInverse) {
  // Dragging the left edge to 800 wide gives 450 high; the bottom edge at 450 gives 800 wide.
  auto left = aspect_lock(Edge::Left, {100, 100, 900, 700}, 1920, 1080);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->bottom, 550);
  auto bottom = aspect_lock(Edge::Bottom, {100, 100, 1000, 550}, 1920, 1080);
  ASSERT_TRUE(bottom);
  EXPECT_EQ(bottom->right, 900);
  auto top_left = aspect_lock(Edge::TopLeft, {100, 100, 900, 900}, 1920, 1080);
  ASSERT_TRUE(top_left);
  EXPECT_EQ(top_left->bottom, 900);  // the opposite edge stays
  // The width of 800 decides the height of 450, so the top becomes 900 - 450.
  EXPECT_EQ(top_left->top, 450);
  EXPECT_FALSE(aspect_lock(Edge::Left, {0, 0, 800, 600}, 0, 1080));
  EXPECT_FALSE(aspect_lock(Edge::Left, {0, 0, 0, 600}, 1920, 1080));

  EXPECT_EQ(fit_video({1280, 720}, 1920, 1080), (Size{1280, 720}));
  // The height limits a portrait video: 720 / 1920 = 0.375, and 1080 * 0.375 = 405.
  EXPECT_EQ(fit_video({1280, 720}, 1080, 1920), (Size{405, 720}));
  EXPECT_EQ(fit_video({0, 720}, 1920, 1080), (Size{0, 0}));

  auto centre = client_to_video(1280, 720, 640, 360, 1920, 1080);
  ASSERT_TRUE(centre);
  EXPECT_DOUBLE_EQ(centre->x, 960);
  EXPECT_DOUBLE_EQ(centre->y, 540);
  // Pillarboxed: a 4:3 video in a 16:9 client starts 160 px in.
  auto corner = client_to_video(1280, 720, 160, 0, 640, 480);
  ASSERT_TRUE(corner);
  EXPECT_DOUBLE_EQ(corner->x, 0);
  EXPECT_DOUBLE_EQ(corner->y, 0);
  EXPECT_FALSE(client_to_video(1280, 720, 1, 1, 0, 480));
  EXPECT_FALSE(client_to_video(0, 720, 1, 1, 640, 480));
}

}  // namespace
}  // namespace zorvel::window
