#pragma once

#include "app/cli/commands.h"
#include "platform/error.h"

namespace zorvel {

// The commands that use GStreamer, X or the window's drawing libraries. They live in a module
// of their own (libzorvel_media.so next to the program), so that the commands without media
// start without loading any of those libraries.

// gst_init_check; on failure the error's text is exactly GStreamer's message.
Result<> init_gstreamer();

// True for a command whose branch is run_media_command's.
bool is_media_command(const Command& command);

// Runs a media command's branch in this image. Makes Xlib thread-safe first: no X call has
// been made in the process before a media command runs.
Result<> run_media_command(Cli& cli);

// Reaches run_media_command: in the program by opening the module (failing with "could not
// load the media module: {}" and the loader's reason), in test programs directly.
Result<> media_command(Cli& cli);

// The module's one entry, looked up by this name.
inline constexpr char kMediaEntry[] = "zorvel_run_media_command";
using MediaEntry = void (*)(Cli* cli, Result<>* result);

inline constexpr char kMediaModule[] = "libzorvel_media.so";

}  // namespace zorvel
