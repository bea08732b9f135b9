#pragma once

#include <concepts>
#include <limits>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvel {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Replaces each byte that does not start a well-formed character with U+FFFD.
std::string repair_utf8(std::string_view bytes);

// Makes text that another party controls (names from the relay, window titles, error texts
// from outside) safe to print: C0 and C1 controls, DEL and the bidirectional formatting
// characters are written as \u{XX}, and malformed UTF-8 becomes U+FFFD. Everything else,
// including line breaks' absence, is kept, so such text can neither forge a line nor drive
// the terminal.
std::string escape_foreign(std::string_view text);

// The same cut as escape_foreign's, and its mark, for text that another party controls on a
// line whose own format escapes it (a JSON string): nothing else is changed.
std::string cut_foreign(std::string_view text);

// Length in bytes of the Unicode White_Space character encoded at text[at], or 0 (also past the
// end). Works on any bytes: a malformed sequence is never taken for white space.
size_t white_space_at(std::string_view text, size_t at);

// The text without the Unicode White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The text with A-Z lowered; every other byte, UTF-8 included, is kept.
std::string ascii_lower(std::string_view text);
// Equal when compared byte by byte with A-Z lowered.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// The number reader's refusals, word for word: callers print them after their own context.
inline constexpr std::string_view kNumberEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kNumberInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kNumberTooSmall = "number too small to fit in target type";

// A whole decimal integer: an optional sign ("-" only where T is signed), then digits only, no
// blanks. Digits are read left to right, so a number that has already overflowed reports that
// before a later bad digit.
template <std::integral T>
Result<T> parse_decimal(std::string_view text) {
  if (text.empty()) return fail(std::string(kNumberEmpty));
  bool negative = false;
  if (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return fail(std::string(kNumberInvalidDigit));
  }
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return fail(std::string(kNumberInvalidDigit));
    const T digit = static_cast<T>(c - '0');
    if (negative) {
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        return fail(std::string(kNumberTooSmall));
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        return fail(std::string(kNumberTooLarge));
      }
      value = static_cast<T>(value * 10 + digit);
    }
  }
  return value;
}

}  // namespace zorvel
