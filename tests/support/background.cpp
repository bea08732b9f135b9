#include "tests/support/background.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zorvel::test {
namespace {

size_t occurrences(const std::string& haystack, std::string_view needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const EnvChanges& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> argv_items{program};
  argv_items.insert(argv_items.end(), args.begin(), args.end());
  auto argv = c_strings(argv_items);
  auto env_items = child_environment(env);
  auto envp = c_strings(env_items);
  const int spawned =
      posix_spawnp(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("could not start " + program + ": " + std::strerror(spawned));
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

Background::~Background() {
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  } else if (pid_ > 0) {
    kill(-pid_, SIGKILL);  // whatever the child left in its group
  }
  if (reader_.joinable()) reader_.join();
}

std::string Background::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Background::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Background::wait_for(const std::string& stream, std::string_view text,
                          std::chrono::milliseconds timeout, size_t times) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return occurrences(stream, text) >= times; });
}

bool Background::wait_for_out(std::string_view text, std::chrono::milliseconds timeout,
                              size_t times) const {
  return wait_for(out_, text, timeout, times);
}

bool Background::wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                              size_t times) const {
  return wait_for(err_, text, timeout, times);
}

void Background::signal(int number) const {
  if (pid_ > 0 && !status_) kill(pid_, number);
}

std::optional<int> Background::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // The streams close once the child and anything that inherited them are gone.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(2), [&] { return streams_closed_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zorvel::test
