#pragma once

// How a command runs on the asynchronous runtime: the dispatch's own commands and the media
// commands alike.

#include "platform/error.h"
#include "platform/runtime.h"

namespace zorvel {

// Builds a runtime, blocks on the command's top-level operation and drops the runtime (pending
// work cancelled, threads joined) before returning its result.
template <class MakeOperation>
Result<> block_on_runtime(MakeOperation make_operation) {
  auto runtime = build_runtime();
  if (!runtime) return fail(std::move(runtime.error()));
  return (*runtime)->block_on(make_operation());
}

}  // namespace zorvel
