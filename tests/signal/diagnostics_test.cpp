// "POST /diagnostics" on a real relay with Azurite behind it: stored reports, the permits and
// the per-account window, the size and time limits, the strict reader and the validation rules.
#include "signal/diagnostics.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/crypto.h"
#include "platform/random.h"
#include "signal/json.h"
#include "tests/support/azurite.h"
#include "tests/support/sign_in_rig.h"

namespace zorvel {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::azurite;
using test::FakeDiscord;
using test::SignInRig;

// One HTTP/1.1 exchange over a plain socket, for requests an HTTP client would not send (a
// stalled or oversized body). Sends head, then body (if any), and reads until the server closes
// or the answer is complete.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~RawConnection() { close(fd_); }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The answer so far once its head and Content-Length worth of body arrived, or what came
  // before the deadline.
  std::string answer(milliseconds limit = milliseconds(15000)) {
    std::string in;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string lower_head = in.substr(0, head_end + 2);
        for (char& c : lower_head)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t at = lower_head.find("content-length: ");
        const size_t length = at == std::string::npos ? 0 : std::stoul(lower_head.substr(at + 16));
        if (in.size() >= head_end + 4 + length) return in;
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return in;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return in;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return in;
      in.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

std::string status_of(const std::string& answer) { return answer.substr(9, 3); }
std::string body_of(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

std::string head(const std::string& session, std::string_view extra) {
  return fmt::format(
      "POST /diagnostics HTTP/1.1\r\nHost: relay\r\nAuthorization: Bearer {}\r\n{}\r\n", session,
      extra);
}

// A relay with storage and a provider whose every sign-in is a new account.
struct UploadRig {
  explicit UploadRig(test::EnvChanges extra = azurite().relay_env()) : rig(extra) {}
  std::string new_account() {
    FakeDiscord::User user;
    user.id = fmt::format("{}", random_u64());
    rig.discord().set_user(user);
    last_account = user.id;
    return rig.sign_in();
  }
  HttpReply upload(const std::string& session, const std::string& body) {
    HttpRequest request{
        "POST", rig.base() + "/diagnostics", {{"Authorization", "Bearer " + session}}, body, true};
    return client->send_blocking(request).value();
  }
  SignInRig rig;
  std::string last_account;
  std::shared_ptr<HttpService> client =
      HttpService::create(HttpClientSettings{seconds(5), seconds(30), false}).value();
};

const std::string kValid =
    R"({"schema":1,"report":"video froze after 3 s","logs":[{"name":"zorvel-media-4242.jsonl","contents":"{\"e\":1}\n","truncated":false}]})";

TEST(DiagnosticsUpload, StoresTheEnvelopeInAzurite) {
  UploadRig up;
  const std::string session = up.new_account();
  auto stored = up.upload(session, kValid);
  ASSERT_EQ(stored.status, 201) << stored.body;
  EXPECT_EQ(stored.header("content-type"), "application/json");
  std::string id;
  const json::Field fields[] = {{"report_id", &id}};
  ASSERT_TRUE(json::read_struct_text(stored.body, "struct Answer", fields));
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto blob =
      test::read_blob(azurite(), fmt::format("{}/reports/{}.json", azurite().container, id));
  ASSERT_EQ(blob.status, 200);
  const std::string prefix = R"({"received_at_unix_ms":)";
  ASSERT_TRUE(blob.body.starts_with(prefix)) << blob.body;
  const std::string rest = blob.body.substr(blob.body.find(',') + 1);
  EXPECT_EQ(
      rest,
      fmt::format(
          R"("account_id_hash":"{}","request":{})", sha256_hex(up.last_account),
          R"({"schema":1,"report":"video froze after 3 s","logs":[{"name":"zorvel-media-4242.jsonl","contents":"{\"e\":1}\n","truncated":false}]}})"));
  EXPECT_EQ(blob.body.find(up.last_account), std::string::npos);

  // Without logs, in array form: stored with an empty list.
  auto bare = up.upload(session, R"( [1, "only text"] )");
  ASSERT_EQ(bare.status, 201) << bare.body;
  const std::string bare_id = bare.body.substr(14, 32);
  auto bare_blob =
      test::read_blob(azurite(), fmt::format("{}/reports/{}.json", azurite().container, bare_id));
  EXPECT_NE(bare_blob.body.find(R"("request":{"schema":1,"report":"only text","logs":[]})"),
            std::string::npos);

  // The fourth upload of the account in its window is refused, whatever became of the others.
  EXPECT_EQ(up.upload(session, "{}").status, 400);  // the third, refused for its body, still counts
  EXPECT_EQ(up.upload(session, kValid).status, 429);
  EXPECT_EQ(up.upload(session, kValid).body, "diagnostics upload limit reached; try again shortly");
  // Another account has its own window.
  EXPECT_EQ(up.upload(up.new_account(), kValid).status, 201);
  EXPECT_TRUE(up.rig.relay().err().empty()) << up.rig.relay().err();
  EXPECT_EQ(up.rig.relay().out().find(session), std::string::npos);
}

