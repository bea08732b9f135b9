/*
 * Starts the command with its output and error streams on pipes, which a reader thread drains into
 * two strings under the mutex, waking waiters at each chunk. The exit status is collected once and
 * kept in status_. While that is empty the process id is still ours to signal; once reaped, the
 * system may give the number to another process.
 */
#include "tests/support/zorvel_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zorvel::test {

ZorvelProcess::ZorvelProcess(const std::vector<std::string>& args, const EnvChanges& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of other children, where a stray write end would hold
  // off the end of the stream. The copies made by dup2 below lose the flag and so survive the
  // exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<std::string> argv_items{zorvel_binary()};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  auto env_items = child_environment(env);
  auto argv = c_strings(argv_items);
  auto envp = c_strings(env_items);
  const int spawned =
      posix_spawn(&pid_, argv_items[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go, or the reader would never see the streams end.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn returns the error number itself rather than setting errno.
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
  }
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] {
    read_streams(out, err, std::nullopt, [this](bool is_err, std::string_view chunk) {
      std::lock_guard lock(mutex_);
      (is_err ? err_ : out_) += chunk;
      changed_.notify_all();
    });
    std::lock_guard lock(mutex_);
    streams_closed_ = true;
    changed_.notify_all();
  });
}

// Kills and reaps first, because that closes the process's pipe ends; the reader can then finish
// and be joined.
ZorvelProcess::~ZorvelProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

std::string ZorvelProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ZorvelProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ZorvelProcess::wait_for(const std::string& stream, std::string_view text,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The stream is a reference to out_ or err_, so each wake-up searches the grown text, including
  // a match split across two chunks.
  return changed_.wait_for(lock, timeout, [&] { return stream.find(text) != std::string::npos; });
}

bool ZorvelProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_for(out_, text, timeout);
}

bool ZorvelProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout) const {
  return wait_for(err_, text, timeout);
}

std::optional<int> ZorvelProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Exit code 3 stays 3, while death by SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Leaves status_ empty, so a later call can wait again.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The streams close with the process (unless a grandchild holds them); wait briefly.
  std::unique_lock lock(mutex_);
  // The status is returned even if this wait runs out.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return streams_closed_; });
  return status_;
}

void ZorvelProcess::signal(int number) const {
  if (!status_) ::kill(pid_, number);
}

}  // namespace zorvel::test
