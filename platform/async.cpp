#include "platform/async.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

namespace zorvel {

AsyncMutex::~AsyncMutex() {
  // A pending waiter's handler owns a coroutine frame; release them outside our own lock.
  std::deque<Waiter> waiters;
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
        waiters_.push_back(Waiter{next_waiter_++, std::move(resume)});
      },
      asio::use_awaitable);
  // The releasing side handed the lock over to us without unlocking it.
  co_return Guard(this);
}

asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_within(
    std::chrono::steady_clock::duration wait) {
  {
    std::lock_guard lock(state_mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  // Set by the timer before it resumes us; read only after resumption.
  bool gave_up = false;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &timer, &gave_up](auto handler) {
        auto resume = resumer(std::move(handler));
        std::unique_lock lock(state_mutex_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          resume();
          return;
        }
        const uint64_t id = next_waiter_++;
        waiters_.push_back(Waiter{id, std::move(resume)});
        lock.unlock();
        // Whoever takes the waiter out of the queue first resumes it: release() handing over
        // the lock, or this timer giving up.
        timer.async_wait([this, id, &gave_up](const boost::system::error_code& ec) {
          if (ec == asio::error::operation_aborted) return;
          std::move_only_function<void()> resume_waiter;
          {
            std::lock_guard lock(state_mutex_);
            auto it = std::find_if(waiters_.begin(), waiters_.end(),
                                   [id](const Waiter& waiter) { return waiter.id == id; });
            if (it == waiters_.end()) return;
            resume_waiter = std::move(it->resume);
            waiters_.erase(it);
            gave_up = true;
          }
          resume_waiter();
        });
      },
      asio::use_awaitable);
  if (gave_up) co_return std::nullopt;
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
    next = std::move(waiters_.front().resume);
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
