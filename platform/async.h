#pragma once

#include <atomic>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/runtime.h"

namespace zorvel {

// Wraps a suspended coroutine's completion handler into a wake-up that may be called from any
// thread: it resumes the coroutine on the coroutine's own executor, never inline.
template <class Handler>
std::move_only_function<void()> resumer(Handler handler) {
  return [h = std::move(handler)]() mutable {
    auto executor = asio::get_associated_executor(h);
    asio::post(executor, std::move(h));
  };
}

// A mutex for coroutines: waiting for it suspends the coroutine instead of blocking a thread,
// and waiters are served first come, first served. Never hold a std::mutex across co_await;
// hold this one only for short map changes and non-blocking pushes.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases the lock before the guard goes out of scope.
    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  asio::awaitable<Guard> lock();
  // The lock, or none when it was not free within `wait`; a waiter that gives up leaves the
  // queue at once, so it never holds the lock up for those behind it.
  asio::awaitable<std::optional<Guard>> lock_within(std::chrono::steady_clock::duration wait);

 private:
  struct Waiter {
    uint64_t id = 0;
    // Resumes the waiting coroutine on its own executor.
    std::move_only_function<void()> resume;
  };

  void release();

  std::mutex state_mutex_;
  bool locked_ = false;
  uint64_t next_waiter_ = 1;
  std::deque<Waiter> waiters_;
};

// A value behind an AsyncMutex.
template <class T>
struct AsyncGuarded {
  AsyncMutex mutex;
  T value{};
};

// A counting semaphore. Permits are tried for without waiting (a limiter at its bound answers at
// once) or waited for, first come first served, until a deadline. A returned permit goes straight
// to the longest waiter, so a try never overtakes the queue.
class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  // Returns its permit to the semaphore when released.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::move(other.owner_);
      }
      return *this;
    }
    ~Permit() { release(); }

   private:
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }
    std::shared_ptr<Semaphore> owner_;
  };

  static std::shared_ptr<Semaphore> create(size_t permits) {
    return std::make_shared<Semaphore>(Private{}, permits);
  }

  // One permit, or nothing when all are in use or others already wait.
  std::optional<Permit> try_acquire();
  // One permit, waiting in line for it until the deadline; nothing once the deadline passes.
  // A waiter that is cancelled or abandoned leaves the line at once, and a permit handed to it
  // in that moment goes on to the next one.
  asio::awaitable<std::optional<Permit>> acquire_until(
      std::chrono::steady_clock::time_point deadline);
  size_t available() const;
  size_t waiting() const;

 private:
  struct Private {};
  struct Waiter;
  // Takes the waiter out of the line; true when a permit had already been handed to it.
  bool leave(const std::shared_ptr<Waiter>& waiter);
  void give_back();

 public:
  // Only through create(): permits hold the semaphore by shared pointer.
  Semaphore(Private, size_t permits) : available_(permits) {}

 private:
  mutable std::mutex mutex_;
  size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zorvel
