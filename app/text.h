#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zorvel {

// A pixel buffer of 4 bytes a pixel, rows packed without padding, colours premultiplied by the
// fourth byte (alpha). The order of the first three bytes is the caller's; everything in this
// program uses B,G,R,A, which is cairo's ARGB32, X's 24-bit visual and GStreamer's BGRA.
struct Raster {
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;

  // A fully transparent raster; empty (0 x 0) when a side is not positive or the size is absurd.
  static Raster transparent(int32_t width, int32_t height);
  uint8_t* at(int32_t x, int32_t y) { return pixels.data() + (size_t(y) * size_t(width) + x) * 4; }
};

// Three colour components in the raster's byte order, not premultiplied, then alpha; 0 to 1.
using TextColour = std::array<float, 4>;

// Font families tried in order; fontconfig substitutes what the system has for each.
inline constexpr std::array<std::string_view, 3> kRegularFamilies = {"Segoe UI", "Arial", "Tahoma"};
inline constexpr std::array<std::string_view, 3> kBoldFamilies = kRegularFamilies;

// Width in pixels of the line as draw_text lays it out; 0 for empty text or an absent face.
float measure_text(std::string_view text, float px, bool bold);
// Draws one UTF-8 line with its baseline starting at (x, y), clipped to the raster; nothing
// when the face is absent.
void draw_text(Raster& raster, float x, float y, std::string_view text, float px, bool bold,
               const TextColour& colour);
// Whether the face loaded (loading it on first use).
bool face_present(bool bold);

// Source-over of a straight colour with coverage c onto one premultiplied pixel.
void composite_pixel(uint8_t* pixel, const TextColour& colour, float coverage);

// The font files fontconfig offers for the families, in family order (duplicates kept out).
std::vector<std::string> font_candidates(bool bold);

// A loaded face: the first of the files that reads and parses (face 0) and has a usable height.
class Face;
struct FaceDeleter {
  void operator()(Face* face) const;
};
using FacePtr = std::unique_ptr<Face, FaceDeleter>;
FacePtr load_first_face(const std::vector<std::string>& files);
std::string face_file(const Face& face);

}  // namespace zorvel
