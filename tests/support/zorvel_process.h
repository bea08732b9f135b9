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

// A `zorvel` command running in the background while the test drives its peers: both output
// streams are collected as they come, and the process is killed by its pid when the value goes
// (unless it ended before).
class ZorvelProcess {
 public:
  explicit ZorvelProcess(const std::vector<std::string>& args, const EnvChanges& env = {});
  ~ZorvelProcess();
  ZorvelProcess(const ZorvelProcess&) = delete;
  ZorvelProcess& operator=(const ZorvelProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output (or error) holds the text; false after the time-out.
  bool wait_for_out(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_err(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The exit status once the process has ended and its streams closed (128 + signal after a
  // signal); none when the time-out passed first.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends the signal to the process.
  void signal(int number) const;

 private:
  bool wait_for(const std::string& stream, std::string_view text,
                std::chrono::milliseconds timeout) const;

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
