// The relay's HTTP/2 side against the real `zorvel serve`: every route answers as over
// HTTP/1.1, long-polls wait on many streams of one connection, a reset stream gives its permits
// back, sign-in and diagnostics work over it, and a hostile connection ends alone.
#include "signal/http2.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <link.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto.h"
#include "platform/limits.h"
#include "platform/random.h"
#include "signal/json.h"
#include "signal/server.h"
#include "tests/support/azurite.h"
#include "tests/support/child.h"
#include "tests/support/h2_client.h"
#include "tests/support/sign_in_rig.h"
#include "tests/support/ws_client.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using test::FakeDiscord;
using test::H2Client;
using test::HttpReply;
using test::SignInRig;
using test::WsClient;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Signs in a new account of the given id on the rig's provider; its session token.
std::string sign_in(SignInRig& rig, const std::string& id, const std::string& name) {
  FakeDiscord::User user;
  user.id = id;
  user.username = name;
  user.global_name = name;
  user.avatar = std::nullopt;
  rig.discord().set_user(user);
  return rig.sign_in();
}

// Unique to this run, so that storage never meets the records of an earlier one.
std::string run_id(std::string_view suffix) {
  static const std::string prefix =
      std::to_string(1 + random_u64() % 9) + fmt::format("{:08}", random_u64() % 100000000);
  return prefix + std::string(suffix);
}

// The headers of an answer that HTTP/2 carries alike (HTTP/1.1's connection headers apart).
std::map<std::string, std::string> fixed_headers(const HttpReply& reply) {
  auto headers = reply.headers;
  headers.erase("connection");
  headers.erase("keep-alive");
  return headers;
}

std::string h1_headers(const Headers& headers) {
  std::string text;
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  return text;
}

struct RouteCase {
  std::string method;
  std::string path;
  Headers headers;
  std::string body;
  int status;
  bool same_body = true;  // false where each answer is new (a sign-in's state)
};

TEST(Http2Routes, EveryRouteAnswersAsOverHttp11) {
  SignInRig rig;
  const std::string token = sign_in(rig, run_id("01"), "ann");
  const Headers signed_in{{"authorization", "Bearer " + token}};
  const Headers json{{"content-type", "application/json"}};
  Headers signed_json = signed_in;
  signed_json.insert(signed_json.end(), json.begin(), json.end());
  const std::vector<RouteCase> cases{
      {"GET", "/", {}, "", 200},
      {"HEAD", "/", {}, "", 200},
      {"GET", "/health", {}, "", 200},
      {"HEAD", "/health", {}, "", 200},
      {"POST", "/health", {}, "", 405},
      {"GET", "/health/", {}, "", 404},
      {"GET", "/nowhere", {}, "", 404},
      {"DELETE", "/friends", {}, "", 405},
      {"GET", "/diagnostics", {}, "", 405},
      {"PUT", "/ws", {}, "", 405},
      {"GET", "/ws", {}, "", 400},
      {"HEAD", "/ws", {}, "", 405},
      {"GET", "/auth/start", {}, "", 200, false},
      {"GET", "/auth/callback", {}, "", 200},
      {"GET", "/auth/callback?code=a&code=b", {}, "", 400},
      {"GET", "/auth/poll?state=nothing-like-it", {}, "", 200},
      {"GET", "/auth/poll", {}, "", 400},
      {"GET", "/friends", {}, "", 401},
      {"GET", "/presence", {}, "", 401},
      {"POST", "/diagnostics", {}, "{}", 401},
      {"GET", "/friends", signed_in, "", 200},
      {"GET", "/presence", signed_in, "", 200},
      {"GET", "/presence?wait=-1", signed_in, "", 400},
      {"POST", "/friends", signed_in, "{}", 415},
      {"POST", "/friends", signed_json, "{", 400},
      {"POST", "/friends", signed_json, R"({"action":"dance"})", 422},
      {"POST", "/friends", signed_json, std::string(kJsonBodyLimit + 1, ' '), 413},
      {"POST", "/friends", signed_json, R"({"action":"request","target_id":"1"})", 404},
      {"POST", "/diagnostics", signed_in, "{}", 503},
  };
  H2Client client(rig.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.substr(0, 40));
    const HttpReply h1 =
        test::http_request(rig.port(), c.method, c.path, h1_headers(c.headers), c.body);
    const HttpReply h2 = client.request(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(h1.status, c.status) << h1.body.substr(0, 80);
    EXPECT_EQ(h2.status, h1.status);
    EXPECT_EQ(fixed_headers(h2), fixed_headers(h1));
    if (c.same_body) {
      EXPECT_EQ(h2.body, h1.body);
    }
  }
  EXPECT_FALSE(client.closed());
}

