#pragma once

#include <filesystem>

#include "platform/error.h"

namespace zorvel {

// Where the stored sign-in lives: session.json in the per-user config folder. Computed anew on
// every call; fails with "HOME is not set".
Result<std::filesystem::path> session_file_path();

}  // namespace zorvel
