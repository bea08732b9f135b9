// "/friends" and "/presence" on a real relay, in memory mode and in table mode over Azurite, with
// accounts signed in through the fake sign-in provider and rooms opened over real WebSockets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/limits.h"
#include "signal/server.h"
#include "signal/social.h"
#include "tests/support/azurite.h"
#include "tests/support/http_server.h"
#include "tests/support/relay_state.h"
#include "tests/support/sign_in_rig.h"
#include "tests/support/ws_client.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscord;
using test::HttpReply;
using test::RawConnection;
using test::SignInRig;
using test::WsClient;

enum class Mode { Memory, Table };

// Ids unique to this run, so that table mode never meets records of an earlier run.
std::string id_prefix() {
  static const std::string prefix = [] {
    std::random_device random;
    return std::to_string(1 + random() % 9) + fmt::format("{:06}", random() % 1000000);
  }();
  return prefix;
}

struct Account {
  std::string id;
  std::string name;
  std::string token;
};

// A signed-in relay of one mode, shared by the tests of that mode.
class Relay {
 public:
  explicit Relay(Mode mode)
      : rig_(mode == Mode::Table ? test::azurite().relay_env() : test::EnvChanges{}) {}

  uint16_t port() { return rig_.port(); }
  test::RelayProcess& process() { return rig_.relay(); }

  // A new account signed in under the id's suffix (the run prefix in front), no avatar.
  Account sign_in(const std::string& suffix, const std::string& name) {
    FakeDiscord::User user;
    user.id = id_prefix() + suffix;
    user.username = name;
    user.global_name = name;
    user.avatar = std::nullopt;
    rig_.discord().set_user(user);
    return Account{user.id, name, rig_.sign_in()};
  }

 private:
  SignInRig rig_;
};

std::string bearer(const Account& account) {
  return "Authorization: Bearer " + account.token + "\r\n";
}

HttpReply get(Relay& relay, const std::string& path, const std::string& headers) {
  return test::http_request(relay.port(), "GET", path, headers);
}

HttpReply post_change(Relay& relay, const Account& caller, std::string_view action,
                      const Account& target, const std::string& revision = "") {
  const std::string body =
      revision.empty() ? fmt::format(R"({{"action":"{}","target_id":"{}"}})", action, target.id)
                       : fmt::format(R"({{"action":"{}","target_id":"{}","revision":"{}"}})",
                                     action, target.id, revision);
  return test::http_request(relay.port(), "POST", "/friends",
                            bearer(caller) + "Content-Type: application/json\r\n", body);
}

// The "revision" member of a friends list entry of the given id.
std::string revision_in(const std::string& list, const std::string& id) {
  const size_t at = list.find("\"id\":\"" + id + "\"");
  if (at == std::string::npos) return {};
  const size_t start = list.find("\"revision\":\"", at) + 12;
  return list.substr(start, 32);
}

// "1,2,...,count".
std::string numbered_ids(int count) {
  std::string ids;
  for (int i = 1; i <= count; ++i) ids += (i == 1 ? "" : ",") + std::to_string(i);
  return ids;
}

std::string offline_json(const std::string& id) {
  return fmt::format(R"({{"id":"{}","state":"offline"}})", id);
}

// The revision of entries given as their JSON texts.
std::string revision_of(std::initializer_list<std::string> entries) {
  std::string bytes;
  for (const auto& entry : entries) bytes += entry;
  return sha256_hex(bytes);
}

// A WebSocket client signed in as the account that opens a room; the room's code.
struct HostedRoom {
  std::unique_ptr<WsClient> client;
  std::string code;
};
HostedRoom host_room(Relay& relay, const Account& host, const std::vector<std::string>& visible) {
  HostedRoom room{WsClient::connect(relay.port()), {}};
  room.client->send(fmt::format(R"({{"type":"authenticate","session":"{}"}})", host.token));
  EXPECT_TRUE(room.client->recv_containing("authenticated").has_value());
  std::string list;
  for (const auto& id : visible) list += (list.empty() ? "\"" : ",\"") + id + "\"";
  room.client->send(fmt::format(R"({{"type":"host","visible_to":[{}]}})", list));
  auto hosting = room.client->recv_containing("hosting");
  EXPECT_TRUE(hosting.has_value());
  if (hosting) {
    const size_t at = hosting->find("\"code\":\"") + 8;
    room.code = hosting->substr(at, 7);
  }
  return room;
}

