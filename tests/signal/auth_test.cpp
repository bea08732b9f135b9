// Sign-in on the relay: the sign-in state and the session lookup on injected clocks (with
// Azurite and a scripted storage server), and the routes of a real `zorvel serve` against a
// fake provider, up to `zorvel login` signing in end to end.
#include "signal/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "signal/json.h"
#include "signal/server.h"
#include "signal/signal.h"
#include "tests/support/azurite.h"
#include "tests/support/child.h"
#include "tests/support/fake_discord.h"
#include "tests/support/http_server.h"
#include "tests/support/relay_process.h"
#include "tests/support/sign_in_rig.h"
#include "tests/support/ws_client.h"

namespace zorvel {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using test::azurite;
using test::FakeDiscord;
using test::HttpTestServer;
using test::RelayProcess;
using Clock = std::chrono::steady_clock;

const Identity kAlice{"1", "Alice", "https://cdn.example/avatars/1/a.png?size=64"};

// A monotonic and a wall clock that the test moves by hand.
struct ManualClocks {
  std::shared_ptr<Clock::time_point> mono = std::make_shared<Clock::time_point>(Clock::now());
  std::shared_ptr<FileTime> wall = std::make_shared<FileTime>(file_time_now());
  AuthClocks clocks() const {
    return AuthClocks{[m = mono] { return *m; }, [w = wall] { return *w; }};
  }
};

LoginAttempt pending(Clock::time_point at) {
  return LoginAttempt{LoginStatus{LoginStatus::Pending{}}, at};
}

TEST(SignInState, AdmissionPrunesAtMostOncePerSecond) {
  AuthTables tables;
  const auto t0 = Clock::now();
  for (size_t i = 0; i < kMaxLoginAttempts - 1; ++i)
    insert_login_attempt(tables, std::to_string(i), pending(t0));
  EXPECT_TRUE(admit_login_attempt(tables, t0));  // 1023 stored
  insert_login_attempt(tables, "last", pending(t0));
  EXPECT_FALSE(admit_login_attempt(tables, t0));  // 1024 fresh: a prune that removes nothing
  ASSERT_TRUE(tables.last_prune);
  EXPECT_EQ(*tables.last_prune, t0);
  // One becomes old enough, but the throttle holds for a whole second.
  tables.attempts["0"].changed_at = t0 - seconds(600);
  EXPECT_FALSE(admit_login_attempt(tables, t0 + std::chrono::milliseconds(999)));
  EXPECT_EQ(tables.attempts.size(), kMaxLoginAttempts);
  EXPECT_FALSE(admit_login_attempt(tables, t0 - seconds(1)));  // a clock behind the last prune
  EXPECT_TRUE(admit_login_attempt(tables, t0 + seconds(1)));
  EXPECT_EQ(tables.attempts.size(), kMaxLoginAttempts - 1);
  EXPECT_FALSE(tables.attempts.contains("0"));
}

LoginAttempt from(const SignInClient& client, LoginStatus status, Clock::time_point at) {
  return LoginAttempt{std::move(status), at, client};
}

TEST(SignInState, ClientsAreCountedByAddressAndByNetwork) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"::ffff:10.1.2.3", "10.1.2.3", "10.1.2.0/24"},
      {"255.255.255.255", "255.255.255.255", "255.255.255.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::1", "2001:db8:1:ffff::/64", "2001:db8:1::/48"},
      {"::1", "::/64", "::/48"},
  };
  for (const auto& [address, key, network] : cases) {
    SCOPED_TRACE(address);
    const SignInClient client = sign_in_client(boost::asio::ip::make_address(address));
    EXPECT_EQ(client.address, key);
    EXPECT_EQ(client.network, network);
  }
}

// A failed or cancelled attempt holds no place: it counts for no share, and a full table drops
// the oldest of them for a new attempt.
TEST(SignInState, FailedAttemptsHoldNoPlace) {
  AuthTables tables;
  const auto t0 = Clock::now();
  const SignInClient one{"10.0.0.1", "10.0.0.0/24"};
  const LoginStatus failed{LoginStatus::Failed{"Login was cancelled"}};
  for (size_t i = 0; i < kMaxClientLoginAttempts; ++i)
    insert_login_attempt(tables, fmt::format("f{}", i), from(one, failed, t0));
  for (size_t i = 0; i + 1 < kMaxClientLoginAttempts; ++i)
    insert_login_attempt(tables, fmt::format("p{}", i), from(one, LoginStatus{}, t0));
  EXPECT_TRUE(admit_client_attempt(tables, one, t0));
  insert_login_attempt(tables, "last", from(one, LoginStatus{LoginStatus::Exchanging{}}, t0));
  EXPECT_FALSE(admit_client_attempt(tables, one, t0));
  // Expired attempts hold no place either.
  tables.attempts["p0"].changed_at = t0 - seconds(600);
  EXPECT_TRUE(admit_client_attempt(tables, one, t0));

  // A full table: the oldest failed attempt makes room, and the rule of the table admits.
  const SignInClient other{"10.9.9.9", "10.9.9.0/24"};
  for (size_t i = 0; tables.attempts.size() < kMaxLoginAttempts; ++i)
    insert_login_attempt(tables, fmt::format("o{}", i), from(other, LoginStatus{}, t0));
  tables.attempts["f7"].changed_at = t0 - seconds(3);
  EXPECT_TRUE(admit_client_attempt(tables, one, t0));
  EXPECT_EQ(tables.attempts.size(), kMaxLoginAttempts - 1);
  EXPECT_FALSE(tables.attempts.contains("f7"));
  EXPECT_TRUE(admit_login_attempt(tables, t0));
  // A full table without failed attempts drops nothing.
  std::erase_if(tables.attempts, [](const auto& entry) {
    return std::holds_alternative<LoginStatus::Failed>(entry.second.status.value);
  });
  tables.attempts["p0"].changed_at = t0;
  for (size_t i = 0; tables.attempts.size() < kMaxLoginAttempts; ++i)
    insert_login_attempt(tables, fmt::format("q{}", i), from(other, LoginStatus{}, t0));
  EXPECT_TRUE(admit_client_attempt(tables, {"10.0.1.1", "10.0.1.0/24"}, t0));
  EXPECT_EQ(tables.attempts.size(), kMaxLoginAttempts);
  EXPECT_FALSE(admit_login_attempt(tables, t0));
}

