// The program's way to its media commands: the module next to the program, opened when a
// media command runs and kept for the rest of the process.
#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>

#include "app/media_commands.h"
#include "platform/process.h"

namespace zorvel {

Result<> media_command(Cli& cli) {
  auto program = process::own_executable();
  if (!program) return fail(std::move(program.error()).context("could not load the media module"));
  const auto path = std::filesystem::path(*program).parent_path() / kMediaModule;
  // RTLD_NOW: a module that does not fit the program fails here, not in the middle of a session.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const char* reason = module == nullptr ? ::dlerror() : nullptr;
  auto entry =
      module != nullptr ? reinterpret_cast<MediaEntry>(::dlsym(module, kMediaEntry)) : nullptr;
  if (module != nullptr && entry == nullptr) reason = ::dlerror();
  if (entry == nullptr) {
    return fail(Error(fmt::format("could not load the media module: {}",
                                  reason != nullptr ? reason : path.string())));
  }
  Result<> result;
  entry(&cli, &result);
  return result;
}

}  // namespace zorvel
