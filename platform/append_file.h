#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace zorvel {

// A file opened for appending (created when missing, closed on exec), written with plain
// system calls: no stdio stream, so a stalled file never holds a lock that a process-wide
// flush of standard output would wait for.
class AppendFile {
 public:
  // Errors carry the system's text ("<strerror> (os error N)").
  static Result<AppendFile> open(const std::string& path);

  AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // The file's current size; nothing when it cannot be read (or the file is not a regular one).
  std::optional<std::uint64_t> size() const;
  // Writes all of the bytes, retrying short writes and interruptions.
  Result<> write_all(std::string_view bytes);
  // Closes the file, reporting a failure of the close.
  Result<> close();

 private:
  explicit AppendFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zorvel
