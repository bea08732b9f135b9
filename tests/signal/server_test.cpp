// The relay's start-up, its route table and plain routes, the request readers, the WebSocket
// handshake checks and the session guard, against the real `zorvel serve` where they are
// visible from outside.
#include "signal/server.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/runtime.h"
#include "signal/diagnostics.h"
#include "signal/signal.h"
#include "tests/support/child.h"
#include "tests/support/http_server.h"
#include "tests/support/relay_process.h"
#include "tests/support/relay_state.h"
#include "tests/support/ws_client.h"

namespace zorvel {
namespace {

using test::EnvChanges;
using test::RelayProcess;

// Every setting the relay reads, unset.
EnvChanges clean_env() {
  // An entry of std::nullopt asks for the variable to be absent, which differs from one set to an
  // empty string; the start-up cases use both. Tests copy the map and overwrite single entries, so
  // a value in the developer's own shell cannot change a result.
  return {{"DISCORD_CLIENT_ID", std::nullopt},
          {"DISCORD_CLIENT_SECRET", std::nullopt},
          {"DISCORD_REDIRECT_URI", std::nullopt},
          {"ZORVEL_TABLE_ACCOUNT", std::nullopt},
          {"ZORVEL_TABLE_KEY", std::nullopt},
          {"ZORVEL_TABLE_NAME", std::nullopt},
          {"ZORVEL_DIAGNOSTICS_CONTAINER", std::nullopt}};
}

// A port that is in use for as long as the value lives.
class BusyPort {
 public:
  // Binds to port 0 on loopback, so the system picks a free port, then asks the socket which one
  // it got. No fixed number has to be free on the test machine.
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // On Linux a listening socket keeps the port even from a second socket that sets SO_REUSEADDR,
    // so the relay's own bind has to fail.
    listen(fd_, 1);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  // Closing gives the port back, so the object has to outlive the relay run that should collide
  // with it.
  ~BusyPort() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// One environment and the two lines it should produce. env holds only the changes laid over
// clean_env(), and the two views do not own their text, so they need constants such as
// kSessionsInMemory.
struct StartupCase {
  // Also the suffix of the generated test name, so it must be unique and hold only letters, digits
  // and underscores.
  std::string name;
  EnvChanges env;
  std::string_view discord_line;
  std::string_view sessions_line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StartupCase. Without it a failing case is printed as raw bytes.
void PrintTo(const StartupCase& c, std::ostream* out) { *out << c.name; }

class StartupLines : public ::testing::TestWithParam<StartupCase> {};

// The two configuration lines come before binding, so a port in use shows them and then fails.
TEST_P(StartupLines, PrintsConfigurationThenFailsToBind) {
  BusyPort busy;
  EnvChanges env = clean_env();
  // Assigning through operator[] replaces the std::nullopt entries, where insert would leave the
  // existing ones as they are.
  for (const auto& [name, value] : GetParam().env) env[name] = value;
  const std::string addr = fmt::format("127.0.0.1:{}", busy.port());
  auto result = test::run_zorvel({"serve", "--addr", addr}, {.env = env});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, fmt::format("{}\n{}\n", GetParam().discord_line, GetParam().sessions_line));
  EXPECT_EQ(result.err,
            fmt::format("Error: could not bind {}: Address already in use (os error 98)\n", addr));
}

// The cases mark where a setting counts as given. An empty DISCORD_REDIRECT_URI is enough but an
// unset one is not, while an empty DISCORD_CLIENT_SECRET is treated like a missing one. Sessions
// become durable with account, key and table name all filled; an empty ZORVEL_TABLE_NAME drops
// them back to memory.
INSTANTIATE_TEST_SUITE_P(
    Relay, StartupLines,
    ::testing::Values(
        StartupCase{"nothing_set", {}, kDiscordNotConfigured, kSessionsInMemory},
        StartupCase{"discord_with_empty_redirect",
                    {{"DISCORD_CLIENT_ID", "id"},
                     {"DISCORD_CLIENT_SECRET", "secret"},
                     {"DISCORD_REDIRECT_URI", ""}},
                    kDiscordConfigured,
                    kSessionsInMemory},
        StartupCase{"empty_secret",
                    {{"DISCORD_CLIENT_ID", "id"},
                     {"DISCORD_CLIENT_SECRET", ""},
                     {"DISCORD_REDIRECT_URI", "x"}},
                    kDiscordNotConfigured,
                    kSessionsInMemory},
        StartupCase{"no_client_id",
                    {{"DISCORD_CLIENT_SECRET", "secret"}, {"DISCORD_REDIRECT_URI", "x"}},
                    kDiscordNotConfigured,
                    kSessionsInMemory},
        StartupCase{"redirect_unset",
                    {{"DISCORD_CLIENT_ID", "id"}, {"DISCORD_CLIENT_SECRET", "secret"}},
                    kDiscordNotConfigured,
                    kSessionsInMemory},
        StartupCase{"table_storage",
                    {{"ZORVEL_TABLE_ACCOUNT", "acct"},
                     {"ZORVEL_TABLE_KEY", "a2V5"},
                     {"ZORVEL_TABLE_NAME", "t"}},
                    kDiscordNotConfigured,
                    kSessionsDurable},
        StartupCase{"table_name_empty",
                    {{"ZORVEL_TABLE_ACCOUNT", "acct"},
                     {"ZORVEL_TABLE_KEY", "a2V5"},
                     {"ZORVEL_TABLE_NAME", ""}},
                    kDiscordNotConfigured,
                    kSessionsInMemory}),
    [](const auto& info) { return info.param.name; });

// The listening line names the address actually bound, with the port the system chose.
TEST(RelayStartup, ListeningLineShowsTheBoundAddress) {
  for (const std::string addr : {"127.0.0.1:0", "localhost:0"}) {
    RelayProcess relay(clean_env(), addr);
    const std::string v4 = fmt::format("127.0.0.1:{}", relay.port());
    const std::string v6 = fmt::format("[::1]:{}", relay.port());
    const std::string configured =
        fmt::format("{}\n{}\n", kDiscordNotConfigured, kSessionsInMemory);
    EXPECT_TRUE(
        relay.out() == configured + listening_line(v4) + "\n" ||
        (addr.starts_with("localhost") && relay.out() == configured + listening_line(v6) + "\n"))
        << relay.out();
    EXPECT_EQ(test::http_request(relay.port(), "GET", "/health").body, "ok");
  }
}

TEST(RelayStartup, UnusableAddressesFailWithTheirCause) {
  // 99999 is above the largest port, 65535, and "[::1]:" has an empty one, so both fail at the
  // port. The other three have no port or an unpaired bracket and are reported as a bad address.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "invalid socket address"}, {"127.0.0.1:99999", "invalid port value"},
      {"[::1", "invalid socket address"},      {"::1]:9000", "invalid socket address"},
      {"[::1]:", "invalid port value"},
  };
  for (const auto& [addr, cause] : cases) {
    auto result = test::run_zorvel({"serve", "--addr", addr}, {.env = clean_env()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, fmt::format("Error: could not bind {}: {}\n", addr, cause));
    EXPECT_EQ(result.out.find("listening"), std::string::npos);
  }
}

struct RouteCase {
  std::string method;
  std::string path;
  int status;
  std::string body;
  std::string allow;  // expected Allow header, empty when none
};

// One relay with nothing configured serves all the requests, which is why /auth/start answers 503.
// The guarded routes give 401 with an empty body, because no credentials are sent. A query string
// does not affect the match but a trailing slash does: /health?verbose=1 is found and /health/ is
// not.
TEST(RelayRoutes, AnswersPlainRoutesAndRefusesOthers) {
  RelayProcess relay(clean_env());
  // PUT /ws is refused by the route table with GET,HEAD, while HEAD /ws passes the table and is
  // refused by the handshake check with GET alone, as the handshake test shows.
  const std::vector<RouteCase> cases{
      {"GET", "/", 200, "zorvel relay", ""},
      {"GET", "/health", 200, "ok", ""},
      {"GET", "/health?verbose=1", 200, "ok", ""},
      {"HEAD", "/health", 200, "", ""},
      {"POST", "/health", 405, "", "GET,HEAD"},
      {"GET", "/diagnostics", 405, "", "POST"},
      {"DELETE", "/friends", 405, "", "GET,HEAD,POST"},
      {"PUT", "/ws", 405, "", "GET,HEAD"},
      {"GET", "/health/", 404, "", ""},
      {"GET", "/nowhere", 404, "", ""},
      {"GET", "/auth/start", 503, std::string(kDiscordNotConfiguredOnRelay), ""},
      {"GET", "/friends", 401, "", ""},
      {"GET", "/presence", 401, "", ""},
      {"POST", "/diagnostics", 401, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = test::http_request(relay.port(), c.method, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    EXPECT_EQ(reply.header("allow"), c.allow);
    EXPECT_FALSE(reply.has_header("server"));
    // This check has to come before c.body.empty(): a HEAD answer has no body yet keeps its
    // content type, and in the other order it would be expected to have none.
    if (c.method == "HEAD") {
      EXPECT_EQ(reply.header("content-type"), kPlainText);
    } else if (c.body.empty()) {
      EXPECT_FALSE(reply.has_header("content-type"));
    } else {
      EXPECT_EQ(reply.header("content-type"), kPlainText);
    }
  }
  // A HEAD answer keeps the length of the body it leaves out.
  EXPECT_EQ(test::http_request(relay.port(), "HEAD", "/").header("content-length"), "12");
}

TEST(RelayRoutes, KeepsTheConnectionForTheNextRequest) {
  RelayProcess relay(clean_env());
  // Both requests go out together, so the second can already be waiting when the first is
  // answered. Its Connection: close lets the relay end the connection after it.
  auto reply = test::http_exchange(relay.port(),
                                   "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The reader stops after the first answer; the second request must not disturb it.
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
}

// None of these requests has an Authorization header, yet none expects 401: on POST /friends the
// body is judged before the session. POST /diagnostics does it the other way round, as its 401 for
// a bare request in the route cases shows.
TEST(RelayRoutes, JsonBodyReaderRefusesBeforeTheHandler) {
  RelayProcess relay(clean_env());
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::string headers;
    std::string body;
    int status;
    std::string text;
  };
  // A JSON string of exactly the limit: 4094 letters and two quotes make 4096 bytes. It must get
  // past the length check and the parser and fail only on its type, with 422.
  const std::string whole_limit = "\"" + std::string(kJsonBodyLimit - 2, 'a') + "\"";
  // The oversized body is one byte over and all spaces, which is not valid JSON either; the
  // expected 413 shows that length is checked before syntax.
  const std::vector<Case> cases{
      {"no content type", "", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text content type", "Content-Type: text/plain\r\n", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"malformed", json, "{\"a\":", 400, "Failed to parse the request body as JSON: "},
      {"over 4 KiB", json, std::string(kJsonBodyLimit + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
      // Well-formed JSON up to the limit reaches the handler, which finds it is no change.
      {"4 KiB", json, whole_limit, 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"json suffix type", "Content-Type: application/merge-patch+json; charset=utf-8\r\n", "{}",
       422, "Failed to deserialize the JSON body into the target type: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = test::http_request(relay.port(), "POST", "/friends", c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
  }
}

struct HandshakeCase {
  std::string name;
  std::string method;
  std::string headers;
  int status;
  std::string body;
};

// The sample key known from RFC 6455. The accept value is computed from the key alone, so a fixed
// key allows a fixed expected answer in the 101 case.
constexpr std::string_view kGoodKey = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// An empty argument leaves its header out altogether instead of sending it blank, so a header that
// is present but empty has to be appended by hand, as the empty key case does.
std::string handshake_headers(std::string_view connection, std::string_view upgrade,
                              std::string_view version, bool key = true) {
  std::string headers;
  if (!connection.empty()) headers += fmt::format("Connection: {}\r\n", connection);
  if (!upgrade.empty()) headers += fmt::format("Upgrade: {}\r\n", upgrade);
  if (!version.empty()) headers += fmt::format("Sec-WebSocket-Version: {}\r\n", version);
  if (key) headers += kGoodKey;
  return headers;
}

TEST(RelayHandshake, ChecksInTheirOrder) {
  RelayProcess relay(clean_env());
  // Connection is searched as a list of tokens, so "keep-alive, Upgrade" passes, while Upgrade
  // must be the one word websocket in any letter case, so "websocket, h2c" does not. The case with
  // version 12 and no key has two faults, and its text pins the version check ahead of the key
  // check.
  const std::vector<HandshakeCase> cases{
      {"head", "HEAD", handshake_headers("Upgrade", "websocket", "13"), 405, ""},
      {"no connection", "GET", handshake_headers("", "websocket", "13"), 400,
       "Connection header did not include 'upgrade'"},
      {"connection keep-alive only", "GET", handshake_headers("keep-alive", "websocket", "13"), 400,
       "Connection header did not include 'upgrade'"},
      {"no upgrade", "GET", handshake_headers("Upgrade", "", "13"), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"upgrade list", "GET", handshake_headers("Upgrade", "websocket, h2c", "13"), 400,
       "`Upgrade` header did not include 'websocket'"},
      {"version 8", "GET", handshake_headers("Upgrade", "websocket", "8"), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no version", "GET", handshake_headers("Upgrade", "websocket", ""), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"no key", "GET", handshake_headers("Upgrade", "websocket", "13", false), 400,
       "`Sec-WebSocket-Key` header missing"},
      {"empty key", "GET",
       handshake_headers("Upgrade", "websocket", "13", false) + "Sec-WebSocket-Key: \r\n", 400,
       "`Sec-WebSocket-Key` header missing"},
      {"bad version before missing key", "GET",
       handshake_headers("upgrade", "websocket", "12", false), 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {"token list and mixed case", "GET",
       handshake_headers("keep-alive, Upgrade", "WebSocket", "13") +
           "Sec-WebSocket-Protocol: chat\r\n",
       101, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // c.headers ends each line with its own line break, so the last one in the format string makes
    // the blank line that closes the request head.
    auto reply = test::http_exchange(
        relay.port(),
        fmt::format("{} /ws HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", c.method, c.headers),
        c.method == "HEAD");
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // A refused method names the one it takes, as the route table's refusals do.
    if (c.status == 405) {
      EXPECT_EQ(reply.header("allow"), "GET");
    }
    // No answer names the server software, the switch to WebSocket included.
    EXPECT_FALSE(reply.has_header("server"));
    // The accept value follows from kGoodKey. The client offered the chat protocol and the relay
    // selects none, so the answer must not name one.
    if (c.status == 101) {
      EXPECT_EQ(reply.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      EXPECT_FALSE(reply.has_header("sec-websocket-protocol"));
    }
  }
}

// A request must arrive whole within the time limit, trickled or not, and an idle keep-alive
// connection is closed after it; a WebSocket has no such limit.
TEST(RelayTimeLimits, SlowAndIdleHttpConnectionsAreClosed) {
  EnvChanges env = clean_env();
  env["ZORVEL_HTTP_TIME_LIMIT"] = "1";
  RelayProcess relay(env);

  test::RawConnection trickling(relay.port());
  ASSERT_TRUE(trickling.send("GET /health HTTP/1.1\r\n"));
  bool closed = false;
  // 47 bytes at up to 150 ms each give the loop about 7 seconds. The gaps are short, so a limit
  // that started afresh with each byte would not cut it off; one that covers the whole request
  // does. The blank line that ends the head is never sent, so the request stays incomplete.
  for (const char c : std::string_view("X-Slow: one byte at a time, for ever and ever\r\n")) {
    // The relay may close between two steps, and then the send is what fails, so a failed send
    // counts as closed too.
    if (!trickling.send(std::string(1, c)) ||
        trickling.wait_closed(std::chrono::milliseconds(150))) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(trickling.received(), "");

  test::RawConnection idle(relay.port());
  // HTTP/1.1 keeps the connection open by default and the request does not ask for a close, so the
  // close awaited below has to come from the time limit.
  ASSERT_TRUE(idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle.read_until("\r\n\r\nok"));
  EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(4)));

  // Sends nothing at all, so the limit has to run without waiting for a first byte.
  test::RawConnection silent(relay.port());
  EXPECT_TRUE(silent.wait_closed(std::chrono::seconds(4)));

  auto ws = test::WsClient::connect(relay.port());
  ASSERT_TRUE(ws);
  // Longer than the limit, with nothing sent meanwhile; if the limit still applied after the
  // switch to WebSocket, the Host message would find the connection closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ws->send(encode_signal(Signal::Host{{}}));
  auto hosting = ws->recv();
  ASSERT_TRUE(hosting);
  EXPECT_NE(hosting->find("\"type\":\"hosting\""), std::string::npos);
  // The relay still answers.
  EXPECT_EQ(test::http_request(relay.port(), "GET", "/health").body, "ok");
}

// Table storage that fails every session lookup: each route behind the session guard answers
// 503 and prints the guard's line with the whole error chain; a WebSocket's sign-in gets no
// answer and prints the relay's own line; the relay goes on serving.
TEST(SessionGuard, StorageFailureAnswers503AndPrintsItsLine) {
  // Declared before the relay so that it is destroyed after it, and stays reachable for as long as
  // the relay can ask for a session.
  test::HttpTestServer broken(
      [](const std::string&) { return test::HttpTestServer::Reply{.status = 500, .body = "{}"}; });
  EnvChanges env = clean_env();
  // Account, key and table name must all be filled, or the relay would keep sessions in memory and
  // not contact the failing server.
  env["ZORVEL_TABLE_ACCOUNT"] = "acct";
  env["ZORVEL_TABLE_KEY"] = "em9ydmVs";
  env["ZORVEL_TABLE_NAME"] = "sessions";
  env["ZORVEL_TABLE_ENDPOINT"] = broken.base_url() + "/{account}";
  RelayProcess relay(env);
  const std::string cause =
      "table storage rejected the session read: status 500 Internal Server Error";
  const std::string guard_line = "[friends] storage operation failed: " + cause + "\n";
  const std::string bearer = "Authorization: Bearer token\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  struct Case {
    std::string method;
    std::string path;
    std::string headers;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/friends", bearer, ""},
      {"POST", "/friends", bearer + json, R"({"action":"request","target_id":"42"})"},
      {"GET", "/presence?ids=42&wait=5", bearer, ""},
      {"POST", "/diagnostics", bearer + json, "{}"},
  };
  size_t lines = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const auto reply = test::http_request(relay.port(), c.method, c.path, c.headers, c.body);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, kStorageUnavailable);
    EXPECT_EQ(reply.header("content-type"), kPlainText);
    // ++lines asks for one more copy of the line than the request before, because the error output
    // accumulates: the third request waits for three. After the loop lines is 4, and the newline
    // count below expects 5 with the sign-in's own line.
    EXPECT_TRUE(relay.wait_for_err(guard_line, std::chrono::seconds(5), ++lines)) << relay.err();
  }
  auto ws = test::WsClient::connect(relay.port());
  ASSERT_TRUE(ws);
  ws->send(encode_signal(Signal::Authenticate{"token"}));
  EXPECT_TRUE(relay.wait_for_err("[auth] session lookup failed: " + cause + "\n")) << relay.err();
  // Waiting for the error line first shows that the sign-in has been handled, so the silence
  // measured here is not just a slow answer.
  EXPECT_EQ(ws->recv(std::chrono::milliseconds(300)), std::nullopt);
  // Nothing else was printed, and the same connection goes on.
  EXPECT_EQ(relay.count_err("\n"), lines + 1) << relay.err();
  ws->send(encode_signal(Signal::Host{{}}));
  EXPECT_NE(ws->recv().value_or("").find("\"type\":\"hosting\""), std::string::npos);
}

// ---- The session guard and the diagnostics settings, in process. ----

HttpRequestHead head_with(std::vector<std::string> authorizations) {
  HttpRequestHead head;
  // insert adds a field beside those of the same name, where set would replace them, so the
  // two-header cases keep both values in order.
  for (const auto& value : authorizations) head.insert(http::field::authorization, value);
  return head;
}

TEST(SessionGuard, RefusesMalformedCredentialsAndUnknownSessions) {
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime);
  ServerState state = test::watched_server_state();
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string body;
  };
  // The body tells two kinds of refusal apart: empty when the header is missing or malformed,
  // kUnknownSession when a token was read but no session has it. Extra spaces around a token are
  // dropped, so "Bearer  abc " gets as far as the lookup, while a token of blanks alone is
  // malformed. With several headers the first one decides.
  const std::vector<Case> cases{
      {"missing", {}, ""},
      {"empty", {""}, ""},
      {"no space", {"Bearer"}, ""},
      {"lower case scheme", {"bearer abc"}, ""},
      {"basic", {"Basic abc"}, ""},
      {"blank token", {"Bearer  \t "}, ""},
      {"high byte", {"Bearer abc\xc3\xa9"}, ""},
      {"unknown token", {"Bearer  abc "}, std::string(kUnknownSession)},
      {"first header counts", {"Bearer abc", "Basic x"}, std::string(kUnknownSession)},
      {"second header ignored", {"Basic x", "Bearer abc"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpRequestHead head = head_with(c.values);
    // The coroutine reaches state and head through the captures of a temporary lambda. block_on
    // finishes within the same full expression, so the lambda is still alive whenever the
    // coroutine resumes.
    auto result = (*runtime)->block_on(
        [&]() -> asio::awaitable<Result<std::expected<Identity, HttpResponse>>> {
          co_return co_await require_session(auth_share(state), head);
        }());
    // A refusal is a normal result: the outer Result succeeds and the inner expected holds the
    // finished 401 answer.
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().result(), http::status::unauthorized);
    EXPECT_EQ(result->error().body(), c.body);
    EXPECT_FALSE(result->error().count(http::field::www_authenticate));
  }
}

TEST(DiagnosticsStorageSettings, FollowTheStorageNamingRules) {
  struct Case {
    std::string container;
    std::string account;
    std::string key;
    bool present;
  };
  // The length limits are tested from both sides: 63 characters pass and 64 fail for a container,
  // 24 pass and 25 fail for an account, and two are too few for either. Hyphens in a container
  // name may not lead, trail or double up. "releases" fits the pattern and is refused all the
  // same, and an empty key counts as no key.
  const std::vector<Case> cases{
      {"reports-2024", "abc", "k", true},
      {"abc", std::string(24, 'a'), "k", true},
      {"releases", "abc", "k", false},
      {"$web", "abc", "k", false},
      {"ab", "abc", "k", false},
      {std::string(64, 'a'), "abc", "k", false},
      {std::string(63, 'a'), "abc", "k", true},
      {"a--b", "abc", "k", false},
      {"-abc", "abc", "k", false},
      {"abc-", "abc", "k", false},
      {"Abc", "abc", "k", false},
      {"abc", std::string(25, 'a'), "k", false},
      {"abc", "Abc", "k", false},
      {"abc", "a-c", "k", false},
      {"abc", "ab", "k", false},
      {"abc", "abc", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container + " " + c.account);
    auto storage = diagnostics_storage_from(c.container, c.account, c.key,
                                            "https://{account}.blob.core.windows.net");
    EXPECT_EQ(storage.has_value(), c.present);
    if (storage) {
      EXPECT_EQ(storage->endpoint, fmt::format("https://{}.blob.core.windows.net", c.account));
      EXPECT_FALSE(storage->client->settings().follow_redirects);
    }
  }
  EXPECT_FALSE(diagnostics_storage_from(std::nullopt, "abc", "k", "x"));
}

}  // namespace
}  // namespace zorvel
