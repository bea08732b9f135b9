#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async.h"
#include "platform/error.h"
#include "signal/auth.h"
#include "signal/diagnostics.h"
#include "signal/http.h"
#include "signal/relay.h"
#include "signal/rooms.h"
#include "signal/session_guard.h"
#include "signal/social.h"
#include "signal/store.h"

namespace zorvel {

inline constexpr size_t kSocialRequestPermits = 32;
inline constexpr size_t kSocialWaitPermits = 512;
inline constexpr int kListenBacklog = 128;
// How long a plain HTTP connection may take to send one request (head and body), and how long it
// may sit idle between requests. ZORVEL_HTTP_TIME_LIMIT (seconds) replaces it, for tests.
inline constexpr std::chrono::seconds kHttpTimeLimit{30};
// Largest request body the JSON body reader accepts.
inline constexpr size_t kJsonBodyLimit = 4096;

// The relay's state, created once and then passed by pointer. The settings never change after
// start; the tables are plain data of the relay's one event loop. Each feature is handed only its
// share (auth_share, social_share, relay_share), and no feature sees this record.
struct ServerState {
  std::optional<DiscordConfig> discord;
  std::optional<TableStore> store;
  std::vector<asio::ip::address> trusted_proxies;  // ZORVEL_TRUSTED_PROXIES
  std::shared_ptr<AuthState> auth;
  DiscordClient discord_http;
  SocialState social;
  Rooms rooms;
  PendingWrites writes;
};

AuthShare auth_share(ServerState& state);
SocialShare social_share(ServerState& state);
RelayShare relay_share(ServerState& state);

// The sign-in provider's settings from DISCORD_CLIENT_ID, DISCORD_CLIENT_SECRET and
// DISCORD_REDIRECT_URI, read in this order and no further than the first unset one.
std::optional<DiscordConfig> discord_config_from_env();

// The diagnostics storage for the given settings (container, account, key), or nothing when
// one is missing or breaks the storage service's naming rules. blob_endpoint is the endpoint
// pattern with "{account}" in it.
std::optional<DiagnosticsStorage> diagnostics_storage_from(
    const std::optional<std::string>& container, const std::optional<std::string>& account,
    const std::optional<std::string>& key, std::string_view blob_endpoint);

// A new ServerState with every table empty and every permit free.
ServerState new_server_state();

// The route table with its state attached.
struct Router {
  ServerState state;
  DiagnosticsContext diagnostics;
};
Router build_router(ServerState state);

// Hands one request to its route's handler, or answers it itself (404, 405): the one way in for
// the requests of every connection, whatever its protocol. The head must outlive the wait.
asio::awaitable<std::optional<HttpResponse>> route_request(Router* router,
                                                           const HttpRequestHead& head,
                                                           RequestIo io);

// The body of `zorvel serve`: returns only with an error. It must run on a runtime of one
// thread: that thread is the relay's event loop, which alone touches the rooms and connections.
asio::awaitable<Result<>> serve_relay(std::string addr);

inline constexpr std::string_view kDiscordConfigured = "Discord login: configured";
inline constexpr std::string_view kDiscordNotConfigured =
    "Discord login: not configured (set DISCORD_CLIENT_ID/SECRET/REDIRECT_URI)";
inline constexpr std::string_view kSessionsDurable = "Sessions: durable (Azure Table Storage)";
inline constexpr std::string_view kSessionsInMemory =
    "Sessions: in memory only, a restart signs everyone out (set ZORVEL_TABLE_ACCOUNT/KEY/NAME)";
std::string listening_line(std::string_view addr);
// "127.0.0.1:9000", "[::1]:9000".
std::string endpoint_text(const tcp::endpoint& endpoint);

}  // namespace zorvel
