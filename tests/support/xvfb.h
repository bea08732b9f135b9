#pragma once

#include <sys/types.h>

#include <string>

#include "tests/support/child.h"

namespace zorvel::test {

// A private X server for one test: Xvfb picks a free display number itself (-displayfd), runs
// at 96 dpi with one screen (1920x1080 unless given as "WxHxDEPTH"), and is stopped by its pid
// when the value goes.
class Xvfb {
 public:
  explicit Xvfb(std::string screen = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // DISPLAY for a child process.
  EnvChanges env() const { return {{"DISPLAY", display_}}; }
  // Points this process's own X clients at the server (sets DISPLAY).
  void use_in_process() const;
  // Ends the server at once (SIGKILL), as a crash would, under every client still connected.
  void kill_now();

 private:
  pid_t pid_ = 0;
  std::string display_;
};

}  // namespace zorvel::test
