/*
 * Finds a running Azurite for the tests, or starts one, and reads blobs back from it over signed
 * HTTP. The first successful call of azurite() keeps what load() returns for the rest of the
 * program, so later calls share one storage. relay_env() turns those settings into environment
 * changes for a child, and read_blob() signs its request with the same account and key.
 */
#include "tests/support/azurite.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "platform/crypto.h"
#include "platform/http_client.h"
#include "signal/store.h"

namespace zorvel::test {
namespace {

// An Azurite of this program's own, for runs outside CTest.
struct OwnAzurite {
  TempDir dir;
  // The body runs before dir is destroyed, so the folder still exists when the stop command gets
  // its path.
  ~OwnAzurite() { run_child(ZORVEL_AZURITE_FIXTURE, {"stop", dir.path()}); }
};

AzuriteSettings load() {
  std::string dir = ZORVEL_AZURITE_DIR;
  static std::unique_ptr<OwnAzurite> own;
  pid_t pid = 0;
  std::ifstream(dir + "/pid") >> pid;
  // Signal 0 delivers nothing and just tests that the process exists. A missing pid file leaves
  // pid at 0, which must be ruled out first: kill(0, 0) addresses the caller's own process group
  // and would succeed.
  if (pid <= 0 || kill(pid, 0) != 0 || !std::filesystem::exists(dir + "/env")) {
    own = std::make_unique<OwnAzurite>();
    dir = own->dir.path();
    auto started = run_child(ZORVEL_AZURITE_FIXTURE, {"start", dir});
    if (started.status != 0) throw std::runtime_error("could not start azurite: " + started.err);
  }
  AzuriteSettings settings;
  std::ifstream in(dir + "/env");
  if (!std::getline(in, settings.table_endpoint) || !std::getline(in, settings.blob_endpoint)) {
    throw std::runtime_error("the azurite fixture is not running (no " + dir + "/env)");
  }
  return settings;
}

}  // namespace

EnvChanges AzuriteSettings::relay_env() const {
  return {{"ZORVEL_TABLE_ACCOUNT", account},
          {"ZORVEL_TABLE_KEY", key},
          {"ZORVEL_TABLE_NAME", table},
          {"ZORVEL_TABLE_ENDPOINT", table_endpoint},
          {"ZORVEL_BLOB_ENDPOINT", blob_endpoint},
          {"ZORVEL_DIAGNOSTICS_CONTAINER", container}};
}

BlobRead read_blob(const AzuriteSettings& settings, const std::string& blob_name) {
  auto client = HttpService::create(
      HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(10), false});
  if (!client) return {};
  const std::string date = http_date(std::chrono::system_clock::now());
  const std::string url = settings.blob_endpoint + "/" + blob_name;
  // Eleven empty lines follow the method, one for each standard header in a Shared Key signature.
  // The date and version signed here must equal the headers sent below, or the signature does not
  // match.
  const std::string to_sign = "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:" + date +
                              "\nx-ms-version:2021-12-02\n" +
                              canonical_resource(settings.account, url);
  HttpRequest request;
  request.url = url;
  request.headers = {{"x-ms-date", date},
                     {"x-ms-version", "2021-12-02"},
                     {"Authorization", "SharedKey " + settings.account + ":" +
                                           base64_encode(hmac_sha256(
                                               base64_decode(settings.key).value(), to_sign))}};
  auto reply = (*client)->send_blocking(request);
  if (!reply) return {};
  return BlobRead{reply->status, reply->body,
                  std::string(reply->header("content-type").value_or(""))};
}

const AzuriteSettings& azurite() {
  static const AzuriteSettings settings = load();
  return settings;
}

}  // namespace zorvel::test