class SocialRoutesTest : public testing::TestWithParam<Mode> {
 protected:
  static void SetUpTestSuite() {
    raise_open_file_limit();
    relays_[0] = std::make_unique<Relay>(Mode::Memory);
    relays_[1] = std::make_unique<Relay>(Mode::Table);
  }
  static void TearDownTestSuite() {
    relays_[0].reset();
    relays_[1].reset();
  }
  Relay& relay() { return *relays_[GetParam() == Mode::Memory ? 0 : 1]; }

  static std::unique_ptr<Relay> relays_[2];
};
std::unique_ptr<Relay> SocialRoutesTest::relays_[2];

// Each gate answers before the ones after it: content type, size, syntax and shape of the body
// before the session; a malformed query before the session too.
TEST_P(SocialRoutesTest, GatesAnswerInTheirOrder) {
  const std::string json = "Content-Type: application/json\r\n";
  const std::string valid = R"({"action":"accept","target_id":"42"})";
  const std::string exactly_4096 = valid + std::string(4096 - valid.size(), ' ');
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string headers;
    std::string body;
    int status;
    std::string body_start;  // the answer's text begins with this (empty: an empty answer)
  };
  const Case cases[] = {
      {"wrong type before size", "POST", "/friends", "Content-Type: text/json\r\n",
       std::string(5000, ' '), 415, std::string(kExpectedJson)},
      {"jsonp is not json", "POST", "/friends", "Content-Type: application/jsonp\r\n", valid, 415,
       std::string(kExpectedJson)},
      {"4,097 bytes", "POST", "/friends", json, exactly_4096 + " ", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"4,096 bytes are read", "POST", "/friends", json, exactly_4096, 401, ""},
      {"suffix json, no session", "POST", "/friends",
       "Content-Type: Application/Merge-Patch+JSON; charset=utf-8\r\n", valid, 401, ""},
      {"syntax before session", "POST", "/friends", json, R"({"action":)", 400,
       "Failed to parse the request body as JSON: "},
      {"empty body", "POST", "/friends", json, "", 400,
       "Failed to parse the request body as JSON: "},
      {"capital action before session", "POST", "/friends", json,
       R"({"action":"Accept","target_id":"42"})", 422,
       "Failed to deserialize the JSON body into the target type: action"},
      {"extra key", "POST", "/friends", json, R"({"action":"accept","target_id":"42","note":"x"})",
       422, "Failed to deserialize the JSON body into the target type: "},
      {"unknown session", "POST", "/friends", json + "Authorization: Bearer nobody\r\n", valid, 401,
       std::string(kUnknownSession)},
      {"list without session", "GET", "/friends", "", "", 401, ""},
      {"negative wait", "GET", "/presence?wait=-1", "", "", 400,
       "Failed to deserialize query string: "},
      {"fractional wait", "GET", "/presence?wait=1.5", "", "", 400,
       "Failed to deserialize query string: "},
      {"two ids keys", "GET", "/presence?ids=1&ids=2", "", "", 400,
       "Failed to deserialize query string: "},
      {"too many ids, unsigned", "GET", "/presence?ids=" + numbered_ids(257), "", "", 401, ""},
      {"presence, bad token", "GET", "/presence", "Authorization: Bearer  \r\n", "", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = test::http_request(relay().port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.body_start.empty()) {
      EXPECT_EQ(reply.body, "");
      EXPECT_FALSE(reply.has_header("content-type"));
    } else {
      EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body;
      EXPECT_EQ(reply.header("content-type"), kPlainText);
    }
  }
}

