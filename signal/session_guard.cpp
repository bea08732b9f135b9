/*
 * Turns a request's Authorization header into the caller's Identity by cutting out the bearer
 * token and looking it up as a session, with each failure returned as a finished HTTP response.
 */
#include "signal/session_guard.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/console.h"

namespace zorvel {

std::optional<std::string_view> bearer_token(std::string_view value) {
  const bool readable = std::all_of(value.begin(), value.end(), [](char c) {
    // A plain char may be signed, which would make bytes from 128 up negative, so the range test
    // works on the unsigned value.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  if (value.empty() || !readable || !value.starts_with("Bearer ")) return std::nullopt;
  std::string_view token = value.substr(7);
  const size_t first = token.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // "Bearer  abc " leaves " abc " after the prefix; first is 1 and the last non-blank is 3, giving
  // "abc".
  return token.substr(first, token.find_last_not_of(" \t") - first + 1);
}

asio::awaitable<std::expected<Identity, HttpResponse>> require_session(
    AuthShare auth, const HttpRequestHead& head) {
  const auto unauthorised = [] {
    return std::unexpected(empty_response(http::status::unauthorized));
  };
  auto header = head.find(http::field::authorization);
  if (header == head.end()) co_return unauthorised();
  const std::optional<std::string_view> token = bearer_token(header->value());
  if (!token) co_return unauthorised();

  auto found = co_await lookup_session(auth, std::string(*token));
  if (!found) {
    console::err_line(
        fmt::format("[friends] storage operation failed: {}", found.error().message()));
    co_return std::unexpected(
        plain_response(http::status::service_unavailable, std::string(kStorageUnavailable)));
  }
  // The lookup worked but found no session, so this is a 401 with a text, unlike the empty 401 for
  // a bad header.
  if (!*found)
    co_return std::unexpected(
        plain_response(http::status::unauthorized, std::string(kUnknownSession)));
  co_return std::move(**found);
}

}  // namespace zorvel
