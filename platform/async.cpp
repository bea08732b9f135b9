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

// One place in the line: its timer is the wait, ended either by the deadline or by a permit
// being handed over (which cancels it on the waiter's own executor).
struct Semaphore::Waiter {
  explicit Waiter(asio::any_io_executor executor) : timer(std::move(executor)) {}
  asio::steady_timer timer;
  bool granted = false;
  bool gone = false;
};

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

asio::awaitable<std::optional<Semaphore::Permit>> Semaphore::acquire_until(
    std::chrono::steady_clock::time_point deadline) {
  if (auto permit = try_acquire()) co_return permit;
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  waiter->timer.expires_at(deadline);
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(shared_from_this());
    }
    waiters_.push_back(waiter);
  }
  // Leaves the line however the wait ends, the coroutine's frame being destroyed included.
  struct Leaver {
    Semaphore* semaphore;
    std::shared_ptr<Waiter> waiter;
    ~Leaver() {
      if (waiter && semaphore->leave(waiter)) semaphore->give_back();
    }
  } leaver{this, waiter};
  (void)co_await waiter->timer.async_wait(use_tuple);
  leaver.waiter = nullptr;
  if (leave(waiter)) co_return Permit(shared_from_this());
  co_return std::nullopt;
}

bool Semaphore::leave(const std::shared_ptr<Waiter>& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter->gone) return false;
  waiter->gone = true;
  if (waiter->granted) return true;
  std::erase(waiters_, waiter);
  return false;
}

void Semaphore::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;
  }
  auto executor = next->timer.get_executor();
  asio::post(executor, [next = std::move(next)] { next->timer.cancel(); });
}

size_t Semaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

size_t Semaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace zorvel
