#include "app/window.h"

#include <gtest/gtest.h>

#include "tests/support/fonts.h"

namespace zorvel::window {
namespace {

class PinnedFonts : public ::testing::Environment {
 public:
  void SetUp() override { test::pin_fixture_fonts(); }
};
const auto* const kPinned = ::testing::AddGlobalTestEnvironment(new PinnedFonts);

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
  EXPECT_EQ(top_left->top, 450);
  EXPECT_FALSE(aspect_lock(Edge::Left, {0, 0, 800, 600}, 0, 1080));
  EXPECT_FALSE(aspect_lock(Edge::Left, {0, 0, 0, 600}, 1920, 1080));

  EXPECT_EQ(fit_video({1280, 720}, 1920, 1080), (Size{1280, 720}));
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

TEST(StatusCard, ScaleCloseButtonAndPaint) {
  EXPECT_DOUBLE_EQ(card_scale(96, 1280, 720), 1);
  EXPECT_DOUBLE_EQ(card_scale(96, 240, 135), 0.65);
  EXPECT_DOUBLE_EQ(card_scale(384, 3840, 2160), 4);
  EXPECT_TRUE(card_close_hit(1280, 720, 96, 1262, 58));  // the far corner counts
  EXPECT_TRUE(card_close_hit(1280, 720, 96, 1222, 18));
  EXPECT_FALSE(card_close_hit(1280, 720, 96, 1221, 18));
  EXPECT_FALSE(card_close_hit(1280, 720, 96, 1240, 59));

  const StageCopy copy{"Couldn't connect", "No direct route was found",
                       "Check both networks and try again"};
  Raster card = paint_card(1280, 720, 96, copy);
  ASSERT_EQ(card.width, 1280);
  const auto pixel = [&](int x, int y) {
    const uint8_t* p = card.at(x, y);
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(5, 5), (std::array<uint8_t, 4>{8, 7, 7, 255}));               // background
  EXPECT_EQ(pixel(640, 360 - 75), (std::array<uint8_t, 4>{31, 90, 255, 255}));  // accent bar
  EXPECT_NE(pixel(1242, 38), pixel(5, 5));                                      // close button
  // The title is centred on x = 640: its ink is balanced around the middle.
  int64_t left = 0, right = 0;
  for (int y = 300; y < 340; ++y) {
    for (int x = 0; x < 1280; ++x) {
      if (card.at(x, y)[2] > 60) (x < 640 ? left : right) += 1;
    }
  }
  EXPECT_GT(left, 100);
  EXPECT_NEAR(double(left) / double(right), 1.0, 0.25);
  EXPECT_TRUE(paint_card(0, 720, 96, copy).pixels.empty());
}

}  // namespace
}  // namespace zorvel::window
