// The entry of libzorvel_media.so, which the program opens for a media command. Everything
// else the module uses (the command line, the runtime, the relay client, the console) is the
// program's own: the program exports it, so there is one copy of each in the process.
#include "app/media_commands.h"

extern "C" __attribute__((visibility("default"))) void zorvel_run_media_command(
    zorvel::Cli* cli, zorvel::Result<>* result) {
  *result = zorvel::run_media_command(*cli);
}
