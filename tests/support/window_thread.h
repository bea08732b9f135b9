#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/window/shared.h"

namespace zorvel::test {

// Stands in for a playback window's thread: gives the window records a window id and a
// mailbox, and drains the mailbox, noting each message and whether it was sent (waited for)
// or posted. With `answers` false the thread never runs, like a hung window.
class TestWindowThread {
 public:
  struct Seen {
    std::uint32_t code;
    bool sent;
  };
  explicit TestWindowThread(const StageReporter& records, bool answers = true);
  ~TestWindowThread();
  TestWindowThread(const TestWindowThread&) = delete;
  TestWindowThread& operator=(const TestWindowThread&) = delete;

  // The messages seen so far, waiting until there are at least `count` (at most 5 s).
  std::vector<Seen> wait_for(std::size_t count);

 private:
  std::shared_ptr<Mailbox> mailbox_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

}  // namespace zorvel::test