// Each account may upload three times in a window of 60 s that starts at its first upload; at
// most 4,096 accounts are counted at once, and the 4,097th is refused until windows end.
TEST(DiagnosticsUploadWindows, SixtySecondsPerWindowAndAtMost4096Accounts) {
  UploadWindows windows;
  const auto start = std::chrono::steady_clock::now();
  auto at = [&](std::chrono::milliseconds offset) { return start + offset; };
  struct Step {
    std::string name;
    std::string account;
    std::chrono::milliseconds offset;
    bool admitted;
  };
  const std::vector<Step> steps{
      {"first", "a", milliseconds(0), true},
      {"second", "a", milliseconds(1), true},
      {"third", "a", milliseconds(2), true},
      {"fourth in the window", "a", milliseconds(3), false},
      {"another account has its own", "b", milliseconds(4), true},
      {"just before the window ends", "a", milliseconds(59'999), false},
      {"the window has ended", "a", milliseconds(60'000), true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(check_upload_window(windows, step.account, at(step.offset)), step.admitted);
  }
  // a and b are counted; 4,094 more fill the table.
  const auto full_at = at(milliseconds(60'002));
  for (size_t i = 2; i < kMaxUploadWindows; ++i)
    ASSERT_TRUE(check_upload_window(windows, fmt::format("c{}", i), full_at)) << i;
  EXPECT_FALSE(check_upload_window(windows, "newcomer", full_at));
  EXPECT_TRUE(check_upload_window(windows, "a", full_at)) << "counted accounts go on";
  // b's window (from 4 ms) ended at 60,004 ms: its place is free again.
  EXPECT_FALSE(check_upload_window(windows, "newcomer", at(milliseconds(60'003))));
  EXPECT_TRUE(check_upload_window(windows, "newcomer", at(milliseconds(60'004))));
  EXPECT_FALSE(check_upload_window(windows, "latecomer", at(milliseconds(60'005))));
  EXPECT_TRUE(check_upload_window(windows, "latecomer", at(milliseconds(120'010))));
}

TEST(DiagnosticsUpload, ValidationCases) {
  UploadRig up;
  const std::string big_report = std::string(kMaxReportBytes, 'r');
  auto log = [](std::string name, size_t size = 1) {
    return fmt::format(R"({{"name":"{}","contents":"{}","truncated":true}})", name,
                       std::string(size, 'x'));
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
  };
  const std::vector<Case> cases{
      {"report at its limit", R"({"schema":1,"report":")" + big_report + R"("})", 201},
      {"report past its limit", R"({"schema":1,"report":")" + big_report + R"(r"})", 400},
      {"log names 1 and 4294967295",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-1.jsonl") + "," +
           log("zorvel-media-4294967295.jsonl") + "]}",
       201},
      {"log at its limit",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-7.jsonl", kMaxLogBytes) + "]}",
       201},
      {"empty body", "", 400},
      {"empty object", "{}", 400},
      {"unknown key", R"({"schema":1,"report":"r","extra":0})", 400},
      {"repeated key", R"({"schema":1,"report":"r","report":"s"})", 400},
      {"schema 2", R"({"schema":2,"report":"r"})", 400},
      {"schema as text", R"({"schema":"1","report":"r"})", 400},
      {"schema 1.0", R"({"schema":1.0,"report":"r"})", 400},
      {"schema past 32 bits", R"({"schema":4294967297,"report":"r"})", 400},
      {"logs null", R"({"schema":1,"report":"r","logs":null})", 400},
      {"trailing text", R"({"schema":1,"report":"r"} x)", 400},
      {"blank report", "{\"schema\":1,\"report\":\" \\n\\t\\u00a0\\u3000\"}", 400},
      {"four logs",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-1.jsonl") + "," +
           log("zorvel-media-2.jsonl") + "," + log("zorvel-media-3.jsonl") + "," +
           log("zorvel-media-4.jsonl") + "]}",
       400},
      {"log past its limit",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-7.jsonl", kMaxLogBytes + 1) +
           "]}",
       400},
      {"log number 0", R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-0.jsonl") + "]}",
       400},
      {"log number 012",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-012.jsonl") + "]}", 400},
      {"log number 4294967296",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-4294967296.jsonl") + "]}", 400},
      {"log without a number",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-.jsonl") + "]}", 400},
      {"log ending .json",
       R"({"schema":1,"report":"r","logs":[)" + log("zorvel-media-5.json") + "]}", 400},
      {"log prefix capitalised",
       R"({"schema":1,"report":"r","logs":[)" + log("Zorvel-media-5.jsonl") + "]}", 400},
      {"log missing truncated",
       R"({"schema":1,"report":"r","logs":[{"name":"zorvel-media-5.jsonl","contents":""}]})", 400},
      {"log as a short array", R"({"schema":1,"report":"r","logs":[["zorvel-media-5.jsonl",""]]})",
       400},
      {"request as a long array", R"([1,"r",[],1])", 400},
  };
  std::string session;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    if (i % kUploadsPerWindow == 0) session = up.new_account();
    auto answer = up.upload(session, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 400) {
      EXPECT_EQ(answer.body, "invalid diagnostics upload payload");
    }
  }
}

TEST(DiagnosticsUpload, PermitsSizeAndTimeLimits) {
  UploadRig up;
  std::vector<std::string> sessions;
  for (int i = 0; i < 4; ++i) sessions.push_back(up.new_account());
  const uint16_t port = up.rig.port();

  // Four uploads that never send their bodies hold all permits; a fifth is refused before its
  // session is even looked at.
  std::vector<std::unique_ptr<RawConnection>> stalled;
  const auto began = std::chrono::steady_clock::now();
  for (const auto& session : sessions) {
    stalled.push_back(std::make_unique<RawConnection>(port));
    stalled.back()->send(head(session, "Content-Length: 100\r\n"));
  }
  std::this_thread::sleep_for(milliseconds(500));
  RawConnection fifth(port);
  fifth.send(head("not-a-session", "Content-Length: 2\r\n") + "{}");
  const std::string refused = fifth.answer();
  EXPECT_EQ(status_of(refused), "429");
  EXPECT_EQ(body_of(refused), "too many diagnostics uploads; try again shortly");
  // Each stalled body ends with 408 after 5 s, which frees its permit.
  for (auto& connection : stalled) {
    const std::string answer = connection->answer();
    EXPECT_EQ(status_of(answer), "408");
    EXPECT_EQ(body_of(answer), "diagnostics upload timed out; try again");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(4900));
  RawConnection after(port);
  after.send(head("not-a-session", "Content-Length: 2\r\n") + "{}");
  EXPECT_EQ(status_of(after.answer()), "401");

  // Too large by the header: answered without reading (and without waiting for) the body.
  RawConnection declared(port);
  declared.send(head(sessions[0], "Content-Length: 2097153\r\nExpect: 100-continue\r\n"));
  const std::string declared_answer = declared.answer(milliseconds(3000));
  EXPECT_EQ(status_of(declared_answer), "413");
  EXPECT_EQ(body_of(declared_answer), "diagnostics upload exceeds the size limit");
  // At the limit the header passes, and the client waiting for leave gets it.
  RawConnection exact(port);
  exact.send(head(sessions[1], "Content-Length: 2097152\r\nExpect: 100-continue\r\n"));
  EXPECT_TRUE(exact.answer(milliseconds(3000)).starts_with("HTTP/1.1 100 Continue"));
  // Too large as it arrives, in chunks.
  RawConnection chunked(port);
  chunked.send(head(sessions[2], "Transfer-Encoding: chunked\r\n"));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 65536, std::string(65536, ' '));
  for (int i = 0; i < 33; ++i) chunked.send(chunk);
  const std::string chunked_answer = chunked.answer();
  EXPECT_EQ(status_of(chunked_answer), "413");
  EXPECT_EQ(body_of(chunked_answer), "diagnostics upload exceeds the size limit");

  // The relay's own output holds no session.
  for (const auto& session : sessions) {
    EXPECT_EQ((up.rig.relay().out() + up.rig.relay().err()).find(session), std::string::npos);
  }
}

TEST(DiagnosticsUpload, WithoutOrWithFailingStorage) {
  {
    // No container configured: 503, and the upload still counts.
    UploadRig up(test::EnvChanges{});
    const std::string session = up.new_account();
    for (int i = 0; i < 3; ++i) {
      auto answer = up.upload(session, kValid);
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(answer.body, "diagnostics uploads are temporarily unavailable");
    }
    EXPECT_EQ(up.upload(session, kValid).status, 429);
    EXPECT_TRUE(up.rig.relay().err().empty()) << up.rig.relay().err();
    EXPECT_EQ(up.upload("", kValid).status, 401);
  }
  // Storage that refuses: one line on standard error, with no key in it.
  auto env = azurite().relay_env();
  env["ZORVEL_DIAGNOSTICS_CONTAINER"] = "nosuchcontainer";
  UploadRig up(env);
  const std::string session = up.new_account();
  auto answer = up.upload(session, kValid);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "diagnostics uploads are temporarily unavailable");
  ASSERT_TRUE(
      up.rig.relay().wait_for_err("[diagnostics] upload failed: blob storage rejected diagnostics "
                                  "upload with status 404 Not Found\n"));
  EXPECT_EQ(up.rig.relay().count_err("\n"), 1u);
  const std::string output = up.rig.relay().out() + up.rig.relay().err();
  EXPECT_EQ(output.find(azurite().key), std::string::npos);
  EXPECT_EQ(output.find(session), std::string::npos);
}

}  // namespace
}  // namespace zorvel
