// The Azurite fixture of the test suite: `azurite_fixture start DIR` runs the local Azure
// Storage emulator on free 127.0.0.1 ports, waits until its blob and table services answer,
// creates the table and the container the tests use and writes their settings to DIR/env;
// `azurite_fixture stop DIR` ends it by the pid kept in DIR/pid.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/http_client.h"
#include "signal/store.h"
#include "tests/support/azurite.h"

// Handed to posix_spawnp so that node inherits this program's environment.
extern char** environ;

namespace {

using namespace zorvel;
namespace fs = std::filesystem;

constexpr auto kReadyLimit = std::chrono::seconds(60);

// A file that cannot be opened gives an empty string, which the polling in start treats as no port
// found yet.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The emulator is started with port 0 and picks free ports itself, so its log is where the real
// numbers appear. A Blob line ending in :49160 gives "49160"; without a matching line the result
// is empty.
std::optional<std::string> listening_port(const std::string& log, const std::string& service) {
  std::smatch match;
  const std::regex pattern("Azurite " + service +
                           " service is successfully listening at http://127\\.0\\.0\\.1:([0-9]+)");
  if (std::regex_search(log, match, pattern)) return match[1].str();
  return std::nullopt;
}

// Returns the pid of the running emulator, or -1 after printing the reason. It does not wait for
// the services to be ready; start does that.
pid_t start_azurite(const fs::path& dir) {
  const std::string script =
      std::string(ZORVEL_SOURCE_DIR) + "/tests/azurite/node_modules/azurite/dist/src/azurite.js";
  if (!fs::exists(script)) {
    std::fprintf(stderr, "azurite is not installed (%s); run scripts/setup\n", script.c_str());
    return -1;
  }
  std::vector<std::string> args{"node",
                                script,
                                "--disableTelemetry",
                                "--inMemoryPersistence",
                                "--blobHost",
                                "127.0.0.1",
                                "--blobPort",
                                "0",
                                "--tableHost",
                                "127.0.0.1",
                                "--tablePort",
                                "0",
                                "--queueHost",
                                "127.0.0.1",
                                "--queuePort",
                                "0",
                                "--skipApiVersionCheck"};
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay alive and unchanged until the
  // spawn. The null pointer after them ends the list.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir / "azurite.log").string();
  // Truncating matters: ports left in the log by an earlier run would otherwise be taken for the
  // new ones.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order added, so stderr is duplicated after stdout points at the log,
  // and both end up there.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Comes after the opens, so a relative log path is still resolved from the caller's directory.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: it outlives this program, until the cleanup ends it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  // The error number is the return value; errno is not used for it.
  const int failed = posix_spawnp(&pid, "node", &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    std::fprintf(stderr, "could not start node: %s\n", std::strerror(failed));
    return -1;
  }
  return pid;
}

bool create_table(const test::AzuriteSettings& settings) {
  auto store =
      make_table_store(settings.account, settings.key, settings.table, settings.table_endpoint);
  if (!store) return false;
  auto request = sign_table_request(*store, "POST", "Tables");
  if (!request) return false;
  request->headers.push_back({"Content-Type", "application/json"});
  // Doubled braces are literal ones in fmt, so a table named t1 gives {"TableName":"t1"}.
  request->body = fmt::format(R"({{"TableName":"{}"}})", settings.table);
  request->has_body = true;
  auto reply = store->client->send_blocking(*request);
  if (!reply) std::fprintf(stderr, "create table: %s\n", reply.error().message().c_str());
  // A conflict, 409, means the table already exists and counts as success.
  return reply && (reply->status == 201 || reply->status == 204 || reply->status == 409);
}

bool create_container(const test::AzuriteSettings& settings) {
  auto client = HttpService::create(
      HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(10), false});
  if (!client) return false;
  // Computed once, because the signed text and the x-ms-date header must carry the same value or
  // the signature does not match.
  const std::string date = http_date(std::chrono::system_clock::now());
  const std::string url =
      fmt::format("{}/{}?restype=container", settings.blob_endpoint, settings.container);
  // The verb's line is followed by eleven empty ones for standard headers that are left blank,
  // then the x-ms headers in sorted order and the resource with its query parameter.
  const std::string to_sign = fmt::format(
      "PUT\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:{}\nx-ms-version:2021-12-02\n{}\nrestype:container",
      date, canonical_resource(settings.account, url));
  // The account key is kept as base64, while the HMAC needs its raw bytes.
  auto key = base64_decode(settings.key);
  if (!key) return false;
  HttpRequest request;
  request.method = "PUT";
  request.url = url;
  request.has_body = true;
  request.headers = {{"x-ms-date", date},
                     {"x-ms-version", "2021-12-02"},
                     {"Authorization", fmt::format("SharedKey {}:{}", settings.account,
                                                   base64_encode(hmac_sha256(*key, to_sign)))}};
  auto reply = (*client)->send_blocking(request);
  if (!reply) std::fprintf(stderr, "create container: %s\n", reply.error().message().c_str());
  if (reply && reply->status != 201 && reply->status != 409)
    std::fprintf(stderr, "create container: %ld %s\n", reply->status, reply->body.c_str());
  return reply && (reply->status == 201 || reply->status == 409);
}

