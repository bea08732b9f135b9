#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/async.h"
#include "platform/error.h"
#include "platform/http_client.h"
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

  bool operator==(const Identity&) const = default;
};

// ---- Sign-in state. ----

// Where one browser sign-in stands.
struct LoginStatus {
  struct Pending {};
  struct Exchanging {};
  struct Ready {
    std::string session;  // the session token issued for this sign-in
  };
  struct Failed {
    std::string message;  // for the user
  };
  std::variant<Pending, Exchanging, Ready, Failed> value;
};

// A client as the sign-in limits count it: its address (an IPv4 address, or the /64 of an IPv6
// one, since one machine commonly holds a whole /64) and the network around it (an IPv4 /24, an
// IPv6 /48: what one site or one hosting customer commonly holds), so that neither many
// requests from one address nor many addresses of one network can take the whole table.
struct SignInClient {
  std::string address;
  std::string network;
};
SignInClient sign_in_client(const asio::ip::address& address);

struct LoginAttempt {
  LoginStatus status;
  std::chrono::steady_clock::time_point changed_at;  // expires 600 s after
  // Who started it; kept through every change.
  SignInClient client;
};

// Wall-clock times of sessions: 100-nanosecond ticks since 1601-01-01 UTC.
using FileTime = int64_t;
inline constexpr FileTime kUnixEpochFileTime = 116444736000000000;
inline constexpr FileTime kTicksPerSecond = 10'000'000;
FileTime file_time_now();

struct CachedSession {
  Identity identity;
  FileTime created = 0;  // expires 30 days after
};

// The relay's sign-in memory. Attempts are keyed by the hex SHA-256 of the poll key that the
// desktop client holds: that digest is the OAuth state the browser carries, so the browser's
// address alone cannot collect the session.
struct AuthTables {
  std::unordered_map<std::string, LoginAttempt> attempts;   // at most kMaxLoginAttempts
  std::unordered_map<std::string, CachedSession> sessions;  // at most kMaxCachedSessions
  std::optional<std::chrono::steady_clock::time_point> last_prune;
};

// The clocks of the sign-in state, replaceable in tests.
struct AuthClocks {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<FileTime()> wall = file_time_now;
};

// The tables behind one asynchronous mutex, held only while they are read or changed (never
// across network I/O); the clocks are fixed at creation.
struct AuthState {
  AsyncMutex mutex;
  AuthTables value;
  AuthClocks clocks;
};

inline constexpr size_t kMaxLoginAttempts = 1024;
// Attempts one address, and one network, may hold at once, so that no one client can fill the
// table for everyone: a network's share is an eighth of the table.
inline constexpr size_t kMaxClientLoginAttempts = 32;
inline constexpr size_t kMaxNetworkLoginAttempts = kMaxLoginAttempts / 8;
inline constexpr size_t kMaxCachedSessions = 4096;
inline constexpr std::chrono::seconds kLoginAttemptLifetime{600};
inline constexpr std::chrono::seconds kPruneInterval{1};
inline constexpr FileTime kSessionLifetime = FileTime{30} * 24 * 3600 * kTicksPerSecond;
inline constexpr size_t kTokenLength = 48;

// 48 characters of a-z, A-Z, 0-9 from the secure generator, each uniform.
std::string random_token();

std::optional<LoginAttempt> insert_login_attempt(AuthTables& tables, std::string key,
                                                 LoginAttempt attempt);
std::optional<LoginAttempt> remove_login_attempt(AuthTables& tables, const std::string& key);
// Removes the attempt when it is 600 s old or older at now.
void expire_login_attempt(AuthTables& tables, const std::string& key,
                          std::chrono::steady_clock::time_point now);
// Whether a new attempt may be stored: always below 1024 attempts; at 1024, prunes expired ones
// at most once a second and admits when room was made.
bool admit_login_attempt(AuthTables& tables, std::chrono::steady_clock::time_point now);
// Whether the client may start one more attempt: its address holds fewer than 32 places and its
// network fewer than 128. An attempt holds a place until it expires, is collected, or fails: a
// failed or cancelled attempt stays only to be reported to its poll, and when the table is full
// the oldest of those is dropped to make room (its poll then reads "unknown"; the browser has
// already shown the failure). The check reads every attempt once.
bool admit_client_attempt(AuthTables& tables, const SignInClient& client,
                          std::chrono::steady_clock::time_point now);

// Finishes an Exchanging attempt with the exchange's outcome: Ready with a new cached session,
// or Failed with the error's outermost message. "login attempt expired" when the attempt is
// gone or no longer Exchanging.
Result<Identity> complete_login(AuthTables& tables, const AuthClocks& clocks,
                                const std::string& key, Result<Identity> outcome);
