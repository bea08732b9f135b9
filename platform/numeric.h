#pragma once

#include <cstdint>

namespace zorvel {

// Float-to-integer conversions for sizes, positions and glyph bounds. Out-of-range values clamp
// to the type's limits instead of being undefined, and a NaN gives 0.

// Truncates toward zero.
int32_t saturate_i32(double value);
// Rounds halves away from zero.
int32_t round_i32(double value);
// Rounds halves away from zero; negatives give 0.
uint32_t round_u32(double value);

}  // namespace zorvel
