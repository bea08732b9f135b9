#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace zorvel::console {
namespace {

// The standard-error lock and its standard-output twin: the only process-wide locks of output.
std::mutex& err_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::mutex& out_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool out_write(std::string_view text) {
  std::lock_guard lock(out_mutex());
  return write_all(STDOUT_FILENO, text);
}

bool err_write(std::string_view text) {
  std::lock_guard lock(err_mutex());
  return write_all(STDERR_FILENO, text);
}

void out_line(std::string_view line) { out_write(std::string(line) + '\n'); }
void err_line(std::string_view line) { err_write(std::string(line) + '\n'); }

}  // namespace zorvel::console