// A request, its acceptance and the friendship's end, with both lists compared byte for byte at
// every step; lists sort by name then id, byte-wise.
TEST_P(SocialRoutesTest, FriendshipRoundTripWithListsByteForByte) {
  const std::string run = GetParam() == Mode::Memory ? "1" : "2";
  Account ann = relay().sign_in(run + "01", "ann");
  Account bob = relay().sign_in(run + "02", "Bob");
  Account alice = relay().sign_in(run + "03", "alice");
  Account zed10 = relay().sign_in(run + "10", "zed");
  Account zed9 = relay().sign_in(run + "9", "zed");
  auto list = [&](const Account& who) {
    const HttpReply reply = get(relay(), "/friends", bearer(who));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("content-type"), "application/json");
    return reply.body;
  };
  auto entry = [](const Account& who, const std::string& revision) {
    return fmt::format(R"({{"id":"{}","name":"{}","avatar_url":null,"revision":"{}"}})", who.id,
                       who.name, revision);
  };
  for (const auto* who : {&ann, &bob, &alice, &zed10, &zed9})
    EXPECT_EQ(list(*who), R"({"friends":[],"incoming":[],"outgoing":[]})");

  EXPECT_EQ(post_change(relay(), ann, "request", bob).status, 204);
  const std::string revision = revision_in(list(ann), bob.id);
  ASSERT_EQ(revision.size(), 32u);
  EXPECT_EQ(list(ann),
            fmt::format(R"({{"friends":[],"incoming":[],"outgoing":[{}]}})", entry(bob, revision)));
  EXPECT_EQ(list(bob),
            fmt::format(R"({{"friends":[],"incoming":[{}],"outgoing":[]}})", entry(ann, revision)));
  // Only the recipient answers; the stale revision of nothing is no answer at all.
  EXPECT_EQ(post_change(relay(), ann, "accept", bob, revision).status, 403);
  EXPECT_EQ(post_change(relay(), bob, "accept", ann, revision).status, 204);
  EXPECT_EQ(list(ann),
            fmt::format(R"({{"friends":[{}],"incoming":[],"outgoing":[]}})", entry(bob, revision)));
  EXPECT_EQ(list(bob),
            fmt::format(R"({{"friends":[{}],"incoming":[],"outgoing":[]}})", entry(ann, revision)));

  // Byte order: "Bob" before "alice"; equal names by id as text, so ...10 before ...9.
  std::vector<std::pair<const Account*, std::string>> friends;
  for (const auto* other : {&alice, &zed9, &zed10}) {
    EXPECT_EQ(post_change(relay(), *other, "request", ann).status, 204);
    const std::string r = revision_in(list(ann), other->id);
    EXPECT_EQ(post_change(relay(), ann, "accept", *other, r).status, 204);
    friends.emplace_back(other, r);
  }
  EXPECT_EQ(list(ann),
            fmt::format(R"({{"friends":[{},{},{},{}],"incoming":[],"outgoing":[]}})",
                        entry(bob, revision), entry(alice, friends[0].second),
                        entry(zed10, friends[2].second), entry(zed9, friends[1].second)));

  EXPECT_EQ(post_change(relay(), bob, "remove", ann, revision).status, 204);
  EXPECT_EQ(list(bob), R"({"friends":[],"incoming":[],"outgoing":[]})");
  EXPECT_EQ(list(ann).find(bob.id), std::string::npos);
}

