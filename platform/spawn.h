#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zorvel::process {

// An owned file descriptor, closed when released.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  ~OwnedFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Opens a program read-only (links followed) and checks the open file itself, so that what is
// checked is what later runs: a regular file owned by `owner` that neither its group nor others
// may write.
Result<OwnedFd> open_trusted_program(const std::string& path, uid_t owner);
// The same test for a folder that programs are taken from.
Result<> check_trusted_folder(const std::string& path, uid_t owner);

// How a child ended: its exit code, or the signal that killed it.
struct WaitStatus {
  std::optional<int> code;
  int signal = 0;
};

// A child that runs in its own process group, which stands for everything it starts: ending
// the group ends them all. It is killed when we die. Releasing a child that still runs kills
// its group and reaps it.
class GroupChild {
 public:
  GroupChild() = default;
  explicit GroupChild(pid_t pid) : pid_(pid) {}
  GroupChild(GroupChild&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)), reaped_(std::exchange(other.reaped_, false)) {}
  GroupChild& operator=(GroupChild&&) = delete;
  ~GroupChild();

  pid_t pid() const { return pid_; }

  // How the child ended, or nothing while it runs. The group is ended first, so nothing the
  // child started outlives the answer. Never blocks.
  Result<std::optional<WaitStatus>> try_wait();
  // Kills the whole group and reaps the child; the status is kept for a later try_wait.
  void kill_and_reap();
  // Leaves the child running on its own; the value no longer refers to it.
  void detach() { pid_ = 0; }

 private:
  pid_t pid_ = 0;
  bool reaped_ = false;
  std::optional<WaitStatus> status_;
};

// A started child with the parent's ends of its three standard streams, all close-on-exec and
// non-blocking.
struct PipedChild {
  GroupChild child;
  OwnedFd stdin_pipe;
  OwnedFd stdout_pipe;
  OwnedFd stderr_pipe;
};

// Runs the program behind `program` (an open descriptor, so that the file that runs is the one
// that was opened) with exactly these arguments (argv[0] included) and this environment, in
// `cwd`, with its three standard streams piped to us.
Result<PipedChild> spawn_piped(int program, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& cwd);

// Runs a program found at `path` with our environment and streams, in its own process group.
Result<GroupChild> spawn_plain(const std::string& path, const std::vector<std::string>& argv);

// The start time of a process (field 22 of /proc/<pid>/stat, clock ticks since boot): with
// the pid it names a process even after its id has been reused.
Result<uint64_t> process_start_time(pid_t pid);

// A descriptor that refers to one process for as long as it is held, whatever happens to its
// pid; ESRCH when no such process runs.
Result<OwnedFd> open_process(pid_t pid);
// True while the process behind a descriptor of open_process has not ended.
bool process_running(int process_fd);

// Writes as much of `data` as the pipe takes now without raising SIGPIPE on a closed reader.
// The count written (0 when the pipe is full), or the errno of the failure (EPIPE when the
// reader has gone).
std::pair<size_t, int> write_some_quietly(int fd, std::string_view data);

}  // namespace zorvel::process
