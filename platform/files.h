#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvel {

// Writes all of the bytes to a descriptor, again after a signal or a short write.
Result<> write_all(int fd, std::string_view bytes);

// Why a file that must be a regular file is refused, when it exists and is something else.
inline constexpr std::string_view kNotRegularFile = "it exists and is not a regular file";

// The whole content of a regular file of at most `limit` bytes, or none when the file or one of
// its folders does not exist. Opening never waits: a FIFO or a device in the file's place is
// refused (kNotRegularFile) instead of holding the reader, and a larger file is refused
// (too_large_text) without being read.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path,
                                                       std::size_t limit);
std::string too_large_text(std::size_t limit);

// Succeeds when the file can be opened for reading and is not a folder; otherwise the system's
// reason. Opening never waits (a FIFO without a writer is no obstacle to the check).
Result<> check_readable_file(const std::filesystem::path& path);

// Creates a folder and the missing folders above it, each new one readable by its owner only
// (0700). The folder itself is made 0700 whatever mode it had, since what goes into it is
// private; existing folders above it are left as they are.
Result<> create_private_directories(const std::filesystem::path& folder);

// The steps of replace_file, so that callers can say which one failed.
enum class ReplaceStep { CreateTemporary, Write, Sync, Rename };
struct ReplaceFailure {
  ReplaceStep step;
  Error error;
};

// Replaces `target` with `content` so that a reader sees either the old or the new whole file:
// the content goes to a new temporary file ".tmpXXXXXX" (created exclusively with `mode`) in
// the target's folder, is flushed to the disk and renamed over the target. The temporary file is
// removed on every failure.
std::expected<void, ReplaceFailure> replace_file(const std::filesystem::path& target,
                                                 std::string_view content, mode_t mode);

// A new file beside `target` that takes the target's place only when `commit` succeeds: until
// then an existing target stays as it was, and the new file is removed when this goes. It is
// created empty and exclusively (".tmpXXXXXX" in the target's folder, `mode` narrowed by the
// umask, as for any new file) for a writer that opens it by its path. A target that is a folder,
// or an empty path, is refused here rather than after the writing; so is one that exists and is
// not a regular file (a device, a FIFO, a symbolic link), which must never be replaced by a file.
// A regular file that is replaced keeps its read, write and execute bits, not its setuid, setgid
// or sticky bit.
class PendingFile {
 public:
  static Result<PendingFile> create(const std::filesystem::path& target, mode_t mode);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  const std::filesystem::path& path() const { return temporary_; }
  Result<> commit();
  // Removes the new file now; the target stays as it was.
  void discard();

 private:
  PendingFile(std::filesystem::path temporary, std::filesystem::path target);
  std::filesystem::path temporary_;
  std::filesystem::path target_;
  bool pending_ = true;
};

}  // namespace zorvel
