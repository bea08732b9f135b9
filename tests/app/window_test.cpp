/*
 * Covers the end of a window's thread: what join_window_worker returns for each outcome, and what
 * happens when the thread does not stop. The table test starts one thread per row, which reports
 * through a promise, blocks, drops the promise or joins itself, then compares the returned text
 * and the stderr output. The second test opens a window on a virtual X server and runs the blocked
 * shutdown as a death test, since it ends the process.
 */
#include "app/window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "tests/support/xvfb.h"

namespace zorvel::window {
namespace {

using namespace std::chrono_literals;
using native::WorkerError;
using native::WorkerReport;

// Every way joining the window thread can end, short of the process abort that follows any
// result but a clean one.
TEST(WindowThreadJoin, EachEndHasItsName) {
  enum class Thread { Reports, Hangs, DropsItsEnd, JoinsItself };
  struct Row {
    const char* name;
    Thread thread;
    WorkerReport report;
    std::optional<std::string> expected;
    std::string printed;
  };
  const Row rows[] = {
      {"a clean end", Thread::Reports, {WorkerError::Clean, 0}, std::nullopt, ""},
      {"a window that could not be destroyed",
       Thread::Reports,
       {WorkerError::DestroyFailed, 1400},
       "Joined(DestroyFailed(1400))",
       ""},
      {"a context that could not be cleaned up",
       Thread::Reports,
       {WorkerError::ContextCleanupFailed, 5},
       "Joined(ContextCleanupFailed(5))",
       ""},
      {"a thread that failed",
       Thread::Reports,
       {WorkerError::WorkerPanicked, 0},
       "Joined(WorkerPanicked)",
       "[window] playback worker panicked during shutdown\n"},
      {"a thread still running at the deadline", Thread::Hangs, {}, "Pending", ""},
      {"a thread gone without a report", Thread::DropsItsEnd, {}, "CompletionDisconnected", ""},
      {"a join from the window thread itself", Thread::JoinsItself, {}, "SelfJoin", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Moved into the thread below, so that the thread alone decides whether a report is made or
    // the promise is dropped.
    std::promise<WorkerReport> completion;
    auto completed = completion.get_future();
    std::promise<void> release;
    auto released = release.get_future();
    std::thread worker;
    std::promise<std::optional<std::string>> inside;  // what the thread's own join gave
    // The thread needs the address of its own std::thread object, but may run before the
    // assignment to worker is finished. Passing the pointer through a promise afterwards makes it
    // wait until then.
    std::promise<std::thread*> self;
    auto self_known = self.get_future();
    worker = std::thread([&, completion = std::move(completion)]() mutable {
      switch (row.thread) {
        case Thread::Reports:
          completion.set_value(row.report);
          break;
        case Thread::Hangs:
          released.wait();
          completion.set_value(row.report);
          break;
        case Thread::DropsItsEnd: {
          // Destroying a promise without a value breaks it, which wakes the future at once; the
          // join can report the lost end without waiting for the deadline.
          auto dropped = std::move(completion);
          break;
        }
        case Thread::JoinsItself:
          // Waiting here could only run out, because this same thread sets the completion on the
          // next line.
          inside.set_value(join_window_worker(completed, *self_known.get(),
                                              std::chrono::steady_clock::now() + 1s, "shutdown"));
          completion.set_value(row.report);
          break;
      }
    });
    self.set_value(&worker);
    std::optional<std::string> result;
    testing::internal::CaptureStderr();
    if (row.thread == Thread::JoinsItself) {
      result = inside.get_future().get();
    } else {
      result = join_window_worker(completed, worker, std::chrono::steady_clock::now() + 200ms,
                                  "shutdown");
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.printed);
    EXPECT_EQ(result, row.expected);
    // Frees the hanging thread, which must stay blocked until the join has given up after 200 ms.
    release.set_value();
    // A refused or timed-out join leaves the thread joinable, and destroying it in that state
    // would end the process.
    if (worker.joinable()) worker.join();
  }
}

// A window thread that cannot stop within the limit ends the process with the abort message.
TEST(WindowThreadJoin, AWindowThreadThatDoesNotStopEndsTheProcess) {
  test::Xvfb xvfb;
  xvfb.use_in_process();
  // If the window fails to open, the child exits with 3 and without the message, so the test
  // fails. The 100 ms pause lets the window thread block on the held record before the reset asks
  // it to stop.
  EXPECT_DEATH(
      {
        auto window = open_playback_window("stuck", false, 0, 320, 180);
        if (!window) std::exit(3);
        auto status = (*window)->reporter().status;
        {
          auto s = status->lock();
          s->enabled = true;
        }
        // Held here, the status record blocks the window thread in its next repaint.
        auto held = status->lock();
        (*window)->shared().post({WM_STAGE_CHANGED});
        std::this_thread::sleep_for(100ms);
        window->reset();
      },
      "\\[window\\] unrecoverable native cleanup failure during shutdown: Pending; aborting");
}

}  // namespace
}  // namespace zorvel::window
