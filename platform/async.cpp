#include "platform/async.h"

namespace zorvel {

AsyncMutex::~AsyncMutex() {
  // A pending waiter's handler owns a coroutine frame; release them outside our own lock.
  std::deque<std::move_only_function<void()>> waiters;
  {
    std::lock_guard lock(state_mutex_);
    waiters.swap(waiters_);
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(state_mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto resume = resumer(std::move(handler));
        std::unique_lock lock(state_mutex_);
        if (!locked_) {
          // Released between the first check and now.
          locked_ = true;
          lock.unlock();
          resume();
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
  // The releasing side handed the lock over to us without unlocking it.
  co_return Guard(this);
}

void AsyncMutex::release() {
  std::move_only_function<void()> next;
  {
    std::lock_guard lock(state_mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  size_t current = available_.load(std::memory_order_acquire);
  while (current > 0) {
    if (available_.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) {
      return Permit(shared_from_this());
    }
  }
  return std::nullopt;
}

}  // namespace zorvel
