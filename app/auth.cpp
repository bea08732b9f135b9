#include "app/auth.h"

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "signal/json.h"

namespace zorvel {
namespace {

constexpr mode_t kSessionFileMode = 0600;

}  // namespace

Result<std::filesystem::path> session_file_path() {
  auto dir = config_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / "session.json";
}

std::string session_text(const Session& session) {
  json::Writer w(json::Writer::Layout::Indented);
  w.begin_object();
  w.key("token").string(session.token);
  w.key("id").string(session.id);
  w.key("name").string(session.name);
  w.key("avatar_url").optional_string(session.avatar_url);
  w.end_object();
  return w.take();
}

Result<Session> parse_session(std::string_view text) {
  Session session;
  const json::Field fields[] = {{"token", &session.token},
                                {"id", &session.id},
                                {"name", &session.name},
                                {"avatar_url", &session.avatar_url}};
  if (auto read = json::read_struct_text(text, "struct Session", fields); !read) {
    return fail(std::move(read.error()));
  }
  return session;
}

Result<std::optional<Session>> read_session_at(const std::filesystem::path& path) {
  auto content = read_file_if_exists(path);
  if (!content) {
    return fail(std::move(content.error()).context(fmt::format("read session {}", path.string())));
  }
  if (!*content) return std::optional<Session>();
  if (!valid_utf8(**content)) {
    return fail(Error("stream did not contain valid UTF-8")
                    .context(fmt::format("read session {}", path.string())));
  }
  auto session = parse_session(**content);
  if (!session) {
    return fail(std::move(session.error()).context(fmt::format("parse session {}", path.string())));
  }
  return std::optional<Session>(std::move(*session));
}

Result<std::optional<Session>> read_session() {
  auto path = session_file_path();
  if (!path) return fail(std::move(path.error()));
  return read_session_at(*path);
}

Result<> save_session_at(const std::filesystem::path& path, const Session& session) {
  const auto folder = path.parent_path();
  if (folder.empty()) return fail("session path has no parent");
  if (auto made = create_private_directories(folder); !made) {
    return fail(std::move(made.error())
                    .context(fmt::format("create session directory {}", folder.string())));
  }
  auto replaced = replace_file(path, session_text(session), kSessionFileMode);
  if (replaced) return {};
  Error error = std::move(replaced.error().error);
  switch (replaced.error().step) {
    case ReplaceStep::CreateTemporary:
      return fail(std::move(error).context(
          fmt::format("create temporary session file in {}", folder.string())));
    case ReplaceStep::Write:
      return fail(std::move(error).context("write temporary session file"));
    case ReplaceStep::Sync:
      return fail(std::move(error).context("sync temporary session file"));
    case ReplaceStep::Rename:
      return fail(std::move(error).context(fmt::format("replace session {}", path.string())));
  }
  return fail(std::move(error));
}

Result<> save_session(const Session& session) {
  auto path = session_file_path();
  if (!path) return fail(std::move(path.error()));
  return save_session_at(*path, session);
}

}  // namespace zorvel
