/*
 * Threads spin on a counter until the destructor sets the shared stop flag and joins them.
 */
#include "tests/support/busy_cores.h"

#include <cstdint>

namespace zorvel::test {

BusyCores::BusyCores(int cores) {
  for (int i = 0; i < cores; ++i) {
    threads_.emplace_back([this] {
      // Volatile keeps the otherwise useless counting from being optimised away.
      volatile std::uint64_t spin = 0;
      while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  }
}

BusyCores::~BusyCores() {
  stop_ = true;
  for (auto& thread : threads_) thread.join();
}

}  // namespace zorvel::test
