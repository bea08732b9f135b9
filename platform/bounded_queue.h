#pragma once

// A first-in first-out queue with a fixed number of places, between any number of senders and
// one receiver, on any threads. Senders try without waiting (a full queue refuses at once) or,
// from a coroutine, wait for a place without blocking a thread. The receiver blocks a thread for
// the next value, or takes everything waiting at once and is told through a callback when a
// value lands. The unbounded counterpart is platform/channel.h.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/async.h"

namespace zorvel {

// Why a push failed: every place is taken, or the queue no longer takes values.
enum class PushError { Full, Closed };

// Whether the value that made `count` of `capacity` places taken should be told as urgent: at
// half full, a receiver that takes everything at once still has time before the queue fills.
constexpr bool urgent_at(std::size_t count, std::size_t capacity) {
  return capacity > 1 && count == capacity / 2;
}

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues the value without waiting. On failure the value is left with the caller.
  std::expected<void, PushError> try_push(T&& value) {
    Landed landed;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return std::unexpected(PushError::Closed);
      if (items_.size() >= capacity_) return std::unexpected(PushError::Full);
      landed = land(std::move(value));
    }
    landed.tell(ready_);
    return {};
  }

  // Queues the value, waiting in the calling coroutine for a place. Fails only when the queue
  // is or becomes closed; the value is then left with the caller.
  asio::awaitable<std::expected<void, PushError>> push(T& value) {
    std::optional<std::expected<void, PushError>> outcome;
    while (!outcome) {
      Landed landed;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [&](auto handler) {
            auto wake = resumer(std::move(handler));
            {
              std::lock_guard lock(mutex_);
              if (closed_) {
                outcome = std::unexpected(PushError::Closed);
              } else if (items_.size() < capacity_) {
                landed = land(std::move(value));
                outcome.emplace();
              } else {
                room_waiters_.push_back(std::move(wake));
                return;
              }
            }
            wake();
          },
          asio::use_awaitable);
      landed.tell(ready_);
    }
    co_return *outcome;
  }

  // The next value, blocking the thread until one is queued; none once the queue is closed and
  // nothing is left in it.
  std::optional<T> pop() {
    std::vector<std::move_only_function<void()>> waiters;
    std::optional<T> value;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !items_.empty() || closed_; });
      if (items_.empty()) return std::nullopt;
      value.emplace(std::move(items_.front()));
      items_.pop_front();
      waiters.swap(room_waiters_);
    }
    for (auto& wake : waiters) wake();
    return value;
  }

  // Moves everything waiting into `out` (whose old contents go), freeing its places.
  void take_all(std::deque<T>& out) {
    std::vector<std::move_only_function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      out.clear();
      out.swap(items_);
      waiters.swap(room_waiters_);
    }
    for (auto& wake : waiters) wake();
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
  }

  // The senders are done: later pushes fail as closed, and the receiver takes what waits and
  // then finds the queue at its end.
  void finish() {
    std::vector<std::move_only_function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      waiters.swap(room_waiters_);
    }
    ready_.notify_all();
    for (auto& wake : waiters) wake();
  }

  // The receiver is gone: what waits is dropped, every later push fails as closed and the
  // ready callback is let go.
  void close() {
    std::deque<T> dropped;
    std::shared_ptr<const std::function<void(bool)>> ready;
    std::vector<std::move_only_function<void()>> waiters;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      dropped.swap(items_);
      ready.swap(on_ready_);
      waiters.swap(room_waiters_);
    }
    ready_.notify_all();
    for (auto& wake : waiters) wake();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Called on the pushing thread, outside the queue's lock, when a value lands in an empty
  // queue, and once more as urgent when half the places are taken, so that a receiver that
  // takes everything at once can do so before the queue fills.
  void on_ready(std::function<void(bool urgent)> ready) {
    auto shared =
        ready ? std::make_shared<const std::function<void(bool)>>(std::move(ready)) : nullptr;
    std::lock_guard lock(mutex_);
    on_ready_ = std::move(shared);
  }

 private:
  // Who is told that a value landed, once the lock is let go.
  struct Landed {
    std::shared_ptr<const std::function<void(bool)>> ready;
    bool urgent = false;
    void tell(std::condition_variable& receiver) const {
      receiver.notify_one();
      if (ready) (*ready)(urgent);
    }
  };

  // Under the lock: queues the value.
  Landed land(T&& value) {
    items_.push_back(std::move(value));
    const std::size_t count = items_.size();
    Landed landed;
    landed.urgent = urgent_at(count, capacity_);
    if (on_ready_ && (count == 1 || landed.urgent)) landed.ready = on_ready_;
    return landed;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  std::vector<std::move_only_function<void()>> room_waiters_;
  std::shared_ptr<const std::function<void(bool)>> on_ready_;
  bool closed_ = false;
};

}  // namespace zorvel
