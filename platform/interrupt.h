#pragma once

#include <signal.h>

#include <optional>

namespace zorvel {

// Holds back Ctrl-C (SIGINT) and a termination request (SIGTERM) while a command has something
// to undo: while the value lives, either signal is only noted, so the command can see it, stop
// and clean up. When the value goes, the earlier handling returns and a signal that came is
// delivered again, ending the process just as it would have ended without this. A signal that
// the process was started to ignore stays ignored.
class HeldInterrupts {
 public:
  HeldInterrupts();
  ~HeldInterrupts();
  HeldInterrupts(const HeldInterrupts&) = delete;
  HeldInterrupts& operator=(const HeldInterrupts&) = delete;

  // The first signal that came, if any.
  std::optional<int> caught() const;

 private:
  struct sigaction previous_interrupt_ {};
  struct sigaction previous_terminate_ {};
};

}  // namespace zorvel
