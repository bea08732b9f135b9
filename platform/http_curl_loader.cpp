// The program's way to its HTTP backend: the module next to the program, opened by the first
// outbound request and kept for the rest of the process.
#include "platform/http_backend.h"
#include "platform/program_module.h"

namespace zorvel {
namespace {

Result<const HttpBackend*> load() {
  auto entry = open_program_module(kHttpModule, kHttpEntry, "HTTP module");
  if (!entry) return fail(std::move(entry.error()));
  return reinterpret_cast<HttpEntry>(*entry)();
}

}  // namespace

Result<const HttpBackend*> http_backend() {
  // Loaded once; a module that could not be loaded will not load on a later try either.
  static const Result<const HttpBackend*> loaded = load();
  return loaded;
}

}  // namespace zorvel
