/*
 * Tests length and digits first and leaves the range to from_chars: 99999999999999999999 has 20
 * digits but overflows 64 bits, so ec is set and it is refused.
 */
#include "signal/account_id.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace zorvel {

bool is_valid_account_id(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value != 0;
}

}  // namespace zorvel
