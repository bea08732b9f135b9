#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace zorvel {

// An error value: a chain of context texts, outermost first. Texts are lower case
// without a final period; the outermost names the step that failed.
class Error {
 public:
  explicit Error(std::string text) { chain_.push_back(std::move(text)); }

  // Wraps this error under one more context text, which becomes the outermost.
  Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  Error context(std::string text) const& { return Error(*this).context(std::move(text)); }

  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& outermost() const { return chain_.front(); }

  // The chain joined by ": ", the form every report uses.
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

// Result<> is the result of an operation that returns nothing. (No alias named Status: Xlib
// defines that word as a macro.)
template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Adds a context text to a failed result and passes a successful one through.
template <class T>
Result<T> with_context(Result<T> result, std::string text) {
  if (!result) return std::unexpected(std::move(result.error()).context(std::move(text)));
  return result;
}

// Two errors that ended one piece of work together, as one: each whole chain, joined by "; ".
Error join_errors(const Error& first, const Error& second);
// The same for errors that may be absent: both joined, the one that is there, or none.
std::optional<Error> join_errors(std::optional<Error> first, std::optional<Error> second);

// The text of an operating-system error: "<strerror text> (os error N)".
std::string os_error_text(int errnum);
Error os_error(int errnum);
// errno values arrive in the system category from Asio and in the generic one from
// std::filesystem; both read as the operating system's text.
inline Error os_error(const std::error_code& ec) {
  const bool errno_value =
      ec.category() == std::system_category() || ec.category() == std::generic_category();
  return errno_value ? os_error(ec.value()) : Error(ec.message());
}

}  // namespace zorvel
