#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace zorvel {

// The stored sign-in: the session token the relay issued and the account's public identity.
struct Session {
  std::string token;
  std::string id;
  std::string name;
  std::optional<std::string> avatar_url;

  bool operator==(const Session&) const = default;
};

// Where the stored sign-in lives: session.json in the per-user config folder. Computed anew on
// every call; fails with "HOME is not set".
Result<std::filesystem::path> session_file_path();

// The stored sign-in, or none when no file exists ("read session {}" / "parse session {}" on
// failure).
Result<std::optional<Session>> read_session();
Result<std::optional<Session>> read_session_at(const std::filesystem::path& path);

// Replaces the stored sign-in atomically; the folder is made private (0700) and the file is
// readable by its owner only (0600), since it holds a bearer token.
Result<> save_session(const Session& session);
Result<> save_session_at(const std::filesystem::path& path, const Session& session);

// The file's exact text: six lines, two-space indents, no line feed after the closing brace.
std::string session_text(const Session& session);
// Reads that text (any key order and whitespace, other keys ignored, a key given twice refused).
Result<Session> parse_session(std::string_view text);

}  // namespace zorvel
