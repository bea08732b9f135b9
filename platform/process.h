#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace zorvel::process {

// The file name of a process's executable (the last component of /proc/<pid>/exe); empty when
// the pid is 0 or the link cannot be read.
std::string executable_name(uint32_t pid);

// The full path of the running program's own executable.
Result<std::string> own_executable();

// A child process that shares our environment, working folder and standard streams. It runs in
// its own process group and is killed when we die. Dropping a child that still runs kills and
// reaps it.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }

  // The exit status once the process has ended (128 + signal number when a signal ended it),
  // or nothing while it runs. Never blocks.
  Result<std::optional<int>> try_wait();

  // Asks the system to end the process at once; a process that has already ended counts as
  // ended.
  Result<> kill();

 private:
  void reap_now();
  pid_t pid_ = 0;
  bool reaped_ = false;
};

Result<Child> spawn(const std::string& program, const std::vector<std::string>& args);

}  // namespace zorvel::process
