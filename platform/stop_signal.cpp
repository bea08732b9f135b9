/*
 * Guards a flag with a mutex; wait_for tests it before sleeping, so an earlier stop() is not
 * missed.
 */
#include "platform/stop_signal.h"

namespace zorvel {

void StopSignal::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return stopped_; });
}

}  // namespace zorvel