// The revision of presence entries given as their JSON texts.
std::string revision_of(std::initializer_list<std::string> entries) {
  std::string bytes;
  for (const auto& entry : entries) bytes += entry;
  return sha256_hex(bytes);
}

TEST(Http2Presence, LongPollsOnOneConnectionAnswerWhenTheFriendGoesLive) {
  SignInRig rig;
  const std::string caller_id = run_id("11");
  const std::string pal_id = run_id("12");
  const std::string caller = sign_in(rig, caller_id, "caller");
  const std::string pal = sign_in(rig, pal_id, "pal");
  H2Client client(rig.port());
  auto as = [](const std::string& token) { return Headers{{"authorization", "Bearer " + token}}; };
  auto change = [&](const std::string& token, std::string body) {
    Headers headers = as(token);
    headers.emplace_back("content-type", "application/json");
    return client.request("POST", "/friends", headers, std::move(body)).status;
  };
  for (const auto* token : {&caller, &pal})
    ASSERT_EQ(client.request("GET", "/friends", as(*token)).status, 200);
  ASSERT_EQ(change(pal, fmt::format(R"({{"action":"request","target_id":"{}"}})", caller_id)), 204);
  const std::string list = client.request("GET", "/friends", as(caller)).body;
  const size_t at = list.find("\"revision\":\"", list.find(pal_id)) + 12;
  ASSERT_EQ(change(caller, fmt::format(R"({{"action":"accept","target_id":"{}","revision":"{}"}})",
                                       pal_id, list.substr(at, 32))),
            204);

  const std::string offline = fmt::format(R"({{"id":"{}","state":"offline"}})", pal_id);
  const std::string query =
      fmt::format("/presence?ids={}&wait=20&since={}", pal_id, revision_of({offline}));
  std::vector<int32_t> polls;
  for (int i = 0; i < 5; ++i) polls.push_back(client.submit("GET", query, as(caller)));
  // The waits hold no connection back: another stream of it is answered meanwhile.
  EXPECT_EQ(client.request("GET", "/health").body, "ok");
  client.run_until([] { return false; }, 500ms);
  for (const int32_t id : polls) EXPECT_FALSE(client.answered(id));

  // The friend goes live over a WebSocket on the same port, beside the HTTP/2 connection.
  auto host = WsClient::connect(rig.port());
  ASSERT_NE(host, nullptr);
  host->send(fmt::format(R"({{"type":"authenticate","session":"{}"}})", pal));
  ASSERT_TRUE(host->recv_containing("authenticated").has_value());
  host->send(R"({"type":"host","visible_to":[]})");
  const auto hosting = host->recv_containing("hosting");
  ASSERT_TRUE(hosting.has_value());
  const std::string code = hosting->substr(hosting->find("\"code\":\"") + 8, 7);
  ASSERT_TRUE(client.run_until([&] {
    return std::all_of(polls.begin(), polls.end(), [&](int32_t id) { return client.answered(id); });
  }));
  const std::string live =
      fmt::format(R"({{"id":"{}","name":"pal","state":"live","code":"{}"}})", pal_id, code);
  for (const int32_t id : polls) {
    EXPECT_EQ(client.reply(id).status, 200);
    EXPECT_EQ(client.reply(id).body,
              fmt::format(R"({{"friends":[{}],"revision":"{}"}})", live, revision_of({live})));
  }
}

