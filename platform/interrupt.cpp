#include "platform/interrupt.h"

#include <atomic>

namespace zorvel {
namespace {

// A signal handler can reach nothing but process-wide state; this is the one word it writes.
// One HeldInterrupts lives at a time (a command's body holds it).
std::atomic<int> caught_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler must not take a lock");

void note_signal(int number) {
  int none = 0;
  caught_signal.compare_exchange_strong(none, number);
}

void install(int number, struct sigaction* previous) {
  sigaction(number, nullptr, previous);
  // A signal the process was started to ignore (a shell's background job) stays ignored.
  if ((previous->sa_flags & SA_SIGINFO) == 0 && previous->sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  // Other threads' system calls go on as if nothing happened; the command polls for the signal.
  action.sa_flags = SA_RESTART;
  sigaction(number, &action, nullptr);
}

}  // namespace

HeldInterrupts::HeldInterrupts() {
  caught_signal.store(0);
  install(SIGINT, &previous_interrupt_);
  install(SIGTERM, &previous_terminate_);
}

HeldInterrupts::~HeldInterrupts() {
  sigaction(SIGINT, &previous_interrupt_, nullptr);
  sigaction(SIGTERM, &previous_terminate_, nullptr);
  if (const int number = caught_signal.exchange(0); number != 0) raise(number);
}

std::optional<int> HeldInterrupts::caught() const {
  const int number = caught_signal.load();
  return number != 0 ? std::optional(number) : std::nullopt;
}

}  // namespace zorvel
