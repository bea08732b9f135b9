/*
 * Builds and recognises the errors of an outbound exchange and looks headers up by name, ignoring
 * case, with a linear search.
 */
#include "platform/http_message.h"

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/url.h"

namespace zorvel {

// Only the outermost context is compared, so wrapping the error once more hides it from this
// check.
bool answer_too_large(const Error& error) { return error.outermost() == kAnswerTooLarge; }

Error sending_error(const HttpRequest& request, std::string_view cause) {
  return Error(std::string(cause))
      .context(fmt::format("error sending request for url ({})",
                           escape_foreign(url_for_display(request.url))));
}

void HttpRequest::set_header(std::string name, std::string value) {
  for (auto& header : headers) {
    if (equal_ignoring_ascii_case(header.name, name)) {
      header.value = std::move(value);
      // Stops at the first match; later duplicates stay as they are.
      return;
    }
  }
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (const auto& header : headers) {
    // The view points into this reply and must not outlive it.
    if (equal_ignoring_ascii_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace zorvel