// Who reads live to whom: an accepted friend in any room, a stranger only where the room lists
// the caller, a pending pair never; full from the 16th viewer on.
TEST_P(SocialRoutesTest, PresenceFollowsFriendshipsAndRooms) {
  const std::string run = GetParam() == Mode::Memory ? "3" : "4";
  Account caller = relay().sign_in(run + "01", "caller");
  Account pal = relay().sign_in(run + "02", "pal");
  Account stranger = relay().sign_in(run + "03", "stranger");
  Account shy = relay().sign_in(run + "04", "shy");
  Account pending = relay().sign_in(run + "05", "pending");
  for (const auto* who : {&caller, &pal, &stranger, &shy, &pending})
    EXPECT_EQ(get(relay(), "/friends", bearer(*who)).status, 200);
  EXPECT_EQ(post_change(relay(), caller, "request", pal).status, 204);
  const std::string revision = revision_in(get(relay(), "/friends", bearer(pal)).body, caller.id);
  EXPECT_EQ(post_change(relay(), pal, "accept", caller, revision).status, 204);
  EXPECT_EQ(post_change(relay(), pending, "request", caller).status, 204);

  auto presence = [&](const std::string& query) {
    const HttpReply reply = get(relay(), "/presence?" + query, bearer(caller));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.body;
  };
  const std::string ids = fmt::format("ids={},{},{},{}", pal.id, stranger.id, shy.id, pending.id);
  EXPECT_EQ(presence(ids),
            fmt::format(R"({{"friends":[{},{},{},{}]}})", offline_json(pal.id),
                        offline_json(stranger.id), offline_json(shy.id), offline_json(pending.id)));

  HostedRoom pal_room = host_room(relay(), pal, {});  // lists nobody: a friend needs no listing
  // The list is kept as the host sent it: names and empty entries beside the ids do no harm.
  HostedRoom stranger_room = host_room(relay(), stranger, {"", "Ann", caller.id, caller.id, ""});
  HostedRoom shy_room = host_room(relay(), shy, {pal.id});
  HostedRoom pending_room = host_room(relay(), pending, {caller.id});
  auto live = [](const Account& who, const std::string& code) {
    return fmt::format(R"({{"id":"{}","name":"{}","state":"live","code":"{}"}})", who.id, who.name,
                       code);
  };
  const std::string pal_live = live(pal, pal_room.code);
  const std::string stranger_live = live(stranger, stranger_room.code);
  EXPECT_EQ(presence(ids), fmt::format(R"({{"friends":[{},{},{},{}]}})", pal_live, stranger_live,
                                       offline_json(shy.id), offline_json(pending.id)));
  // Spaces, an empty piece, a trailing comma; a repeat reads offline after its first place; a
  // wait with a malformed since... is only refused when there is a wait.
  const std::string messy =
      fmt::format("ids=%20{}%20,,{},{},&since=nonsense", pal.id, stranger.id, pal.id);
  EXPECT_EQ(presence(messy), fmt::format(R"({{"friends":[{},{},{}]}})", pal_live, stranger_live,
                                         offline_json(pal.id)));
  EXPECT_EQ(get(relay(), "/presence?wait=5&since=" + std::string(63, 'a'), bearer(caller)).body,
            kInvalidSince);
  EXPECT_EQ(
      get(relay(), "/presence?wait=5&since=" + std::string(63, 'a') + "g", bearer(caller)).body,
      kInvalidSince);
  // With a wait and no since (or a blank one) the answer comes at once with its revision.
  const std::string expected_revision = revision_of({pal_live, stranger_live});
  EXPECT_EQ(presence(fmt::format("ids={},{}&wait=20&since=%20", pal.id, stranger.id)),
            fmt::format(R"({{"friends":[{},{}],"revision":"{}"}})", pal_live, stranger_live,
                        expected_revision));
  EXPECT_EQ(presence("wait=3&since=" + std::string(64, 'F')),
            fmt::format(R"({{"friends":[],"revision":"{}"}})", revision_of({})));
  // Ids are text: bytes that are not UTF-8 come back replaced, so the answer stays JSON.
  const HttpReply raw_bytes = get(relay(), "/presence?ids=%ff,%C3%A9%C3", bearer(caller));
  EXPECT_EQ(raw_bytes.body, fmt::format(R"({{"friends":[{},{}]}})", offline_json("\uFFFD"),
                                        offline_json("\u00E9\uFFFD")));
  EXPECT_TRUE(json::parse(raw_bytes.body)) << raw_bytes.body;
  EXPECT_EQ(get(relay(), "/presence?ids=" + numbered_ids(256), bearer(caller)).status, 200);
  const HttpReply too_many = get(relay(), "/presence?ids=" + numbered_ids(257), bearer(caller));
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, kTooManyIds);

  // Fifteen viewers leave a place; the sixteenth fills the room.
  auto io = std::make_shared<boost::asio::io_context>();
  std::vector<std::unique_ptr<WsClient>> viewers;
  for (int i = 0; i < 16; ++i) {
    if (i == 15) {
      EXPECT_EQ(presence("ids=" + stranger.id),
                fmt::format(R"({{"friends":[{}]}})", stranger_live));
    }
    viewers.push_back(WsClient::connect(relay().port(), io));
    viewers.back()->send(fmt::format(R"({{"type":"join","code":"{}"}})", stranger_room.code));
    ASSERT_TRUE(stranger_room.client->recv_containing("viewerjoined").has_value());
  }
  EXPECT_EQ(presence("ids=" + stranger.id),
            fmt::format(R"({{"friends":[{{"id":"{}","name":"stranger","state":"full"}}]}})",
                        stranger.id));
}

