/*
 * Sends outbound HTTP requests through the function table that http_backend() returns, in two
 * ways. An HttpClient owns one transfer and uses no cache, so it carries one request at a time; an
 * HttpService keeps idle transfers around one shared cache, so many can run at once. Both open
 * transfers only when a request needs them, turn a backend that cannot be loaded into a
 * sending_error, and end in the backend's perform. Coroutines reach the service through its thread
 * pool, blocking callers on their own thread. The status and date helpers at the end share no
 * state with either.
 */
#include "platform/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/status.hpp>
#include <ctime>
#include <mutex>
#include <optional>

#include "platform/http_backend.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "platform/url.h"

namespace zorvel {
namespace {

// A transfer handle owned through the backend that made it.
struct TransferCloser {
  // May stay null while no transfer is owned: unique_ptr does not call its deleter on a null
  // pointer.
  const HttpBackend* backend = nullptr;
  void operator()(HttpTransfer* transfer) const { backend->close_transfer(transfer); }
};
using OwnedTransfer = std::unique_ptr<HttpTransfer, TransferCloser>;

}  // namespace

// ---- One client per task. ----

Result<> load_http_library() {
  // The result is a copy, so moving its error out leaves the one the loader keeps intact for later
  // callers.
  auto backend = http_backend();
  if (!backend) return fail(std::move(backend.error()));
  return {};
}

// The backend is loaded and the transfer made by the first request.
struct HttpClient::Handle {
  OwnedTransfer transfer;
  // Set even when open_transfer gave null, so a failed set-up is not tried again: perform then
  // answers each request with an error.
  bool opened = false;
};

// The constructor, destructor and moves are defined here because unique_ptr needs the complete
// Handle to delete it.
HttpClient::HttpClient() : handle_(std::make_unique<Handle>()) {}

HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Result<HttpReply> HttpClient::get(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.url = url;
  auto backend = http_backend();
  if (!backend) return fail(sending_error(request, backend.error().message()));
  if (!handle_->opened) {
    handle_->transfer = OwnedTransfer((*backend)->open_transfer(), TransferCloser{*backend});
    handle_->opened = true;
  }
  // One timeout is both the connect and the total limit, so time spent connecting comes out of the
  // whole. The body limit keeps its default, kNoBodyLimit.
  return (*backend)->perform(handle_->transfer.get(), nullptr, request,
                             HttpClientSettings{timeout, timeout, true});
}

asio::awaitable<Result<HttpReply>> http_get(HttpClient& client, std::string url,
                                            std::chrono::milliseconds timeout) {
  // The lambda refers to the url in this coroutine's frame and to the caller's client, so the
  // client must outlive the await and serve no other request meanwhile.
  co_return co_await run_blocking([&] { return client.get(url, timeout); });
}

// ---- One client per outside service. ----

// The backend, the cache and the pool's threads are set up by the first request: a service
// that is never used (a relay that nobody signs in to) costs nothing.
struct HttpService::Shared {
  std::once_flag setup_once;
  // Starts as an error so that the destructor of a service that was never used finds nothing to
  // close.
  Result<const HttpBackend*> backend = fail("not set up");
  HttpCache* cache = nullptr;
  std::mutex idle_mutex;
  std::vector<HttpTransfer*> idle;
  // Separate from setup_once: a service used only through send_blocking never starts the threads.
  std::once_flag pool_once;
  std::optional<asio::thread_pool> pool;

  // The pool is joined first: no request may still use a handle or the cache.
  ~Shared() {
    if (pool) pool->join();
    if (!backend) return;
    // Transfers are closed before the cache, because libcurl does not free a share that a handle
    // is still attached to.
    for (HttpTransfer* transfer : idle) (*backend)->close_transfer(transfer);
    if (cache != nullptr) (*backend)->close_cache(cache);
  }

  asio::thread_pool& started_pool() {
    std::call_once(pool_once, [this] { pool.emplace(kThreads); });
    return *pool;
  }

