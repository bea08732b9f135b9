// The program's way to its media commands: the module next to the program, opened when a
// media command runs and kept for the rest of the process.
#include "app/media_commands.h"
#include "platform/program_module.h"

namespace zorvel {

Result<> media_command(Cli& cli) {
  auto entry = open_program_module(kMediaModule, kMediaEntry, "media module");
  if (!entry) return fail(std::move(entry.error()));
  Result<> result;
  reinterpret_cast<MediaEntry> (*entry)(&cli, &result);
  return result;
}

}  // namespace zorvel