// 512 long-polls wait over six connections and the 513th is refused with an empty 503; when
// their streams are reset, every permit comes back, and 512 wait again.
TEST(Http2Presence, ResetStreamsGiveTheirWaitPermitsBack) {
  raise_open_file_limit();
  SignInRig rig;
  // An account may make 60 requests a minute: enough of them for 1,026 polls.
  std::vector<std::string> tokens;
  for (int i = 0; i < 18; ++i)
    tokens.push_back(sign_in(rig, run_id(fmt::format("2{:02}", i)), "p"));
  const std::string query = "/presence?wait=20&since=" + revision_of({});
  size_t next = 0;
  auto poll = [&](H2Client& client) {
    return client.submit("GET", query, {{"authorization", "Bearer " + tokens[next++ / 57]}});
  };
  std::vector<std::unique_ptr<H2Client>> clients;
  for (int i = 0; i < 6; ++i) clients.push_back(std::make_unique<H2Client>(rig.port()));
  auto open_waits = [&] {
    std::vector<std::vector<int32_t>> ids(clients.size());
    for (size_t i = 0; i < 512; ++i) ids[i % clients.size()].push_back(poll(*clients[i % 6]));
    // Every one of them has been read and waits before anything else is sent.
    for (auto& client : clients) client->run_until([] { return false; }, 100ms);
    std::this_thread::sleep_for(500ms);
    return ids;
  };
  auto refused = [&] {
    H2Client extra(rig.port());
    const int32_t id = poll(extra);
    ASSERT_TRUE(extra.run_until([&] { return extra.answered(id); }));
    EXPECT_EQ(extra.reply(id).status, 503);
    EXPECT_EQ(extra.reply(id).body, "");
    EXPECT_FALSE(extra.reply(id).has_header("content-type"));
  };
  auto waits = open_waits();
  refused();
  for (size_t c = 0; c < clients.size(); ++c) {
    for (const int32_t id : waits[c]) {
      EXPECT_FALSE(clients[c]->answered(id));
      clients[c]->reset(id);
    }
  }
  for (auto& client : clients) client->run_until([] { return false; }, 100ms);
  std::this_thread::sleep_for(300ms);
  waits = open_waits();
  refused();
  for (size_t c = 0; c < clients.size(); ++c) {
    EXPECT_FALSE(clients[c]->closed());
    for (const int32_t id : waits[c]) EXPECT_FALSE(clients[c]->answered(id));
  }
}

TEST(Http2SignIn, StartCallbackAndPollOverHttp2) {
  SignInRig rig;
  FakeDiscord::User user;
  user.id = run_id("31");
  rig.discord().set_user(user);
  H2Client client(rig.port());
  const HttpReply started = client.request("GET", "/auth/start");
  ASSERT_EQ(started.status, 200);
  std::string url, state;
  const json::Field fields[] = {{"url", &url}, {"state", &state}};
  ASSERT_TRUE(json::read_struct_text(started.body, "struct StartResponse", fields));
  const std::string pending = client.request("GET", "/auth/poll?state=" + state).body;
  EXPECT_NE(pending.find(R"("status":"waiting")"), std::string::npos) << pending;

  // The browser's part, up to the provider's redirect back to the relay.
  const std::string authorize = url.substr(url.find('/', url.find("//") + 2));
  const uint16_t provider_port =
      static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':', url.find('/', 8)) + 1)));
  const HttpReply redirect = test::http_request(provider_port, "GET", authorize);
  const std::string location = redirect.header("location");
  ASSERT_TRUE(location.starts_with(rig.redirect_uri())) << redirect.status << location;
  const HttpReply callback =
      client.request("GET", location.substr(location.find("/auth/callback")));
  EXPECT_EQ(callback.status, 200) << callback.body;

  const HttpReply polled = client.request("GET", "/auth/poll?state=" + state);
  ASSERT_EQ(polled.status, 200);
  std::string status, session;
  const json::Field poll_fields[] = {{"status", &status}, {"session", &session, false}};
  ASSERT_TRUE(json::read_struct_text(polled.body, "struct PollBody", poll_fields)) << polled.body;
  EXPECT_EQ(status, "ready");
  EXPECT_EQ(client.request("GET", "/friends", {{"authorization", "Bearer " + session}}).status,
            200);
}

