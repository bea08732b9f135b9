/*
 * Starts a relay as a child process, finds the port it listens on, and measures processes through
 * /proc. The constructor waits for the relay's own message before it looks for the socket, so a
 * finished RelayProcess has a port that is not 0. The measuring functions take any pid and read
 * the current state at each call.
 */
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

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc_path(pid, "fd"), ec)) {
    std::error_code link_error;
    auto target = std::filesystem::read_symlink(entry.path(), link_error).string();
    // Drops the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, so 14 - 9 = 5 are kept, "12345".
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

}  // namespace

uint16_t listening_port(pid_t pid) {
  const auto inodes = socket_inodes(pid);
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    // This table lists the sockets of the process's whole network namespace, other processes'
    // included, so a line counts only if its inode is among the process's own descriptors.
    std::ifstream in(proc_path(pid, table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      // 0A is the state of a listening socket.
      if (state != "0A" || !inodes.contains(inode)) continue;
      // The port is in hexadecimal after the colon: "0100007F:1F90" gives 0x1F90, which is 8080.
      return static_cast<uint16_t>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return 0;
}

ProcessHeld process_held(pid_t pid) {
  const auto entries = [&](const char* name) {
    std::error_code ec;
    std::size_t count = 0;
    // Stepped by hand because a range-based for would use the increment that throws, and the
    // process may end during the count. An unreadable folder counts as 0.
    for (auto it = std::filesystem::directory_iterator(proc_path(pid, name), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++count;
    }
    return count;
  };
  return {entries("task"), entries("fd")};
}

ProcessMemory process_memory(pid_t pid) {
  ProcessMemory memory;
  std::ifstream in(proc_path(pid, "status"));
  std::string key;
  uint64_t value = 0;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // A line whose second word is no number leaves value at 0, but its key matches neither name
    // below. "VmRSS: 5120 kB" gives 5120; a process that is gone leaves both fields at their
    // defaults.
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
  // i is the field's number in stat, counted from 1. The pid and the command name are fields 1 and
  // 2, so the text after the bracket starts at 3, and the user and system times are 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // Multiplied before dividing, to keep parts of a second: 7 ticks at 100 a second give 70 ms,
  // where dividing first would give 0.
  return std::chrono::milliseconds((utime + stime) * 1000 / static_cast<uint64_t>(ticks));
}

std::chrono::nanoseconds process_run_queue_wait(pid_t pid) {
  std::error_code error;
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc_path(pid, "task"), error)) {
    // schedstat: time on a CPU, time waiting on a run queue, time slices run.
    std::ifstream in(task.path() / "schedstat");
    uint64_t running = 0, waiting = 0;
    // Summed over the threads alive now, so the total can exceed the time passed, and it loses a
    // thread's share when that thread ends. A thread that goes before its file is read adds
    // nothing.
    if (in >> running >> waiting) total += waiting;
  }
  return std::chrono::nanoseconds(total);
}

std::chrono::nanoseconds threads_cpu_time(pid_t pid, std::string_view name_prefix) {
  std::error_code error;
  uint64_t total = 0;
  for (const auto& task : std::filesystem::directory_iterator(proc_path(pid, "task"), error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // The kernel keeps only the first 15 characters of a thread's name, so a longer prefix matches
    // none. An empty prefix takes in all threads.
    if (!std::getline(comm, name) || !name.starts_with(name_prefix)) continue;
    std::ifstream in(task.path() / "schedstat");
    uint64_t running = 0;
    if (in >> running) total += running;
  }
  return std::chrono::nanoseconds(total);
}

RelayProcess::RelayProcess(const EnvChanges& env, std::string addr)
    : RelayProcess(std::vector<std::string>{zorvel_binary(), "serve", "--addr", std::move(addr)},
                   env) {}

// The first argument is the program itself, so `args` must not be empty.
RelayProcess::RelayProcess(std::vector<std::string> args, const EnvChanges& env)
    : Background(args.front(), std::vector<std::string>(args.begin() + 1, args.end()), env) {
  if (!wait_for_out("listening on", std::chrono::seconds(30))) {
    throw std::runtime_error("relay did not start: " + err());
  }
  // Asked of the kernel, so this also works when the address leaves the choice of port to the
  // system. If this constructor throws, the Background part is already complete and its destructor
  // runs.
  port_ = listening_port(pid());
  if (port_ == 0) throw std::runtime_error("relay has no listening socket");
}

}  // namespace zorvel::test
