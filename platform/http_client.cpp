#include "platform/http_client.h"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <mutex>

#include "platform/runtime.h"
#include "platform/text.h"
#include "platform/url.h"

namespace zorvel {
namespace {

constexpr long kMaxRedirects = 10;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->curl = curl_easy_init();
}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpResponse> HttpClient::get(const std::string& url, std::chrono::milliseconds timeout) {
  auto sending_error = [&](std::string_view cause) {
    return fail(Error(std::string(cause))
                    .context(fmt::format("error sending request for url ({})",
                                         escape_foreign(url_for_display(url)))));
  };
  CURL* curl = handle_->curl;
  if (curl == nullptr) return sending_error("could not set up the HTTP client");
  curl_easy_reset(curl);
  HttpResponse response;
  char detail[CURL_ERROR_SIZE] = {};
  // curl reads 0 as "no limit": every request here has one.
  const long limit_ms = std::max<long>(1, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code != CURLE_OK) {
    // The server's words can reach this text (a bad redirect), so it is made printable.
    return sending_error(escape_foreign(detail[0] != '\0' ? detail : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : url;
  return response;
}

asio::awaitable<Result<HttpResponse>> http_get(HttpClient& client, std::string url,
                                               std::chrono::milliseconds timeout) {
  co_return co_await run_blocking([&] { return client.get(url, timeout); });
}

std::string reason_phrase(long status) {
  if (status < 100 || status > 999) return "";
  return std::string(
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

std::optional<Error> status_error(const HttpResponse& response) {
  if (response.status < 400 || response.status > 599) return std::nullopt;
  return Error(fmt::format("HTTP status {} error ({} {}) for url ({})",
                           response.status < 500 ? "client" : "server", response.status,
                           reason_phrase(response.status),
                           escape_foreign(url_for_display(response.url))));
}

Error decode_error(const Error& cause) {
  return Error(escape_foreign(cause.message())).context("error decoding response body");
}

}  // namespace zorvel
