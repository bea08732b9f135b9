/*
 * Checks font lookup, text measurement, glyph drawing and pixel compositing against a pinned font
 * folder, so that file names and widths can be written as constants. The pinning is a global test
 * environment, which gtest sets up before the first test. Drawing tests render into small
 * transparent rasters and judge only the alpha bytes, as a weighted centre or as a yes or no for
 * ink.
 */
#include "app/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/fonts.h"

namespace zorvel {
namespace {

// DejaVu Sans: ascender 1901, descender -483 (2384 font units from line to line).
constexpr float kPx = 2384.0f / 64.0f;  // 1 font unit = 1/64 pixel
constexpr TextColour kWhite = {1, 1, 1, 1};

class PinnedFonts : public ::testing::Environment {
 public:
  void SetUp() override { test::pin_fixture_fonts(); }
};
// Registration happens during static initialisation, before any test runs. gtest takes ownership
// of the environment, so nothing here deletes it.
const auto* const kPinned = ::testing::AddGlobalTestEnvironment(new PinnedFonts);

// The horizontal centre of the raster's coverage, in pixels.
double coverage_centre(const Raster& raster) {
  double weighted = 0, total = 0;
  for (int32_t y = 0; y < raster.height; ++y) {
    for (int32_t x = 0; x < raster.width; ++x) {
      // Byte 3 of each four-byte pixel is its alpha. Adding 0.5 measures from the middle of the
      // pixel, so ink in column 4 alone gives 4.5.
      const double a = raster.pixels[(size_t(y) * raster.width + x) * 4 + 3];
      weighted += a * (x + 0.5);
      total += a;
    }
  }
  return total > 0 ? weighted / total : -1;
}

bool any_ink(const Raster& raster) {
  for (size_t i = 3; i < raster.pixels.size(); i += 4) {
    if (raster.pixels[i] != 0) return true;
  }
  return false;
}

TEST(Text, FacesComeFromThePinnedFolderBoldFromItsOwnMatch) {
  const auto regular = font_candidates(false);
  const auto bold = font_candidates(true);
  ASSERT_FALSE(regular.empty());
  ASSERT_FALSE(bold.empty());
  EXPECT_EQ(std::filesystem::path(regular.front()).filename(), "DejaVuSans.ttf");
  EXPECT_EQ(std::filesystem::path(bold.front()).filename(), "DejaVuSans-Bold.ttf");
  EXPECT_TRUE(face_present(false));
  EXPECT_TRUE(face_present(true));
}

TEST(Text, LoadingFallsBackInOrderPastMissingAndBrokenFiles) {
  const auto dir = std::filesystem::temp_directory_path();
  const auto broken = dir / "zorvel-broken-font.ttf";
  std::ofstream(broken) << "not a font";
  const std::string good = test::fixture_font_dir() + "/DejaVuSans-Bold.ttf";
  const std::string other = test::fixture_font_dir() + "/DejaVuSans.ttf";
  // The third path must win: the first two cannot be loaded, and getting the fourth would mean the
  // search ran past a usable face.
  auto face =
      load_first_face({(dir / "zorvel-missing.ttf").string(), broken.string(), good, other});
  ASSERT_NE(face, nullptr);
  EXPECT_EQ(face_file(*face), good);
  EXPECT_EQ(load_first_face({broken.string()}), nullptr);
  std::filesystem::remove(broken);
}

TEST(Text, MeasuresAdvancesAndKerningUnrounded) {
  EXPECT_EQ(measure_text("", kPx, false), 0.0f);
  // 'A' advances 1401 font units: 1401/64 pixels at this size.
  EXPECT_FLOAT_EQ(measure_text("A", kPx, false), 1401.0f / 64.0f);
  const float pair = measure_text("AV", kPx, false);
  // Half a pixel is 32 font units at this size, so float rounding cannot pass for kerning.
  EXPECT_LT(pair, measure_text("A", kPx, false) + measure_text("V", kPx, false) - 0.5f);
  EXPECT_GT(measure_text("A", kPx, true), measure_text("A", kPx, false));
}

TEST(Text, PlacesGlyphsAtFractionalPositionsAndClips) {
  Raster at10 = Raster::transparent(40, 40), at105 = Raster::transparent(40, 40);
  draw_text(at10, 10.0f, 30.0f, "l", 30, false, kWhite);
  draw_text(at105, 10.5f, 30.0f, "l", 30, false, kWhite);
  // Snapping to whole pixels would move the centre by 0 or 1, not by a half.
  EXPECT_NEAR(coverage_centre(at105) - coverage_centre(at10), 0.5, 0.05);

  // Baseline on row 0: only what hangs below it is left.
  Raster descender = Raster::transparent(40, 20), round = Raster::transparent(40, 20);
  draw_text(descender, 2, 0, "g", 30, false, kWhite);
  draw_text(round, 2, 0, "H", 30, false, kWhite);
  EXPECT_TRUE(any_ink(descender));
  EXPECT_FALSE(any_ink(round));

  Raster clear = Raster::transparent(40, 40);
  draw_text(clear, 5, 30, "Wg", 30, false, {1, 1, 1, 0});
  EXPECT_FALSE(any_ink(clear));
}

TEST(Text, CompositesStraightColourOverPremultipliedPixels) {
  struct Case {
    std::array<uint8_t, 4> before;
    TextColour colour;
    float coverage;
    std::array<uint8_t, 4> after;
  };
  // In the first row 0.5 * 255 = 127.5 rounds to 128 in every channel. Coverage 1.7 must act as 1.
  // In the last row half red over opaque blue leaves 127.5 of each, while alpha adds up to 255
  // again.
  const Case cases[] = {
      {{0, 0, 0, 0}, {1, 1, 1, 1}, 0.5f, {128, 128, 128, 128}},
      {{9, 9, 9, 9}, {0.2f, 0.5f, 1, 1}, 1.0f, {51, 128, 255, 255}},
      {{9, 9, 9, 9}, {0.2f, 0.5f, 1, 1}, 1.7f, {51, 128, 255, 255}},
      {{40, 50, 60, 255}, {1, 1, 1, 0}, 1.0f, {40, 50, 60, 255}},
      {{40, 50, 60, 255}, {1, 1, 1, 1}, 0.0f, {40, 50, 60, 255}},
      {{0, 0, 255, 255}, {1, 0, 0, 0.5f}, 1.0f, {128, 0, 128, 255}},
  };
  for (const auto& c : cases) {
    auto pixel = c.before;
    composite_pixel(pixel.data(), c.colour, c.coverage);
    EXPECT_EQ(pixel, c.after) << int(c.before[0]) << " cover " << c.coverage;
  }
}

}  // namespace
}  // namespace zorvel
