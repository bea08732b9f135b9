#pragma once

#include <atomic>
#include <thread>
#include <vector>

namespace zorvel::test {

// Threads that keep as many cores busy as asked until the value goes: a machine busy with other
// work, for what must keep up on one.
class BusyCores {
 public:
  explicit BusyCores(int cores);
  ~BusyCores();
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace zorvel::test
