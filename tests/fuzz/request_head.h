#pragma once
// Reads an HTTP request head the way the relay's connections do (Beast's parser, no body limit
// while the head is read), for the targets of the relay's routes.

#include <boost/beast/http.hpp>
#include <optional>
#include <string_view>

#include "signal/http.h"

namespace zorvel::fuzz {

// The parser after the head of `bytes` was read, and how many bytes the head took; nothing when
// the head is malformed or incomplete.
inline bool read_head(http::request_parser<http::empty_body>& parser, std::string_view bytes,
                      size_t& used) {
  parser.body_limit(boost::none);
  parser.eager(false);
  used = 0;
  while (!parser.is_header_done()) {
    beast::error_code ec;
    const size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec || n == 0) return false;
    used += n;
  }
  return true;
}

}  // namespace zorvel::fuzz
