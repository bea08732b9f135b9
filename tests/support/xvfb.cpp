#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

extern char** environ;

namespace zorvel::test {
namespace {

constexpr int kDisplayFd = 9;
constexpr auto kStartLimit = std::chrono::seconds(15);

}  // namespace

Xvfb::Xvfb(std::string screen) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto another number clears close-on-exec for the server's copy, so the pipe's own
  // number must differ (a test with more servers and children may well have it free).
  if (ready[1] == kDisplayFd) {
    const int moved = fcntl(ready[1], F_DUPFD_CLOEXEC, kDisplayFd + 1);
    close(ready[1]);
    if (moved < 0) throw std::runtime_error("could not move the display pipe");
    ready[1] = moved;
  }
  posix_spawn_file_actions_adddup2(&actions, ready[1], kDisplayFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // -noreset: a desktop session always has clients, but a test's server often sees its last
  // client go; resetting then takes about a second (keymaps recompiled) and refuses the next
  // client meanwhile, so a window opened just after another one closed would wait or fail.
  std::vector<std::string> items{"Xvfb",
                                 "-displayfd",
                                 std::to_string(kDisplayFd),
                                 "-dpi",
                                 "96",
                                 "-nolisten",
                                 "tcp",
                                 "-noreset",
                                 "-screen",
                                 "0",
                                 std::move(screen)};
  std::vector<char*> argv;
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(ready[1]);
  if (spawned != 0) {
    close(ready[0]);
    throw std::runtime_error(std::string("could not start Xvfb: ") + std::strerror(spawned));
  }
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{ready[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t n = read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    number.append(buffer, static_cast<size_t>(n));
  }
  close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  display_ = ":" + number.substr(0, number.find('\n'));
}

namespace {

void stop(pid_t& pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = 0;
}

}  // namespace

Xvfb::~Xvfb() { stop(pid_, SIGTERM); }

void Xvfb::kill_now() { stop(pid_, SIGKILL); }

void Xvfb::use_in_process() const { setenv("DISPLAY", display_.c_str(), 1); }

}  // namespace zorvel::test
