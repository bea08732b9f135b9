#include "signal/http.h"

#include <fmt/format.h>

namespace zorvel {

HttpResponse plain_response(http::status status, std::string body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, kPlainText);
  response.body() = std::move(body);
  return response;
}

HttpResponse empty_response(http::status status) { return HttpResponse{status, 11}; }

HttpResponse query_rejection(std::string_view reason) {
  return plain_response(http::status::bad_request,
                        fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace zorvel
