#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "app/auth.h"
#include "signal/store.h"
#include "tests/support/child.h"
#include "tests/support/http_server.h"

namespace zorvel {
namespace {

namespace fs = std::filesystem;
using test::HttpTestServer;
using Reply = HttpTestServer::Reply;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RelayAddress, HttpBaseFromTheServerUrl) {
  struct Case {
    std::string server;
    std::string base;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:9000/ws", "http://127.0.0.1:9000"},
      {"ws://127.0.0.1:9000/ws/", "http://127.0.0.1:9000"},
      {"wss://relay.example.com/ws", "https://relay.example.com"},
      {"wss://relay.example.com/ws/ws", "https://relay.example.com"},
      {"ws://relay.example.com/a/b/ws", "http://relay.example.com/a/b"},
      {"http://relay.example.com:8080/", "http://relay.example.com:8080"},
      {"https://relay.example.com///", "https://relay.example.com"},
      {"ws://relay.example.com//ws", "http://relay.example.com/"},
      {"WSS://relay.example.com/ws", "WSS://relay.example.com"},
      // Worked on the parsed address: a host named ws and a query survive.
      {"ws://ws", "http://ws"},
      {"ws://ws:9000", "http://ws:9000"},
      {"wss://relay.example.com/ws?region=eu", "https://relay.example.com?region=eu"},
      {"ws://relay.example.com/ws#frag", "http://relay.example.com"},
      {"not a url/ws", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_http_base(c.server), c.base) << c.server;
}

TEST(RelayAddress, RoutesKeepTheBaseQueryAndEncodeTheState) {
  EXPECT_EQ(relay_route_url("http://h:9000", "/auth/start"), "http://h:9000/auth/start");
  EXPECT_EQ(relay_route_url("http://h/", "/auth/start"), "http://h//auth/start");
  EXPECT_EQ(
      relay_route_url("https://h?region=eu", "/auth/poll", "state=" + form_urlencode("a b&c")),
      "https://h/auth/poll?region=eu&state=a+b%26c");
  EXPECT_EQ(form_urlencode("Az09*-._ ~/?=%\xC3\xA9"), "Az09*-._+%7E%2F%3F%3D%25%C3%A9");
}

TEST(RelayAnswers, StartAndPollBodies) {
  auto start = parse_start_response(R"({"extra":1,"state":"s","url":"https://d/a"})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->url, "https://d/a");
  EXPECT_EQ(start->state, "s");
  struct Refused {
    std::string body;
    std::string error;
  };
  const Refused start_refused[] = {
      {R"({"state":"s"})", "missing field `url` at line 1 column 13"},
      {R"({"url":"u","url":"u","state":"s"})", "duplicate field `url` at line 1 column 16"},
      {R"({"url":"u","state":"s"}x)", "trailing characters at line 1 column 24"},
  };
  for (const auto& c : start_refused) {
    auto r = parse_start_response(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
  }

  auto ready = parse_poll_body(R"({"name":"Al","id":"1","session":"t","status":"ready"})");
  ASSERT_TRUE(ready) << ready.error().message();
  const auto& r = std::get<PollBody::Ready>(ready->value);
  EXPECT_EQ(r.session, "t");
  EXPECT_EQ(r.avatar_url, std::nullopt);
  EXPECT_TRUE(std::holds_alternative<PollBody::Waiting>(
      parse_poll_body(R"({"status":"waiting","session":5})")->value));
  EXPECT_EQ(
      std::get<PollBody::Failed>(parse_poll_body(R"({"status":"failed","message":"m"})")->value)
          .message,
      "m");
  const Refused poll_refused[] = {
      {R"({"status":"Ready"})",
       "unknown variant `Ready`, expected one of `waiting`, `ready`, `failed`, `unknown` at line 1 "
       "column 17"},
      {R"({"session":"t"})", "missing field `status` at line 1 column 15"},
      {R"({"status":"ready","id":"1","name":"n"})", "missing field `session`"},
      {R"({"status":"failed"})", "missing field `message`"},
      {R"({"status":"waiting","status":"waiting"})",
       "duplicate field `status` at line 1 column 28"},
      {"oops", "expected value at line 1 column 1"},
      {R"("ready")",
       "invalid type: string \"ready\", expected internally tagged enum PollBody at line 1 column "
       "7"},
  };
  for (const auto& c : poll_refused) {
    auto p = parse_poll_body(c.body);
    ASSERT_FALSE(p) << c.body;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

// `zorvel login` run as a child against a local relay stand-in, with a fake xdg-open first on
// PATH that writes the address it was given into a file.
class LoginCommand : public ::testing::Test {
 protected:
  LoginCommand() {
    fs::create_directories(bin_);
    const fs::path script = bin_ / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened_.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  test::ChildResult login(const std::string& server, test::EnvChanges extra = {},
                          std::optional<std::string> cwd = std::nullopt) {
    test::ChildOptions options;
    options.env = {{"HOME", home_.path()},
                   {"XDG_CONFIG_HOME", std::nullopt},
                   {"ZORVEL_SERVER", std::nullopt},
                   {"PATH", bin_.string() + ":" + std::string(std::getenv("PATH"))}};
    for (auto& [k, v] : extra) options.env[k] = v;
    options.timeout = std::chrono::seconds(60);
    options.cwd = std::move(cwd);
    return test::run_zorvel({"login", "--server", server}, options);
  }

  fs::path session_path() const { return fs::path(home_.path()) / ".config/zorvel/session.json"; }

  // A relay whose start answers `start` and whose polls answer from `polls` in turn (the last
  // one repeats).
  static HttpTestServer::Handler relay(Reply start, std::vector<Reply> polls,
                                       std::shared_ptr<std::atomic<int>> counter) {
    return [=](const std::string& target) {
      if (target.starts_with("/auth/start")) return start;
      const int n = (*counter)++;
      return polls[std::min<std::size_t>(n, polls.size() - 1)];
    };
  }

  test::TempDir home_;
  test::TempDir tools_;
  fs::path bin_ = fs::path(tools_.path()) / "bin";
  fs::path opened_ = fs::path(tools_.path()) / "opened";
};

const Reply kStart{
    200, R"({"url":"https://discord.example/oauth2/authorize?client_id=1","state":"st 1&x"})"};

TEST_F(LoginCommand, SignsInSavesTheSessionAndOpensTheBrowser) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  HttpTestServer server(
      relay(kStart,
            {{200, R"({"status":"waiting"})"},
             {200, R"({"status":"ready","session":"tok","id":"42","name":"Alice"})"}},
            polls));
  // A zorvel folder that exists already, open to others: the session makes it private, and
  // leaves the folder above it alone.
  const fs::path folder = session_path().parent_path();
  fs::create_directories(folder);
  fs::permissions(folder.parent_path(), fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  auto r = login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kOpeningBrowser) + "\nSigned in as Alice\n");
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder.parent_path()).permissions(), fs::perms(0755));
  EXPECT_EQ(read_text(session_path()),
            "{\n  \"token\": \"tok\",\n  \"id\": \"42\",\n  \"name\": \"Alice\",\n  "
            "\"avatar_url\": null\n}");
  struct stat info {};
  ASSERT_EQ(::stat(session_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_text(opened_), "https://discord.example/oauth2/authorize?client_id=1");
  const std::vector<std::string> expected{"/auth/start", "/auth/poll?state=st+1%26x",
                                          "/auth/poll?state=st+1%26x"};
  EXPECT_EQ(server.targets(), expected);
}

TEST_F(LoginCommand, OutcomesThatEndTheCommand) {
  struct Case {
    std::string name;
    Reply start;
    Reply poll;
    std::string error;  // after "Error: "; {url} stands for the relay's HTTP address
  };
  const Case cases[] = {
      {"refused start",
       {503, "no discord"},
       {},
       std::string(kNoDiscordLogin) +
           ": HTTP status server error (503 Service Unavailable) for url ({url}/auth/start)"},
      {"cancelled",
       kStart,
       {200, R"({"status":"failed","message":"Login was cancelled"})"},
       "Login was cancelled"},
      {"expired", kStart, {200, R"({"status":"unknown"})"}, std::string(kLoginExpired)},
      {"undecodable poll",
       kStart,
       {500, "oops"},
       "error decoding response body: expected value at line 1 column 1"},
      {"undecodable start",
       {200, R"({"state":"s"})"},
       {},
       "error decoding response body: missing field `url` at line 1 column 13"},
      {"relay text is escaped",
       kStart,
       {200, R"({"status":"failed","message":"bad\nError: forged \u001b[31m"})"},
       "bad\\u{a}Error: forged \\u{1b}[31m"},
  };
  for (const auto& c : cases) {
    auto polls = std::make_shared<std::atomic<int>>(0);
    HttpTestServer server(relay(c.start, {c.poll}, polls));
    auto r = login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
    std::string expected = "Error: " + c.error + "\n";
    if (auto at = expected.find("{url}"); at != std::string::npos) {
      expected.replace(at, 5, server.base_url());
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.err, expected) << c.name;
    EXPECT_FALSE(fs::exists(session_path())) << c.name;
  }
}

TEST_F(LoginCommand, ASessionThatCannotBeSavedFailsTheCommand) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  HttpTestServer server(
      relay(kStart, {{200, R"({"status":"ready","session":"t","id":"1","name":"Bob"})"}}, polls));
  auto r =
      login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", {{"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: HOME is not set: environment variable not found\n");
  EXPECT_EQ(r.out.find("Signed in"), std::string::npos);
}

TEST_F(LoginCommand, UnreachableRelay) {
  // A port held bound but never listened on: connecting is refused, and no other test's server
  // can take the port meanwhile.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  getsockname(held, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t port = ntohs(address.sin_port);
  auto r = login("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: " + std::string(kCouldNotReachRelay) +
                                ": error sending request for url (http://127.0.0.1:" +
                                std::to_string(port) + "/auth/start): "))
      << r.err;
  auto upper = login("WSS://127.0.0.1:" + std::to_string(port) + "/ws");
  EXPECT_TRUE(upper.err.starts_with("Error: " + std::string(kCouldNotReachRelay) + ": "))
      << upper.err;
}

TEST_F(LoginCommand, TimesOutWhenTheRelayStopsAnswering) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  HttpTestServer server(relay(kStart, {{200, R"({"status":"waiting"})"}, {0, "", true}}, polls));
  auto r =
      login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", {{kLoginTimeLimitEnv, "3"}});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: " + std::string(kLoginTimedOut) + "\n");
  EXPECT_EQ(r.out, std::string(kOpeningBrowser) + "\n");  // nothing about the silent polls
  EXPECT_GE(*polls, 2);
}

TEST_F(LoginCommand, OnlyWebAddressesAreOpened) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  HttpTestServer server(relay(
      {200, R"({"url":"file:///etc/passwd","state":"s"})"},
      {{200,
        R"({"status":"ready","session":"t","id":"1","name":"Bob","avatar_url":"https://cdn/b.png"})"}},
      polls));
  auto r = login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kOpeningBrowser) +
                       "\nCould not open a browser (only http and https addresses are opened). "
                       "Visit this URL:\nfile:///etc/passwd\nSigned in as Bob\n");
  EXPECT_FALSE(fs::exists(opened_));
  EXPECT_EQ(read_session_at(session_path()).value(),
            Session({"t", "1", "Bob", "https://cdn/b.png"}));
}

TEST_F(LoginCommand, AMissingBrowserStillShowsTheAddress) {
  fs::remove(bin_ / "xdg-open");
  auto polls = std::make_shared<std::atomic<int>>(0);
  HttpTestServer server(
      relay(kStart, {{200, R"({"status":"ready","session":"t","id":"1","name":"Bob"})"}}, polls));
  auto r =
      login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", {{"PATH", bin_.string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(kOpeningBrowser) +
                       "\nCould not open a browser (the shell refused to open a browser (code 2)). "
                       "Visit this URL:\nhttps://discord.example/oauth2/authorize?client_id=1\n"
                       "Signed in as Bob\n");
}

// xdg-open is waited for a few seconds: one that gives up (no browser configured) leaves the
// address on the screen; one that stays with the browser it started is not an error.
TEST_F(LoginCommand, WhatXdgOpenSaysDecidesWhetherTheAddressIsShown) {
  const std::string address = "https://discord.example/oauth2/authorize?client_id=1";
  struct Case {
    std::string name;
    std::string script;  // the body of the fake xdg-open
    std::string shown;   // what comes between the opening line and the sign-in line
  };
  const Case cases[] = {
      {"opened", "exit 0", ""},
      {"no browser configured", "echo 'xdg-open: no method available' >&2; exit 3",
       "Could not open a browser (xdg-open exited with status 3). Visit this URL:\n" + address +
           "\n"},
      {"killed", "kill -9 $$",
       "Could not open a browser (xdg-open was ended by signal 9). Visit "
       "this URL:\n" +
           address + "\n"},
      {"stays with the browser", "exec sleep 8 >/dev/null 2>&1", ""},
  };
  for (const auto& c : cases) {
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\n" << c.script << "\n";
    auto polls = std::make_shared<std::atomic<int>>(0);
    HttpTestServer server(
        relay(kStart, {{200, R"({"status":"ready","session":"t","id":"1","name":"Bob"})"}}, polls));
    auto r = login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws");
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, std::string(kOpeningBrowser) + "\n" + c.shown + "Signed in as Bob\n")
        << c.name;
  }
}

