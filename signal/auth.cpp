/*
 * Signs users in through the provider's OAuth code flow and keeps their sessions. auth_start makes
 * an attempt, auth_callback takes it from Pending through Exchanging to Ready or Failed, and
 * auth_poll hands the outcome to the program and removes the attempt. Attempts and cached sessions
 * share AuthTables under the AuthState mutex; it is not held during requests to the provider or
 * the table store, so auth_callback checks its attempt again after the exchange. When a table
 * store is set, sessions are written there too, and lookup_session_in refills the cache from it.
 */
#include "signal/auth.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/random.h"
#include "platform/text.h"
#include "signal/account_id.h"
#include "signal/json.h"

namespace zorvel {
namespace {

// random_token picks from this by byte % size, so its length, 62, must divide kUnbiasedBound (4 x
// 62 = 248); a longer or shorter alphabet needs a new bound.
constexpr std::string_view kTokenAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The largest multiple of 62 that fits a byte: bytes at or above it are drawn again, so that
// every character is equally likely.
constexpr unsigned kUnbiasedBound = 248;
// The last second since 1970 whose file time fits 64 bits.
constexpr uint64_t kLastFileTimeSecond = static_cast<uint64_t>(
    (std::numeric_limits<FileTime>::max() - kUnixEpochFileTime) / kTicksPerSecond);

constexpr std::string_view kDefaultDiscordUrl = "https://discord.com";
constexpr std::string_view kDefaultDiscordCdnUrl = "https://cdn.discordapp.com";
constexpr std::string_view kNoCode = "Discord did not return a code.";
constexpr std::string_view kDiscordLoginNotConfigured = "Discord login is not configured";
constexpr std::string_view kSignedInMessage = "You can close this tab and go back to zorvel.";

constexpr std::string_view kPageStyle =
    " body{background:#070708;color:#e6e0d1;font:15px/1.6 system-ui,sans-serif;\n"
    "      display:grid;place-items:center;height:100vh;margin:0;text-align:center}\n"
    " h1{color:#ff5a1f;font-size:1.35rem;margin:0 0 .75rem}\n"
    " hr{width:28px;height:2px;border:0;background:#ff5a1f;margin:0 auto .75rem}\n"
    " p{color:#99948a;margin:0}\n";
// The result page carries its style inline, which 'unsafe-inline' permits; scripts, images and
// other loads fall under default-src 'none', so adding one to the page means changing this too.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'";

// Answers of the sign-in routes carry tokens or end a sign-in: no cache may keep them.
HttpResponse no_store(HttpResponse response) {
  response.set(http::field::cache_control, "no-store");
  return response;
}

// The 11 is HTTP/1.1 in Beast's numbering.
HttpResponse json_answer(std::string body) {
  HttpResponse response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return no_store(std::move(response));
}

HttpResponse query_refusal(const Error& error) {
  return no_store(query_rejection(error.message()));
}

}  // namespace

// ---- Provider answers. ----

Result<std::string> parse_token_response(std::string_view body) {
  std::string access_token;
  const json::Field fields[] = {{"access_token", &access_token}};
  if (auto read = json::read_struct_text(body, "struct TokenResponse", fields); !read) {
    return fail(std::move(read.error()));
  }
  return access_token;
}

// The provider's avatar hash: 32 lower-case hex digits, with "a_" in front for an animated one.
bool is_avatar_hash(std::string_view avatar) {
  // One prefix at most is taken off, so both forms meet the same test: "a_" plus 32 digits passes,
  // while "a_" alone leaves an empty text and fails on its size.
  if (avatar.starts_with("a_")) avatar.remove_prefix(2);
  return avatar.size() == 32 && std::all_of(avatar.begin(), avatar.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<Identity> parse_discord_user(std::string_view body, std::string_view cdn) {
  std::string id;
  std::string username;
  std::optional<std::string> global_name;
  std::optional<std::string> avatar;
  const json::Field fields[] = {
      {"id", &id}, {"username", &username}, {"global_name", &global_name}, {"avatar", &avatar}};
  if (auto read = json::read_struct_text(body, "struct DiscordUser", fields); !read) {
    return fail(std::move(read.error()));
  }
  // The id names the account everywhere (friends, visible_to lists): one of another form ends
  // the sign-in. The avatar goes into an address that other users' programs open: one that is
  // not of the provider's own form is dropped, and the account signs in without a picture.
  if (!is_valid_account_id(id)) return fail(std::string(kInvalidAccountId));
  // A global_name that is present wins, even an empty one; username serves only when it is absent.
  Identity identity{std::move(id), global_name ? std::move(*global_name) : std::move(username),
                    std::nullopt};
  // Uses identity.id because id was moved from above. By now the id is all digits and the hash has
  // its checked form, so neither needs escaping in the address.
  if (avatar && is_avatar_hash(*avatar))
    identity.avatar_url = fmt::format("{}/avatars/{}/{}.png?size=64", cdn, identity.id, *avatar);
  return identity;
}

namespace {

// The error of an answer that is not 2xx: the step's text over the status.
Error rejected(std::string_view text, long status) {
  return Error(fmt::format("status {}", status_text(status))).context(std::string(text));
}

// ---- Session rows. ----

asio::awaitable<void> delete_session_row(const TableStore& store, const std::string& resource) {
  auto request = sign_table_request(store, "DELETE", resource);
  if (!request) co_return;
  // If-Match with * matches whatever version of the row exists, so the delete does not depend on
  // having read its tag. The header is added after signing and is not among what
  // sign_table_request was given.
  request->headers.push_back({"If-Match", "*"});
  // Every outcome is the same to the caller: the row is found expired again next time.
  (void)co_await store.client->send(std::move(*request));
}

asio::awaitable<Result<>> write_session_row(const TableStore& store, const std::string& token,
                                            const Identity& identity, FileTime created) {
  // The table gets the token's SHA-256 and never the token. lookup_session_in finds the row by the
  // same hash, so the two must keep hashing alike.
  const std::string row_key = sha256_hex(token);
  auto request =
      sign_table_request(store, "PUT", entity_resource(store.table, kSessionPartition, row_key));
  if (!request) co_return fail(std::move(request.error()));
  request->headers.push_back({"Content-Type", "application/json"});
  request->body = encode_session_row(row_key, SessionRow{identity, created_at_text(created)});
  request->has_body = true;
  auto reply = co_await store.client->send(std::move(*request));
  // No reply at all and a reply outside 2xx get different texts, so the log line tells an
  // unreachable table from a refused write.
  if (!reply) co_return fail(std::move(reply.error()).context(std::string(kCouldNotReachTable)));
  if (!is_success(reply->status)) co_return fail(rejected(kSessionWriteRejected, reply->status));
  co_return Result<>();
}

}  // namespace

// ---- Sign-in state. ----

FileTime file_time_now() {
  // Turns nanoseconds since 1970 into ticks of 100 ns and shifts them to the file time origin: one
  // second after 1970 is kUnixEpochFileTime + 10,000,000. This is wall time and may jump when the
  // clock is set.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return kUnixEpochFileTime +
         std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
}

// Draws 64 bytes at a time until enough of them have been usable. Byte 61 gives '9', byte 62 wraps
// round to 'a', and 248 to 255 are skipped, so the number of draws is not fixed.
std::string random_token() {
  std::string token;
  token.reserve(kTokenLength);
  unsigned char bytes[64];
  while (token.size() < kTokenLength) {
    random_bytes(bytes, sizeof bytes);
    for (unsigned char byte : bytes) {
      if (byte >= kUnbiasedBound) continue;
      token.push_back(kTokenAlphabet[byte % kTokenAlphabet.size()]);
      if (token.size() == kTokenLength) break;
    }
  }
  return token;
}

std::optional<LoginAttempt> insert_login_attempt(AuthTables& tables, std::string key,
                                                 LoginAttempt attempt) {
  // attempt is copied in, so that it is still whole for the exchange below when the key is already
  // taken. In that case the new attempt replaces the old one, which is returned.
  auto [it, inserted] = tables.attempts.try_emplace(std::move(key), attempt);
  if (inserted) return std::nullopt;
  return std::exchange(it->second, std::move(attempt));
}

std::optional<LoginAttempt> remove_login_attempt(AuthTables& tables, const std::string& key) {
  auto it = tables.attempts.find(key);
  if (it == tables.attempts.end()) return std::nullopt;
  // Moved out first, since erase destroys the entry that it points to.
  LoginAttempt removed = std::move(it->second);
  tables.attempts.erase(it);
  return removed;
}

namespace {
// Age counts from changed_at, which is set anew with each change of status, so every step of a
// sign-in gets a full lifetime. An age equal to the lifetime is expired; a changed_at later than
// now counts as fresh.
bool attempt_expired(const LoginAttempt& attempt, std::chrono::steady_clock::time_point now) {
  return now >= attempt.changed_at && now - attempt.changed_at >= kLoginAttemptLifetime;
}
}  // namespace

// Called before the routes look an attempt up, so that an expired one looks the same to them as
// one that never existed. The caller holds the mutex, as for the other functions that take
// AuthTables.
void expire_login_attempt(AuthTables& tables, const std::string& key,
                          std::chrono::steady_clock::time_point now) {
  auto it = tables.attempts.find(key);
  if (it != tables.attempts.end() && attempt_expired(it->second, now)) tables.attempts.erase(it);
}

bool admit_login_attempt(AuthTables& tables, std::chrono::steady_clock::time_point now) {
  if (tables.attempts.size() < kMaxLoginAttempts) return true;
  // A full table is swept at most once per kPruneInterval. Until the next sweep is due it refuses
  // newcomers, even if some attempts have expired in the meantime.
  if (tables.last_prune && (now < *tables.last_prune || now - *tables.last_prune < kPruneInterval))
    return false;
  std::erase_if(tables.attempts,
                [&](const auto& entry) { return attempt_expired(entry.second, now); });
  // Noted even when the sweep freed nothing, so a table full of live attempts also waits out the
  // interval.
  tables.last_prune = now;
  return tables.attempts.size() < kMaxLoginAttempts;
}

// One pass tallies the client's live attempts and finds the oldest failed one. It has to run
// before admit_login_attempt: the entry it may erase brings a full table to one below the limit,
// and that function then admits without a sweep.
bool admit_client_attempt(AuthTables& tables, const SignInClient& client,
                          std::chrono::steady_clock::time_point now) {
  size_t from_address = 0;
  size_t from_network = 0;
  auto oldest_failed = tables.attempts.end();
  for (auto it = tables.attempts.begin(); it != tables.attempts.end(); ++it) {
    const LoginAttempt& attempt = it->second;
    if (std::holds_alternative<LoginStatus::Failed>(attempt.status.value)) {
      // Failed attempts wait only for their message to be fetched. They do not count against the
      // client, and they are the ones given up when space is short.
      if (oldest_failed == tables.attempts.end() ||
          attempt.changed_at < oldest_failed->second.changed_at) {
        oldest_failed = it;
      }
      continue;
    }
    // Pending, Exchanging and Ready attempts count until they expire or are collected. The address
    // is compared only within the same network, which works because sign_in_client derives both
    // from one address and the network is the wider of the two.
    if (attempt_expired(attempt, now) || attempt.client.network != client.network) continue;
    ++from_network;
    if (attempt.client.address == client.address) ++from_address;
  }
  // The new attempt is not in the tallies yet, hence >=: a client that already has
  // kMaxClientLoginAttempts live ones is refused.
  if (from_address >= kMaxClientLoginAttempts || from_network >= kMaxNetworkLoginAttempts)
    return false;
  // Reached only by a client within its limits, so a refused one cannot push out another's result.
  // Whoever polls for the erased attempt is told "unknown".
  if (tables.attempts.size() >= kMaxLoginAttempts && oldest_failed != tables.attempts.end())
    tables.attempts.erase(oldest_failed);
  return true;
}

namespace {

// The address with every bit past the first `bits` cleared.
template <typename Bytes>
Bytes network_bytes(Bytes bytes, size_t bits) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The number of leading bits to keep in this byte, 0 to 8; the comparison guards the unsigned
    // subtraction against wrapping below zero. For 20 bits the third byte keeps 20 - 16 = 4, and
    // 0xff00 >> 4 cut to a byte is 0xf0. Keeping 8 gives 0xff and keeping 0 gives 0x00.
    const size_t kept = bits > 8 * i ? std::min<size_t>(bits - 8 * i, 8) : 0;
    bytes[i] &= static_cast<unsigned char>(0xff00 >> kept);
  }
  return bytes;
}

}  // namespace

SignInClient sign_in_client(const asio::ip::address& address) {
  std::optional<asio::ip::address_v4> v4;
  if (address.is_v4()) {
    v4 = address.to_v4();
  } else if (address.to_v6().is_v4_mapped()) {
    // A v4-mapped address is counted as the IPv4 address inside it. Its first 64 bits are the same
    // for all mapped addresses, so without this step every such client would share a single /64
    // and its limits.
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (v4) {
    const asio::ip::address_v4 network(network_bytes(v4->to_bytes(), 24));
    return SignInClient{v4->to_string(), network.to_string() + "/24"};
  }
  // A single IPv6 host can usually pick among many addresses in its /64, so the /64 stands for the
  // address and the /48 for the network.
  const auto bytes = address.to_v6().to_bytes();
  return SignInClient{asio::ip::address_v6(network_bytes(bytes, 64)).to_string() + "/64",
                      asio::ip::address_v6(network_bytes(bytes, 48)).to_string() + "/48"};
}

// Ends an exchange, with the mutex held by the caller. The attempt must still be Exchanging: if it
// has expired or gone, the result is an error even when the provider accepted the user, and no
// session is made.
Result<Identity> complete_login(AuthTables& tables, const AuthClocks& clocks,
                                const std::string& key, Result<Identity> outcome) {
  auto it = tables.attempts.find(key);
  if (it == tables.attempts.end() ||
      !std::holds_alternative<LoginStatus::Exchanging>(it->second.status.value)) {
    return fail(std::string(kLoginAttemptExpired));
  }
  if (outcome) {
    std::string token = random_token();
    // Attempts age by the monotonic clock, which does not jump. Sessions carry wall time, because
    // their creation time also goes to the table and must mean the same after a restart.
    const auto now = clocks.monotonic();
    const FileTime wall = clocks.wall();
    // The session goes in before the attempt turns Ready, so the token a poll finds there has
    // already been cached. Inserting touches only tables.sessions, so the iterator into attempts
    // stays valid.
    session_cache_insert(tables, token, CachedSession{*outcome, wall});
    it->second.status = LoginStatus{LoginStatus::Ready{std::move(token)}};
    it->second.changed_at = now;
    return outcome;
  }
  // Only the outermost text is kept for the program; the inner causes, such as a status number,
  // are left out.
  it->second.status = LoginStatus{LoginStatus::Failed{outcome.error().outermost()}};
  it->second.changed_at = clocks.monotonic();
  return outcome;
}

void session_cache_insert(AuthTables& tables, std::string token, CachedSession session) {
  // Erasing the same token first lets emplace store the new value, which it would not do over an
  // existing key, and keeps a refresh from pushing out some other session.
  tables.sessions.erase(token);
  // Evicts by creation time, not by last use, with a linear scan for each eviction. An evicted
  // session can come back through lookup_session_in if it has a row in the table. The limit must
  // be above zero, or an empty map would enter the loop.
  while (tables.sessions.size() >= kMaxCachedSessions) {
    auto oldest = tables.sessions.begin();
    for (auto it = tables.sessions.begin(); it != tables.sessions.end(); ++it) {
      if (it->second.created < oldest->second.created) oldest = it;
    }
    tables.sessions.erase(oldest);
  }
  tables.sessions.emplace(std::move(token), std::move(session));
}

// ---- Session rows. ----

std::string encode_session_row(std::string_view row_key, const SessionRow& row) {
  // The names from "Id" to "CreatedAt" are the ones parse_session_row reads, so a rename has to be
  // made in both, and rows already stored keep the old name.
  json::Writer out;
  out.begin_object();
  out.key("PartitionKey").string(kSessionPartition);
  out.key("RowKey").string(row_key);
  out.key("Id").string(row.identity.id);
  out.key("Name").string(row.identity.name);
  out.key("AvatarUrl").optional_string(row.identity.avatar_url);
  out.key("CreatedAt").string(row.created_at);
  out.end_object();
  return out.take();
}

Result<SessionRow> parse_session_row(std::string_view body) {
  SessionRow row;
  const json::Field fields[] = {{"Id", &row.identity.id},
                                {"Name", &row.identity.name},
                                {"AvatarUrl", &row.identity.avatar_url},
                                {"CreatedAt", &row.created_at}};
  if (auto read = json::read_struct_text(body, "struct SessionRow", fields); !read) {
    return fail(std::move(read.error()));
  }
  return row;
}

FileTime created_from_text(std::string_view text) {
  const auto parsed = parse_decimal<uint64_t>(text);
  // Text that is no number, or a number too large for the multiplication below, counts as second
  // 0. The session then dates from 1970, the earliest time this can return, and the lookup does
  // not fail.
  const uint64_t seconds = parsed && *parsed <= kLastFileTimeSecond ? *parsed : 0;
  return kUnixEpochFileTime + static_cast<FileTime>(seconds) * kTicksPerSecond;
}

// Drops the fraction: 1.9 seconds after 1970 is written as "1", so a time read back can be up to a
// second earlier. Times before 1970 become "0", which keeps the subtraction from going below zero.
std::string created_at_text(FileTime time) {
  if (time < kUnixEpochFileTime) return "0";
  return std::to_string((time - kUnixEpochFileTime) / kTicksPerSecond);
}

asio::awaitable<Result<std::optional<Identity>>> lookup_session_in(
    AuthState& auth, const std::optional<TableStore>& store, std::string token) {
  {
    // The guard ends with this block, so other requests are not held up while the table is asked.
    auto guard = co_await auth.mutex.lock();
    const FileTime now = auth.clocks.wall();
    auto& sessions = auth.value.sessions;
    if (auto it = sessions.find(token); it != sessions.end()) {
      if (!session_expired(it->second.created, now))
        co_return std::optional<Identity>(it->second.identity);
      // No return here: the lookup goes on to the table, where the session's row can be found
      // expired and be deleted as well.
      sessions.erase(it);
    }
  }
  // Without a table the cache is all there is, and a token it lacks is an unknown session, not an
  // error.
  if (!store) co_return std::optional<Identity>();

  const std::string resource = entity_resource(store->table, kSessionPartition, sha256_hex(token));
  auto request = sign_table_request(*store, "GET", resource);
  if (!request) co_return fail(std::move(request.error()));
  auto reply = co_await store->client->send(std::move(*request));
  if (!reply) {
    const bool unreadable = answer_too_large(reply.error());
    co_return fail(
        std::move(reply.error())
            .context(std::string(unreadable ? kSessionRowUnreadable : kCouldNotReachTable)));
  }
  // A missing row means an unknown session. A 404 for a missing table is a fault of the setup and
  // falls through to the next line, which reports it as an error.
  if (reply->status == 404 && !is_table_not_found(*reply)) co_return std::optional<Identity>();
  if (!is_success(reply->status)) co_return fail(rejected(kSessionReadRejected, reply->status));
  auto row = parse_session_row(reply->body);
  if (!row) co_return fail(std::move(row.error()).context(std::string(kSessionRowUnreadable)));

  const FileTime created = created_from_text(row->created_at);
  if (session_expired(created, auth.clocks.wall())) {
    co_await delete_session_row(*store, resource);
    co_return std::optional<Identity>();
  }
  {
    auto guard = co_await auth.mutex.lock();
    // Keeps the creation time from the row, so that reloading a session does not lengthen its
    // life. token can be moved here because its hash was taken earlier.
    session_cache_insert(auth.value, std::move(token), CachedSession{row->identity, created});
  }
  co_return std::optional<Identity>(std::move(row->identity));
}

asio::awaitable<Result<std::optional<Identity>>> lookup_session(AuthShare share,
                                                                std::string token) {
  co_return co_await lookup_session_in(*share.state, *share.store, std::move(token));
}

// ---- The sign-in provider. ----

DiscordClient discord_client_from_env() {
  // A client that cannot be created leaves http null and does not stop the start;
  // exchange_discord_code tests for that and fails the sign-in instead.
  auto http = HttpService::create(kDiscordHttp);
  return DiscordClient{
      .web = expand_endpoint(
          env_text("ZORVEL_DISCORD_URL").value_or(std::string(kDefaultDiscordUrl)), ""),
      .cdn = expand_endpoint(
          env_text("ZORVEL_DISCORD_CDN_URL").value_or(std::string(kDefaultDiscordCdnUrl)), ""),
      .http = http ? std::move(*http) : nullptr,
  };
}

// Trades the code for an access token, then uses the token once to read the user; it is neither
// returned nor stored. Each failure gets its own outer text, which complete_login later passes on
// to the program.
asio::awaitable<Result<Identity>> exchange_discord_code(const DiscordClient& client,
                                                        const DiscordConfig& config,
                                                        std::string code) {
  if (!client.http)
    co_return fail(Error("the HTTP client could not be set up").context("token request failed"));
  HttpRequest token_request;
  token_request.method = "POST";
  token_request.url = client.web + "/api/v10/oauth2/token";
  token_request.headers = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Authorization", "Basic " + base64_encode(config.client_id + ":" + config.client_secret)},
  };
  // OAuth requires the redirect_uri to equal the one auth_start put in the authorize address, so
  // both take it from the same config field.
  token_request.body = fmt::format("grant_type=authorization_code&code={}&redirect_uri={}",
                                   form_urlencode(code), form_urlencode(config.redirect_uri));
  token_request.has_body = true;
  auto token_reply = co_await client.http->send(std::move(token_request));
  if (!token_reply) {
    // An answer too long to read is an answer that could not be read.
    const bool unreadable = answer_too_large(token_reply.error());
    co_return fail(std::move(token_reply.error())
                       .context(unreadable ? "malformed token response" : "token request failed"));
  }
  if (!is_success(token_reply->status)) {
    co_return fail(rejected("Discord rejected the token exchange", token_reply->status));
  }
  auto access_token = parse_token_response(token_reply->body);
  if (!access_token)
    co_return fail(std::move(access_token.error()).context("malformed token response"));

  HttpRequest user_request;
  user_request.url = client.web + "/api/v10/users/@me";
  user_request.headers = {{"Authorization", "Bearer " + *access_token}};
  auto user_reply = co_await client.http->send(std::move(user_request));
  if (!user_reply) {
    const bool unreadable = answer_too_large(user_reply.error());
    co_return fail(std::move(user_reply.error())
                       .context(unreadable ? "malformed user response" : "user request failed"));
  }
  if (!is_success(user_reply->status))
    co_return fail(rejected("Discord rejected the user request", user_reply->status));
  auto identity = parse_discord_user(user_reply->body, client.cdn);
  if (!identity) co_return fail(std::move(identity.error()).context("malformed user response"));
  co_return std::move(*identity);
}

// ---- Routes. ----

std::string html_escape(std::string_view text) {
  // Looks at each input character once and never at its own output, so the ampersand of an escape
  // is not escaped again.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

HttpResponse login_result_page(std::string_view heading, std::string_view message) {
  // Failed and cancelled sign-ins get status 200 as well; only the text of the page tells them
  // apart.
  HttpResponse response{http::status::ok, 11};
  response.set(http::field::content_type, "text/html; charset=utf-8");
  response.set("content-security-policy", kPagePolicy);
  response.set("x-content-type-options", "nosniff");
  // Heading and message are escaped here, so callers pass raw text such as an account name or the
  // query's error value.
  response.body() = fmt::format(
      "<!doctype html><html><head><meta "
      "charset=\"utf-8\"><title>zorvel</title>\n<style>\n{}</style></head>"
      "<body><div><h1>{}</h1><hr><p>{}</p></div></body></html>",
      kPageStyle, html_escape(heading), html_escape(message));
  return no_store(std::move(response));
}

asio::awaitable<HttpResponse> auth_start(AuthShare share, SignInClient client) {
  if (!*share.discord) {
    co_return no_store(plain_response(http::status::service_unavailable,
                                      std::string(kDiscordNotConfiguredOnRelay)));
  }
  AuthState& auth = *share.state;
  std::string poll_key;
  std::string browser_state;
  {
    // Admission and insertion happen under one hold of the lock; otherwise two starts at once
    // could both take the last free place.
    auto guard = co_await auth.mutex.lock();
    const auto now = auth.clocks.monotonic();
    if (!admit_client_attempt(auth.value, client, now) || !admit_login_attempt(auth.value, now)) {
      guard.unlock();
      co_return no_store(
          plain_response(http::status::service_unavailable, std::string(kTooManyLoginAttempts)));
    }
    poll_key = random_token();
    // The browser carries only the hash, which also keys the attempts table. Seeing the address in
    // the browser is therefore not enough to poll for the session.
    browser_state = sha256_hex(poll_key);
    insert_login_attempt(auth.value, browser_state,
                         LoginAttempt{LoginStatus{LoginStatus::Pending{}}, now, std::move(client)});
  }
  const std::string url = fmt::format(
      "{}/oauth2/authorize?response_type=code&client_id={}&scope=identify&state={}&redirect_uri={}",
      share.discord_http->web, percent_encode((*share.discord)->client_id),
      percent_encode(browser_state), percent_encode((*share.discord)->redirect_uri));
  json::Writer out;
  // This "state" is the poll key itself, unlike the state inside the url, which is its hash. The
  // program has to send this one to auth_poll.
  out.begin_object().key("url").string(url).key("state").string(poll_key).end_object();
  co_return json_answer(out.take());
}

asio::awaitable<HttpResponse> auth_poll(AuthShare share, std::string query) {
  std::optional<std::string> poll_key;
  if (auto read = read_query(query, {{"state", &poll_key}}); !read)
    co_return query_refusal(read.error());
  if (!poll_key) co_return query_refusal(Error("missing field `state`"));
  const std::string key = sha256_hex(*poll_key);

  json::Writer out;
  out.begin_object();
  {
    AuthState& auth = *share.state;
    auto guard = co_await auth.mutex.lock();
    expire_login_attempt(auth.value, key, auth.clocks.monotonic());
    auto it = auth.value.attempts.find(key);
    if (it == auth.value.attempts.end()) {
      // Covers an attempt that never existed, one that has expired and one whose outcome was
      // already collected.
      out.key("status").string("unknown");
    } else if (const auto* ready = std::get_if<LoginStatus::Ready>(&it->second.status.value)) {
      // Copied before the removal, since ready points into the entry being erased. Removing it
      // makes the answer a single one: a second poll gets "unknown".
      const std::string session = ready->session;
      remove_login_attempt(auth.value, key);
      auto cached = auth.value.sessions.find(session);
      // The cache may have evicted the session since the sign-in ended. The attempt is gone by
      // now, so the user has to start again.
      if (cached == auth.value.sessions.end()) {
        out.key("status").string("unknown");
      } else {
        const Identity& identity = cached->second.identity;
        out.key("status").string("ready").key("session").string(session);
        out.key("id").string(identity.id).key("name").string(identity.name);
        out.key("avatar_url").optional_string(identity.avatar_url);
      }
    } else if (const auto* failed = std::get_if<LoginStatus::Failed>(&it->second.status.value)) {
      const std::string message = failed->message;
      remove_login_attempt(auth.value, key);
      out.key("status").string("failed").key("message").string(message);
    } else {
      // Pending and Exchanging look the same from outside.
      out.key("status").string("waiting");
    }
  }
  out.end_object();
  co_return json_answer(out.take());
}

asio::awaitable<HttpResponse> auth_callback(AuthShare share, std::string query) {
  std::optional<std::string> code;
  std::optional<std::string> browser_state;
  std::optional<std::string> error;
  if (auto read =
          read_query(query, {{"code", &code}, {"state", &browser_state}, {"error", &error}});
      !read) {
    co_return query_refusal(read.error());
  }
  AuthState& auth = *share.state;
  if (error) {
    if (browser_state) {
      auto guard = co_await auth.mutex.lock();
      const auto now = auth.clocks.monotonic();
      expire_login_attempt(auth.value, *browser_state, now);
      auto it = auth.value.attempts.find(*browser_state);
      // Only a Pending attempt can be cancelled, so a late or repeated error callback does not
      // overwrite an exchange under way or a finished sign-in. The page below is shown whether or
      // not an attempt matched.
      if (it != auth.value.attempts.end() &&
          std::holds_alternative<LoginStatus::Pending>(it->second.status.value)) {
        it->second.status = LoginStatus{LoginStatus::Failed{std::string(kLoginWasCancelled)}};
        it->second.changed_at = now;
      }
    }
    co_return login_result_page("Login cancelled", *error);
  }
  const auto failed_page = [](std::string_view message) {
    return login_result_page("Login failed", message);
  };
  if (!code || !browser_state) co_return failed_page(kNoCode);
  if (!*share.discord) co_return failed_page(kDiscordLoginNotConfigured);

  {
    auto guard = co_await auth.mutex.lock();
    expire_login_attempt(auth.value, *browser_state, auth.clocks.monotonic());
    auto it = auth.value.attempts.find(*browser_state);
    // Checking for Pending and setting Exchanging under one lock claims the attempt. If the
    // browser loads the callback again, it finds another status and is refused, so the code is
    // exchanged once.
    if (it == auth.value.attempts.end() ||
        !std::holds_alternative<LoginStatus::Pending>(it->second.status.value)) {
      guard.unlock();
      co_return failed_page(kUnknownLoginAttempt);
    }
    it->second.status = LoginStatus{LoginStatus::Exchanging{}};
    // Restarts the lifetime, so time spent on the provider's page does not count against the
    // exchange.
    it->second.changed_at = auth.clocks.monotonic();
  }

  auto outcome =
      co_await exchange_discord_code(*share.discord_http, **share.discord, std::move(*code));

  std::optional<std::string> session_token;
  Result<Identity> completed = fail(std::string(kLoginAttemptExpired));
  {
    auto guard = co_await auth.mutex.lock();
    // The exchange may have outlasted the lifetime; complete_login then finds no attempt and
    // returns an error.
    expire_login_attempt(auth.value, *browser_state, auth.clocks.monotonic());
    completed = complete_login(auth.value, auth.clocks, *browser_state, std::move(outcome));
    if (completed) {
      // complete_login returns the identity but not the token, so the token is read from the
      // attempt before the guard goes; after that a poll may remove the entry.
      auto it = auth.value.attempts.find(*browser_state);
      if (it != auth.value.attempts.end()) {
        if (const auto* ready = std::get_if<LoginStatus::Ready>(&it->second.status.value)) {
          session_token = ready->session;
        }
      }
    }
  }
  if (!completed) co_return failed_page(completed.error().outermost());

  if (*share.store && session_token) {
    auto written =
        co_await write_session_row(**share.store, *session_token, *completed, auth.clocks.wall());
    // A failed write is only logged. The sign-in stands, but the session then lives in the cache
    // alone and is lost on eviction or restart.
    if (!written) console::err_line(std::string(kSessionNotPersisted) + written.error().message());
  }
  co_return login_result_page(fmt::format("Signed in as {}", completed->name), kSignedInMessage);
}

}  // namespace zorvel
