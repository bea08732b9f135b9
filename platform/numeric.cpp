/*
 * Converts doubles to 32-bit integers, dealing with NaN and both bounds before the cast, so the
 * cast never meets a value it cannot represent.
 */
#include "platform/numeric.h"

#include <cmath>
#include <limits>

namespace zorvel {

int32_t saturate_i32(double value) {
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<int32_t>::min();
  constexpr double hi = std::numeric_limits<int32_t>::max();
  if (value <= lo) return std::numeric_limits<int32_t>::min();
  if (value >= hi) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Rounding can leave the range, so clamping follows it: 2147483647.5 becomes 2147483648, then
// 2147483647.
int32_t round_i32(double value) { return saturate_i32(std::round(value)); }

uint32_t round_u32(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  const double rounded = std::round(value);
  constexpr double hi = std::numeric_limits<uint32_t>::max();
  return rounded >= hi ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(rounded);
}

}  // namespace zorvel
