#pragma once

// Unbounded first-in first-out queues between threads and coroutines. Pushing never waits and
// may happen on any thread (GStreamer's streaming threads included); one coroutine receives.
// The queue ends for the receiver once every sending end is gone and nothing is left in it;
// pushing fails once the receiving end is gone. A one-shot is a queue that carries one value.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace zorvel {

namespace channel_detail {

template <class T>
struct State {
  explicit State(const boost::asio::any_io_executor& executor) : bell(executor, 1) {}

  // Wakes the receiver; a bell already rung stays rung, which is all the receiver needs, since
  // it looks at the queue itself after every wake-up.
  void ring() { bell.try_send(boost::system::error_code()); }

  std::mutex mutex;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell;
};

}  // namespace channel_detail

template <class T>
class Receiver;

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

  // Every sending end is gone and nothing is queued.
  bool ended() {
    std::lock_guard lock(state_->mutex);
    return state_->items.empty() && state_->senders == 0;
  }

  // A value is queued or the queue has ended.
  bool ready_now() {
    std::lock_guard lock(state_->mutex);
    return !state_->items.empty() || state_->senders == 0;
  }

  // Waits until a value is queued or the queue has ended, taking nothing, so that a wait that is
  // abandoned (the loser of a multi-way wait) loses nothing.
  boost::asio::awaitable<void> ready() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty() || state_->senders == 0) co_return;
      }
      co_await state_->bell.async_receive(boost::asio::use_awaitable);
    }
  }

  // The next value, or none once the queue has ended. A value is only taken when the wait was
  // not abandoned in the meantime.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      if (auto value = try_pop()) co_return value;
      if (ended()) co_return std::nullopt;
      co_await state_->bell.async_receive(boost::asio::use_awaitable);
      auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
  }

  // Lets go of the receiving end: queued values are dropped and later pushes fail.
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(const boost::asio::any_io_executor&);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new queue; the bell that wakes the receiver runs on `executor`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const boost::asio::any_io_executor& executor) {
  auto state = std::make_shared<channel_detail::State<T>>(executor);
  return {Sender<T>(state), Receiver<T>(state)};
}

// The value of a one-shot that carries nothing.
struct Unit {};

}  // namespace zorvel
