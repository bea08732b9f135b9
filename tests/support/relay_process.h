#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/background.h"

namespace zorvel::test {

// A real `zorvel serve` on 127.0.0.1 with an ephemeral port, running until the value is
// released (then killed by its pid). Both output streams are collected as they come.
class RelayProcess : public Background {
 public:
  explicit RelayProcess(const EnvChanges& env = {}, std::string addr = "127.0.0.1:0");
  // Another relay program (argv, the program first, found on PATH) that prints a line with
  // "listening on" once it serves.
  RelayProcess(std::vector<std::string> command, const EnvChanges& env);

  uint16_t port() const { return port_; }
  // Waits until the stream holds text at least `times` times; false after the time-out.
  bool wait_for_out(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    size_t times = 1) const {
    return Background::wait_for_out(text, timeout, times);
  }
  bool wait_for_err(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10),
                    size_t times = 1) const {
    return Background::wait_for_err(text, timeout, times);
  }

 private:
  uint16_t port_ = 0;
};

// The TCP port on which the process listens (its own listening socket in /proc), 0 if none.
uint16_t listening_port(pid_t pid);

// Resident memory of a process in KiB: current and peak (VmRSS, VmHWM).
struct ProcessMemory {
  uint64_t rss_kib = 0;
  uint64_t peak_kib = 0;
};
ProcessMemory process_memory(pid_t pid);
// What a process holds open: its threads and its file descriptors, as /proc lists them now.
struct ProcessHeld {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};
ProcessHeld process_held(pid_t pid);
// User plus system CPU time the process has used.
std::chrono::milliseconds process_cpu_time(pid_t pid);
// Time the process's threads have spent ready to run but waiting for a CPU, summed: near zero on
// a quiet machine, so it tells how far other load skewed a measurement.
std::chrono::nanoseconds process_run_queue_wait(pid_t pid);
// Time on a CPU of the process's threads whose names start with the prefix, summed over those
// alive now: a thread that has ended no longer counts.
std::chrono::nanoseconds threads_cpu_time(pid_t pid, std::string_view name_prefix);

}  // namespace zorvel::test