// The address a request comes from, behind the trusted proxies 10.0.0.1 and 10.0.0.2.
TEST(SignInState, ForwardedClientIsTheRightMostUntrustedAddress) {
  const std::vector<boost::asio::ip::address> trusted = {boost::asio::ip::make_address("10.0.0.1"),
                                                         boost::asio::ip::make_address("10.0.0.2")};
  struct Case {
    std::string peer;
    std::vector<std::string> fields;
    std::string client;
  };
  const Case cases[] = {
      {"192.0.2.1", {"198.51.100.1"}, "192.0.2.1"},  // no proxy: the header is anyone's
      {"10.0.0.1", {}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"::ffff:10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},
      {"10.0.0.1", {" 198.51.100.1 ,\t198.51.100.2 "}, "198.51.100.2"},
      {"10.0.0.1", {"198.51.100.1", "198.51.100.2"}, "198.51.100.2"},
      {"10.0.0.1", {"198.51.100.1, 10.0.0.2"}, "198.51.100.1"},
      {"10.0.0.1", {"198.51.100.1", "10.0.0.2"}, "198.51.100.1"},
      {"10.0.0.1", {"10.0.0.2, 10.0.0.1"}, "10.0.0.2"},  // proxies only: the left-most
      {"10.0.0.1", {"198.51.100.1, unknown"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, unknown, 10.0.0.2"}, "10.0.0.2"},
      {"10.0.0.1", {"198.51.100.1,"}, "10.0.0.1"},
      {"10.0.0.1", {""}, "10.0.0.1"},
      {"10.0.0.1", {"2001:db8::1"}, "2001:db8::1"},
      {"10.0.0.1", {"::ffff:198.51.100.1"}, "198.51.100.1"},
      // Some front ends write the port they were reached from, IPv6 in brackets.
      {"10.0.0.1", {"198.51.100.1:4711"}, "198.51.100.1"},
      {"10.0.0.1", {" [2001:db8::1]:443 "}, "2001:db8::1"},
      {"10.0.0.1", {"[2001:db8::1]"}, "2001:db8::1"},
      {"10.0.0.1", {"[::ffff:198.51.100.1]:80"}, "198.51.100.1"},
      {"10.0.0.1", {"198.51.100.1:4711, 10.0.0.2:80"}, "198.51.100.1"},
      {"10.0.0.1", {"198.51.100.1, [2001:db8::1]:0, 10.0.0.2:65535"}, "2001:db8::1"},
      {"10.0.0.1", {"2001:db8::1:443"}, "2001:db8::1:443"},  // unbracketed IPv6 is all address
      // Malformed: the walk stops at the hop that wrote it.
      {"10.0.0.1", {"198.51.100.1:"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1:65536"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1:+80"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1: 80"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1 :80"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1:80:90"}, "10.0.0.1"},
      {"10.0.0.1", {"proxy.example:80"}, "10.0.0.1"},
      {"10.0.0.1", {"[198.51.100.1]:80"}, "10.0.0.1"},
      {"10.0.0.1", {"[2001:db8::1"}, "10.0.0.1"},
      {"10.0.0.1", {"[2001:db8::1]:"}, "10.0.0.1"},
      {"10.0.0.1", {"[2001:db8::1]443"}, "10.0.0.1"},
      {"10.0.0.1", {"2001:db8::1]:443"}, "10.0.0.1"},
      {"10.0.0.1", {"[]:80"}, "10.0.0.1"},
      {"10.0.0.1", {"198.51.100.1, 10.0.0.2:x"}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + fmt::format("{}", fmt::join(c.fields, " | ")));
    HttpRequestHead head;
    for (const auto& field : c.fields) head.insert("X-Forwarded-For", field);
    head.insert("x-forwarded-for-not", "192.0.2.99");
    EXPECT_EQ(forwarded_client(boost::asio::ip::make_address(c.peer), head, trusted),
              boost::asio::ip::make_address(c.client));
  }
  EXPECT_EQ(parse_address_list(" 10.0.0.1 ,::1").value(),
            (std::vector{boost::asio::ip::make_address("10.0.0.1"),
                         boost::asio::ip::make_address("::1")}));
  EXPECT_EQ(parse_address_list("").value(), std::vector<boost::asio::ip::address>{});
  EXPECT_EQ(parse_address_list("10.0.0.1, x y").error().message(),
            std::string("'x y': ") + std::string(kNotAProxyAddress));
}

TEST(SignInState, AttemptsExpireAfter600Seconds) {
  AuthTables tables;
  const auto t0 = Clock::now();
  insert_login_attempt(tables, "a", pending(t0));
  expire_login_attempt(tables, "a", t0 + seconds(600) - std::chrono::milliseconds(100));
  EXPECT_TRUE(tables.attempts.contains("a"));
  expire_login_attempt(tables, "a", t0 - seconds(5));  // a reading before changed_at keeps it
  EXPECT_TRUE(tables.attempts.contains("a"));
  expire_login_attempt(tables, "a", t0 + seconds(600));
  EXPECT_FALSE(tables.attempts.contains("a"));
}

TEST(SignInState, CompleteLoginOnlyFinishesExchangingAttempts) {
  ManualClocks manual;
  const AuthClocks clocks = manual.clocks();
  AuthTables tables;
  insert_login_attempt(tables, "p", pending(*manual.mono));
  insert_login_attempt(tables, "r",
                       LoginAttempt{LoginStatus{LoginStatus::Ready{"tok"}}, *manual.mono});
  for (const std::string key : {"p", "r", "missing"}) {
    auto done = complete_login(tables, clocks, key, kAlice);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(), kLoginAttemptExpired);
  }
  EXPECT_TRUE(std::holds_alternative<LoginStatus::Pending>(tables.attempts["p"].status.value));
  EXPECT_TRUE(tables.sessions.empty());

  insert_login_attempt(tables, "x",
                       LoginAttempt{LoginStatus{LoginStatus::Exchanging{}}, *manual.mono});
  *manual.mono += seconds(3);
  auto failed = complete_login(tables, clocks, "x",
                               fail(Error("cause").context("Discord rejected the token exchange")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Discord rejected the token exchange: cause");
  const auto* message = std::get_if<LoginStatus::Failed>(&tables.attempts["x"].status.value);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message, "Discord rejected the token exchange");
  EXPECT_EQ(tables.attempts["x"].changed_at, *manual.mono);

  insert_login_attempt(tables, "y",
                       LoginAttempt{LoginStatus{LoginStatus::Exchanging{}}, *manual.mono});
  ASSERT_EQ(complete_login(tables, clocks, "y", kAlice).value(), kAlice);
  const auto* ready = std::get_if<LoginStatus::Ready>(&tables.attempts["y"].status.value);
  ASSERT_TRUE(ready);
  ASSERT_TRUE(tables.sessions.contains(ready->session));
  EXPECT_EQ(tables.sessions[ready->session].identity, kAlice);
  EXPECT_EQ(tables.sessions[ready->session].created, *manual.wall);
}

TEST(SignInState, CacheEvictsTheOldestAtItsBound) {
  AuthTables tables;
  for (size_t i = 0; i < kMaxCachedSessions; ++i) {
    session_cache_insert(tables, "t" + std::to_string(i),
                         CachedSession{kAlice, 1000 + static_cast<FileTime>(i)});
  }
  // Replacing a cached token evicts nothing.
  session_cache_insert(tables, "t5", CachedSession{kAlice, 5});
  EXPECT_EQ(tables.sessions.size(), kMaxCachedSessions);
  EXPECT_TRUE(tables.sessions.contains("t0"));
  // The 4,097th evicts exactly the oldest.
  session_cache_insert(tables, "new", CachedSession{kAlice, 9999});
  EXPECT_EQ(tables.sessions.size(), kMaxCachedSessions);
  EXPECT_FALSE(tables.sessions.contains("t5"));
  EXPECT_TRUE(tables.sessions.contains("new"));
  // Equal ages: exactly one goes.
  session_cache_insert(tables, "t0", CachedSession{kAlice, 1});
  session_cache_insert(tables, "t1", CachedSession{kAlice, 1});
  session_cache_insert(tables, "newer", CachedSession{kAlice, 9999});
  EXPECT_EQ(tables.sessions.contains("t0") + tables.sessions.contains("t1"), 1);
}

TEST(SignInState, TokensAre48AlphabetCharacters) {
  std::set<char> seen;
  std::set<std::string> tokens;
  for (int i = 0; i < 200; ++i) {
    const std::string token = random_token();
    ASSERT_EQ(token.size(), 48u);
    for (char c : token) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
      seen.insert(c);
    }
    tokens.insert(token);
  }
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_EQ(tokens.size(), 200u);
}

TEST(SessionRows, CreatedAtReading) {
  const std::pair<std::string, FileTime> cases[] = {
      {"1700000000", kUnixEpochFileTime + 1700000000 * kTicksPerSecond},
      {"+1700000000", kUnixEpochFileTime + 1700000000 * kTicksPerSecond},
      {"0", kUnixEpochFileTime},
      {"-5", kUnixEpochFileTime},
      {"", kUnixEpochFileTime},
      {"+", kUnixEpochFileTime},
      {"12a3", kUnixEpochFileTime},
      {" 12", kUnixEpochFileTime},
      {"18446744073709551616", kUnixEpochFileTime},
      {"910692730085", kUnixEpochFileTime + 910692730085 * kTicksPerSecond},
      {"910692730086", kUnixEpochFileTime},  // past the largest file time: expired
  };
  for (const auto& [text, created] : cases) EXPECT_EQ(created_from_text(text), created) << text;
  EXPECT_EQ(created_at_text(kUnixEpochFileTime + 42 * kTicksPerSecond + 9), "42");
  EXPECT_EQ(created_at_text(kUnixEpochFileTime - 1), "0");
  EXPECT_EQ(
      encode_session_row("ab", SessionRow{Identity{"1", "A", std::nullopt}, "42"}),
      R"({"PartitionKey":"session","RowKey":"ab","Id":"1","Name":"A","AvatarUrl":null,"CreatedAt":"42"})");
}

// ---- Lookup. ----

std::string unique(std::string_view prefix) {
  return fmt::format("{}{:016x}", prefix, random_u64());
}

struct Lookup {
  std::unique_ptr<Runtime> runtime = build_runtime().value();
  ManualClocks manual;
  std::shared_ptr<AuthState> auth = [&] {
    auto state = std::make_shared<AuthState>();
    state->clocks = manual.clocks();
    return state;
  }();

  Result<std::optional<Identity>> operator()(const std::optional<TableStore>& store,
                                             const std::string& token) {
    return runtime->block_on(lookup_session_in(*auth, store, token));
  }
  void cache(const std::string& token, FileTime created) {
    session_cache_insert(auth->value, token, CachedSession{kAlice, created});
  }
};

TableStore azurite_store(std::string table = azurite().table) {
  return make_table_store(azurite().account, azurite().key, std::move(table),
                          azurite().table_endpoint)
      .value();
}

// Writes a session row as the relay does (or with a body of the test's own).
void put_row(const TableStore& store, const std::string& token, const std::string& body) {
  auto request =
      sign_table_request(store, "PUT", entity_resource(store.table, "session", sha256_hex(token)))
          .value();
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body;
  request.has_body = true;
  ASSERT_EQ(store.client->send_blocking(request)->status, 204);
}

long row_status(const TableStore& store, const std::string& token) {
  auto request =
      sign_table_request(store, "GET", entity_resource(store.table, "session", sha256_hex(token)))
          .value();
  return store.client->send_blocking(request)->status;
}

std::string row_body(const std::string& token, std::string_view properties) {
  return fmt::format(R"({{"PartitionKey":"session","RowKey":"{}",{}}})", sha256_hex(token),
                     properties);
}

TEST(SessionLookup, CacheAnswersWithoutStorage) {
  Lookup lookup;
  std::atomic<int> requests = 0;
  HttpTestServer server([&](const std::string&) {
    ++requests;
    return HttpTestServer::Reply{500};
  });
  const auto store = make_table_store("acct", azurite().key, "sessions", server.base_url()).value();
  const FileTime now = *lookup.manual.wall;
  const FileTime day = 24 * 3600 * kTicksPerSecond;
  lookup.cache("fresh", now - 29 * day);
  lookup.cache("future", now + day);
  EXPECT_EQ(lookup(store, "fresh").value(), kAlice);
  EXPECT_EQ(lookup(store, "future").value(), kAlice);
  EXPECT_EQ(requests, 0);
  // Exactly 30 days: dropped from the cache; without a store that is the end.
  lookup.cache("old", now - 30 * day);
  EXPECT_EQ(lookup(std::nullopt, "old").value(), std::nullopt);
  EXPECT_FALSE(lookup.auth->value.sessions.contains("old"));
  EXPECT_EQ(lookup(std::nullopt, "").value(), std::nullopt);
}

TEST(SessionLookupAzurite, RowsAreReadCachedAndExpiredRowsDeleted) {
  Lookup lookup;
  const TableStore store = azurite_store();
  const int64_t now_s = (*lookup.manual.wall - kUnixEpochFileTime) / kTicksPerSecond;

  const std::string fresh = unique("fresh");
  put_row(store, fresh,
          row_body(fresh, fmt::format(R"("Id":"7","Name":"Bo","AvatarUrl":null,"CreatedAt":"{}")",
                                      now_s - 60)));
  EXPECT_EQ(lookup(store, fresh).value(), (Identity{"7", "Bo", std::nullopt}));
  ASSERT_TRUE(lookup.auth->value.sessions.contains(fresh));
  EXPECT_EQ(lookup.auth->value.sessions[fresh].created,
            kUnixEpochFileTime + (now_s - 60) * kTicksPerSecond);

  const std::string plus = unique("plus");
  put_row(
      store, plus,
      row_body(plus, fmt::format(R"("Id":"8","Name":"Cy","CreatedAt":"+{}","Extra":5)", now_s)));
  EXPECT_EQ(lookup(store, plus).value(), (Identity{"8", "Cy", std::nullopt}));

  for (const std::string& created : std::vector<std::string>{std::to_string(now_s - 30 * 24 * 3600),
                                                             "-1", "", "abc", "910692730086"}) {
    SCOPED_TRACE(created);
    const std::string old = unique("old");
    put_row(store, old,
            row_body(old, fmt::format(R"("Id":"9","Name":"Di","CreatedAt":"{}")", created)));
    EXPECT_EQ(lookup(store, old).value(), std::nullopt);
    EXPECT_EQ(row_status(store, old), 404);  // deleted
    EXPECT_FALSE(lookup.auth->value.sessions.contains(old));
  }
  EXPECT_EQ(lookup(store, unique("never")).value(), std::nullopt);

  for (const std::string properties :
       {R"("Id":"9","Name":"Di","CreatedAt":5)", R"("Name":"Di","CreatedAt":"5")",
        R"("Id":"9","CreatedAt":"5")", R"("Id":"9","Name":"Di")"}) {
    SCOPED_TRACE(properties);
    const std::string bad = unique("bad");
    put_row(store, bad, row_body(bad, properties));
    auto result = lookup(store, bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outermost(), kSessionRowUnreadable);
  }

  // A table that does not exist is a storage fault, not an unknown session.
  auto missing_table = lookup(azurite_store("nosuchtable"), fresh + "x");
  ASSERT_FALSE(missing_table);
  EXPECT_EQ(missing_table.error().outermost(), kSessionReadRejected);
}

TEST(SessionLookupScripted, StorageAnswersAndFaults) {
  struct Case {
    std::string name;
    int get_status;
    std::string get_body;
    int delete_status;
    std::string error;  // outermost, empty for "none"
    int requests;
  };
  const std::string old = R"({"Id":"1","Name":"A","CreatedAt":"5"})";
  const std::string duplicate = R"({"Id":"1","Id":"2","Name":"A","CreatedAt":"5"})";
  const Case cases[] = {
      {"403", 403, "", 0, std::string(kSessionReadRejected), 1},
      {"500", 500, "", 0, std::string(kSessionReadRejected), 1},
      {"302", 302, "", 0, std::string(kSessionReadRejected), 1},
      {"repeated property", 200, duplicate, 0, std::string(kSessionRowUnreadable), 1},
      {"not json", 200, "<html>", 0, std::string(kSessionRowUnreadable), 1},
      {"row past the answer limit", 200, old + std::string(kTableAnswerLimit, ' '), 0,
       std::string(kSessionRowUnreadable), 1},
      {"expired, delete refused", 200, old, 500, "", 2},
      {"expired, delete 412", 200, old, 412, "", 2},
      {"expired, delete 404", 200, old, 404, "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lookup lookup;
    std::atomic<int> requests = 0;
    std::string delete_match;
    HttpTestServer server(
        HttpTestServer::RequestHandler([&](const HttpTestServer::Request& request) {
          ++requests;
          if (request.method == "DELETE") {
            delete_match = request.header("If-Match");
            return HttpTestServer::Reply{.status = c.delete_status};
          }
          return HttpTestServer::Reply{.status = c.get_status, .body = c.get_body};
        }));
    const auto store =
        make_table_store("acct", azurite().key, "sessions", server.base_url()).value();
    auto result = lookup(store, "tok");
    if (c.error.empty()) {
      EXPECT_EQ(result.value(), std::nullopt);
      EXPECT_EQ(delete_match, "*");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().outermost(), c.error);
    }
    EXPECT_EQ(requests, c.requests);
  }
  Lookup lookup;
  const auto closed =
      make_table_store("acct", azurite().key, "sessions", "http://127.0.0.1:1").value();
  auto unreachable = lookup(closed, "tok");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().outermost(), kCouldNotReachTable);
  EXPECT_EQ(unreachable.error().message().find("tok"), std::string::npos);
  auto bad_key =
      lookup(make_table_store("acct", "Zh==", "sessions", "http://127.0.0.1:1").value(), "tok");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().outermost(), kBadStorageKey);
}

TEST(ResultPage, BytesAndHeaders) {
  EXPECT_EQ(html_escape(R"(a&b<c>"d"'e' &amp;)"),
            "a&amp;b&lt;c&gt;&quot;d&quot;&#39;e&#39; &amp;amp;");
  const HttpResponse page = login_result_page("Signed in as <A&B>", "bye");
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_EQ(page.body(),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>zorvel</title>\n<style>\n"
            " body{background:#070708;color:#e6e0d1;font:15px/1.6 system-ui,sans-serif;\n"
            "      display:grid;place-items:center;height:100vh;margin:0;text-align:center}\n"
            " h1{color:#ff5a1f;font-size:1.35rem;margin:0 0 .75rem}\n"
            " hr{width:28px;height:2px;border:0;background:#ff5a1f;margin:0 auto .75rem}\n"
            " p{color:#99948a;margin:0}\n"
            "</style></head><body><div><h1>Signed in as "
            "&lt;A&amp;B&gt;</h1><hr><p>bye</p></div></body></html>");
  EXPECT_EQ(page["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(
      page["content-security-policy"],
      "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; frame-ancestors 'none'");
  EXPECT_EQ(page["x-content-type-options"], "nosniff");
  EXPECT_EQ(page["cache-control"], "no-store");
}

// ---- The routes of a real relay. ----

using test::SignInRig;

std::string expected_ready(const std::string& session, const FakeDiscord::User& user) {
  return fmt::format(
      R"({{"status":"ready","session":"{}","id":"{}","name":"{}","avatar_url":"https://cdn.test/avatars/{}/{}.png?size=64"}})",
      session, user.id, *user.global_name, user.id, *user.avatar);
}

// Nothing a sign-in must keep secret shows in the relay's output.
void expect_no_secrets(RelayProcess& relay, const std::vector<std::string>& secrets) {
  const std::string output = relay.out() + relay.err();
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    EXPECT_EQ(output.find(secret), std::string::npos) << "secret in output: " << secret;
  }
}

TEST(SignInRoutes, BrowserSignInEndToEnd) {
  SignInRig rig;
  const auto started = rig.start();
  ASSERT_EQ(started.state.size(), 48u);
  // The browser's address carries only the digest of the poll key.
  EXPECT_EQ(test::query_value(started.url, "state"), sha256_hex(started.state));
  EXPECT_EQ(started.url.find(started.state), std::string::npos);
  EXPECT_EQ(
      started.url,
      rig.discord().base_url() +
          "/oauth2/authorize?response_type=code&client_id=app%20id%2F1&scope=identify&state=" +
          sha256_hex(started.state) + "&redirect_uri=" + percent_encode(rig.redirect_uri()));
  const HttpReply start_reply = rig.get("/auth/start");
  EXPECT_EQ(start_reply.header("content-type"), "application/json");
  EXPECT_EQ(start_reply.header("cache-control"), "no-store");

  EXPECT_EQ(rig.poll(started.state), R"({"status":"waiting"})");
  // Whoever holds the browser's address cannot collect the session with it.
  EXPECT_EQ(rig.poll(sha256_hex(started.state)), R"({"status":"unknown"})");

  const HttpReply page = rig.browse(started.url);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, login_result_page("Signed in as Nelly & Co <3",
                                         "You can close this tab and go back to zorvel.")
                           .body());
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("cache-control"), "no-store");
  EXPECT_EQ(page.header("x-content-type-options"), "nosniff");

  const HttpReply ready = rig.get("/auth/poll?state=" + started.state);
  EXPECT_EQ(ready.header("cache-control"), "no-store");
  std::string session = ready.body.substr(ready.body.find("\"session\":\"") + 11, 48);
  EXPECT_EQ(ready.body, expected_ready(session, FakeDiscord::User{}));
  EXPECT_EQ(rig.poll(started.state), R"({"status":"unknown"})");
  EXPECT_TRUE(rig.discord().mismatches().empty()) << rig.discord().mismatches().front();

  // The same callback again: the attempt is no longer Pending.
  const HttpReply again = rig.browse(started.url);
  EXPECT_EQ(again.body,
            login_result_page("Login failed", "unknown or expired login attempt").body());

  // Query refusals and the poll's edge cases.
  const HttpReply twice = rig.get("/auth/poll?state=a&state=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `state`");
  EXPECT_EQ(twice.header("cache-control"), "no-store");
  EXPECT_EQ(rig.get("/auth/poll").body,
            "Failed to deserialize query string: missing field `state`");
  EXPECT_EQ(rig.poll(""), R"({"status":"unknown"})");
  EXPECT_EQ(rig.get("/auth/callback?code=a&code=b").status, 400);
  EXPECT_EQ(rig.get("/auth/callback").body,
            login_result_page("Login failed", "Discord did not return a code.").body());
  expect_no_secrets(rig.relay(), {session, started.state, SignInRig::kClientSecret,
                                  FakeDiscord::access_token_for("")});
}

