#pragma once

#include <optional>
#include <string>

#include "platform/async.h"
#include "platform/error.h"
#include "signal/http.h"

namespace zorvel {

struct ServerState;

// An account's public identity.
struct Identity {
  std::string id;
  std::string name;
  std::optional<std::string> avatar_url;
};

// The relay's sign-in memory: login attempts and cached sessions (with the instant of the last
// pruning of attempts), behind one asynchronous mutex. Created empty at start; the sign-in
// routes fill it.
struct AuthTables {};
using AuthState = AsyncGuarded<AuthTables>;

// The identity of a live session, nothing for an unknown or expired token, or an error when
// table storage fails. Takes no lock of the room table. The token is never printed or kept.
asio::awaitable<Result<std::optional<Identity>>> lookup_session(const ServerState& state,
                                                                std::string token);

// Handlers of the sign-in routes.
asio::awaitable<HttpResponse> auth_start(ServerState state);
asio::awaitable<HttpResponse> auth_callback(ServerState state, std::string query);
asio::awaitable<HttpResponse> auth_poll(ServerState state, std::string query);

inline constexpr std::string_view kSignInNotAvailable = "sign-in is not available on this relay";

}  // namespace zorvel
