#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "signal/auth.h"
#include "signal/http.h"

namespace zorvel {

inline constexpr std::string_view kUnknownSession = "unknown or expired session";
inline constexpr std::string_view kStorageUnavailable =
    "could not save or load friends; try again shortly";

// The token of an Authorization header value "Bearer <token>" (visible ASCII and tabs only, the
// token trimmed of blanks); nothing for any other value.
std::optional<std::string_view> bearer_token(std::string_view value);

// The session guard of the signed-in routes: the caller's identity from the bearer token of the
// request's first Authorization header, or the finished answer (401, or 503 when table storage
// fails).
asio::awaitable<std::expected<Identity, HttpResponse>> require_session(AuthShare auth,
                                                                       const HttpRequestHead& head);

}  // namespace zorvel
