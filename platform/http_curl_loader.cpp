// The program's way to its HTTP backend: the module next to the program, opened by the first
// outbound request and kept for the rest of the process.
#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>

#include "platform/http_backend.h"
#include "platform/process.h"

namespace zorvel {
namespace {

Result<const HttpBackend*> load() {
  auto program = process::own_executable();
  if (!program) return fail(std::move(program.error()).context("could not load the HTTP module"));
  const auto path = std::filesystem::path(*program).parent_path() / kHttpModule;
  // RTLD_NOW: a module that does not fit the program fails here, on its first request.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* reason = module == nullptr ? ::dlerror() : nullptr;
  auto entry =
      module != nullptr ? reinterpret_cast<HttpEntry>(::dlsym(module, kHttpEntry)) : nullptr;
  if (module != nullptr && entry == nullptr) reason = ::dlerror();
  if (entry == nullptr) {
    return fail(Error(fmt::format("could not load the HTTP module: {}",
                                  reason != nullptr ? reason : path.string())));
  }
  return entry();
}

}  // namespace

Result<const HttpBackend*> http_backend() {
  // Loaded once; a module that could not be loaded will not load on a later try either.
  static const Result<const HttpBackend*> loaded = load();
  return loaded;
}

}  // namespace zorvel
