#pragma once

#include "app/cli/commands.h"
#include "platform/error.h"

namespace zorvel {

// Runs the process's one command: prepares what it needs (GStreamer, the runtime) and returns
// the body's result unchanged. Does not return for repair-network.
Result<> run_command(Cli cli);

inline constexpr std::string_view kSignedOut = "Signed out.";

}  // namespace zorvel
