/*
 * Starts child processes for the tests, collects their output and cleans up after them.
 * run_child() ties the parts together: spawn_child() builds the pipes, environment and process
 * group, read_streams() drains both pipes until they close or the deadline passes, and waitpid()
 * then reaps the child. Reading comes before reaping because a child that fills an unread pipe
 * would block and not exit. The descriptors in Spawned pass to read_streams(), which closes them.
 */
#include "tests/support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace zorvel::test {

// Inherited entries named in changes are dropped before the new values are added, so a changed
// variable does not appear twice. With A=1 inherited, {A: "2"} yields A=2, and {A: nullopt} yields
// no A.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers stay valid as long as items is neither changed nor destroyed.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

bool read_streams(int out_fd, int err_fd,
                  std::optional<std::chrono::steady_clock::time_point> deadline,
                  const std::function<void(bool, std::string_view)>& sink) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_streams = 2;
  bool finished = true;
  while (open_streams > 0) {
    // -1 makes poll wait without limit, for callers that give no deadline.
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so less than one millisecond left already counts as expired.
      if (left.count() <= 0) {
        finished = false;
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // Zero is the end of the stream, and a read error is treated alike. Setting the descriptor
      // to -1 makes poll skip this entry and keeps the final loop from closing it twice.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      } else {
        sink(i == 1, std::string_view(buffer, static_cast<size_t>(n)));
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  return finished;
}

std::string zorvel_binary() { return ZORVEL_BINARY; }

std::vector<std::string> initialised_libraries(const std::string& err) {
  std::vector<std::string> paths;
  std::istringstream lines(err);
  std::string line;
  const std::string_view marker = "calling init: ";
  while (std::getline(lines, line)) {
    const auto at = line.find(marker);
    if (at != std::string::npos) paths.push_back(line.substr(at + marker.size()));
  }
  return paths;
}

Spawned spawn_child(const std::vector<std::string>& argv_items, const EnvChanges& env,
                    const std::optional<std::string>& stdin_text,
                    const std::optional<std::string>& cwd) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of other children started meanwhile; an inherited write end
  // would hold the stream open after its own child ended.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      (stdin_text && pipe2(in_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Must follow the dup2 actions, which still need the pipe descriptors that this closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Whatever the test runner was started with, a child takes interrupts as one started from a
  // terminal does: a shell starts background jobs with SIGINT ignored.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, so kill(-pid) also reaches the
  // processes it started that stayed in the group.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv_copy = argv_items;
  auto argv = c_strings(argv_copy);
  auto env_items = child_environment(env);
  auto envp = c_strings(env_items);
  Spawned child;
  const int spawned =
      posix_spawnp(&child.pid, argv_copy[0].c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's copies of the write ends must go, or reading would not see the end of the streams
  // when the child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (stdin_text) close(in_pipe[0]);
  // posix_spawnp returns the error number itself, so strerror takes that value and not errno.
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (stdin_text) close(in_pipe[1]);
    throw std::runtime_error("could not start " + argv_copy[0] + ": " + std::strerror(spawned));
  }
  if (stdin_text) {
    if (!stdin_text->empty()) {
      [[maybe_unused]] auto n = write(in_pipe[1], stdin_text->data(), stdin_text->size());
    }
    // Closing the write end gives the child end-of-file after the text.
    close(in_pipe[1]);
  }
  child.out_fd = out_pipe[0];
  child.err_fd = err_pipe[0];
  return child;
}

ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  // stdin_text is a plain string here, so the child gets a pipe even when it is empty, and reads
  // end-of-file at once.
  const Spawned child = spawn_child(argv, options.env, options.stdin_text, options.cwd);
  ChildResult result;
  const bool finished = read_streams(
      child.out_fd, child.err_fd, std::chrono::steady_clock::now() + options.timeout,
      [&](bool is_err, std::string_view chunk) { (is_err ? result.err : result.out) += chunk; });
  // The whole group is killed before the wait, which would otherwise block on a child still
  // running. Output read before the deadline stays in the result.
  if (!finished) {
    result.timed_out = true;
    kill(-child.pid, SIGKILL);
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  // A child ended by SIGKILL, signal 9, reports 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

ChildResult run_zorvel(const std::vector<std::string>& args, const ChildOptions& options) {
  return run_child(zorvel_binary(), args, options);
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zorvel-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // A test may have taken permissions off the folder, so the owner's are restored before removal.
  // The error code overloads keep filesystem errors from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zorvel::test
