/*
 * Runs the program from command line to exit code. The parsed command decides whether diagnostics
 * are set up, the context is published before the command runs, and it is closed again before an
 * error is reported. The overload without a runner supplies the real command dispatcher.
 */
#include "app/main.h"

#include <cstdio>
#include <cstdlib>

#include "app/cli/commands.h"
#include "app/dispatch.h"
#include "app/media_diagnostics/context.h"
#include "platform/console.h"
#include "platform/desktop.h"

namespace zorvel {

std::string error_report_text(const Error& error) {
  std::string text = "Error: " + error.message();
  // Flattening happens after the messages are joined, so a line break from any of them is caught;
  // CR LF becomes two spaces.
  for (char& c : text) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

bool report_error(const Error& error) {
  return console::err_write(error_report_text(error) + '\n');
}

int zorvel_main(int argc, char** argv) { return zorvel_main(argc, argv, run_command); }

int zorvel_main(int argc, char** argv, CommandRunner run) {
  // A failure here is only logged, and the command still runs.
  if (auto identity = set_taskbar_identity(); !identity) {
    console::err_line("[window] could not set taskbar identity: " + identity.error().message());
  }
  Cli cli = cli_parse(argc, argv);

  // Reads cli.command, so it must come before cli is moved into the runner.
  auto diagnostics =
      media_diagnostics_from_env(std::holds_alternative<command::RepairNetwork>(cli.command));
  if (diagnostics) set_media_diagnostics(diagnostics);

  Result<> result;
  {
    // The inner block makes the closer run before the error branch, because _Exit runs no
    // destructors and the queued diagnostics would be lost.
    MediaDiagnosticsCloser closer(std::move(diagnostics));
    result = run(std::move(cli));
  }
  if (!result) {
    report_error(result.error());
    // Other threads (GStreamer's among them) may still run: end at once, without running
    // static destructors under them.
    std::fflush(stdout);
    // _Exit need not flush stdio buffers, hence the explicit flush of stdout before it.
    std::_Exit(1);
  }
  return 0;
}

}  // namespace zorvel
