#pragma once

// The records of one outbound HTTP exchange: what both the client and the library that sends
// it (platform/http_backend.h) speak in.

#include <chrono>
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

// "error sending request for url ({url})" over the cause: the error of a request that got no
// answer.
Error sending_error(const HttpRequest& request, std::string_view cause);

}  // namespace zorvel
