#pragma once

#include <filesystem>

#include "platform/error.h"

namespace zorvel {

// The per-user folder for zorvel's settings: $XDG_CONFIG_HOME/zorvel when that is set and
// absolute, else $HOME/.config/zorvel. Fails with "HOME is not set" when HOME is missing, not
// valid Unicode, empty or relative (the cause says which). Nothing is created here.
Result<std::filesystem::path> config_dir();

}  // namespace zorvel