TEST(Http2Diagnostics, UploadInDataFramesIsStoredAndReadBack) {
  SignInRig rig(test::azurite().relay_env());
  const std::string account = run_id("41");
  const std::string session = sign_in(rig, account, "diag");
  // Three logs of 120 KiB: several times a stream's window, so the body comes as the relay reads.
  std::string logs;
  for (int i = 0; i < 3; ++i) {
    logs += fmt::format(R"({}{{"name":"zorvel-media-{}.jsonl","contents":"{}","truncated":false}})",
                        i == 0 ? "" : ",", 100 + i, std::string(120 * 1024, 'a' + i));
  }
  const std::string body = fmt::format(R"({{"schema":1,"report":"over h2","logs":[{}]}})", logs);
  ASSERT_GT(body.size(), 4u * static_cast<size_t>(kHttp2StreamWindow));
  H2Client client(rig.port());
  const HttpReply stored =
      client.request("POST", "/diagnostics", {{"authorization", "Bearer " + session}}, body);
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(stored.header("content-type"), "application/json");
  std::string id;
  const json::Field fields[] = {{"report_id", &id}};
  ASSERT_TRUE(json::read_struct_text(stored.body, "struct Answer", fields));
  const auto blob = test::read_blob(
      test::azurite(), fmt::format("{}/reports/{}.json", test::azurite().container, id));
  ASSERT_EQ(blob.status, 200);
  EXPECT_NE(blob.body.find(
                fmt::format(R"("account_id_hash":"{}","request":{}}})", sha256_hex(account), body)),
            std::string::npos);
}

// ---- Hostile connections. ----

