#include "signal/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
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

// ---- The client behind a proxy. ----

namespace {

// One address as the limits compare them: an IPv4-mapped IPv6 address is the IPv4 address (a
// relay listening on an IPv6 socket sees IPv4 peers that way).
asio::ip::address plain_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::optional<asio::ip::address> read_address(std::string_view text) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(trim_white_space(text), ec);
  if (ec) return std::nullopt;
  return plain_address(address);
}

// One X-Forwarded-For entry: an address, or one with the port the proxy saw ("10.2.0.7:4711",
// "[2001:db8::7]:443"), or a bracketed IPv6 address without one; some front ends write the
// client's port too. Anything else is no address.
std::optional<asio::ip::address> read_forwarded_address(std::string_view text) {
  text = trim_white_space(text);
  if (auto address = read_address(text)) return address;
  std::string_view host = text;
  std::optional<std::string_view> port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    // Brackets are IPv6's.
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    // Without brackets only an IPv4 address takes a port: an IPv6 one is all colons.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port) {
    uint16_t number = 0;
    const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (port->empty() || ec != std::errc() || end != port->data() + port->size())
      return std::nullopt;
  }
  if (host.empty() || host != trim_white_space(host)) return std::nullopt;
  return read_address(host);
}

// Calls visit with each comma-separated entry of text from the right; stops when it returns
// false.
template <typename Visit>
bool each_entry_from_right(std::string_view text, Visit&& visit) {
  for (;;) {
    const size_t comma = text.rfind(',');
    const std::string_view entry = comma == std::string_view::npos ? text : text.substr(comma + 1);
    if (!visit(entry)) return false;
    if (comma == std::string_view::npos) return true;
    text = text.substr(0, comma);
  }
}

}  // namespace

Result<std::vector<asio::ip::address>> parse_address_list(std::string_view text) {
  std::vector<asio::ip::address> addresses;
  if (trim_white_space(text).empty()) return addresses;
  for (;;) {
    const size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    const auto address = read_address(entry);
    if (!address) {
      return fail(Error(
          fmt::format("'{}': {}", escape_foreign(trim_white_space(entry)), kNotAProxyAddress)));
    }
    addresses.push_back(*address);
    if (comma == std::string_view::npos) return addresses;
    text.remove_prefix(comma + 1);
  }
}

asio::ip::address forwarded_client(const asio::ip::address& peer, const HttpRequestHead& head,
                                   std::span<const asio::ip::address> trusted) {
  const auto is_trusted = [&](const asio::ip::address& address) {
    return std::find(trusted.begin(), trusted.end(), address) != trusted.end();
  };
  asio::ip::address client = plain_address(peer);
  if (!is_trusted(client)) return client;
  // Header fields of one name read as one list joined in order: the last field is walked first.
  std::vector<std::string_view> fields;
  for (const auto& field : head) {
    if (beast::iequals(field.name_string(), "X-Forwarded-For")) fields.push_back(field.value());
  }
  for (auto field = fields.rbegin(); field != fields.rend(); ++field) {
    const bool all_trusted = each_entry_from_right(*field, [&](std::string_view entry) {
      const auto address = read_forwarded_address(entry);
      if (!address) return false;
      client = *address;
      return is_trusted(client);
    });
    if (!all_trusted) break;
  }
  return client;
}

}  // namespace zorvel
