/*
 * Writes text straight to the standard streams through write_all, holding that stream's lock until
 * the last byte is out or a write fails. The line forms go through the plain ones and drop their
 * result.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/files.h"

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

}  // namespace

bool out_write(std::string_view text) {
  std::lock_guard lock(out_mutex());
  return zorvel::write_all(STDOUT_FILENO, text).has_value();
}

bool err_write(std::string_view text) {
  std::lock_guard lock(err_mutex());
  return zorvel::write_all(STDERR_FILENO, text).has_value();
}

// Joined first, so the text and its line feed go out under one lock.
void out_line(std::string_view line) { out_write(std::string(line) + '\n'); }
void err_line(std::string_view line) { err_write(std::string(line) + '\n'); }

}  // namespace zorvel::console