// A waiting poll answers within its wait once a friend opens a room; one whose since matches
// and sees no change answers at its deadline with the same revision (since in capitals).
TEST_P(SocialRoutesTest, LongPollAnswersWhenAFriendGoesLive) {
  const std::string run = GetParam() == Mode::Memory ? "5" : "6";
  Account caller = relay().sign_in(run + "01", "caller");
  Account pal = relay().sign_in(run + "02", "pal");
  for (const auto* who : {&caller, &pal})
    EXPECT_EQ(get(relay(), "/friends", bearer(*who)).status, 200);
  EXPECT_EQ(post_change(relay(), pal, "request", caller).status, 204);
  const std::string revision = revision_in(get(relay(), "/friends", bearer(caller)).body, pal.id);
  EXPECT_EQ(post_change(relay(), caller, "accept", pal, revision).status, 204);

  const std::string offline = revision_of({offline_json(pal.id)});
  std::string upper = offline;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto started = std::chrono::steady_clock::now();
  const HttpReply unchanged =
      get(relay(), fmt::format("/presence?ids={}&wait=1&since={}", pal.id, upper), bearer(caller));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_EQ(unchanged.body,
            fmt::format(R"({{"friends":[{}],"revision":"{}"}})", offline_json(pal.id), offline));

  auto poll = std::async(std::launch::async, [&] {
    const std::string request = fmt::format(
        "GET /presence?ids={}&wait=20&since={} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}"
        "Connection: close\r\n\r\n",
        pal.id, offline, bearer(caller));
    return test::http_exchange(relay().port(), request, false, 30s);
  });
  std::this_thread::sleep_for(600ms);
  const auto hosted_at = std::chrono::steady_clock::now();
  HostedRoom room = host_room(relay(), pal, {});
  ASSERT_EQ(poll.wait_for(10s), std::future_status::ready) << "no answer well before the wait ends";
  EXPECT_LT(std::chrono::steady_clock::now() - hosted_at, 10s);
  const HttpReply answer = poll.get();
  const std::string live =
      fmt::format(R"({{"id":"{}","name":"pal","state":"live","code":"{}"}})", pal.id, room.code);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body,
            fmt::format(R"({{"friends":[{}],"revision":"{}"}})", live, revision_of({live})));
}

// The budget: 60 counted requests of one account a minute, presence and list together.
TEST_P(SocialRoutesTest, SixtyFirstRequestOfAnAccountIsRefused) {
  const std::string run = GetParam() == Mode::Memory ? "7" : "8";
  Account busy = relay().sign_in(run + "01", "busy");
  for (int i = 0; i < 59; ++i) ASSERT_EQ(get(relay(), "/presence", bearer(busy)).status, 200);
  EXPECT_EQ(get(relay(), "/friends", bearer(busy)).status, 200);
  for (const char* path : {"/presence", "/friends"}) {
    const HttpReply refused = get(relay(), path, bearer(busy));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, kLimitAnswer);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, SocialRoutesTest, testing::Values(Mode::Memory, Mode::Table),
                         [](const auto& info) {
                           return info.param == Mode::Memory ? "Memory" : "Table";
                         });

// ---- Permits, on relays of their own. ----

std::string poll_request(const Account& account, const std::string& query) {
  return fmt::format("GET /presence?{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", query,
                     bearer(account));
}

