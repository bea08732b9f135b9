/*
 * Runs a native playback window on a thread of its own and sees that thread ended before its owner
 * goes on. Two promises link the sides: the first tells open_playback_window whether the window
 * came up, and the second carries the thread's final report, which join_window_worker reads before
 * it joins. A failed start and the destructor share that join, and when it returns an error the
 * process is aborted.
 */
#include "app/window.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstdlib>

#include "platform/console.h"

namespace zorvel::window {
namespace {

std::string report_text(const native::WorkerReport& report) {
  switch (report.error) {
    case native::WorkerError::DestroyFailed:
      return fmt::format("DestroyFailed({})", report.code);
    case native::WorkerError::ContextCleanupFailed:
      return fmt::format("ContextCleanupFailed({})", report.code);
    case native::WorkerError::WorkerPanicked:
      return "WorkerPanicked";
    case native::WorkerError::Clean:
      break;
  }
  return "Clean";
}

[[noreturn]] void abort_on_cleanup_failure(std::string_view label, std::string_view error) {
  console::err_line(fmt::format(
      "[window] unrecoverable native cleanup failure during {}: {}; aborting to avoid a live X "
      "window/context leak",
      label, error));
  std::abort();
}

}  // namespace

std::optional<std::string> join_window_worker(std::future<native::WorkerReport>& completion,
                                              std::thread& worker,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::string_view label) {
  // With no thread left to join, a future that was never read counts as a clean end. get() empties
  // the future, so a second call after a finished join returns CompletionDisconnected.
  if (!worker.joinable())
    return completion.valid() ? std::nullopt : std::optional<std::string>("CompletionDisconnected");
  if (worker.get_id() == std::this_thread::get_id()) return "SelfJoin";
  if (!completion.valid()) return "CompletionDisconnected";
  // Waiting for the report gives the join a time limit, which std::thread::join lacks. On Pending
  // the thread stays joinable, and the caller can't simply drop it, since that calls
  // std::terminate.
  if (completion.wait_until(deadline) != std::future_status::ready) return "Pending";
  native::WorkerReport report;
  try {
    report = completion.get();
  } catch (const std::future_error&) {
    return "CompletionDisconnected";  // the thread let go of its end without a report
  }
  worker.join();  // the report is the thread's last act
  if (report.error == native::WorkerError::WorkerPanicked) {
    console::err_line(fmt::format("[window] playback worker panicked during {}", label));
  }
  // A thread that was joined but did not end cleanly is still a failure: DestroyFailed with code 5
  // gives "Joined(DestroyFailed(5))".
  if (report.error != native::WorkerError::Clean)
    return fmt::format("Joined({})", report_text(report));
  return std::nullopt;
}

PlaybackWindow::PlaybackWindow(StageReporter records,
                               std::shared_ptr<native::ShutdownSignal> shutdown,
                               std::future<native::WorkerReport> completion, std::thread worker)
    : records_(std::move(records)),
      shutdown_(std::move(shutdown)),
      completion_(std::move(completion)),
      worker_(std::move(worker)) {}

PlaybackWindow::~PlaybackWindow() { close(); }

void PlaybackWindow::close() {
  // On the window's own thread no stop is requested; the join below then returns SelfJoin and the
  // process aborts.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    records_.window->mark_closed();
    shutdown_->request_stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
  if (auto failure = join_window_worker(completion_, worker_, deadline, "shutdown")) {
    abort_on_cleanup_failure("shutdown", *failure);
  }
}

Result<std::unique_ptr<PlaybackWindow>> open_playback_window(std::string_view title, bool monitor,
                                                             uint32_t cascade, int32_t width,
                                                             int32_t height) {
  const PlaybackProfile profile = monitor ? PlaybackProfile::Monitor : PlaybackProfile::Friend;
  StageReporter records = new_window_records(profile, cascade);
  auto shutdown = native::ShutdownSignal::create();
  if (!shutdown) return fail(std::move(shutdown.error()));
  std::promise<Result<int64_t>> startup;
  auto started = startup.get_future();
  std::promise<native::WorkerReport> completion;
  auto completed = completion.get_future();
  native::WindowRequest request{std::string(title), monitor, cascade, width, height};
  std::thread worker;
  try {
    // The thread gets copies of the records and the shutdown pointer, so both sides share them,
    // and it takes over both promises. If it drops one unset, the waiting future wakes with an
    // error instead of hanging.
    worker = std::thread([startup = std::move(startup), completion = std::move(completion),
                          request = std::move(request), records, shutdown = *shutdown]() mutable {
      pthread_setname_np(pthread_self(), "zorvel-playback");
      native::run_window(std::move(startup), std::move(completion), std::move(request),
                         std::move(records), std::move(shutdown));
    });
  } catch (const std::system_error& error) {
    return fail(os_error(error.code()));
  }
  // Stands when the promise is dropped unset, which makes get() throw std::future_error.
  Result<int64_t> outcome = fail("window thread died before it was ready");
  try {
    outcome = started.get();
  } catch (const std::future_error&) {
  }
  if (!outcome) {
    const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
    // The thread is joined before the error goes back, as destroying a joinable std::thread would
    // end the process.
    if (auto failure = join_window_worker(completed, worker, deadline, "startup failure")) {
      abort_on_cleanup_failure("startup failure", *failure);
    }
    return fail(std::move(outcome.error()));
  }
  return std::make_unique<PlaybackWindow>(std::move(records), std::move(*shutdown),
                                          std::move(completed), std::move(worker));
}

Result<std::unique_ptr<PlaybackWindow>> open_viewer_window(PlaybackProfile profile,
                                                           uint32_t cascade) {
  // Only this flag is passed on, and open_playback_window derives the profile from it again, so a
  // profile other than Monitor becomes Friend.
  const bool monitor = profile == PlaybackProfile::Monitor;
  return open_playback_window("zorvel - viewer", monitor, cascade, monitor ? 480 : 1280,
                              monitor ? 270 : 720);
}

}  // namespace zorvel::window
