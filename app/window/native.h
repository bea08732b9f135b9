#pragma once

#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>

#include "app/window/shared.h"
#include "platform/error.h"

namespace zorvel::window::native {

// The owner's way to stop the window thread: a flag under a mutex and an eventfd the thread's
// loop polls.
struct ShutdownSignal {
  static Result<std::shared_ptr<ShutdownSignal>> create();
  ~ShutdownSignal();
  void request_stop();  // sets the flag, wakes waiters and the loop
  bool stop_requested();

  int event_fd = -1;
  std::mutex mutex;
  bool stop = false;
  std::condition_variable stopped;
};

// How the window thread ended.
enum class WorkerError : uint8_t { Clean, DestroyFailed, ContextCleanupFailed, WorkerPanicked };
struct WorkerReport {
  WorkerError error = WorkerError::WorkerPanicked;
  uint32_t code = 0;
};

struct WindowRequest {
  std::string title;
  bool monitor = false;
  uint32_t cascade = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The window thread's body: creates the window (hidden), reports its id or a start-up error on
// `startup`, pumps events until stopped, destroys the window and reports on `completion`.
void run_window(std::promise<Result<int64_t>> startup, std::promise<WorkerReport> completion,
                WindowRequest request, StageReporter records,
                std::shared_ptr<ShutdownSignal> shutdown);

// How often the loop wakes at the latest, and how many events it handles per wake.
inline constexpr int kLoopWakeMs = 100;
inline constexpr int kEventBatch = 64;
inline constexpr int kCursorTickMs = 250;

}  // namespace zorvel::window::native
