#include "platform/paths.h"

#include "platform/env.h"
#include "platform/text.h"

namespace zorvel {
namespace {

constexpr const char* kHomeNotSet = "HOME is not set";

}  // namespace

Result<std::filesystem::path> config_dir() {
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    return std::filesystem::path(*xdg) / "zorvel";
  }
  // An empty or relative HOME would put the session token under whatever folder the command
  // runs in: it counts as no HOME at all. The cause says what was wrong with it.
  const auto home = env_bytes("HOME");
  auto not_set = [](std::string cause) {
    return fail(Error(std::move(cause)).context(kHomeNotSet));
  };
  if (!home) return not_set("environment variable not found");
  if (!valid_utf8(*home)) return not_set("environment variable was not valid unicode");
  if (home->empty()) return not_set("environment variable is empty");
  if (!std::filesystem::path(*home).is_absolute()) {
    return not_set("environment variable is not an absolute path");
  }
  return std::filesystem::path(*home) / ".config" / "zorvel";
}

}  // namespace zorvel
