#include "platform/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <utility>

namespace zorvel {
namespace {

// Attempts at a fresh temporary name before giving up; collisions need a leftover file with the
// same six random characters, so running out means something else is wrong.
constexpr int kTemporaryNameAttempts = 100;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string random_suffix() {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) out += kAlphabet[pick(device)];
  return out;
}

struct Temporary {
  std::filesystem::path path;
  int fd = -1;
};

// A fresh file under a random name in `folder` (made absolute), created exclusively.
Result<Temporary> create_temporary(const std::filesystem::path& folder, mode_t mode) {
  std::error_code ec;
  // A bare file name's folder is the current one (absolute() refuses an empty path).
  const auto absolute = std::filesystem::absolute(folder.empty() ? "." : folder, ec);
  if (ec) return fail(os_error(ec));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    auto path = absolute / (".tmp" + random_suffix());
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return Temporary{std::move(path), fd};
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail("too many temporary files exist");
}

// The permission bits of the regular file that `target` names, none when nothing is there; an
// error when something else is there.
Result<std::optional<mode_t>> replaced_mode(const std::filesystem::path& target) {
  struct stat info {};
  if (::lstat(target.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return fail(os_error(errno));
  }
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFile));
  // The read, write and execute bits only: a new file must not inherit the right to run as the
  // old one's owner or group (setuid, setgid) or the sticky bit.
  return std::optional<mode_t>(info.st_mode & 0777);
}

}  // namespace

std::string too_large_text(std::size_t limit) {
  return fmt::format("it is larger than {} bytes", limit);
}

Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(os_error(errno));
  }
  Fd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFile));
  if (info.st_size < 0 || static_cast<std::uintmax_t>(info.st_size) > limit) {
    return fail(too_large_text(limit));
  }
  // The size may change while the file is read (or be unknown, as for files of /proc): one byte
  // past the limit is enough to tell.
  std::string content;
  char buffer[16384];
  for (;;) {
    const std::size_t room = std::min(sizeof buffer, limit + 1 - content.size());
    const ssize_t n = ::read(file.get(), buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > limit) return fail(too_large_text(limit));
  }
  return std::optional<std::string>(std::move(content));
}

Result<> check_readable_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(os_error(errno));
  Fd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(os_error(errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  return {};
}

Result<> create_private_directories(const std::filesystem::path& folder) {
  std::filesystem::path current;
  for (const auto& part : folder) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(os_error(errno));
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  Fd opened(fd);
  struct stat info {};
  if (::fstat(opened.get(), &info) != 0) return fail(os_error(errno));
  if ((info.st_mode & 07777) != 0700 && ::fchmod(opened.get(), 0700) != 0) {
    return fail(os_error(errno));
  }
  return {};
}

std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                 std::string_view content, mode_t mode) {
  auto failure = [](ReplaceStep step, Error error) {
    return std::unexpected(ReplaceFailure{step, std::move(error)});
  };
  auto created = create_temporary(target.parent_path(), mode);
  if (!created) return failure(ReplaceStep::CreateTemporary, std::move(created.error()));
  const auto temporary = std::move(created->path);
  Fd file(created->fd);
  auto give_up = [&](ReplaceStep step, Error error) {
    ::unlink(temporary.c_str());
    return failure(step, std::move(error));
  };
  // The mode given to open is narrowed by the umask; a private file must be exactly private.
  if (::fchmod(file.get(), mode) != 0) return give_up(ReplaceStep::Write, os_error(errno));
  if (auto written = write_all(file.get(), content); !written) {
    return give_up(ReplaceStep::Write, std::move(written.error()));
  }
  if (::fsync(file.get()) != 0) return give_up(ReplaceStep::Sync, os_error(errno));
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    return give_up(ReplaceStep::Rename, os_error(errno));
  }
  return {};
}

void PendingFile::discard() {
  if (pending_) ::unlink(temporary_.c_str());
  pending_ = false;
}

PendingFile::PendingFile(std::filesystem::path temporary, std::filesystem::path target)
    : temporary_(std::move(temporary)), target_(std::move(target)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : temporary_(std::move(other.temporary_)),
      target_(std::move(other.target_)),
      pending_(std::exchange(other.pending_, false)) {}

PendingFile::~PendingFile() {
  if (pending_) ::unlink(temporary_.c_str());
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& target, mode_t mode) {
  if (target.empty()) return fail(os_error(ENOENT));
  // open() answers a path ending in a slash the same way when it would create the file.
  if (!target.has_filename()) return fail(os_error(EISDIR));
  auto existing = replaced_mode(target);
  if (!existing) return fail(std::move(existing.error()));
  auto created = create_temporary(target.parent_path(), mode);
  if (!created) return fail(std::move(created.error()));
  Fd closed(created->fd);
  return PendingFile(std::move(created->path), target);
}

Result<> PendingFile::commit() {
  if (!pending_) return fail("nothing to commit");
  // Looked at again: the target may have changed while the new file was being written.
  auto existing = replaced_mode(target_);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing && ::chmod(temporary_.c_str(), **existing) != 0) return fail(os_error(errno));
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(os_error(errno));
  pending_ = false;
  return {};
}

Result<> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zorvel
