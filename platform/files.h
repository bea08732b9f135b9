#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/spawn.h"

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

// Why a commit fails when the new file's name no longer names it.
inline constexpr std::string_view kNewFileReplaced =
    "the new file was moved or replaced before it could take its place";

// A new file beside `target` that takes the target's place only when `commit` succeeds: until
// then an existing target stays as it was, and the new file goes when this does. It is created
// empty and exclusively, `mode` narrowed by the umask as for any new file, and reached only
// through its own descriptor, never again by a name: in a folder that another user may write, a
// name can be made to point anywhere, and writing, setting the mode or measuring by name would
// reach what it points to. Where the file system allows it the file has no name at all until the
// commit (so nothing is left behind however the process ends); elsewhere it is ".tmpXXXXXX" in
// the target's folder. The folder is the one the target named at creation, held open.
// A target that is a folder, or an empty path, is refused here rather than after the writing; so
// is one that exists and is not a regular file (a device, a FIFO, a symbolic link), which must
// never be replaced by a file. A regular file that is replaced keeps its read, write and execute
// bits, not its setuid, setgid or sticky bit.
class PendingFile {
 public:
  static Result<PendingFile> create(const std::filesystem::path& target, mode_t mode);
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  ~PendingFile();

  // The descriptor the writer writes through (read and write, at the start of the file); open
  // until the file is committed or discarded.
  int descriptor() const { return file_.get(); }
  // The bytes written so far.
  Result<std::uint64_t> size() const;
  // Gives the file the target's name, with the replaced file's mode set through the descriptor.
  // It is renamed into place only while the name it was given for that still names it: a swap
  // of that name meanwhile fails the commit (kNewFileReplaced) rather than put what another user
  // laid there in the target's place.
  Result<> commit();
  // Drops the new file now; the target stays as it was.
  void discard();

 private:
  PendingFile(process::OwnedFd folder, process::OwnedFd file, std::string temporary,
              std::string name);
  // Removes the name the file was given, when it still names the file.
  void unlink_temporary();

  process::OwnedFd folder_;
  process::OwnedFd file_;
  std::string temporary_;  // the file's name in the folder; empty while it has none
  std::string name_;       // the target's name in the folder
  bool pending_ = true;
};

}  // namespace zorvel
