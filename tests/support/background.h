#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/child.h"

namespace zorvel::test {

// A child that runs beside the test (a server, a player, the program under test) in its own
// process group, with both output streams collected as they come. Releasing the value kills the
// group by its pid and reaps the child.
class Background {
 public:
  Background(const std::string& program, const std::vector<std::string>& args,
             const EnvChanges& env = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until the stream holds the text at least `times` times; false after the time-out.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout,
                    size_t times = 1) const;
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout,
                    size_t times = 1) const;
  size_t count_out(std::string_view text) const;
  size_t count_err(std::string_view text) const;
  // Sends a signal to the child alone.
  void signal(int number) const;
  // The exit status (128 + signal for a signal) once the child has ended within the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  bool wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout,
                size_t times) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool streams_closed_ = false;
  std::thread reader_;
};

}  // namespace zorvel::test
