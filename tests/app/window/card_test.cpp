/*
 * Checks the status card against fixed numbers: its scale, the hit area of its close button and
 * the raster it paints. Fonts are pinned before the first test runs, so the title's ink does not
 * depend on what the machine has installed. The painted card is sampled at single pixels, then its
 * title is measured for balance.
 */
#include "app/window/card.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/support/fonts.h"

namespace zorvel::window {
namespace {

class PinnedFonts : public ::testing::Environment {
 public:
  void SetUp() override { test::pin_fixture_fonts(); }
};
const auto* const kPinned = ::testing::AddGlobalTestEnvironment(new PinnedFonts);

TEST(StatusCard, ScaleCloseButtonAndPaint) {
  EXPECT_DOUBLE_EQ(card_scale(96, 1280, 720), 1);
  EXPECT_DOUBLE_EQ(card_scale(96, 240, 135), 0.65);
  EXPECT_DOUBLE_EQ(card_scale(384, 3840, 2160), 4);
  // The hit square is 40 px wide and sits 18 px from the right and top: x runs from 1280 - 18 - 40
  // = 1222 to 1262, both ends included.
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
  // Without enough ink the ratio below would say nothing about centring.
  EXPECT_GT(left, 100);
  EXPECT_NEAR(double(left) / double(right), 1.0, 0.25);
  EXPECT_TRUE(paint_card(0, 720, 96, copy).pixels.empty());
}

}  // namespace
}  // namespace zorvel::window
