#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace zorvel {

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string url;  // the address that answered, after redirects
};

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
  Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds timeout);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

// get() on the calling coroutine's blocking pool, awaited.
boost::asio::awaitable<Result<HttpResponse>> http_get(HttpClient& client, std::string url,
                                                      std::chrono::milliseconds timeout);

// "HTTP status {client|server} error ({code} {reason}) for url ({url})" for a status from 400 to
// 599, none otherwise.
std::optional<Error> status_error(const HttpResponse& response);

// The standard reason phrase of a status code ("Service Unavailable"), empty when unknown.
std::string reason_phrase(long status);

// The error of a body that cannot be read as what was expected: "error decoding response body"
// over the reader's cause.
Error decode_error(const Error& cause);

}  // namespace zorvel
