#include "platform/paths.h"

#include "platform/env.h"
#include "platform/text.h"

namespace zorvel {

Result<std::filesystem::path> config_dir() {
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "zorvel";
  }
  // HOME is used as it stands, like every other setting; only its presence and encoding are
  // checked, and the cause says which of the two failed.
  const auto home = env_bytes("HOME");
  if (!home) return fail(Error("environment variable not found").context("HOME is not set"));
  if (!valid_utf8(*home)) {
    return fail(Error("environment variable was not valid unicode").context("HOME is not set"));
  }
  return std::filesystem::path(*home) / ".config" / "zorvel";
}

}  // namespace zorvel
