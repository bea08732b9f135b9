#include "app/auth.h"

#include "platform/paths.h"

namespace zorvel {

Result<std::filesystem::path> session_file_path() {
  auto dir = config_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / "session.json";
}

}  // namespace zorvel