// Caches the session, evicting the oldest entries while the cache is full.
void session_cache_insert(AuthTables& tables, std::string token, CachedSession session);

inline bool session_expired(FileTime created, FileTime now) {
  return now - created >= kSessionLifetime;
}

// ---- Sessions in table storage. ----

inline constexpr std::string_view kSessionPartition = "session";
inline constexpr std::string_view kCouldNotReachTable = "could not reach table storage";
inline constexpr std::string_view kSessionReadRejected = "table storage rejected the session read";
inline constexpr std::string_view kSessionRowUnreadable =
    "table storage returned an unreadable session row";
inline constexpr std::string_view kSessionWriteRejected =
    "table storage rejected the session write";
inline constexpr std::string_view kSessionDeleteRejected =
    "table storage rejected the session delete";

// The stored form of a session: the token only as its digest.
struct SessionRow {
  Identity identity;
  std::string created_at;  // whole seconds since 1970, decimal
};
std::string encode_session_row(std::string_view row_key, const SessionRow& row);
Result<SessionRow> parse_session_row(std::string_view body);
// A CreatedAt text as a session time: an optional "+" and decimal digits; anything else, and a
// time past the largest file time, reads as 1970 (expired).
FileTime created_from_text(std::string_view text);
// Whole seconds since 1970 of a file time, "0" before 1970.
std::string created_at_text(FileTime time);

// The identity of a live session, nothing for an unknown or expired token, or an error when
// table storage fails. Takes no lock of the room table. The token is never printed or kept.
asio::awaitable<Result<std::optional<Identity>>> lookup_session_in(
    AuthState& auth, const std::optional<TableStore>& store, std::string token);

// ---- The sign-in provider. ----

// The relay's client of the provider: its web and API origin, its avatar origin and one HTTP
// client shared by every exchange.
struct DiscordClient {
  std::string web;  // ZORVEL_DISCORD_URL, default https://discord.com
  std::string cdn;  // ZORVEL_DISCORD_CDN_URL, default https://cdn.discordapp.com
  std::shared_ptr<HttpService> http;
};
// The provider's token and user answers are well under 1 KiB; the limit leaves room for fields
// it may add, and keeps an answer of any other size from growing the relay.
inline constexpr size_t kDiscordAnswerLimit = 16 * 1024;
inline constexpr HttpClientSettings kDiscordHttp{std::chrono::seconds(10), std::chrono::seconds(30),
                                                 false, kDiscordAnswerLimit};
DiscordClient discord_client_from_env();

// The provider's answers to the token request (its access token) and to the user request (the
// account, its avatar under `cdn`).
Result<std::string> parse_token_response(std::string_view body);
Result<Identity> parse_discord_user(std::string_view body, std::string_view cdn);

// Exchanges an authorisation code for the account's identity (token request, then user request).
asio::awaitable<Result<Identity>> exchange_discord_code(const DiscordClient& client,
                                                        const DiscordConfig& config,
                                                        std::string code);

// The sign-in feature's share of the relay's state: its settings and clients, read only, and its
// memory. Everything pointed to lives as long as the relay. The handlers and the lookup run on
// the relay's event loop; storage and provider requests run on their HTTP service's own threads
// and resume the caller on its executor, so nothing blocks the loop.
struct AuthShare {
  const std::optional<DiscordConfig>* discord = nullptr;
  const std::optional<TableStore>* store = nullptr;  // absent: sessions are kept in memory only
  const DiscordClient* discord_http = nullptr;
  AuthState* state = nullptr;
};

// The identity of a live session through the sign-in share (see lookup_session_in).
asio::awaitable<Result<std::optional<Identity>>> lookup_session(AuthShare auth, std::string token);

// ---- Routes. ----

// client: who sent the request (sign_in_client of its address, forwarded_client).
asio::awaitable<HttpResponse> auth_start(AuthShare auth, SignInClient client);
asio::awaitable<HttpResponse> auth_callback(AuthShare auth, std::string query);
asio::awaitable<HttpResponse> auth_poll(AuthShare auth, std::string query);

// The browser's result page.
HttpResponse login_result_page(std::string_view heading, std::string_view message);
std::string html_escape(std::string_view text);

inline constexpr std::string_view kDiscordNotConfiguredOnRelay =
    "Discord login is not configured on this relay";
inline constexpr std::string_view kTooManyLoginAttempts =
    "too many login attempts; try again later";
inline constexpr std::string_view kLoginAttemptExpired = "login attempt expired";
inline constexpr std::string_view kUnknownLoginAttempt = "unknown or expired login attempt";
inline constexpr std::string_view kLoginWasCancelled = "Login was cancelled";
inline constexpr std::string_view kSessionNotPersisted = "[auth] session was not persisted: ";

}  // namespace zorvel