// 512 polls wait and the 513th is refused at once with an empty 503; when the 512 drop their
// connections, their permits come back and 512 new polls wait again.
TEST(SocialPermitsTest, WaitPermitsComeBackWhenClientsDrop) {
  raise_open_file_limit();
  Relay relay(Mode::Memory);
  // Each account may make 60 requests a minute: enough accounts for 1,025 polls.
  std::vector<Account> accounts;
  for (int i = 0; i < 18; ++i) accounts.push_back(relay.sign_in(fmt::format("9{:02}", i), "p"));
  const std::string query = "wait=20&since=" + revision_of({});
  size_t next = 0;
  auto open_waiters = [&](size_t count) {
    std::vector<std::unique_ptr<RawConnection>> waiters;
    for (size_t i = 0; i < count; ++i, ++next) {
      waiters.push_back(std::make_unique<RawConnection>(relay.port()));
      waiters.back()->send(poll_request(accounts[next / 57], query));
    }
    // Every one of them has been read and is waiting before anything else is sent.
    std::this_thread::sleep_for(500ms);
    return waiters;
  };
  auto refused = [&] {
    RawConnection extra(relay.port());
    extra.send(poll_request(accounts[next++ / 57], query));
    EXPECT_TRUE(extra.read_until("\r\n\r\n", 10s));
    EXPECT_TRUE(extra.received().starts_with("HTTP/1.1 503")) << extra.received();
    EXPECT_NE(extra.received().find("Content-Length: 0"), std::string::npos);
    EXPECT_EQ(extra.received().find("Content-Type"), std::string::npos);
  };
  auto waiters = open_waiters(512);
  refused();
  for (auto& waiter : waiters) EXPECT_EQ(waiter->received(), "");
  waiters.clear();  // every connection closes without a word
  std::this_thread::sleep_for(300ms);
  waiters = open_waiters(512);
  refused();
  for (auto& waiter : waiters) EXPECT_FALSE(waiter->read_until("HTTP/1.1", 1ms));
}

// 32 requests stuck in their session lookup (slow table storage) hold every request permit: a
// 33rd is refused at once, and the gate opens again as they finish.
TEST(SocialPermitsTest, ThirtyThirdRequestIsRefusedWhileThirtyTwoHoldPermits) {
  test::HttpTestServer slow_table([](const std::string&) {
    return test::HttpTestServer::Reply{.status = 404, .body = "{}", .delay = 3s};
  });
  test::AzuriteSettings settings = test::azurite();
  settings.table_endpoint = slow_table.base_url() + "/devstoreaccount1";
  test::EnvChanges env = settings.relay_env();
  env["ZORVEL_DIAGNOSTICS_CONTAINER"] = std::nullopt;
  test::RelayProcess relay(env);
  const std::string request =
      "GET /friends HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer unknown\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> holders;
  for (int i = 0; i < 32; ++i) {
    holders.push_back(std::make_unique<RawConnection>(relay.port()));
    holders.back()->send(request);
  }
  std::this_thread::sleep_for(500ms);
  const auto before = std::chrono::steady_clock::now();
  const HttpReply refused =
      test::http_request(relay.port(), "GET", "/presence", "Authorization: Bearer unknown\r\n");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, kLimitAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "refused without waiting";
  for (auto& holder : holders) {
    EXPECT_TRUE(holder->read_until(std::string(kUnknownSession), 10s)) << holder->received();
  }
  EXPECT_EQ(test::http_request(relay.port(), "GET", "/friends", "Authorization: Bearer unknown\r\n")
                .status,
            401);
}

// ---- The handler in process, where the sign-in clock can be moved past a session's end. ----

// Runs one presence poll of the session "token" in process; `change` runs 400 ms into its wait.
std::optional<HttpResponse> poll_in_process(ServerState& state, const std::string& query,
                                            const std::function<void()>& change) {
  HttpRequestHead head;
  head.set(http::field::authorization, "Bearer token");
  asio::io_context io;
  std::optional<HttpResponse> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        answer = co_await get_presence(social_share(state), head, query);
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(io, 400ms);
        co_await pause.async_wait(asio::use_awaitable);
        change();
      },
      asio::detached);
  io.run();
  return answer;
}

