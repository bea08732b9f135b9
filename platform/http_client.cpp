#include "platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>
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

// The body as it arrives, up to the limit: past it the transfer stops (curl reads the short
// count as a write error).
struct BodySink {
  std::string* body;
  size_t limit;
  bool over = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& sink = *static_cast<BodySink*>(out);
  const size_t bytes = size * count;
  if (bytes > sink.limit - std::min(sink.limit, sink.body->size())) {
    sink.over = true;
    return 0;
  }
  sink.body->append(data, bytes);
  return bytes;
}

// Collects the headers of the last answer: a status line (an interim 100 Continue, a redirect
// followed) starts the list anew.
std::size_t append_header(char* data, std::size_t size, std::size_t count, void* out) {
  auto& headers = *static_cast<std::vector<HttpHeader>*>(out);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.push_back(HttpHeader{ascii_lower(line.substr(0, colon)), std::string(value)});
  }
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // curl removes a header it would add itself when given "Name:", and sends an empty one
  // when given "Name;".
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

long limit_ms(std::chrono::milliseconds limit) {
  // curl reads 0 as "no limit": every request here has one.
  return std::max<long>(1, static_cast<long>(limit.count()));
}

Result<HttpReply> perform(CURL* curl, CURLSH* share, const HttpRequest& request,
                          const HttpClientSettings& settings) {
  auto sending_error = [&](std::string_view cause) {
    return fail(Error(std::string(cause))
                    .context(fmt::format("error sending request for url ({})",
                                         escape_foreign(url_for_display(request.url)))));
  };
  if (curl == nullptr) return sending_error("could not set up the HTTP client");
  curl_easy_reset(curl);
  HttpReply response;
  char detail[CURL_ERROR_SIZE] = {};
  HeaderList headers;
  bool has_content_type = false;
  for (const auto& header : request.headers) {
    has_content_type = has_content_type || equal_ignoring_ascii_case(header.name, "content-type");
    headers.add(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  }
  if (request.has_body) {
    // No "Expect: 100-continue" round trip, and no content type we did not choose.
    headers.add("Expect:");
    if (!has_content_type) headers.add("Content-Type:");
  }
  if (share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  if (request.has_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  if (request.method != (request.has_body ? "POST" : "GET")) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms(settings.total_timeout));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(settings.connect_timeout));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  BodySink sink{&response.body, settings.body_limit};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  if (sink.over) {
    return fail(Error(fmt::format("more than {} bytes", settings.body_limit))
                    .context(std::string(kAnswerTooLarge)));
  }
  if (code != CURLE_OK) {
    // The server's words can reach this text (a bad redirect), so it is made printable.
    return sending_error(escape_foreign(detail[0] != '\0' ? detail : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : request.url;
  return response;
}

}  // namespace

bool answer_too_large(const Error& error) { return error.outermost() == kAnswerTooLarge; }

void HttpRequest::set_header(std::string name, std::string value) {
  for (auto& header : headers) {
    if (equal_ignoring_ascii_case(header.name, name)) {
      header.value = std::move(value);
      return;
    }
  }
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (equal_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

// ---- One client per task. ----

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

Result<HttpReply> HttpClient::get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  return perform(handle_->curl, nullptr, request, HttpClientSettings{timeout, timeout, true});
}

asio::awaitable<Result<HttpReply>> http_get(HttpClient& client, std::string url,
                                            std::chrono::milliseconds timeout) {
  co_return co_await run_blocking([&] { return client.get(url, timeout); });
}

// ---- One client per outside service. ----

struct HttpService::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mutex;
  std::vector<CURL*> idle;
  asio::thread_pool pool{kThreads};

  // The pool is joined first: no request may still use a handle or the cache.
  ~Shared() {
    pool.join();
    for (CURL* curl : idle) curl_easy_cleanup(curl);
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

  Result<HttpReply> perform_pooled(const HttpRequest& request, const HttpClientSettings& settings) {
    CURL* curl = nullptr;
    {
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        curl = idle.back();
        idle.pop_back();
      }
    }
    if (curl == nullptr) curl = curl_easy_init();
    auto result = perform(curl, share, request, settings);
    if (curl != nullptr) {
      std::lock_guard guard(idle_mutex);
      idle.push_back(curl);
    }
    return result;
  }
};

Result<std::shared_ptr<HttpService>> HttpService::create(HttpClientSettings settings) {
  global_init();
  auto shared = std::make_shared<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return fail("could not set up the HTTP client's connection cache");
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      return fail("could not set up the HTTP client's connection cache");
    }
  }
  return std::make_shared<HttpService>(Private{}, settings, std::move(shared));
}

HttpService::HttpService(Private, HttpClientSettings settings, std::shared_ptr<Shared> shared)
    : settings_(settings), shared_(std::move(shared)) {}

HttpService::~HttpService() = default;

Result<HttpReply> HttpService::send_blocking(const HttpRequest& request) {
  return shared_->perform_pooled(request, settings_);
}

asio::awaitable<Result<HttpReply>> HttpService::send(HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<Result<HttpReply>> out;
  Shared* shared = shared_.get();
  const HttpClientSettings settings = settings_;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(shared->pool, [&out, &request, shared, settings, executor,
                                  handler = std::move(handler)]() mutable {
          out.emplace(shared->perform_pooled(request, settings));
          auto target = asio::get_associated_executor(handler, executor);
          asio::dispatch(target, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// ---- Statuses and dates. ----

std::string reason_phrase(long status) {
  if (status < 100 || status > 999) return "";
  return std::string(
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

std::string status_text(long status) {
  std::string reason = reason_phrase(status);
  if (reason.empty() || reason == "<unknown-status>") reason = "<unknown status code>";
  return fmt::format("{} {}", status, reason);
}

std::optional<Error> status_error(const HttpReply& response) {
  if (response.status < 400 || response.status > 599) return std::nullopt;
  return Error(fmt::format("HTTP status {} error ({} {}) for url ({})",
                           response.status < 500 ? "client" : "server", response.status,
                           reason_phrase(response.status),
                           escape_foreign(url_for_display(response.url))));
}

Error decode_error(const Error& cause) {
  return Error(escape_foreign(cause.message())).context("error decoding response body");
}

std::string http_date(std::chrono::system_clock::time_point time) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t seconds =
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count() -
      (time.time_since_epoch() < std::chrono::system_clock::duration::zero() &&
               time.time_since_epoch() % std::chrono::seconds(1) !=
                   std::chrono::system_clock::duration::zero()
           ? 1
           : 0);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT",
                     kDays[static_cast<size_t>(parts.tm_wday)], parts.tm_mday,
                     kMonths[static_cast<size_t>(parts.tm_mon)], parts.tm_year + 1900,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace zorvel
