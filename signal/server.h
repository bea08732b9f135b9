#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/async.h"
#include "platform/error.h"
#include "signal/auth.h"
#include "signal/diagnostics.h"
#include "signal/http.h"
#include "signal/relay.h"
#include "signal/social.h"
#include "signal/store.h"

namespace zorvel {

// The sign-in provider's OAuth client settings.
struct DiscordConfig {
  std::string client_id;
  std::string client_secret;  // a secret: never printed
  std::string redirect_uri;
};

inline constexpr size_t kSocialRequestPermits = 32;
inline constexpr size_t kSocialWaitPermits = 512;
inline constexpr int kListenBacklog = 128;
// Largest request body the JSON body reader accepts.
inline constexpr size_t kJsonBodyLimit = 2 * 1024 * 1024;

// The friends and presence feature's share of the relay's state.
struct SocialState {
  std::optional<TableStore> store;
  std::shared_ptr<AsyncGuarded<SocialMaps>> maps;
  std::shared_ptr<Semaphore> request_permits;
  std::shared_ptr<Semaphore> wait_permits;
  std::shared_ptr<AsyncMutex> change_lock;
};

// The relay's shared state. Each request gets its own copy: the settings are copied, and
// everything that changes at run time is shared behind a reference count.
struct ServerState {
  std::optional<DiscordConfig> discord;
  std::optional<TableStore> store;
  std::shared_ptr<AuthState> auth;
  DiscordClient discord_http;
  SocialState social;
  Rooms rooms;
};

// The sign-in provider's settings from DISCORD_CLIENT_ID, DISCORD_CLIENT_SECRET and
// DISCORD_REDIRECT_URI, read in this order and no further than the first unset one.
std::optional<DiscordConfig> discord_config_from_env();

// The diagnostics storage for the given settings (container, account, key), or nothing when
// one is missing or breaks the storage service's naming rules. blob_endpoint is the endpoint
// pattern with "{account}" in it.
std::optional<DiagnosticsStorage> diagnostics_storage_from(const std::optional<std::string>& container,
                                                           const std::optional<std::string>& account,
                                                           const std::optional<std::string>& key,
                                                           std::string_view blob_endpoint);

// A new ServerState with every table empty and every permit free.
ServerState new_server_state();

// The route table with its state attached.
struct Router {
  ServerState state;
  DiagnosticsContext diagnostics;
};
Router build_router(ServerState state);

// The session guard of the signed-in routes: the caller's identity, or the finished answer.
asio::awaitable<std::expected<Identity, HttpResponse>> require_session(const ServerState& state,
                                                                       const HttpRequestHead& head);

// The body of `zorvel serve`: returns only with an error.
asio::awaitable<Result<>> serve_relay(std::string addr);

inline constexpr std::string_view kDiscordConfigured = "Discord login: configured";
inline constexpr std::string_view kDiscordNotConfigured =
    "Discord login: not configured (set DISCORD_CLIENT_ID/SECRET/REDIRECT_URI)";
inline constexpr std::string_view kSessionsDurable = "Sessions: durable (Azure Table Storage)";
inline constexpr std::string_view kSessionsInMemory =
    "Sessions: in memory only, a restart signs everyone out (set ZORVEL_TABLE_ACCOUNT/KEY/NAME)";
inline constexpr std::string_view kUnknownSession = "unknown or expired session";
inline constexpr std::string_view kStorageUnavailable = "could not save or load friends; try again shortly";
std::string listening_line(std::string_view addr);

}  // namespace zorvel
