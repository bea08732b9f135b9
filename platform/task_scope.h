#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/channel.h"
#include "platform/runtime.h"

namespace zorvel {

// Coroutines that one owner starts beside itself and ends together: stop() cancels every one
// still running and waits until all have ended, so that nothing they refer to is released under
// them. The owner, its tasks and stop() run on one strand: a cancellation is emitted only while
// its task is suspended, never while it runs on another thread.
class TaskScope {
 public:
  // `strand`: the owner's own executor, a strand (or a one-thread context).
  explicit TaskScope(asio::any_io_executor strand) : executor_(std::move(strand)) {
    auto [sender, receiver] = make_channel<Unit>(executor_);
    running_.emplace(std::move(sender));
    ended_.emplace(std::move(receiver));
  }
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  // Cancels what still runs, without waiting for it.
  ~TaskScope() { cancel_all(); }

  // Starts the task on the strand. A task ends by returning or through its cancellation (an
  // operation_aborted exception out of the wait it was in); its exceptions go nowhere.
  void spawn(asio::awaitable<void> task) {
    if (!running_) return;
    auto signal = std::make_shared<asio::cancellation_signal>();
    signals_.push_back(signal);
    asio::co_spawn(executor_, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), [signal, running = *running_](std::exception_ptr) {}));
  }

  // Cancels every task and waits until each has ended. No task starts afterwards.
  asio::awaitable<void> stop() {
    running_.reset();
    cancel_all();
    co_await ended_->ready();
  }

 private:
  void cancel_all() {
    for (auto& signal : signals_) signal->emit(asio::cancellation_type::terminal);
    signals_.clear();
  }

  asio::any_io_executor executor_;
  // One per task; the task's completion holds it too, so that it outlives the task.
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals_;
  // Copied into each task's completion: the queue ends once the scope and every task let go.
  std::optional<Sender<Unit>> running_;
  std::optional<Receiver<Unit>> ended_;
};

}  // namespace zorvel
