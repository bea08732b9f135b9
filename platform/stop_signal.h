#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zorvel {

// A worker thread's stop signal: released (or set) by its owner, waited on with a time-out.
class StopSignal {
 public:
  void stop();
  // True once stopped; otherwise waits at most `limit` for it.
  bool wait_for(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

}  // namespace zorvel
