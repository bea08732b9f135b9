#include "platform/url.h"

#include <algorithm>

namespace zorvel {
namespace {

bool scheme_character(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::string url_for_display(std::string_view url) {
  // Worked on the text, so that an address the URL reader refuses is cleaned too: the
  // authority follows "scheme://" and ends at the first "/", "?" or "#"; its user information
  // ends at its last "@".
  const auto separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::string(url);
  for (std::size_t i = 0; i < separator; ++i) {
    if (!scheme_character(url[i], i == 0)) return std::string(url);
  }
  const auto authority = separator + 3;
  const auto authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const auto at = url.substr(authority, authority_end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

}  // namespace zorvel
