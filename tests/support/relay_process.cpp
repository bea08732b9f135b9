#include "tests/support/relay_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace zorvel::test {
namespace {

std::string proc_path(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

size_t occurrences(const std::string& haystack, std::string_view needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), ec)) {
    std::error_code link_error;
    auto target = std::filesystem::read_symlink(entry.path(), link_error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

uint16_t listening_port(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc_path(pid, table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || !inodes.contains(inode)) continue;
      return static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

ProcessMemory process_memory(pid_t pid) {
  ProcessMemory memory;
  std::ifstream in(proc_path(pid, "status"));
  std::string key;
  uint64_t value = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    fields >> key >> value;
    if (key == "VmRSS:") memory.rss_kib = value;
    if (key == "VmHWM:") memory.peak_kib = value;
  }
  return memory;
}

std::chrono::milliseconds process_cpu_time(pid_t pid) {
  std::ifstream in(proc_path(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start after the last ')'.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<uint64_t>(ticks));
}

RelayProcess::RelayProcess(const EnvChanges& env, std::string addr)
    : RelayProcess(std::vector<std::string>{zorvel_binary(), "serve", "--addr", std::move(addr)},
                   env) {}

RelayProcess::RelayProcess(std::vector<std::string> args, const EnvChanges& env) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  auto env_items = child_environment(env);
  auto argv = c_strings(args);
  auto envp = c_strings(env_items);
  const int spawned =
      posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
  }
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_output(out, err); });
  if (!wait_for_out("listening on", std::chrono::seconds(30))) {
    throw std::runtime_error("relay did not start: " + err());
  }
  port_ = listening_port(pid_);
  if (port_ == 0) throw std::runtime_error("relay has no listening socket");
}

RelayProcess::~RelayProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (reader_.joinable()) reader_.join();
}

void RelayProcess::read_output(int out_fd, int err_fd) {
  read_streams(out_fd, err_fd, std::nullopt, [this](bool is_err, std::string_view chunk) {
    std::lock_guard lock(mutex_);
    (is_err ? err_ : out_) += chunk;
    changed_.notify_all();
  });
}

std::string RelayProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string RelayProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool RelayProcess::wait_for(const std::string& stream, std::string_view text,
                            std::chrono::milliseconds timeout, size_t times) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return occurrences(stream, text) >= times; });
}

bool RelayProcess::wait_for_out(std::string_view text, std::chrono::milliseconds timeout,
                                size_t times) const {
  return wait_for(out_, text, timeout, times);
}

bool RelayProcess::wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                                size_t times) const {
  return wait_for(err_, text, timeout, times);
}

size_t RelayProcess::count_err(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return occurrences(err_, text);
}

size_t RelayProcess::count_out(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return occurrences(out_, text);
}

}  // namespace zorvel::test
