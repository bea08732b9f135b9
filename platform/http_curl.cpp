// The outbound HTTP client's libcurl side. Built into libzorvel_http.so for the program, linked
// in elsewhere; everything else it calls is the program's own.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <mutex>

#include "platform/http_backend.h"
#include "platform/text.h"

// The destructor does not free the curl handle; close_transfer does.
struct zorvel::HttpTransfer {
  CURL* curl = nullptr;
};

struct zorvel::HttpCache {
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, indexed by curl's own enum, so a DNS lookup does not
  // wait for the connection list.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The access kind is ignored: a shared read takes the mutex exclusively as well.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpCache*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpCache*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

namespace zorvel {
namespace {

constexpr long kMaxRedirects = 10;

// Both open_transfer and open_cache come through here, from whichever thread is first; call_once
// makes the others wait until libcurl is ready.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The body as it arrives, up to the limit: past it the transfer stops (curl reads the short
// count as a write error).
struct BodySink {
  std::string* body;
  size_t limit;
  // Tells a body over the limit apart from other write errors, which curl reports with the same
  // code.
  bool over = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto& sink = *static_cast<BodySink*>(out);
  const size_t bytes = size * count;
  // Compares with the room left, so neither side can overflow. With a limit of 10 and 8 bytes held
  // the room is 2: a piece of 2 is added, a piece of 3 is refused whole.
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
    // Only the first colon splits the line, so a value such as a URL keeps its own. "Content-Type:
    // text/html" is stored as "content-type" and "text/html".
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    headers.push_back(HttpHeader{ascii_lower(line.substr(0, colon)), std::string(value)});
  }
  // The full count is returned for skipped lines too, such as the blank one that ends the headers;
  // any other number would make curl abort the transfer.
  return size * count;
}

// Frees the list on every way out of perform. curl_slist_append copies each line, so temporary
// strings may be passed to add.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // curl removes a header it would add itself when given "Name:", and sends an empty one
  // when given "Name;".
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

// Negative limits are raised to 1 ms as well.
long limit_ms(std::chrono::milliseconds limit) {
  // curl reads 0 as "no limit": every request here has one.
  return std::max<long>(1, static_cast<long>(limit.count()));
}

Result<HttpReply> perform(CURL* curl, CURLSH* share, const HttpRequest& request,
                          const HttpClientSettings& settings) {
  if (curl == nullptr) return fail(sending_error(request, "could not set up the HTTP client"));
  // Clears the options of the previous request, such as a custom method, but keeps the open
  // connections, which is what makes reusing the transfer worthwhile.
  curl_easy_reset(curl);
  HttpReply response;
  // Zeroed so that an empty first character shows that curl gave no detail, and the general text
  // for the code is used instead.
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
    // The explicit size lets a body contain zero bytes. curl does not copy the data, so request
    // must stay unchanged until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  // The body option already implies POST and its absence GET, so only other methods are named. A
  // PUT with a body is set up like a POST and sent with its own method word.
  if (request.method != (request.has_body ? "POST" : "GET")) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, settings.follow_redirects ? 1L : 0L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are limited separately, so a server cannot lead the client on to another scheme such
  // as file.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms(settings.total_timeout));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(settings.connect_timeout));
  // Keeps libcurl from using signals for its timeouts, since they would act on the whole process
  // while other threads run.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  BodySink sink{&response.body, settings.body_limit};
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  const CURLcode code = curl_easy_perform(curl);
  // The transfer outlives this call, but the error buffer, header list and body do not, so the
  // handle must not keep pointing at them.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  // Checked before the code, because curl reports the refused piece as a plain write error. The
  // limit text has to be the outermost context for answer_too_large to recognise it.
  if (sink.over) {
    return fail(Error(fmt::format("more than {} bytes", settings.body_limit))
                    .context(std::string(kAnswerTooLarge)));
  }
  if (code != CURLE_OK) {
    // The server's words can reach this text (a bad redirect), so it is made printable.
    return fail(sending_error(
        request, escape_foreign(detail[0] != '\0' ? detail : curl_easy_strerror(code))));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // The string belongs to the curl handle, so it is copied into the reply before the handle is
  // used again.
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  response.url = effective != nullptr ? effective : request.url;
  return response;
}

HttpTransfer* open_transfer() {
  global_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  return std::make_unique<HttpTransfer>(HttpTransfer{curl}).release();
}

void close_transfer(HttpTransfer* transfer) {
  const std::unique_ptr<HttpTransfer> owned(transfer);
  if (owned != nullptr && owned->curl != nullptr) curl_easy_cleanup(owned->curl);
}

// The share is cleaned up while the HttpCache still exists, because curl calls the lock functions
// on it during the cleanup.
void close_cache(HttpCache* cache) {
  const std::unique_ptr<HttpCache> owned(cache);
  if (owned != nullptr && owned->share != nullptr) curl_share_cleanup(owned->share);
}

HttpCache* open_cache() {
  global_init();
  auto cache = std::make_unique<HttpCache>();
  cache->share = curl_share_init();
  if (cache->share == nullptr) return nullptr;
  curl_share_setopt(cache->share, CURLSHOPT_LOCKFUNC, &HttpCache::lock);
  curl_share_setopt(cache->share, CURLSHOPT_UNLOCKFUNC, &HttpCache::unlock);
  // curl hands this address back to lock and unlock, so the cache has to stay at one place on the
  // heap for as long as the share exists.
  curl_share_setopt(cache->share, CURLSHOPT_USERDATA, cache.get());
  for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(cache->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      // Releasing first leaves close_cache as the only owner, so the share and the cache are each
      // freed once.
      close_cache(cache.release());
      return nullptr;
    }
  }
  return cache.release();
}

// Unwraps the two handles. A null transfer becomes a null curl handle, which perform reports as an
// error; a null cache means the transfer uses its own connections.
Result<HttpReply> perform_on(HttpTransfer* transfer, HttpCache* cache, const HttpRequest& request,
                             const HttpClientSettings& settings) {
  return perform(transfer != nullptr ? transfer->curl : nullptr,
                 cache != nullptr ? cache->share : nullptr, request, settings);
}

}  // namespace

const HttpBackend& curl_http_backend() {
  // Static, so that the address callers keep stays valid after the return.
  static constexpr HttpBackend kBackend{open_transfer, close_transfer, open_cache, close_cache,
                                        perform_on};
  return kBackend;
}

}  // namespace zorvel
