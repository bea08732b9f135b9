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

// How long the streams may stay open after the child ended: only something that inherited them
// from the child can hold them.
constexpr auto kStreamsCloseLimit = std::chrono::seconds(5);

}  // namespace

Background::Background(const std::string& program, const std::vector<std::string>& args,
                       const EnvChanges& env) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const Spawned child = spawn_child(argv, env);
  pid_ = child.pid;
  reader_ = std::thread([this, out = child.out_fd, err = child.err_fd] {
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
  // Once the child's streams have closed nothing more can come: a child that failed at start
  // is told at once, not after the whole timeout.
  changed_.wait_for(lock, timeout,
                    [&] { return occurrences(stream, text) >= times || streams_closed_; });
  return occurrences(stream, text) >= times;
}

bool Background::wait_for_out(std::string_view text, std::chrono::milliseconds timeout,
                              size_t times) const {
  return wait_for(out_, text, timeout, times);
}

bool Background::wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                              size_t times) const {
  return wait_for(err_, text, timeout, times);
}

size_t Background::count_out(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return occurrences(out_, text);
}

size_t Background::count_err(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return occurrences(err_, text);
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
      changed_.wait_for(lock, kStreamsCloseLimit, [&] { return streams_closed_; });
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zorvel::test
