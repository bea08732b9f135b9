// Test programs and benchmarks link the media commands in: no module is opened.
#include "app/media_commands.h"

namespace zorvel {

Result<> media_command(Cli& cli) { return run_media_command(cli); }

}  // namespace zorvel
