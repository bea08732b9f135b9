#pragma once

#include <string_view>

#include "platform/error.h"

namespace zorvel {

// Opens a module of the program's own, the file `file` next to the program, and looks up its
// entry function `entry`. The module stays open for the rest of the process. Errors read
// "could not load the {what}: {reason}".
Result<void*> open_program_module(std::string_view file, const char* entry, std::string_view what);

}  // namespace zorvel
