#pragma once

// Unbounded first-in first-out queues between threads and coroutines. Pushing never waits and
// may happen on any thread (GStreamer's streaming threads included); one receiver takes the
// values, a coroutine (a queue made with an executor) or a thread that blocks for them.
// The queue ends for the receiver once every sending end is gone and nothing is left in it, or
// once the receiver closed it; pushing fails once the receiving end is gone or closed. A one-shot
// is a queue that carries one value.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvel {

namespace channel_detail {

using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

template <class T>
struct State {
  State() = default;
  explicit State(const boost::asio::any_io_executor& executor) { bell.emplace(executor, 1); }

  // Wakes the receiver, whichever way it waits. A bell already rung stays rung, which is all a
  // coroutine receiver needs, since it looks at the queue itself after every wake-up.
  void ring() {
    if (bell) bell->try_send(boost::system::error_code());
    changed.notify_all();
  }

  // Under the lock: nothing more can arrive.
  bool at_end() const { return senders == 0 || !receiver_alive; }

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::condition_variable changed;
  std::optional<Bell> bell;  // only for a coroutine receiver
};

}  // namespace channel_detail

template <class T>
class Receiver;

// Why a blocking pop came back without a value.
enum class PopError { Ended, TimedOut };

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; hands it back when the receiving end is gone.
  std::expected<void, T> push(T value) const {
    if (!state_) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::unexpected(std::move(value));
      state_->items.push_back(std::move(value));
    }
    state_->ring();
    return {};
  }

  void release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ring();
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const boost::asio::any_io_executor&);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, without waiting.
  std::optional<T> try_pop() {
    std::lock_guard lock(state_->mutex);
    if (state_->items.empty()) return std::nullopt;
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // Every sending end is gone or the receiver closed the queue, and nothing is queued.
  bool ended() {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->at_end();
  }

  // A value is queued or the queue has ended.
  bool ready_now() {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->at_end();
  }

  // The next value, blocking the thread until one is queued, the queue has ended or the deadline
  // (when there is one) has passed.
  std::expected<T, PopError> wait_pop(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return !state_->items.empty() || state_->at_end(); };
    if (!deadline) {
      state_->changed.wait(lock, ready);
    } else if (!state_->changed.wait_until(lock, *deadline, ready)) {
      return std::unexpected(PopError::TimedOut);
    }
    if (state_->items.empty()) return std::unexpected(PopError::Ended);
    T value = std::move(state_->items.front());
    state_->items.pop_front();
    return value;
  }

  // Waits until a value is queued or the queue has ended, taking nothing, so that a wait that is
  // abandoned (the loser of a multi-way wait) loses nothing.
  boost::asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->at_end()) co_return;
      }
      co_await state_->bell->async_receive(boost::asio::use_awaitable);
    }
  }

  // The next value, or none once the queue has ended. A value is only taken when the wait was
  // not abandoned in the meantime.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_pop()) co_return value;
      if (ended()) co_return std::nullopt;
      co_await state_->bell->async_receive(boost::asio::use_awaitable);
      auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  // Moves everything waiting into `out` (whose old contents go), without waiting: for a loop
  // that is woken some other way and handles a whole batch at once.
  void take_all(std::deque<T>& out) {
    out.clear();
    std::lock_guard lock(state_->mutex);
    out.swap(state_->items);
  }

  // Closes the queue while the receiving end stays usable from other threads: queued values are
  // dropped (a one-shot's sender among them releases its waiter), later pushes fail, and the
  // receiver finds the queue at its end.
  void close() {
    refuse_pushes();
    state_->ring();
  }

  bool closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  // Lets go of the receiving end: queued values are dropped and later pushes fail.
  void release() {
    if (!state_) return;
    refuse_pushes();
    state_.reset();
  }

 private:
  // What waits is dropped once the lock is let go: a value's destructor may reach another
  // queue (a one-shot's sender ends it, waking its receiver).
  void refuse_pushes() {
    std::deque<T> dropped;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    dropped.swap(state_->items);
  }

  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const boost::asio::any_io_executor&);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new queue for a coroutine receiver; the bell that wakes it runs on `executor`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<channel_detail::State<T>>(executor);
  return {Sender<T>(state), Receiver<T>(state)};
}

// A new queue for a receiver that blocks a thread in wait_pop.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// The value of a one-shot that carries nothing.
struct Unit {};

}  // namespace zorvel