// A waiting poll looks at the rooms again only when they changed: each change presence can see
// (a room opening or closing, a viewer joining or leaving) answers it.
TEST(PresenceWaitTest, EveryRoomChangeItCanSeeAnswers) {
  const Identity host_identity{"2002", "host", std::nullopt};
  auto member = [](std::optional<Identity> identity) {
    return Member{.own = PeerHandle::create(), .identity = std::move(identity)};
  };
  struct Case {
    std::string name;
    size_t viewers_before;  // of an open room of the host; none when the room opens later
    bool opens;
    int viewers_joining;  // negative: leaving
    bool host_leaves;
    std::string state_after;
  };
  const Case cases[] = {
      {"the room opens", 0, true, 0, false, "live"},
      {"the sixteenth viewer joins", 15, false, 1, false, "full"},
      {"a viewer of a full room leaves", 16, false, -1, false, "live"},
      {"the host leaves", 3, false, 0, true, "offline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerState state = test::watched_server_state();
    state.auth->value.sessions["token"] =
        CachedSession{Identity{"1001", "caller", std::nullopt}, file_time_now()};
    Member host = member(host_identity);
    std::vector<Member> viewers;
    auto join = [&] {
      viewers.push_back(member(std::nullopt));
      ASSERT_TRUE(join_room(state.rooms, viewers.back(), std::get<HostRole>(*host.role).code,
                            std::chrono::steady_clock::now()));
    };
    if (!c.opens) {
      ASSERT_TRUE(open_room(state.rooms, host, Signal::Host{{"1001"}}));
      for (size_t i = 0; i < c.viewers_before; ++i) join();
    }
    const std::vector<std::string> ids{"2002"};
    const std::string since = presence_revision(live_presence(state.rooms.map, ids, "1001"));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = poll_in_process(state, "ids=2002&wait=20&since=" + since, [&] {
      if (c.opens) {
        EXPECT_TRUE(open_room(state.rooms, host, Signal::Host{{"1001"}}));
      }
      for (int i = 0; i < c.viewers_joining; ++i) join();
      if (c.viewers_joining < 0) leave_room(state.rooms, viewers.back());
      if (c.host_leaves) leave_room(state.rooms, host);
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result(), http::status::ok);
    EXPECT_NE(answer->body().find(fmt::format(R"("state":"{}")", c.state_after)), std::string::npos)
        << answer->body();
    EXPECT_EQ(answer->body().find(since), std::string::npos) << answer->body();
  }
}

// A session that ends while its poll waits is refused at the next full snapshot: the re-check
// after a room change, or the closing one at the deadline.
TEST(PresenceWaitTest, SessionEndingWhileWaitingAnswers401) {
  struct Case {
    std::string name;
    bool room_opens;
    int wait_seconds;
  };
  for (const Case& c :
       {Case{"re-check after a change", true, 20}, Case{"at the deadline", false, 1}}) {
    SCOPED_TRACE(c.name);
    ServerState state = test::watched_server_state();
    FileTime wall = file_time_now();
    state.auth->clocks.wall = [&wall] { return wall; };
    state.auth->value.sessions["token"] =
        CachedSession{Identity{"1001", "caller", std::nullopt}, wall};
    const std::string query = fmt::format("ids=2002&wait={}&since={}", c.wait_seconds,
                                          revision_of({offline_json("2002")}));
    const auto started = std::chrono::steady_clock::now();
    const auto answer = poll_in_process(state, query, [&] {
      wall += kSessionLifetime;
      if (!c.room_opens) return;
      Room room;
      room.visible_to = {"1001"};
      room.host_id = "2002";
      room.host_name = "host";
      room.host = PeerHandle::create();
      state.rooms.map.emplace("ABC-234", std::move(room));
      ++state.rooms.changes;
    });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result(), http::status::unauthorized);
    EXPECT_EQ(answer->body(), kUnknownSession);
    if (c.room_opens) {
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
  }
}

}  // namespace
}  // namespace zorvel