// An HPACK block of literal fields (no indexing, no Huffman) for short names and values.
std::string hpack(const Headers& headers) {
  std::string block;
  auto length = [&](size_t n) {
    if (n < 127) {
      block.push_back(static_cast<char>(n));
      return;
    }
    block.push_back(static_cast<char>(127));
    n -= 127;
    while (n >= 128) {
      block.push_back(static_cast<char>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    block.push_back(static_cast<char>(n));
  };
  for (const auto& [name, value] : headers) {
    block.push_back(0);
    length(name.size());
    block += name;
    length(value.size());
    block += value;
  }
  return block;
}

constexpr uint8_t kData = 0, kHeaders = 1, kRstStream = 3;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

// A request head whose body never comes: the stream stays open.
std::string open_stream(uint32_t id) {
  return test::h2_frame(kHeaders, kEndHeaders, id,
                        hpack({{":method", "POST"},
                               {":scheme", "http"},
                               {":authority", "127.0.0.1"},
                               {":path", "/friends"},
                               {"content-type", "application/json"}}));
}

TEST(Http2Hostile, EachEndsOnlyItsConnection) {
  test::RelayProcess relay;
  H2Client bystander(relay.port());
  ASSERT_EQ(bystander.request("GET", "/health").body, "ok");
  struct Case {
    std::string name;
    std::function<void(H2Client&)> attack;
  };
  const std::vector<Case> cases{
      {"garbage after the preface",
       [](H2Client& c) { c.send_raw(std::string(64, '\xff') + "GET / HTTP/1.1\r\n\r\n"); }},
      {"DATA on stream 0", [](H2Client& c) { c.send_raw(test::h2_frame(kData, 0, 0, "x")); }},
      {"oversized header block",
       [](H2Client& c) {
         Headers headers{
             {":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/health"}};
         for (int i = 0; i < 12; ++i)
           headers.emplace_back(fmt::format("x-{}", i), std::string(1000, 'v'));
         c.send_raw(test::h2_frame(kHeaders, kEndHeaders | kEndStream, 1, hpack(headers)));
       }},
      {"endless CONTINUATION",
       [](H2Client& c) {
         const std::string block = hpack({{":method", "GET"}});
         std::string bytes = test::h2_frame(kHeaders, 0, 1, block);
         for (int i = 0; i < 100; ++i) bytes += test::h2_frame(9, 0, 1, "");
         c.send_raw(bytes);
       }},
      {"stream flood",
       [](H2Client& c) {
         std::string bytes;
         for (uint32_t id = 1; id < 2 * 3000; id += 2) bytes += open_stream(id);
         c.send_raw(bytes);
       }},
      {"rapid reset",
       [](H2Client& c) {
         std::string bytes;
         for (uint32_t id = 1; id < 2 * 3000; id += 2) {
           bytes += open_stream(id);
           bytes += test::h2_frame(kRstStream, 0, id, std::string("\0\0\0\x08", 4));
         }
         c.send_raw(bytes);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    H2Client attacker(relay.port());
    c.attack(attacker);
    // The attacker's connection ends (a GOAWAY, then the close)...
    EXPECT_TRUE(attacker.run_until([&] { return attacker.closed(); }, 10s));
    // ...and nothing else does.
    EXPECT_EQ(test::http_request(relay.port(), "GET", "/health").body, "ok");
    EXPECT_EQ(bystander.request("GET", "/health").body, "ok");
    EXPECT_EQ(H2Client(relay.port()).request("GET", "/health").body, "ok");
  }
  EXPECT_FALSE(bystander.closed());
}

// A SETTINGS frame of (identifier, value) pairs.
std::string settings(std::initializer_list<std::pair<uint16_t, uint32_t>> entries) {
  std::string payload;
  for (const auto& [id, value] : entries) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xff));
    for (int shift = 24; shift >= 0; shift -= 8)
      payload.push_back(static_cast<char>((value >> shift) & 0xff));
  }
  return test::h2_frame(4, 0, 0, payload);
}

// A complete request head without a body.
std::string get_request(uint32_t id, std::string_view path) {
  return test::h2_frame(kHeaders, kEndHeaders | kEndStream, id,
                        hpack({{":method", "GET"},
                               {":scheme", "http"},
                               {":authority", "127.0.0.1"},
                               {":path", std::string(path)}}));
}

// Client behaviours that kept an HTTP/2 connection with no request being served, or an answer
// that never leaves, for as long as the client liked. Each is driven at every tick and must be
// let go within the time limit of its opening, as a half-sent HTTP/1.1 head is; a client that
// makes one request after another all the while keeps its connection.
TEST(Http2Hostile, ConnectionsServingNoRequestCloseWithinTheTimeLimit) {
  constexpr auto kLimit = 3s;
  constexpr auto kTick = 250ms;
  constexpr int kLimitTicks = kLimit / kTick;
  // Time past the limit for the relay's watchdog to act on a loaded machine.
  constexpr auto kSlack = 1250ms;
  test::RelayProcess relay(test::EnvChanges{{"ZORVEL_HTTP_TIME_LIMIT", "3"}});
  const std::string opening = std::string(kHttp2Preface) + settings({});
  const std::string shut_window = std::string(kHttp2Preface) + settings({{4, 0}});
  struct Case {
    std::string name;
    // The bytes to send at a tick (the first at the opening), empty for none.
    std::function<std::string(int tick)> bytes;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 head sent in part (the reference)",
       [](int tick) { return tick == 0 ? std::string("GET /health HTTP/1.1\r\n") : ""; }},
      {"header block without its end",
       [&](int tick) {
         return tick == 0 ? opening + test::h2_frame(kHeaders, 0, 1, hpack({{":method", "GET"}}))
                          : "";
       }},
      {"zero receive window with a request",
       [&](int tick) { return tick == 0 ? shut_window + get_request(1, "/health") : ""; }},
      {"a new request at every tick into a zero window",
       [&](int tick) {
         return (tick == 0 ? shut_window : "") + get_request(1 + 2 * tick, "/health");
       }},
      {"PINGs with no stream",
       [&](int tick) {
         return (tick == 0 ? opening : "") + test::h2_frame(6, 0, 0, std::string(8, 'p'));
       }},
      {"SETTINGS with no stream",
       [&](int tick) {
         return (tick == 0 ? opening : "") + settings({{4, 65535}});
       }},
      {"an unknown frame a byte at a time",
       [&](int tick) {
         // A frame header announcing 16 KiB of a type the relay ignores, then its payload.
         return tick == 0 ? opening + std::string("\x00\x40\x00\xfa\x00\x00\x00\x00\x00", 9)
                          : std::string("u");
       }},
      {"preface finished just before the limit",
       [&](int tick) {
         if (tick == 0) return std::string(kHttp2Preface.substr(0, 10));
         if (tick == kLimitTicks - 1) return std::string(kHttp2Preface.substr(10)) + settings({});
         return std::string();
       }},
  };
  std::vector<std::unique_ptr<test::RawConnection>> connections;
  for (size_t i = 0; i < cases.size(); ++i)
    connections.push_back(std::make_unique<test::RawConnection>(relay.port()));
  const auto opened = std::chrono::steady_clock::now();
  H2Client busy(relay.port());
  std::vector<bool> closed(cases.size(), false);
  for (int tick = 0; std::chrono::steady_clock::now() < opened + kLimit + kSlack &&
                     std::count(closed.begin(), closed.end(), false) > 0;
       ++tick) {
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!closed[i]) connections[i]->send(cases[i].bytes(tick));
    }
    EXPECT_EQ(busy.request("GET", "/health").body, "ok");
    const auto next = opened + (tick + 1) * kTick;
    for (size_t i = 0; i < cases.size(); ++i) {
      if (!closed[i])
        closed[i] =
            connections[i]->wait_closed(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::max(next - std::chrono::steady_clock::now(),
                         std::chrono::steady_clock::duration(1ms)) /
                static_cast<int>(cases.size())));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(closed[i]) << cases[i].name;
  EXPECT_FALSE(busy.closed());
  EXPECT_EQ(test::http_request(relay.port(), "GET", "/health").body, "ok");
}

