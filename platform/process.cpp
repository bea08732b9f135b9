/*
 * Starts child programs, follows them to their end, and reads executable paths from /proc. spawn
 * forks, learns through a pipe whether exec failed, and hands the pid to a Child. That Child owns
 * the process: try_wait polls for its exit status, kill only sends the signal, and destruction or
 * move assignment kills and reaps what is still unreaped.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

namespace zorvel::process {
namespace {

std::optional<std::string> read_link(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

int status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  // Follows the shell convention, so a child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace

std::string executable_name(uint32_t pid) {
  if (pid == 0) return {};
  auto target = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!target) return {};
  // A replaced executable reads "<path> (deleted)"; the name is still the file's.
  std::string path = *target;
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Result<std::string> own_executable() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error(ec));
  return target.string();
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_now();
    // Zeroing the source's pid makes its own reap_now do nothing, so the process keeps a single
    // owner.
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = std::exchange(other.reaped_, false);
  }
  return *this;
}

Child::~Child() { reap_now(); }

void Child::reap_now() {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

Result<std::optional<int>> Child::try_wait() {
  if (reaped_) return fail("process already reaped");
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done < 0) return fail(os_error(errno));
  if (done == 0) return std::optional<int>{};
  reaped_ = true;
  return std::optional<int>{status_of(status)};
}

Result<> Child::kill() {
  if (reaped_) return {};
  // A process already gone counts as success; reaped_ stays false, so try_wait can still collect
  // the status.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return fail(os_error(errno));
  return {};
}

Result<Child> spawn(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> items{program};
  items.insert(items.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  int ready[2];
  // A successful exec closes the write end, so the read below returns 0; a failed one sends its
  // errno first.
  if (pipe2(ready, O_CLOEXEC) != 0) return fail(os_error(errno));
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    const int error = errno;
    close(ready[0]);
    close(ready[1]);
    return fail(os_error(error));
  }
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no death signal would come.
    if (getppid() != parent) _exit(127);
    execv(program.c_str(), argv.data());
    const int error = errno;
    [[maybe_unused]] auto n = write(ready[1], &error, sizeof error);
    _exit(127);
  }
  // If the parent kept this end open, the read below would never see end of file after a
  // successful exec.
  close(ready[1]);
  int exec_error = 0;
  ssize_t n;
  while ((n = read(ready[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  if (n == sizeof exec_error) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error(exec_error));
  }
  return Child(pid);
}

}  // namespace zorvel::process
