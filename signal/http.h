#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/runtime.h"

namespace zorvel {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The head of a request (method, target, headers) as read before any body.
using HttpRequestHead = http::request_header<>;
using HttpResponse = http::response<http::string_body>;

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// An answer with a plain-text body.
HttpResponse plain_response(http::status status, std::string body);
// An answer with no body and no content type.
HttpResponse empty_response(http::status status);

// Whether a head declares a body longer than limit bytes. Heads are read with no body limit
// (each route sets its own) and Beast compares a declared length with the limit only while it
// reads the head, so a body reader refuses such a head itself: otherwise the client's figure
// sizes the buffer the body is read into.
bool declares_body_over(const http::request_parser<http::empty_body>& parser, uint64_t limit);

// The unread body of a request, for the handlers that read and limit it themselves. Reads the
// whole body, refusing one longer than limit bytes with the text "length limit exceeded".
struct BodyReadError {
  http::status status;  // 413 for a body over the limit, 400 otherwise
  std::string text;
};
using ReadBody =
    std::move_only_function<asio::awaitable<std::expected<std::string, BodyReadError>>(size_t)>;

// What a connection lends the router for one request besides its head: the router and the
// handlers know nothing of the protocol the request came in.
struct RequestIo {
  // The peer's address, which the per-client limits count by (none once the peer is gone).
  std::move_only_function<std::optional<asio::ip::address>()> client;
  ReadBody read_body;
  // Runs a handler that may wait long (the presence long-poll), ending it at once when the client
  // goes away, so that everything it holds goes back; nothing then.
  std::move_only_function<asio::awaitable<std::optional<HttpResponse>>(
      asio::awaitable<HttpResponse>)>
      watch;
  // Takes the connection over for a WebSocket, or returns the refusal; empty where a connection
  // cannot be taken over (HTTP/2): the request is then refused as one that does not upgrade.
  std::move_only_function<std::optional<HttpResponse>(const HttpRequestHead&)> upgrade;
};

// Hands one request to the router; the answer, or nothing when the connection was taken over or
// the client went away. The head must outlive the wait.
using RouteRequest =
    std::function<asio::awaitable<std::optional<HttpResponse>>(const HttpRequestHead&, RequestIo)>;

// True for a Content-Type of application/json or any application/...+json type, parameters
// allowed.
bool is_json_content_type(const HttpRequestHead& head);

// Decodes one part of an application/x-www-form-urlencoded text: "+" is a space, "%XX" a byte;
// bytes that do not form UTF-8 become U+FFFD.
std::string form_decode(std::string_view text);

// The values of the named keys of a query string; other keys are ignored, a named key given
// twice refuses the query.
struct QueryField {
  std::string_view key;
  std::optional<std::string>* target;
};
Result<> read_query(std::string_view query, std::initializer_list<QueryField> fields);

// The answer of the query-string reader to a query that does not fit its record.
HttpResponse query_rejection(std::string_view reason);

// ---- The client behind a proxy. ----

// ZORVEL_TRUSTED_PROXIES: the addresses of the proxies in front of the relay, comma-separated;
// none by default. Only these may say, in X-Forwarded-For, whom a request comes from.
inline constexpr char kTrustedProxiesSetting[] = "ZORVEL_TRUSTED_PROXIES";
inline constexpr std::string_view kNotAProxyAddress = "not an IP address";
// The addresses of a comma-separated list (white space around each allowed), IPv4-mapped IPv6
// addresses as IPv4; an error names the first entry that is not an address.
Result<std::vector<asio::ip::address>> parse_address_list(std::string_view text);

// The address a request comes from: the peer's own, unless the peer is a trusted proxy; then,
// reading X-Forwarded-For from the right (every such header in order, as one list), the first
// address that is not a trusted proxy, since each proxy appends the address it was reached from
// and everything left of the last untrusted one is the client's own to write. An entry may carry
// the port it was reached from ("10.2.0.7:4711", "[2001:db8::7]:443") or stand in brackets
// without one: it reads as its address. An entry that is not an address stops the walk at the
// hop that wrote it; a list of trusted proxies only gives its left-most.
asio::ip::address forwarded_client(const asio::ip::address& peer, const HttpRequestHead& head,
                                   std::span<const asio::ip::address> trusted);

}  // namespace zorvel
