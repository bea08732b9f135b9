#include "platform/program_module.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>

#include "platform/process.h"

namespace zorvel {

Result<void*> open_program_module(std::string_view file, const char* entry, std::string_view what) {
  const std::string context = fmt::format("could not load the {}", what);
  auto program = process::own_executable();
  if (!program) return fail(std::move(program.error()).context(context));
  const auto path = std::filesystem::path(*program).parent_path() / file;
  // RTLD_NOW: a module that does not fit the program fails here, not in the middle of its work.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* reason = module == nullptr ? ::dlerror() : nullptr;
  void* function = module != nullptr ? ::dlsym(module, entry) : nullptr;
  if (module != nullptr && function == nullptr) reason = ::dlerror();
  if (function == nullptr) {
    return fail(Error(fmt::format("{}: {}", context, reason != nullptr ? reason : path.string())));
  }
  return function;
}

}  // namespace zorvel