int start(const fs::path& dir) {
  fs::create_directories(dir);
  // The env file signals readiness, so one from an earlier run must go before the new emulator
  // starts.
  fs::remove(dir / "env");
  const pid_t pid = start_azurite(dir);
  if (pid < 0) return 1;
  // Written before the wait, so stop can find the emulator even if this program is interrupted.
  // The temporary stream is closed at the end of the statement.
  std::ofstream(dir / "pid") << pid << "\n";
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  std::optional<std::string> blob;
  std::optional<std::string> table;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = read_text(dir / "azurite.log");
    blob = listening_port(log, "Blob");
    table = listening_port(log, "Table");
    if (blob && table) break;
    int status = 0;
    // Checks without blocking whether the child has ended, so a crash is reported at once instead
    // of after the full 60 s.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "azurite ended early:\n%s\n", log.c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!blob || !table) {
    std::fprintf(stderr, "azurite did not start in time:\n%s\n",
                 read_text(dir / "azurite.log").c_str());
    // The emulator has its own session and would keep running after this program gives up.
    kill(pid, SIGKILL);
    return 1;
  }
  test::AzuriteSettings settings;
  settings.table_endpoint = fmt::format("http://127.0.0.1:{}/{}", *table, settings.account);
  settings.blob_endpoint = fmt::format("http://127.0.0.1:{}/{}", *blob, settings.account);
  if (!create_table(settings) || !create_container(settings)) {
    kill(pid, SIGKILL);
    return 1;
  }
  // Written under another name and then renamed, so a reader finds either no env file or a
  // complete one: the table endpoint first, then the blob endpoint.
  std::ofstream(dir / "env.tmp") << settings.table_endpoint << "\n"
                                 << settings.blob_endpoint << "\n";
  fs::rename(dir / "env.tmp", dir / "env");
  return 0;
}

int stop(const fs::path& dir) {
  std::ifstream in(dir / "pid");
  pid_t pid = 0;
  // A missing or unreadable pid file means there is nothing to stop and counts as success. Zero
  // and negative values are refused because kill would signal whole process groups.
  if (!(in >> pid) || pid <= 0) return 0;
  kill(pid, SIGTERM);
  // Signal 0 only tests whether the process exists. Up to 50 rounds of 100 ms give it about 5 s to
  // end by itself.
  for (int i = 0; i < 50 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Ends a process that outlasted the wait; if it is already gone, the call fails and the result
  // is ignored.
  kill(pid, SIGKILL);
  fs::remove(dir / "pid");
  fs::remove(dir / "env");
  return 0;
}

}  // namespace

// Exits with 0 on success, 1 when the emulator could not be started or set up, and 2 for a wrong
// argument count or an unknown command.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: azurite_fixture start|stop DIR\n");
    return 2;
  }
  const std::string command = argv[1];
  if (command == "start") return start(argv[2]);
  if (command == "stop") return stop(argv[2]);
  return 2;
}
