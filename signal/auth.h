#pragma once

#include <optional>
#include <string>

#include "platform/async.h"
#include "platform/error.h"
#include "signal/http.h"
#include "signal/store.h"

namespace zorvel {

// The sign-in provider's OAuth client settings.
struct DiscordConfig {
  std::string client_id;
  std::string client_secret;  // a secret: never printed
  std::string redirect_uri;
};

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

// The sign-in feature's share of the relay's state: its settings, read only, and its memory.
// Everything pointed to lives as long as the relay. The handlers and the lookup run on the
// relay's event loop: blocking work (table storage, the provider's HTTP) goes to the blocking
// pool (run_blocking) and its result comes back to the loop.
struct AuthShare {
  const std::optional<DiscordConfig>* discord = nullptr;
  const std::optional<TableStore>* store = nullptr;  // absent: sessions are kept in memory only
  const HttpClientSettings* discord_http = nullptr;
  AuthState* state = nullptr;
};

// The identity of a live session, nothing for an unknown or expired token, or an error when
// table storage fails. Never touches the room table. The token is never printed or kept.
asio::awaitable<Result<std::optional<Identity>>> lookup_session(AuthShare auth, std::string token);

// Handlers of the sign-in routes.
asio::awaitable<HttpResponse> auth_start(AuthShare auth);
asio::awaitable<HttpResponse> auth_callback(AuthShare auth, std::string query);
asio::awaitable<HttpResponse> auth_poll(AuthShare auth, std::string query);

inline constexpr std::string_view kSignInNotAvailable = "sign-in is not available on this relay";

}  // namespace zorvel
