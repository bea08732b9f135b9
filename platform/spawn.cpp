/*
 * Starts child processes with fork and exec and looks after their groups, pipes and end. Both
 * spawn functions do their allocating before the fork, let become_child set up the child's side,
 * and learn over a close-on-exec pipe whether the exec worked before they hand out a GroupChild.
 * That object ends its child through kill_and_reap, which try_wait also uses once it sees that the
 * child has ended. The other functions check program files and folders, identify running processes
 * and write to pipes.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>

namespace zorvel::process {
namespace {

Result<> check_trusted(const struct stat& info, uid_t owner, bool folder) {
  if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) {
    return fail(folder ? "not a folder" : "not a regular file");
  }
  if (info.st_uid != owner) return fail("owned by another user");
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail("writable by group or others");
  return {};
}

// The pointers lead into `items`, which must outlive the result and stay unchanged. The closing
// null is what exec needs to find the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& item : items) out.push_back(item.data());
  out.push_back(nullptr);
  return out;
}

// An exit with code 3 gives {3, 0}; a death by SIGKILL gives {nullopt, 9}.
WaitStatus status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WaitStatus{WEXITSTATUS(wait_status), 0};
  return WaitStatus{std::nullopt, WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0};
}

// Sets up the child's side between fork and exec: only async-signal-safe calls here. Reports the
// errno of a failed step on `ready` and ends.
[[noreturn]] void become_child(pid_t parent, int ready, const int* streams, const char* cwd,
                               int program, const char* path, char* const* argv,
                               char* const* envp) {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will ever come. The child then
  // already has another parent, so it ends itself here.
  if (getppid() != parent) _exit(127);
  sigset_t none;
  sigemptyset(&none);
  // The signal mask survives exec, so signals blocked in the forking thread would otherwise stay
  // blocked in the new program.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if (streams != nullptr) {
    for (int target = 0; target < 3 && error == 0; ++target) {
      // The copy made by dup2 lacks the close-on-exec flag, so streams 0 to 2 stay open in the
      // program while the original pipe ends close.
      if (dup2(streams[target], target) < 0) error = errno;
    }
  }
  if (error == 0 && cwd != nullptr && chdir(cwd) != 0) error = errno;
  if (error == 0) {
    // With a path, execv keeps our environment and `envp` is not used; with a descriptor, fexecve
    // runs exactly the file it refers to. Either returns only on failure.
    if (path != nullptr) {
      execv(path, argv);
    } else {
      fexecve(program, argv, envp);
    }
    error = errno;
  }
  [[maybe_unused]] auto n = write(ready, &error, sizeof error);
  _exit(127);
}

// Waits for the child's report: nothing arrives when the exec succeeded (the close-on-exec end
// closes), an errno when it failed.
int exec_error(int ready) {
  int error = 0;
  ssize_t n;
  while ((n = read(ready, &error, sizeof error)) < 0 && errno == EINTR) {
  }
  // At end of file read returns 0, which leaves 0 as the answer: the exec worked.
  return n == sizeof error ? error : 0;
}

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<OwnedFd> open_trusted_program(const std::string& path, uid_t owner) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno).context(path));
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) return fail(os_error(errno).context(path));
  if (auto trusted = check_trusted(info, owner, false); !trusted) {
    return fail(std::move(trusted.error()).context(path));
  }
  return fd;
}

Result<> check_trusted_folder(const std::string& path, uid_t owner) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error(errno).context(path));
  return with_context(check_trusted(info, owner, true), path);
}

GroupChild::~GroupChild() { kill_and_reap(); }

void GroupChild::kill_and_reap() {
  // A pid of 0 marks an empty, moved-from or detached value. Passed on to killpg or kill, it would
  // signal our own process group.
  if (pid_ <= 0 || reaped_) return;
  ::killpg(pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t done;
  while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  // Set even when waitpid failed, so that no later call signals a pid that may have been reused.
  reaped_ = true;
  if (done == pid_) status_ = status_of(status);
}

Result<std::optional<WaitStatus>> GroupChild::try_wait() {
  if (reaped_) {
    if (status_) return status_;
    return fail("process already reaped");
  }
  // Zeroed because waitid also returns 0 when the child still runs; only si_pid tells the two
  // cases apart.
  siginfo_t info{};
  // Looked at without reaping, so that the group id cannot be reused before the group is ended.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return fail(os_error(errno));
  }
  if (info.si_pid == 0) return std::optional<WaitStatus>{};
  // The child has already ended, so the SIGKILL reaches only the rest of its group and the status
  // reaped is the child's own.
  kill_and_reap();
  return status_;
}

Result<PipedChild> spawn_piped(int program, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& cwd) {
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  int ready[2] = {-1, -1};
  auto close_all = [&] {
    for (auto& pair : pipes) {
      for (int& fd : pair) {
        // Each closed or handed-over end becomes -1, so close_all can run at any stage without
        // closing a descriptor twice.
        if (fd >= 0) ::close(std::exchange(fd, -1));
      }
    }
    for (int& fd : ready) {
      if (fd >= 0) ::close(std::exchange(fd, -1));
    }
  };
  for (auto& pair : pipes) {
    if (pipe2(pair, O_CLOEXEC) != 0) {
      // Saved first, since the close calls may overwrite errno.
      const int error = errno;
      close_all();
      return fail(os_error(error));
    }
  }
  if (pipe2(ready, O_CLOEXEC) != 0) {
    const int error = errno;
    close_all();
    return fail(os_error(error));
  }
  // Copied before the fork: exec wants writable strings, and the child may not allocate memory
  // between fork and exec.
  std::vector<std::string> args = argv;
  std::vector<std::string> vars = env;
  auto arg_ptrs = c_strings(args);
  auto env_ptrs = c_strings(vars);
  const int streams[3] = {pipes[0][0], pipes[1][1], pipes[2][1]};
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close_all();
    return fail(os_error(error));
  }
  if (pid == 0) {
    become_child(parent, ready[1], streams, cwd.c_str(), program, nullptr, arg_ptrs.data(),
                 env_ptrs.data());
  }
  // Set here too, so that the group exists whichever of the two runs first.
  setpgid(pid, pid);
  // From here on, every return without the child kills and reaps it, a failed exec included.
  GroupChild child(pid);
  ::close(std::exchange(ready[1], -1));
  // Our own write end must be closed by now, or the read would never see end of file after a
  // successful exec.
  const int error = exec_error(ready[0]);
  PipedChild out{std::move(child), OwnedFd(std::exchange(pipes[0][1], -1)),
                 OwnedFd(std::exchange(pipes[1][0], -1)), OwnedFd(std::exchange(pipes[2][0], -1))};
  // Closes the child's ends in this process. If we kept the write ends of its output, we would
  // never read end of file from them.
  close_all();
  if (error != 0) return fail(os_error(error));
  for (const auto* fd : {&out.stdin_pipe, &out.stdout_pipe, &out.stderr_pipe}) {
    // Only our ends become non-blocking; the child's ends are separate open files and keep
    // blocking as programs expect.
    fcntl(fd->get(), F_SETFL, fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  return out;
}

Result<GroupChild> spawn_plain(const std::string& path, const std::vector<std::string>& argv) {
  int ready[2] = {-1, -1};
  if (pipe2(ready, O_CLOEXEC) != 0) return fail(os_error(errno));
  std::vector<std::string> args = argv;
  auto arg_ptrs = c_strings(args);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    return fail(os_error(error));
  }
  if (pid == 0) {
    // Null streams and folder leave both as inherited; the path selects execv, so the descriptor
    // -1 is never used.
    become_child(parent, ready[1], nullptr, nullptr, -1, path.c_str(), arg_ptrs.data(), nullptr);
  }
  setpgid(pid, pid);
  GroupChild child(pid);
  ::close(ready[1]);
  const int error = exec_error(ready[0]);
  ::close(ready[0]);
  if (error != 0) return fail(os_error(error));
  return child;
}

Result<uint64_t> process_start_time(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream buffer;
  buffer << file.rdbuf();
  if (!file) return fail(os_error(ESRCH));
  const std::string text = buffer.str();
  // The command name (field 2) may hold spaces and parentheses; the fields after its closing
  // parenthesis are plain numbers and letters, starting with field 3.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return fail("unreadable process status");
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // Reads on from field 3, the state letter; after the last round `field` holds field 22.
  for (int number = 3; number <= 22; ++number) {
    if (!(fields >> field)) return fail("unreadable process status");
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be a number: "12x" parses as 12 but stops before the end and is refused.
  if (ec != std::errc() || end != field.data() + field.size()) {
    return fail("unreadable process status");
  }
  return value;
}

Result<OwnedFd> open_process(pid_t pid) {
  if (pid <= 0) return fail(os_error(ESRCH));
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return fail(os_error(errno));
  return OwnedFd(static_cast<int>(fd));
}

bool process_running(int process_fd) {
  pollfd item{process_fd, POLLIN, 0};
  int n;
  while ((n = poll(&item, 1, 0)) < 0 && errno == EINTR) {
  }
  // A process descriptor becomes readable when the process ends; a failed poll counts as ended.
  return n == 0;
}

std::pair<size_t, int> write_some_quietly(int fd, std::string_view data) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before this write belongs to someone else and must not be taken
  // away below.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old;
  // Blocked for this thread only, so a SIGPIPE from the write stays pending instead of ending the
  // process.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  ssize_t n;
  while ((n = ::write(fd, data.data(), data.size())) < 0 && errno == EINTR) {
  }
  const int error = n < 0 ? errno : 0;
  if (error == EPIPE && !already_pending) {
    // The signal raised by this write is taken back here, before it could be delivered.
    const timespec zero{0, 0};
    // The zero time-out makes this a plain check that returns at once when no signal is pending.
    while (sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // A full pipe is no failure: the caller gets {0, 0} and can try again later.
  if (error == EAGAIN || error == EWOULDBLOCK) return {0, 0};
  return {n < 0 ? 0 : static_cast<size_t>(n), error};
}

}  // namespace zorvel::process
