#include "platform/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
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

// The permission bits of the regular file `name` in `folder`, none when nothing is there; an
// error when something else is there (a symbolic link is not followed).
Result<std::optional<mode_t>> replaced_mode(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<mode_t>();
    return fail(os_error(errno));
  }
  if (S_ISDIR(info.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(std::string(kNotRegularFile));
  // The read, write and execute bits only: a new file must not inherit the right to run as the
  // old one's owner or group (setuid, setgid) or the sticky bit.
  return std::optional<mode_t>(info.st_mode & 0777);
}

// Whether `name` in `folder` is, itself, the file open as `fd`.
bool names_file(int folder, const std::string& name, int fd) {
  struct stat named {
  }, opened{};
  return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// Gives the unnamed file open as `fd` a fresh random name in `folder`. A link never replaces
// what is there, so the name is the file's own.
Result<std::string> link_temporary(int folder, int fd) {
  // Linking an unnamed file by its descriptor alone needs a privilege; its /proc entry does not.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string name = ".tmp" + random_suffix();
    if (::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return name;
    }
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail("too many temporary files exist");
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

PendingFile::PendingFile(process::OwnedFd folder, process::OwnedFd file, std::string temporary,
                         std::string name)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      temporary_(std::move(temporary)),
      name_(std::move(name)) {}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      file_(std::move(other.file_)),
      temporary_(std::move(other.temporary_)),
      name_(std::move(other.name_)),
      pending_(std::exchange(other.pending_, false)) {}

PendingFile::~PendingFile() { discard(); }

void PendingFile::unlink_temporary() {
  if (!temporary_.empty() && names_file(folder_.get(), temporary_, file_.get())) {
    ::unlinkat(folder_.get(), temporary_.c_str(), 0);
  }
}

void PendingFile::discard() {
  if (pending_) unlink_temporary();
  pending_ = false;
  file_.reset();
}

Result<PendingFile> PendingFile::create(const std::filesystem::path& target, mode_t mode) {
  if (target.empty()) return fail(os_error(ENOENT));
  // open() answers a path ending in a slash the same way when it would create the file.
  if (!target.has_filename()) return fail(os_error(EISDIR));
  // A bare file name's folder is the current one.
  const auto parent = target.parent_path();
  process::OwnedFd folder(
      ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(os_error(errno));
  std::string name = target.filename().string();
  auto existing = replaced_mode(folder.get(), name);
  if (!existing) return fail(std::move(existing.error()));
  process::OwnedFd file(::openat(folder.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
  if (file) return PendingFile(std::move(folder), std::move(file), "", std::move(name));
  // File systems without unnamed files (FAT, many network and FUSE ones) say so; older kernels
  // take the flag for a folder's.
  if (errno != EOPNOTSUPP && errno != EISDIR) return fail(os_error(errno));
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::string temporary = ".tmp" + random_suffix();
    // Exclusive creation never follows a link in the name's place.
    process::OwnedFd named(::openat(folder.get(), temporary.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (named) {
      return PendingFile(std::move(folder), std::move(named), std::move(temporary),
                         std::move(name));
    }
    if (errno != EEXIST) return fail(os_error(errno));
  }
  return fail("too many temporary files exist");
}

Result<std::uint64_t> PendingFile::size() const {
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) return fail(os_error(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<> PendingFile::commit() {
  if (!pending_) return fail("nothing to commit");
  // Looked at again: the target may have changed while the new file was being written.
  auto existing = replaced_mode(folder_.get(), name_);
  if (!existing) return fail(std::move(existing.error()));
  if (*existing && ::fchmod(file_.get(), **existing) != 0) return fail(os_error(errno));
  const bool unnamed = temporary_.empty();
  if (unnamed) {
    auto linked = link_temporary(folder_.get(), file_.get());
    if (!linked) return fail(std::move(linked.error()));
    temporary_ = std::move(*linked);
  }
  auto give_up = [&](Error error) -> Result<> {
    // An unnamed file goes back to having no name; a named one keeps its name until it goes.
    if (unnamed) {
      unlink_temporary();
      temporary_.clear();
    }
    return fail(std::move(error));
  };
  if (!names_file(folder_.get(), temporary_, file_.get())) {
    return give_up(Error(std::string(kNewFileReplaced)));
  }
  if (::renameat(folder_.get(), temporary_.c_str(), folder_.get(), name_.c_str()) != 0) {
    return give_up(os_error(errno));
  }
  pending_ = false;
  file_.reset();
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
