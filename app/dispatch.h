#pragma once

#include "app/cli/commands.h"
#include "platform/error.h"
#include "platform/runtime.h"

namespace zorvel {

// Runs the process's one command: prepares what it needs (GStreamer, the runtime) and returns
// the body's result unchanged. Does not return for repair-network.
Result<> run_command(Cli cli);

// Builds a runtime, blocks on the command's top-level operation and drops the runtime (pending
// work cancelled, threads joined) before returning its result.
template <class MakeOperation>
Result<> block_on_runtime(MakeOperation make_operation) {
  auto runtime = build_runtime();
  if (!runtime) return fail(std::move(runtime.error()));
  return (*runtime)->block_on(make_operation());
}

// gst_init_check; on failure the error's text is exactly GStreamer's message.
Result<> init_gstreamer();

inline constexpr std::string_view kSignedOut = "Signed out.";

}  // namespace zorvel
