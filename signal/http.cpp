#include "signal/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/text.h"

namespace zorvel {

HttpResponse plain_response(http::status status, std::string body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, kPlainText);
  response.body() = std::move(body);
  return response;
}

HttpResponse empty_response(http::status status) { return HttpResponse{status, 11}; }

bool declares_body_over(const http::request_parser<http::empty_body>& parser, uint64_t limit) {
  const auto length = parser.content_length();
  return length && *length > limit;
}

HttpResponse query_rejection(std::string_view reason) {
  return plain_response(http::status::bad_request,
                        fmt::format("Failed to deserialize query string: {}", reason));
}

bool is_json_content_type(const HttpRequestHead& head) {
  auto it = head.find(http::field::content_type);
  if (it == head.end()) return false;
  std::string mime(it->value().substr(0, it->value().find(';')));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.pop_back();
  std::transform(mime.begin(), mime.end(), mime.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!mime.starts_with("application/")) return false;
  std::string_view subtype = std::string_view(mime).substr(12);
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::string form_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Decoded bytes that are not UTF-8 are replaced, as form decoding does: every value read from
  // a query is text from then on, which answers may carry as JSON.
  return valid_utf8(out) ? out : repair_utf8(out);
}

Result<> read_query(std::string_view query, std::initializer_list<QueryField> fields) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    for (const auto& field : fields) {
      if (key != field.key) continue;
      if (field.target->has_value()) return fail(fmt::format("duplicate field `{}`", field.key));
      *field.target =
          form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
  }
  return Result<>();
}

}  // namespace zorvel