  Result<const HttpBackend*> set_up() {
    // Runs once for all threads, and its outcome stays: after a failure every later request gets
    // the same error.
    std::call_once(setup_once, [this] {
      backend = http_backend();
      if (!backend) return;
      cache = (*backend)->open_cache();
      if (cache == nullptr) {
        // Turning the missing cache into a backend error stops perform_pooled before it opens a
        // transfer, so idle stays empty and the destructor may return early.
        backend = fail("could not set up the HTTP client's connection cache");
      }
    });
    return backend;
  }

  Result<HttpReply> perform_pooled(const HttpRequest& request, const HttpClientSettings& settings) {
    auto ready = set_up();
    if (!ready) return fail(sending_error(request, ready.error().message()));
    const HttpBackend& backend = **ready;
    HttpTransfer* transfer = nullptr;
    {
      // The lock covers only the list, never the request itself, so a slow server does not hold up
      // other callers. Taking the transfer off the list makes it this thread's alone.
      std::lock_guard guard(idle_mutex);
      if (!idle.empty()) {
        transfer = idle.back();
        idle.pop_back();
      }
    }
    // The list grows to the largest number of requests that ran at once: three overlapping
    // requests leave three idle transfers, and a fourth sent later reuses one.
    if (transfer == nullptr) transfer = backend.open_transfer();
    auto result = backend.perform(transfer, cache, request, settings);
    // A transfer goes back after a failed request too, since perform resets its options before the
    // next use. A null one is not kept, so the next request tries to open another.
    if (transfer != nullptr) {
      std::lock_guard guard(idle_mutex);
      idle.push_back(transfer);
    }
    return result;
  }
};

Result<std::shared_ptr<HttpService>> HttpService::create(HttpClientSettings settings) {
  return std::make_shared<HttpService>(Private{}, settings, std::make_shared<Shared>());
}

HttpService::HttpService(Private, HttpClientSettings settings, std::shared_ptr<Shared> shared)
    : settings_(settings), shared_(std::move(shared)) {}

HttpService::~HttpService() = default;

Result<HttpReply> HttpService::send_blocking(const HttpRequest& request) {
  return shared_->perform_pooled(request, settings_);
}

asio::awaitable<Result<HttpReply>> HttpService::send(HttpRequest request) {
  auto executor = co_await asio::this_coro::executor;
  // Empty until the pool thread fills it. It lives in the coroutine frame, as request does, so
  // both references stay valid while the coroutine is suspended.
  std::optional<Result<HttpReply>> out;
  Shared* shared = shared_.get();
  const HttpClientSettings settings = settings_;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        asio::post(shared->started_pool(), [&out, &request, shared, settings, executor,
                                            handler = std::move(handler)]() mutable {
          // The result must be in place before the handler is dispatched, because the resumed
          // coroutine reads it at once.
          out.emplace(shared->perform_pooled(request, settings));
          // Resuming on the caller's executor keeps the code after the await off the pool's
          // threads.
          auto target = asio::get_associated_executor(handler, executor);
          asio::dispatch(target, std::move(handler));
        });
      },
      asio::use_awaitable);
  co_return std::move(*out);
}

// ---- Statuses and dates. ----

std::string reason_phrase(long status) {
  // The range check comes before the cast to Beast's enum, so 0 or 1000 gives an empty text.
  if (status < 100 || status > 999) return "";
  return std::string(
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
}

std::string status_text(long status) {
  std::string reason = reason_phrase(status);
  // A missing reason comes in two forms, empty outside 100 to 999 and Beast's own marker inside
  // it; both 42 and 299 end up with the same fallback.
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
  // Fixed English names, because those of strftime would follow the process's locale.
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> kMonths{
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // duration_cast rounds toward zero, which before 1970 would be a second late, so a negative time
  // with a fraction loses one more. Half a second before the epoch casts to 0 and becomes -1:
  // "Wed, 31 Dec 1969 23:59:59 GMT".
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