TEST(SignInRoutes, CancellationAndProviderRejections) {
  SignInRig rig;
  // A refusal: the browser sees the provider's error as text, the poll sees the cancellation.
  {
    const auto started = rig.start();
    const std::string digest = sha256_hex(started.state);
    const HttpReply page =
        rig.get("/auth/callback?error=%3Cb%3Eaccess_denied&code=x&state=" + digest);
    EXPECT_EQ(page.body, login_result_page("Login cancelled", "<b>access_denied").body());
    EXPECT_NE(page.body.find("&lt;b&gt;access_denied"), std::string::npos);
    EXPECT_EQ(rig.poll(started.state), R"({"status":"failed","message":"Login was cancelled"})");
    EXPECT_EQ(rig.poll(started.state), R"({"status":"unknown"})");
    EXPECT_EQ(rig.get("/auth/callback?error=").body,
              login_result_page("Login cancelled", "").body());
  }
  struct Case {
    std::string name;
    FakeDiscord::Script script;
    std::string message;
  };
  // Answers past the client's limit are padded with white space, which JSON allows.
  const std::string past_limit(kDiscordAnswerLimit, ' ');
  auto user = [](std::string_view id, std::string_view avatar) {
    return fmt::format(R"({{"id":{},"username":"x","avatar":{}}})", id, avatar);
  };
  const Case cases[] = {
      {"token 401", {.token_status = 401}, "Discord rejected the token exchange"},
      {"token answer past the limit",
       {.token_body = R"({"access_token":"x"})" + past_limit},
       "malformed token response"},
      {"user answer past the limit",
       {.user_body = user(R"("5")", "null") + past_limit},
       "malformed user response"},
      // Ids the friends service would refuse for good.
      {"id with a leading zero",
       {.user_body = user(R"("0123")", "null")},
       "malformed user response"},
      {"empty id", {.user_body = user(R"("")", "null")}, "malformed user response"},
      {"id with a quote", {.user_body = user(R"("1\"2")", "null")}, "malformed user response"},
      {"id with a control character",
       {.user_body = user(R"("1\u00012")", "null")},
       "malformed user response"},
      {"token 302", {.token_status = 302}, "Discord rejected the token exchange"},
      {"token without access_token",
       {.token_body = R"({"token_type":"Bearer"})"},
       "malformed token response"},
      {"token not json", {.token_body = "<html>"}, "malformed token response"},
      {"user 500", {.user_status = 500}, "Discord rejected the user request"},
      {"user numeric id", {.user_body = R"({"id":5,"username":"x"})"}, "malformed user response"},
      {"user without username", {.user_body = R"({"id":"5"})"}, "malformed user response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rig.discord().set_script(c.script);
    const auto started = rig.start();
    const HttpReply page = rig.browse(started.url);
    EXPECT_EQ(page.body, login_result_page("Login failed", c.message).body());
    EXPECT_EQ(rig.poll(started.state),
              fmt::format(R"({{"status":"failed","message":"{}"}})", c.message));
  }
  rig.discord().set_script({});
  expect_no_secrets(rig.relay(), {SignInRig::kClientSecret});
}

// The avatar goes into an address other users' programs open: only the provider's own hash
// (an animated one too) becomes one; any other avatar is dropped and the account signs in
// without a picture.
TEST(SignInRoutes, AvatarsOfAnotherFormAreDropped) {
  SignInRig rig;
  const std::string hash = *FakeDiscord::User{}.avatar;
  struct Case {
    std::string name;
    std::optional<std::string> avatar;
    bool kept;
  };
  const Case cases[] = {
      {"hash", hash, true},
      {"animated hash", "a_" + hash, true},
      {"none", std::nullopt, false},
      {"path", "../../x?y#", false},
      {"capitals", "8342729096EA3675442027381FF50DFE", false},
      {"empty", "", false},
      {"one digit short", hash.substr(1), false},
      {"address", "https://evil.example/a.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiscord::User user;
    user.avatar = c.avatar;
    rig.discord().set_user(user);
    const auto started = rig.start();
    EXPECT_NE(rig.browse(started.url).body.find("Signed in as"), std::string::npos);
    const std::string ready = rig.poll(started.state);
    const std::string avatar_url =
        c.kept ? fmt::format(R"("https://cdn.test/avatars/{}/{}.png?size=64")", user.id, *c.avatar)
               : "null";
    EXPECT_TRUE(ready.starts_with(R"({"status":"ready")")) << ready;
    EXPECT_TRUE(ready.ends_with(R"(,"avatar_url":)" + avatar_url + "}")) << ready;
  }
}

// GET /auth/start sent from a local address of the test's choice, with X-Forwarded-For fields
// as given: the status, and the poll key of an admitted start.
std::pair<unsigned, std::string> start_from(uint16_t port, const std::string& source,
                                            const std::vector<std::string>& forwarded = {}) {
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(boost::asio::ip::make_address(source), 0));
  socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  std::string request = "GET /auth/start HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& field : forwarded) request += "X-Forwarded-For: " + field + "\r\n";
  request += "\r\n";
  boost::asio::write(socket, boost::asio::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  std::string url;
  std::string state;
  const json::Field fields[] = {{"url", &url}, {"state", &state}};
  if (response.result_int() == 200) {
    EXPECT_TRUE(json::read_struct_text(response.body(), "struct StartResponse", fields));
  } else {
    EXPECT_EQ(response.body(), kTooManyLoginAttempts);
  }
  return {response.result_int(), state};
}

// Starts n sign-ins from one source; all must be admitted. Their poll keys.
std::vector<std::string> fill_from(uint16_t port, size_t n, const std::string& source,
                                   const std::vector<std::string>& forwarded = {}) {
  std::vector<std::string> states;
  for (size_t i = 0; i < n; ++i) {
    auto [status, state] = start_from(port, source, forwarded);
    EXPECT_EQ(status, 200u) << source << " #" << i;
    states.push_back(state);
  }
  return states;
}

// Starting a sign-in costs nothing but a place in the relay's table of pending sign-ins: one
// address holds at most 32 of them while another address still gets its own, a forwarded address
// from a peer that is no trusted proxy changes nothing, and an attempt that was cancelled or
// failed gives its place back at once (its outcome is still reported to its poll).
TEST(SignInRoutes, OneClientCannotFillThePendingSignIns) {
  SignInRig rig;
  std::vector<std::string> states = fill_from(rig.port(), kMaxClientLoginAttempts, "127.0.0.1");
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1").first, 503u);
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1", {"198.51.100.1"}).first, 503u);
  EXPECT_EQ(start_from(rig.port(), "127.0.0.2").first, 200u) << "another client still signs in";

  // Cancelled in the browser: the place is free again at once.
  EXPECT_NE(rig.get("/auth/callback?error=x&state=" + sha256_hex(states[0])).body.find("cancelled"),
            std::string::npos);
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1").first, 200u);
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1").first, 503u);
  EXPECT_EQ(rig.poll(states[0]), R"({"status":"failed","message":"Login was cancelled"})");

  // A failed exchange: the same.
  rig.discord().set_script({.token_status = 401});
  const HttpReply failed =
      rig.get("/auth/callback?code=" + form_urlencode(rig.discord().issue_code()) +
              "&state=" + sha256_hex(states[1]));
  EXPECT_EQ(failed.body,
            login_result_page("Login failed", "Discord rejected the token exchange").body());
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1").first, 200u);
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1").first, 503u);
  EXPECT_EQ(rig.poll(states[1]),
            R"({"status":"failed","message":"Discord rejected the token exchange"})");
}

// Many addresses of one network (an IPv4 /24 here; an IPv6 /48 alike) share one eighth of the
// table, so that they cannot fill it for everyone else.
TEST(SignInRoutes, OneNetworkCannotFillThePendingSignIns) {
  SignInRig rig;
  const size_t addresses = kMaxNetworkLoginAttempts / kMaxClientLoginAttempts;
  for (size_t i = 1; i <= addresses; ++i)
    fill_from(rig.port(), kMaxClientLoginAttempts, fmt::format("127.0.5.{}", i));
  EXPECT_EQ(start_from(rig.port(), fmt::format("127.0.5.{}", addresses + 1)).first, 503u);
  EXPECT_EQ(start_from(rig.port(), "127.0.6.1").first, 200u) << "another network still signs in";
}

// Behind proxies named in ZORVEL_TRUSTED_PROXIES, the client is the right-most forwarded address
// that is no trusted proxy: clients behind the proxy have places of their own, and what a client
// writes into the header itself cannot move it into another's share.
TEST(SignInRoutes, BehindTrustedProxiesEachClientHasItsOwnPlaces) {
  SignInRig rig(test::EnvChanges{{"ZORVEL_TRUSTED_PROXIES", "127.0.0.1, 127.0.0.3"}});
  const std::string alice = "203.0.113.7";
  const std::string bob = "2001:db8:1::9";
  fill_from(rig.port(), kMaxClientLoginAttempts, "127.0.0.1", {alice});
  fill_from(rig.port(), kMaxClientLoginAttempts, "127.0.0.1", {bob});
  struct Case {
    std::string name;
    std::string source;
    std::vector<std::string> forwarded;
    unsigned status;
  };
  const Case cases[] = {
      {"the same client again", "127.0.0.1", {alice}, 503},
      {"another client behind the proxy", "127.0.0.1", {"203.0.113.8"}, 200},
      {"another client naming a third before it", "127.0.0.1", {alice + ", 203.0.113.9"}, 200},
      {"the client naming another before it", "127.0.0.1", {"203.0.113.9, " + alice}, 503},
      {"the client naming another in its own field", "127.0.0.1", {"203.0.113.9", alice}, 503},
      {"through both proxies", "127.0.0.1", {alice + ", 127.0.0.3"}, 503},
      {"through both proxies, fields apart", "127.0.0.1", {alice, "127.0.0.3"}, 503},
      {"IPv6 client", "127.0.0.1", {"2001:db8::7"}, 200},
      {"the client with its port", "127.0.0.1", {alice + ":4711"}, 503},
      {"through both proxies, with ports", "127.0.0.1", {alice + ":4711, 127.0.0.3:443"}, 503},
      {"IPv6 client in brackets with its port", "127.0.0.1", {"[" + bob + "]:443"}, 503},
      {"IPv6 client in brackets", "127.0.0.1", {"[" + bob + "]"}, 503},
      {"no forwarded address: the proxy itself", "127.0.0.1", {}, 200},
      {"an entry that is no address: the proxy that wrote it", "127.0.0.1", {"unknown"}, 200},
      {"a peer that is no proxy", "127.0.0.2", {"203.0.113.8"}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start_from(rig.port(), c.source, c.forwarded).first, c.status);
  }
  // The last three counted as the proxy, the proxy and 127.0.0.2: the proxy has 30 places left.
  fill_from(rig.port(), kMaxClientLoginAttempts - 2, "127.0.0.1");
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1").first, 503u);
  EXPECT_EQ(start_from(rig.port(), "127.0.0.1", {"203.0.113.8"}).first, 200u);
}

TEST(SignInRoutes, TrustedProxiesMustBeAddresses) {
  for (const std::string setting : {"proxy.example", "127.0.0.1,", "10.0.0.0/8"}) {
    SCOPED_TRACE(setting);
    auto result =
        test::run_zorvel({"serve", "--addr", "127.0.0.1:0"},
                         {.env = {{"ZORVEL_TRUSTED_PROXIES", setting}}, .timeout = seconds(10)});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("listening"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find("Error: ZORVEL_TRUSTED_PROXIES: '"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(std::string("': ") + std::string(kNotAProxyAddress)),
              std::string::npos)
        << result.err;
  }
}

TEST(SignInRoutes, OneClaimAndOneReadyUnderConcurrency) {
  SignInRig rig;
  rig.discord().set_script({.token_delay = std::chrono::milliseconds(1500)});
  const auto started = rig.start();
  auto first = std::async(std::launch::async, [&] { return rig.browse(started.url); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A second callback while the token endpoint holds the first one.
  const std::string code = rig.discord().issue_code();
  const HttpReply second = rig.get("/auth/callback?code=" + form_urlencode(code) +
                                   "&state=" + sha256_hex(started.state));
  EXPECT_EQ(second.body,
            login_result_page("Login failed", "unknown or expired login attempt").body());
  EXPECT_EQ(rig.poll(started.state), R"({"status":"waiting"})");
  EXPECT_NE(first.get().body.find("Signed in as"), std::string::npos);

  std::vector<std::future<std::string>> polls;
  for (int i = 0; i < 8; ++i)
    polls.push_back(std::async(std::launch::async, [&] { return rig.poll(started.state); }));
  int ready = 0;
  for (auto& poll : polls) {
    const std::string body = poll.get();
    if (body.starts_with(R"({"status":"ready")")) {
      ++ready;
    } else {
      EXPECT_EQ(body, R"({"status":"unknown"})");
    }
  }
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(rig.discord().token_requests(), 1u);
}

TEST(SignInRoutes, SignalledConnectionsAuthenticateWithTheSession) {
  SignInRig rig;
  const std::string session = rig.sign_in();
  auto peer = test::WsClient::connect(rig.port());
  ASSERT_TRUE(peer);
  peer->send(encode_signal(Signal::Authenticate{session + "x"}));  // unknown: no answer
  peer->send(encode_signal(Signal::Authenticate{session}));
  EXPECT_EQ(peer->recv(), encode_signal(Signal::Authenticated{"Nelly & Co <3"}));
  EXPECT_EQ(peer->recv(std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_TRUE(rig.relay().err().empty()) << rig.relay().err();
  expect_no_secrets(rig.relay(), {session});
}

TEST(SignInRoutes, WithoutDiscordSettings) {
  RelayProcess relay({{"DISCORD_CLIENT_ID", std::nullopt}, {"ZORVEL_TABLE_ACCOUNT", std::nullopt}});
  HttpClient client;
  const std::string base = "http://127.0.0.1:" + std::to_string(relay.port());
  auto start = client.get(base + "/auth/start", seconds(5)).value();
  EXPECT_EQ(start.status, 503);
  EXPECT_EQ(start.body, "Discord login is not configured on this relay");
  EXPECT_EQ(start.header("cache-control"), "no-store");
  auto callback = client.get(base + "/auth/callback?code=a&state=b", seconds(5)).value();
  EXPECT_EQ(callback.body,
            login_result_page("Login failed", "Discord login is not configured").body());
}

TEST(SignInRoutesAzurite, SessionsOutliveTheRelay) {
  std::string session;
  {
    SignInRig rig(azurite().relay_env());
    ASSERT_TRUE(rig.relay().wait_for_out("Sessions: durable (Azure Table Storage)"));
    session = rig.sign_in();
    expect_no_secrets(rig.relay(), {session, azurite().key, SignInRig::kClientSecret});
  }
  // A new relay knows the session only from the table: a diagnostics upload is let past the
  // session check (and refused for its body).
  SignInRig rig(azurite().relay_env());
  auto service = HttpService::create(kTableHttp).value();
  HttpService& client = *service;
  HttpRequest request{
      "POST", rig.base() + "/diagnostics", {{"Authorization", "Bearer " + session}}, "{}", true};
  auto known = client.send_blocking(request).value();
  EXPECT_EQ(known.status, 400) << known.body;
  request.headers = {{"Authorization", "Bearer " + session + "x"}};
  auto unknown = client.send_blocking(request).value();
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(unknown.body, "unknown or expired session");
  expect_no_secrets(rig.relay(), {session, azurite().key});
}

TEST(SignInRoutes, StorageDownStillSignsIn) {
  SignInRig rig({{"ZORVEL_TABLE_ACCOUNT", "acct"},
                 {"ZORVEL_TABLE_KEY", azurite().key},
                 {"ZORVEL_TABLE_NAME", "sessions"},
                 {"ZORVEL_TABLE_ENDPOINT", "http://127.0.0.1:1/{account}"}});
  const auto started = rig.start();
  EXPECT_NE(rig.browse(started.url).body.find("Signed in as Nelly &amp; Co &lt;3"),
            std::string::npos);
  EXPECT_TRUE(rig.poll(started.state).starts_with(R"({"status":"ready")"));
  ASSERT_TRUE(rig.relay().wait_for_err(
      "[auth] session was not persisted: could not reach table storage: "));
  EXPECT_EQ(rig.relay().count_err("\n"), 1u) << rig.relay().err();
  expect_no_secrets(rig.relay(), {started.state, azurite().key});
}

TEST(SignInRoutes, LoginCommandSignsInThroughTheBrowser) {
  SignInRig rig;
  test::TempDir home;
  test::TempDir tools;
  const fs::path bin = fs::path(tools.path()) / "bin";
  fs::create_directories(bin);
  // The "browser" follows the address to the relay's callback, as a person's would.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\ncurl -sSL -o /dev/null \"$1\" &\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  test::ChildOptions options;
  options.env = {{"HOME", home.path()},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))},
                 {"ZORVEL_LOGIN_TIME_LIMIT", "30"}};
  auto result = test::run_zorvel(
      {"login", "--server", "ws://127.0.0.1:" + std::to_string(rig.port()) + "/ws"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Signed in as Nelly & Co <3"), std::string::npos) << result.out;
  std::ifstream saved(fs::path(home.path()) / ".config/zorvel/session.json");
  std::stringstream text;
  text << saved.rdbuf();
  EXPECT_NE(text.str().find("\"name\": \"Nelly & Co <3\""), std::string::npos) << text.str();
  EXPECT_TRUE(rig.discord().mismatches().empty());
}

}  // namespace
}  // namespace zorvel
