#include "platform/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace zorvel {
namespace {

struct Decoded {
  char32_t code;
  size_t length;
};

// Decodes one scalar value at the start of bytes, or nothing when it is malformed.
std::optional<Decoded> decode_one(std::string_view bytes) {
  const auto b0 = static_cast<uint8_t>(bytes[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t length;
  char32_t code;
  char32_t minimum;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, code = b0 & 0x1F, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, code = b0 & 0x0F, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, code = b0 & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (bytes.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{code, length};
}

bool needs_escape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

size_t white_space_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) -> unsigned {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0x100;
  };
  const unsigned b0 = byte(0);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2) return (byte(1) == 0x85 || byte(1) == 0xA0) ? 2 : 0;  // U+0085, U+00A0
  if (b0 == 0xE1) return (byte(1) == 0x9A && byte(2) == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (byte(1) == 0x80 && byte(2) == 0x80) ? 3 : 0;  // U+3000
  if (b0 == 0xE2) {
    const unsigned b1 = byte(1), b2 = byte(2);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  while (const size_t n = white_space_at(text, 0)) text.remove_prefix(n);
  // From the end: a character of each possible width that ends at the last byte.
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (size_t back = 1; back <= 3 && back <= text.size(); ++back) {
      if (white_space_at(text, text.size() - back) == back) {
        text.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto decoded = decode_one(bytes);
    if (!decoded) return false;
    bytes.remove_prefix(decoded->length);
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto decoded = decode_one(bytes);
    const size_t length = decoded ? decoded->length : 1;
    if (decoded) {
      out.append(bytes.substr(0, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    bytes.remove_prefix(length);
  }
  return out;
}

namespace {
// Foreign text longer than this (in bytes as received) is cut at the first character that
// starts past it and marked, so that no other party can flood the console: a relay's error of
// 60 MiB would otherwise be printed whole.
constexpr std::size_t kForeignTextLimit = 2048;
constexpr std::string_view kForeignTextCut = " [cut: {} more bytes]";

// Where the first character starting at or past the limit begins (a malformed byte counts as
// one character), or the text's end.
std::size_t foreign_text_end(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && at < kForeignTextLimit) {
    const auto decoded = decode_one(text.substr(at));
    at += decoded ? decoded->length : 1;
  }
  return at;
}
}  // namespace

std::string cut_foreign(std::string_view text) {
  const std::size_t end = foreign_text_end(text);
  std::string out(text.substr(0, end));
  if (end < text.size()) out += fmt::format(fmt::runtime(kForeignTextCut), text.size() - end);
  return out;
}

std::string escape_foreign(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kForeignTextLimit));
  const std::size_t whole = text.size();
  while (!text.empty()) {
    if (whole - text.size() >= kForeignTextLimit) {
      out += fmt::format(fmt::runtime(kForeignTextCut), text.size());
      break;
    }
    const auto decoded = decode_one(text);
    if (!decoded) {
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
      continue;
    }
    if (needs_escape(decoded->code)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(decoded->code));
    } else {
      out.append(text.substr(0, decoded->length));
    }
    text.remove_prefix(decoded->length);
  }
  return out;
}

}  // namespace zorvel