// Requests sent at once into a window the client keeps shut: the relay answers a few and refuses
// the rest (REFUSED_STREAM) instead of holding every answer, as an HTTP/1.1 connection reads the
// next request only once the answer is out.
TEST(Http2Hostile, RequestsIntoAShutWindowAreNotAllHeld) {
  test::RelayProcess relay;
  constexpr uint32_t kRequests = 20;
  std::string bytes = std::string(kHttp2Preface) + settings({{4, 0}});
  for (uint32_t i = 0; i < kRequests; ++i) bytes += get_request(1 + 2 * i, "/health");
  test::RawConnection client(relay.port());
  ASSERT_TRUE(client.send(bytes));
  // The last stream's refusal: RST_STREAM, stream 39, REFUSED_STREAM.
  const uint32_t last = 2 * kRequests - 1;
  const std::string refused_last = std::string("\0\0\x04\x03\0\0\0\0", 8) +
                                   static_cast<char>(last) + std::string("\0\0\0\x07", 4);
  ASSERT_TRUE(client.read_until(refused_last, 10s));
  size_t answers = 0, refusals = 0;
  const std::string& in = client.received();
  for (size_t at = 0; at + 9 <= in.size();) {
    const size_t length = (static_cast<uint8_t>(in[at]) << 16) |
                          (static_cast<uint8_t>(in[at + 1]) << 8) |
                          static_cast<uint8_t>(in[at + 2]);
    const uint8_t type = static_cast<uint8_t>(in[at + 3]);
    if (type == kHeaders) ++answers;
    if (type == kRstStream && at + 13 <= in.size() && in[at + 12] == 7) ++refusals;
    at += 9 + length;
  }
  EXPECT_EQ(answers + refusals, kRequests);
  EXPECT_LE(answers, kHttp2RequestBatch + kHttp2MaxHeldAnswers);
  // The relay goes on serving others.
  EXPECT_EQ(test::http_request(relay.port(), "GET", "/health").body, "ok");
}

