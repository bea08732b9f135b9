#include "platform/desktop.h"

#include <X11/Xlib.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fmt/format.h>
#include <thread>

extern char** environ;

namespace zorvel {

void init_desktop_process() { XInitThreads(); }

Result<> set_taskbar_identity() { return {}; }

void set_dpi_awareness() {}

Result<> open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (spawned != 0) return fail(fmt::format("the shell refused to open a browser (code {})", spawned));
  // Not waited for by the caller; reaped here so that it leaves no zombie behind.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace zorvel
