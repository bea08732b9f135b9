#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/background.h"

namespace zorvel::test {

// A `zorvel` command running in the background while the test drives its peers: both output
// streams are collected as they come, and the process is killed by its pid when the value goes
// (unless it ended before).
class ZorvelProcess : public Background {
 public:
  explicit ZorvelProcess(const std::vector<std::string>& args, const EnvChanges& env = {})
      : Background(zorvel_binary(), args, env) {}

  // Waits until standard output (or error) holds the text; false after the time-out.
  bool wait_for_out(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    size_t times = 1) const {
    return Background::wait_for_out(text, timeout, times);
  }
  bool wait_for_err(std::string_view text,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20),
                    size_t times = 1) const {
    return Background::wait_for_err(text, timeout, times);
  }
  // The exit status once the process has ended and its streams closed (128 + signal after a
  // signal); none when the time-out passed first.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return Background::wait_exit(timeout);
  }
};

}  // namespace zorvel::test
