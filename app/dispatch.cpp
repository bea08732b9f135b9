/*
 * Carries out the single parsed command. Commands outside the four listed in is_media_command go
 * to media_command; serve and login each block on an asynchronous runtime, logout removes the
 * session file directly, and network repair ends the process itself.
 */
#include "app/dispatch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/auth.h"
#include "app/command_runtime.h"
#include "app/firewall.h"
#include "app/media_commands.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "signal/server.h"

namespace zorvel {
namespace {

// Merges the lambdas into one visitor; an exact parameter type wins over the generic auto& lambda,
// which only catches the remaining alternatives.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

Result<> logout() {
  auto path = session_file_path();
  // A missing file counts as success, so logging out twice prints the same line.
  if (!path) return fail(std::move(path.error()));
  // unlink ignores the file's own mode, so a read-only session file goes too.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(errno).context(fmt::format("remove session {}", path->string())));
  }
  console::out_line(kSignedOut);
  return {};
}

}  // namespace

// Defined by exclusion: a new command counts as media until it is listed here.
bool is_media_command(const Command& command) {
  return !std::holds_alternative<command::Serve>(command) &&
         !std::holds_alternative<command::Login>(command) &&
         !std::holds_alternative<command::Logout>(command) &&
         !std::holds_alternative<command::RepairNetwork>(command);
}

Result<> run_command(Cli cli) {
  set_dpi_awareness();
  if (is_media_command(cli.command)) return media_command(cli);
  return std::visit(
      Overloaded{
          [](command::Serve& serve) -> Result<> {
            // The relay is one event loop: its rooms and connections belong to one thread.
            auto runtime = build_runtime(1);
            if (!runtime) return fail(std::move(runtime.error()));
            return (*runtime)->block_on(serve_relay(serve.addr));
          },
          [](command::Login& login) -> Result<> {
            // Capturing login by reference works because block_on_runtime finishes before the
            // visit returns.
            return block_on_runtime([&] { return run_login(login.server); });
          },
          [](command::Logout&) { return logout(); },
          [](command::RepairNetwork& repair) -> Result<> {
            const int status = firewall::repair_network(repair.elevated, repair.requester,
                                                        repair.requester_created);
            std::fflush(nullptr);
            // Exits with the repair's own status; destructors of this call's locals do not run.
            std::exit(status);
          },
          [](auto&) -> Result<> { return fail(Error("not a command of the program itself")); },
      },
      cli.command);
}

}  // namespace zorvel
