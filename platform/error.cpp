/*
 * Flattens error chains into report text, merges two errors into one and words errno values.
 */
#include "platform/error.h"

#include <fmt/format.h>

#include <cstring>

namespace zorvel {

std::string Error::message() const {
  std::string out;
  for (const auto& text : chain_) {
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out;
}

Error join_errors(const Error& first, const Error& second) {
  // The result's chain holds this single text, so its outermost() is the whole joined message.
  return Error(first.message() + "; " + second.message());
}

std::optional<Error> join_errors(std::optional<Error> first, std::optional<Error> second) {
  if (first && second) return join_errors(*first, *second);
  // At most one error is present here, so second is either that error or none.
  return first ? std::move(first) : std::move(second);
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

}  // namespace zorvel