// A password in the relay's address never reaches a message: errors show the address without
// its user information, and so does the help's note of the environment's address.
TEST_F(LoginCommand, UserInformationOfTheRelayAddressIsNeverShown) {
  std::uint16_t closed = 0;
  {
    HttpTestServer gone([](const std::string&) { return Reply{}; });
    closed = gone.port();
  }
  auto unreachable = login("ws://user:secret@127.0.0.1:" + std::to_string(closed) + "/ws");
  EXPECT_EQ(unreachable.status, 1);
  EXPECT_TRUE(unreachable.err.starts_with("Error: " + std::string(kCouldNotReachRelay) +
                                          ": error sending request for url (http://127.0.0.1:" +
                                          std::to_string(closed) + "/auth/start): "))
      << unreachable.err;

  auto polls = std::make_shared<std::atomic<int>>(0);
  HttpTestServer refusing(relay({503, "no discord"}, {{}}, polls));
  auto refused = login("ws://user:secret@127.0.0.1:" + std::to_string(refusing.port()) + "/ws");
  EXPECT_EQ(refused.err, "Error: " + std::string(kNoDiscordLogin) +
                             ": HTTP status server error (503 Service Unavailable) for url (" +
                             refusing.base_url() + "/auth/start)\n");

  auto help = test::run_zorvel({"login", "--help"},
                               {.env = {{"ZORVEL_SERVER", "wss://user:secret@relay.example/ws"}}});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("[env: ZORVEL_SERVER=wss://relay.example/ws]"), std::string::npos)
      << help.out;
  for (const auto* r : {&unreachable, &refused, &help}) {
    EXPECT_EQ((r->out + r->err).find("secret"), std::string::npos) << r->out << r->err;
  }
}

// An empty or relative HOME is no HOME: the session is not written under the current folder.
TEST_F(LoginCommand, AnEmptyOrRelativeHomeIsNoHome) {
  test::TempDir cwd;
  const std::pair<std::string, std::string> cases[] = {
      {"", "environment variable is empty"},
      {"home", "environment variable is not an absolute path"},
  };
  for (const auto& [home, cause] : cases) {
    auto polls = std::make_shared<std::atomic<int>>(0);
    HttpTestServer server(
        relay(kStart, {{200, R"({"status":"ready","session":"t","id":"1","name":"Bob"})"}}, polls));
    auto r = login("ws://127.0.0.1:" + std::to_string(server.port()) + "/ws", {{"HOME", home}},
                   cwd.path());
    EXPECT_EQ(r.status, 1) << home;
    EXPECT_EQ(r.err, "Error: HOME is not set: " + cause + "\n") << home;
    EXPECT_TRUE(fs::is_empty(cwd.path())) << home;
  }
}

}  // namespace
}  // namespace zorvel
