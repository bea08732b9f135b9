/*
 * Owns one descriptor, with -1 meaning none: open() supplies it, and a move, close() or the
 * destructor gives it up, so it is closed only once.
 */
#include "platform/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace zorvel {

Result<AppendFile> AppendFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_error(errno));
  return AppendFile(fd);
}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::uint64_t> AppendFile::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

Result<> AppendFile::write_all(std::string_view bytes) { return zorvel::write_all(fd_, bytes); }

Result<> AppendFile::close() {
  // Cleared before closing, so even after a failed close the destructor cannot close a number the
  // system has since reused.
  const int fd = std::exchange(fd_, -1);
  // Linux has already released the descriptor when close is interrupted, so EINTR counts as
  // success and is not retried.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return fail(os_error(errno));
  return {};
}

}  // namespace zorvel