// A preface sent in part and then held back is let go after the same time as a half-sent
// HTTP/1.1 head; an idle HTTP/2 connection after the same time as an idle HTTP/1.1 one.
TEST(Http2Hostile, StalledPrefaceAndIdleConnectionsAreClosed) {
  test::RelayProcess relay(test::EnvChanges{{"ZORVEL_HTTP_TIME_LIMIT", "1"}});
  test::RawConnection half_preface(relay.port());
  half_preface.send(kHttp2Preface.substr(0, 10));
  test::RawConnection half_head(relay.port());
  half_head.send("GET /health HTTP/1.1\r\n");
  H2Client idle(relay.port());
  ASSERT_EQ(idle.request("GET", "/health").body, "ok");
  EXPECT_TRUE(half_preface.wait_closed(5s));
  EXPECT_TRUE(half_head.wait_closed(5s));
  EXPECT_TRUE(idle.run_until([&] { return idle.closed(); }, 5s));
  // An Upgrade to h2c is answered over HTTP/1.1.
  const HttpReply upgraded =
      test::http_request(relay.port(), "GET", "/health",
                         "Connection: Upgrade, HTTP2-Settings\r\n"
                         "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQAAP__\r\n");
  EXPECT_EQ(upgraded.status, 200);
  EXPECT_EQ(upgraded.body, "ok");
}

// ---- The library. ----

// The file of the libnghttp2 this test is linked with, as the relay's search finds it.
std::string linked_nghttp2() {
  void* handle = ::dlopen("libnghttp2.so.14", RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return {};
  link_map* map = nullptr;
  const int found = ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
  std::string path = found == 0 && map != nullptr ? map->l_name : "";
  ::dlclose(handle);
  return path;
}

// A libnghttp2 without one of the functions the relay calls (an older release, or another library
// of that name first on the search path) counts as no library: each HTTP/2 connection is closed,
// the relay says why once, and everything else it serves goes on.
TEST(Http2Library, AMissingFunctionClosesTheConnectionAndTheRelayGoesOn) {
  const std::string original = linked_nghttp2();
  ASSERT_FALSE(original.empty());
  std::ifstream in(original, std::ios::binary);
  std::stringstream read;
  read << in.rdbuf();
  std::string bytes = read.str();
  // The name in the dynamic string table, renamed in place: the copy no longer exports it.
  const std::string name = "nghttp2_option_set_max_continuations";
  std::string renamed = name;
  renamed.back() = 'z';
  size_t renames = 0;
  for (size_t at = bytes.find(name + '\0'); at != std::string::npos;
       at = bytes.find(name + '\0', at)) {
    bytes.replace(at, name.size(), renamed);
    ++renames;
  }
  ASSERT_GT(renames, 0u);
  test::TempDir folder;
  std::ofstream(folder.path() + "/libnghttp2.so.14", std::ios::binary) << bytes;

  test::RelayProcess relay(test::EnvChanges{{"LD_LIBRARY_PATH", folder.path()}});
  auto host = WsClient::connect(relay.port());
  ASSERT_NE(host, nullptr);
  host->send(R"({"type":"host","visible_to":[]})");
  const auto hosting = host->recv_containing("hosting");
  ASSERT_TRUE(hosting.has_value());
  const std::string code = hosting->substr(hosting->find("\"code\":\"") + 8, 7);
  for (int i = 0; i < 2; ++i) {
    H2Client client(relay.port());
    client.submit("GET", "/health");
    EXPECT_TRUE(client.run_until([&] { return client.closed(); }));
    EXPECT_EQ(test::http_request(relay.port(), "GET", "/health").body, "ok");
  }
  // The room made before is still there.
  auto viewer = WsClient::connect(relay.port());
  ASSERT_NE(viewer, nullptr);
  viewer->send(fmt::format(R"({{"type":"join","code":"{}"}})", code));
  EXPECT_TRUE(viewer->recv_containing("streaminfo").has_value());
  const std::string line = "zorvel: could not load " + name + " from libnghttp2.so.14\n";
  EXPECT_EQ(relay.count_err(line), 1u) << relay.err();
}

}  // namespace
}  // namespace zorvel
