#pragma once

// The status card a playback window shows over the video while it connects or after it failed.

#include <cstdint>
#include <string_view>

#include "app/text.h"
#include "app/window/shared.h"

namespace zorvel::window {

// The three lines of the status card for one connection stage.
struct StageCopy {
  std::string_view title;
  std::string_view stage_line;
  std::string_view hint;
};

// The card's lines for a stage; Connected has none (empty texts).
StageCopy stage_copy(ConnectionStage stage);

// Card scale from the window's dpi and client size: 1 at 96 dpi and the default sizes, down to
// 0.65 for small windows, up to 4 for high dpi.
double card_scale(double dpi, int32_t width, int32_t height);
// The whole card, B,G,R,A, opaque; empty for an empty client area.
Raster paint_card(int32_t width, int32_t height, double dpi, const StageCopy& copy);
// Whether a client point hits the card's close button (bounds inclusive).
bool card_close_hit(int32_t width, int32_t height, double dpi, double x, double y);

}  // namespace zorvel::window
