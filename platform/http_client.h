#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zorvel {

// One header of a request.
struct HttpHeader {
  std::string name;
  std::string value;
};

// A request to send: any method, our own headers in order, an optional body.
struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent only when has_body is set (PUT and POST; an empty body is sent too)
  bool has_body = false;

  // Sets a header, replacing one of the same name (compared without regard to case).
  void set_header(std::string name, std::string value);
};

// What a server answered. (Named apart from the relay's own response type.)
struct HttpReply {
  long status = 0;
  std::string body;
  std::string url;  // the address that answered, after redirects
  // The final answer's headers, names in lower case, in the order received.
  std::vector<HttpHeader> headers;

  // The first header of that name (compared without regard to case), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

inline constexpr size_t kNoBodyLimit = static_cast<size_t>(-1);

// Limits of one outbound client.
struct HttpClientSettings {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds total_timeout;  // from sending the request until its body is read
  bool follow_redirects = true;
  // Largest answer body read; a longer one ends the request with answer_too_large.
  size_t body_limit = kNoBodyLimit;
};

inline constexpr std::string_view kAnswerTooLarge = "answer body exceeds the client's limit";
// Whether the error is that of an answer whose body was over the client's limit: an answer came,
// but it could not be read.
bool answer_too_large(const Error& error);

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
