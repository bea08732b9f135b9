#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvel {

// The whole content of a file, or none when the file or one of its folders does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Creates a folder and the missing folders above it, each new one readable by its owner only
// (0700). Existing folders are left as they are.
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

}  // namespace zorvel
