#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_message.h"

namespace zorvel {

// An outbound HTTP(S) client: one per task, so that its connections are reused from one request
// to the next. Redirects are followed (at most 10 in a row), proxies come from the usual
// environment variables, TLS servers are verified against the system's root certificates, and
// only http and https are spoken, redirects included. Not for use by two threads at once.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // Sends GET with no body and no headers of our own; waits at most `timeout` for the whole
  // exchange. An error means that no response arrived ("error sending request for url ({}):
  // {}"); any status is a response.
  Result<HttpReply> get(const std::string& url, std::chrono::milliseconds timeout);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// Loads the HTTP library now rather than with the first request, for a command that can do
// nothing without it: a library that cannot be loaded is then reported as itself ("could not
// load the HTTP module: {reason}"), not as a request that got no answer.
Result<> load_http_library();

// get() on the calling coroutine's blocking pool, awaited.
boost::asio::awaitable<Result<HttpReply>> http_get(HttpClient& client, std::string url,
                                                   std::chrono::milliseconds timeout);

// The client of one outside service (a storage account, a sign-in provider), shared by every
// task that talks to it: its requests share one connection cache and run on a blocking pool of
// the service's own, so a service that stalls holds only its own threads. Header values and
// bodies never reach an error text (they may carry keys and tokens).
class HttpService {
 public:
  static constexpr size_t kThreads = 64;

  // Sets nothing up yet: the HTTP library, the connection cache and the pool's threads come
  // with the first request, and a failure to set them up fails that request.
  static Result<std::shared_ptr<HttpService>> create(HttpClientSettings settings);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  const HttpClientSettings& settings() const { return settings_; }

  // Sends the request on the service's pool and resumes the caller on its own executor. An
  // error means that no response arrived, or one whose body was over the limit; any status is a
  // response.
  boost::asio::awaitable<Result<HttpReply>> send(HttpRequest request);
  // The same, blocking the calling thread.
  Result<HttpReply> send_blocking(const HttpRequest& request);

  struct Shared;

 private:
  struct Private {};

 public:
  // Only through create().
  HttpService(Private, HttpClientSettings settings, std::shared_ptr<Shared> shared);

 private:
  HttpClientSettings settings_;
  std::shared_ptr<Shared> shared_;
};

// "HTTP status {client|server} error ({code} {reason}) for url ({url})" for a status from 400 to
// 599, none otherwise.
std::optional<Error> status_error(const HttpReply& response);

// The standard reason phrase of a status code ("Service Unavailable"), empty when unknown.
std::string reason_phrase(long status);
// "{code} {reason}", with "<unknown status code>" for a code without a standard reason.
std::string status_text(long status);

// The error of a body that cannot be read as what was expected: "error decoding response body"
// over the reader's cause.
Error decode_error(const Error& cause);

// An HTTP-date in the IMF-fixdate form ("Tue, 15 Dec 2026 11:21:00 GMT"), seconds truncated.
std::string http_date(std::chrono::system_clock::time_point time);

}  // namespace zorvel
