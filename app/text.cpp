/*
 * Loads one regular and one bold face through fontconfig and FreeType, then measures and draws
 * single lines of UTF-8 text into a premultiplied pixel buffer. The face for each weight is looked
 * up on first use and kept, and so is a failed lookup, after which text measures 0 and draws
 * nothing. Measuring and drawing share one layout loop, so they advance the pen alike. Drawing
 * renders each glyph's outline into a temporary coverage grid and blends that into the raster.
 */
#include "app/text.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "platform/numeric.h"

namespace zorvel {

// Owns a face together with the FreeType library it was opened in. No library is shared between
// two Face objects, so destroying one leaves the other usable.
class Face {
 public:
  Face(FT_Library library, FT_Face face, std::string file)
      : library_(library), face_(face), file_(std::move(file)) {}
  ~Face() {
    // The face goes first: FT_Done_FreeType also destroys the faces still open in its library, so
    // the other order would free this one twice.
    FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  Face(const Face&) = delete;
  Face& operator=(const Face&) = delete;

  // A face is not thread-safe: every use goes through this lock.
  std::mutex mutex;
  FT_Face get() const { return face_; }
  const std::string& file() const { return file_; }

 private:
  FT_Library library_;
  FT_Face face_;
  std::string file_;
};

// Defined where Face is complete, because std::default_delete needs the whole type and the header
// only declares it.
void FaceDeleter::operator()(Face* face) const { std::default_delete<Face>()(face); }

std::string face_file(const Face& face) { return face.file(); }

namespace {

// Decodes one character; a malformed byte reads as U+FFFD and moves on by one.
char32_t next_char(std::string_view text, size_t& at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  // The leading one bits give the length. 0xC3 >> 5 is 6, so 0xC3 starts a two-byte character; a
  // stray continuation byte such as 0xA9 matches no case and gets 0.
  size_t length = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xe  ? 3
                  : (lead >> 3) == 0x1e ? 4
                                        : 0;
  // A character cut off by the end of the text counts as malformed too, so no byte past the end is
  // read.
  if (length == 0 || at + length > text.size()) {
    ++at;
    return 0xfffd;
  }
  // Drops the length bits of the lead byte. For 0xC3 0xA9 this keeps 0xC3 & 0x1F = 3, and the loop
  // makes (3 << 6) | 0x29 = 0xE9, which is é.
  char32_t value = length == 1 ? lead : lead & (0xff >> (length + 1));
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80) {
      ++at;
      return 0xfffd;
    }
    value = (value << 6) | (byte(at + i) & 0x3f);
  }
  at += length;
  return value;
}

// Here px spans ascender to descender, not the em square. With ascender 1900, descender -500 and
// px 24 the scale is 24 / 2400 = 0.01, so an advance of 1200 units is 12 pixels. load_first_face
// refuses a face whose divisor is not positive.
double face_scale(FT_Face face, float px) {
  return double(px) / double(face->ascender - face->descender);
}

// Walks the line: calls place(glyph, pen_x) for every character, returns the final pen.
template <class Place>
double lay_out(FT_Face face, std::string_view text, double start, double scale, Place place) {
  double pen = start;
  FT_UInt previous = 0;
  bool first = true;
  for (size_t at = 0; at < text.size();) {
    const FT_UInt glyph = FT_Get_Char_Index(face, next_char(text, at));
    if (!first) {
      // Kerning and advance are read in font units, since no pixel size is set on the face. If
      // either call fails, the pen just stays where it is for that step.
      FT_Vector kerning{};
      if (FT_Get_Kerning(face, previous, glyph, FT_KERNING_UNSCALED, &kerning) == 0) {
        pen += double(kerning.x) * scale;
      }
    }
    place(glyph, pen);
    FT_Fixed advance = 0;
    if (FT_Get_Advance(face, glyph, FT_LOAD_NO_SCALE, &advance) == 0) {
      pen += double(advance) * scale;
    }
    previous = glyph;
    first = false;
  }
  return pen;
}

void draw_glyph(FT_Face face, FT_UInt glyph, double gx, double gy, double scale, Raster& raster,
                const TextColour& colour, std::vector<uint8_t>& grid) {
  if (FT_Load_Glyph(face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
    return;
  }
  FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return;
  FT_BBox box;
  FT_Outline_Get_CBox(&slot->outline, &box);
  if (box.xMax <= box.xMin || box.yMax <= box.yMin) return;
  // The pen is split so that rounding works on small numbers. With gx 10.25 and a left edge of
  // -0.5, floor(0.25 - 0.5) + 10 gives column 9. Font y points up and raster y down, so the top
  // row comes from yMax.
  const double bx = std::trunc(gx), fx = gx - bx;
  const double by = std::trunc(gy), fy = gy - by;
  const int32_t left = saturate_i32(std::floor(fx + box.xMin * scale) + bx);
  const int32_t top = saturate_i32(std::floor(fy - box.yMax * scale) + by);
  const int32_t right = saturate_i32(std::ceil(fx + box.xMax * scale) + bx);
  const int32_t bottom = saturate_i32(std::ceil(fy - box.yMin * scale) + by);
  const int64_t columns = int64_t(right) - left;
  const int64_t rows = int64_t(bottom) - top;
  // The limit on each side keeps the grid within 2^28 bytes.
  if (columns <= 0 || rows <= 0 || columns > 16384 || rows > 16384) return;
  // Outline points to the grid's own frame, in 26.6 with y up (FreeType's bitmap frame):
  // grid x = gx + X·scale − left; grid row = gy − Y·scale − top, flipped as rows − row.
  FT_Outline& outline = slot->outline;
  // The points are overwritten in the face's glyph slot, which is harmless to later glyphs because
  // FT_Load_Glyph fills the slot again.
  for (short i = 0; i < outline.n_points; ++i) {
    const double x = gx + outline.points[i].x * scale - left;
    const double row = gy - outline.points[i].y * scale - top;
    outline.points[i].x = FT_Pos(std::lround(x * 64));
    outline.points[i].y = FT_Pos(std::lround((double(rows) - row) * 64));
  }
  grid.assign(size_t(columns * rows), 0);
  FT_Bitmap bitmap{};
  bitmap.rows = unsigned(rows);
  bitmap.width = unsigned(columns);
  // A positive pitch puts the top row first in the buffer, which is why the loop below can read
  // row j as raster line top + j.
  bitmap.pitch = int(columns);
  bitmap.buffer = grid.data();
  bitmap.num_grays = 256;
  bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
  FT_Raster_Params params{};
  params.target = &bitmap;
  params.source = &outline;
  params.flags = FT_RASTER_FLAG_AA;
  if (FT_Outline_Render(slot->library, &outline, &params) != 0) return;
  for (int64_t j = 0; j < rows; ++j) {
    const int64_t y = top + j;
    if (y < 0 || y >= raster.height) continue;
    for (int64_t i = 0; i < columns; ++i) {
      const int64_t x = left + i;
      if (x < 0 || x >= raster.width) continue;
      const uint8_t cover = grid[size_t(j * columns + i)];
      if (cover == 0) continue;
      composite_pixel(raster.at(int32_t(x), int32_t(y)), colour, float(cover) / 255.0f);
    }
  }
}

// The outer optional is empty until a load was tried; a null pointer inside it means that the load
// found no usable face.
std::optional<FacePtr>& face_slot(bool bold) {
  static std::optional<FacePtr> regular;
  static std::optional<FacePtr> bold_face;
  return bold ? bold_face : regular;
}

// Loaded once per process on first use; concurrent first users wait for that one load.
Face* selected_face(bool bold) {
  static std::once_flag regular_once;
  static std::once_flag bold_once;
  // A caller returning from call_once sees the finished store, so the slot is then read without a
  // lock.
  std::call_once(bold ? bold_once : regular_once,
                 [&] { face_slot(bold) = load_first_face(font_candidates(bold)); });
  const auto& slot = face_slot(bold);
  return slot && *slot ? slot->get() : nullptr;
}

}  // namespace

Raster Raster::transparent(int32_t width, int32_t height) {
  // At 4 bytes a pixel this is 1 GiB; 16384 x 16384 is just allowed.
  constexpr int64_t kMaxPixels = int64_t(1) << 28;
  if (width <= 0 || height <= 0 || int64_t(width) * height > kMaxPixels) return {};
  Raster raster;
  raster.width = width;
  raster.height = height;
  raster.pixels.assign(size_t(width) * size_t(height) * 4, 0);
  return raster;
}

void composite_pixel(uint8_t* pixel, const TextColour& colour, float coverage) {
  const float a = std::min(coverage, 1.0f) * colour[3];
  // The negated test also returns when the alpha is NaN.
  if (!(a > 0)) return;
  const auto channel = [](float value) {
    return uint8_t(std::clamp(std::round(255.0f * value), 0.0f, 255.0f));
  };
  // The pixel is already premultiplied, so only the new colour is multiplied by a. Opaque white at
  // coverage 0.5 over a transparent pixel gives 127.5, rounded to 128, in all four bytes.
  for (int k = 0; k < 3; ++k) {
    pixel[k] = channel(colour[k] * a + (pixel[k] / 255.0f) * (1 - a));
  }
  pixel[3] = channel(a + (pixel[3] / 255.0f) * (1 - a));
}

std::vector<std::string> font_candidates(bool bold) {
  std::vector<std::string> files;
  if (FcInit() == FcFalse) return files;
  for (std::string_view family : bold ? kBoldFamilies : kRegularFamilies) {
    FcPattern* pattern = FcPatternCreate();
    if (pattern == nullptr) continue;
    const std::string name(family);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcPatternAddInteger(pattern, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    // FcFontMatch expects both substitutions to be done first. It then offers the nearest font
    // even for a family that is not installed, so several families can end at one file.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* file = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      // The string belongs to match, so it is copied before that pattern is destroyed.
      std::string path(reinterpret_cast<const char*>(file));
      if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
    }
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  }
  return files;
}

FacePtr load_first_face(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return nullptr;
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), 0, &face) != 0) {
      FT_Done_FreeType(library);
      continue;
    }
    // Without a positive height no size can be scaled from it.
    if (!FT_IS_SCALABLE(face) || face->ascender - face->descender <= 0) {
      FT_Done_Face(face);
      FT_Done_FreeType(library);
      continue;
    }
    return FacePtr(std::make_unique<Face>(library, face, file).release());
  }
  return nullptr;
}

bool face_present(bool bold) { return selected_face(bold) != nullptr; }

float measure_text(std::string_view text, float px, bool bold) {
  Face* face = selected_face(bold);
  if (face == nullptr || text.empty()) return 0;
  std::lock_guard lock(face->mutex);
  const double scale = face_scale(face->get(), px);
  return float(lay_out(face->get(), text, 0, scale, [](FT_UInt, double) {}));
}

void draw_text(Raster& raster, float x, float y, std::string_view text, float px, bool bold,
               const TextColour& colour) {
  Face* face = selected_face(bold);
  if (face == nullptr || text.empty() || raster.width <= 0 || raster.height <= 0) return;
  // Held for the whole line, because loading a glyph replaces the contents of the face's single
  // glyph slot.
  std::lock_guard lock(face->mutex);
  FT_Face ft = face->get();
  const double scale = face_scale(ft, px);
  std::vector<uint8_t> grid;
  lay_out(ft, text, x, scale, [&](FT_UInt glyph, double pen) {
    draw_glyph(ft, glyph, pen, y, scale, raster, colour, grid);
  });
}

}  // namespace zorvel
