#include "platform/desktop.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace zorvel {
namespace {

// xdg-open hands the address to a browser and ends within this when it works (or stays with
// the browser it started); one that gives up does so at once.
constexpr auto kBrowserOpenWait = std::chrono::seconds(5);
constexpr auto kBrowserOpenPoll = std::chrono::milliseconds(20);

}  // namespace

Result<> set_taskbar_identity() { return {}; }

void set_dpi_awareness() {}

Result<> open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (spawned != 0)
    return fail(fmt::format("the shell refused to open a browser (code {})", spawned));
  const auto deadline = std::chrono::steady_clock::now() + kBrowserOpenWait;
  int status = 0;
  pid_t ended = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    ended = ::waitpid(pid, &status, WNOHANG);
    if (ended != 0 && !(ended < 0 && errno == EINTR)) break;
    ended = 0;
    std::this_thread::sleep_for(kBrowserOpenPoll);
  }
  if (ended == 0) {
    // Still running: xdg-open has started a browser that it stays with. Reaped when it ends,
    // so that it leaves no zombie behind.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    return {};
  }
  if (ended < 0) return {};  // someone else reaped it; nothing is known against it
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status))
    return fail(fmt::format("xdg-open was ended by signal {}", WTERMSIG(status)));
  return fail(fmt::format("xdg-open exited with status {}", WEXITSTATUS(status)));
}

}  // namespace zorvel
