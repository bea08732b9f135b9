#pragma once

#include <string>

#include "app/cli/commands.h"
#include "platform/error.h"

namespace zorvel {

// Runs the parsed command; run_command in the program, a scripted command in test programs
// that exercise this entry path.
using CommandRunner = Result<> (*)(Cli cli);

// The program: taskbar identity, command line, media-diagnostics context, the command, the
// writer's close and the error report. Returns 0 or ends the process with 1 or 2.
int zorvel_main(int argc, char** argv);
int zorvel_main(int argc, char** argv, CommandRunner run);

// "Error: " and the chain joined by ": ", with every CR and LF turned into one space.
std::string error_report_text(const Error& error);

// Writes the report and a line feed to standard error under its lock; a failed write is
// reported by the result only.
bool report_error(const Error& error);

}  // namespace zorvel
