#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/window/native.h"
#include "app/window/shared.h"
#include "platform/error.h"

namespace zorvel::window {

// How long closing waits for the window thread.
inline constexpr std::chrono::seconds kCloseLimit{5};

// The open playback window: its thread and its shared records. Dropping it stops the thread and
// joins it within 5 s; a thread that cannot be stopped ends the process, so that no window
// outlives its owner.
class PlaybackWindow {
 public:
  PlaybackWindow(StageReporter records, std::shared_ptr<native::ShutdownSignal> shutdown,
                 std::future<native::WorkerReport> completion, std::thread worker);
  ~PlaybackWindow();
  PlaybackWindow(const PlaybackWindow&) = delete;
  PlaybackWindow& operator=(const PlaybackWindow&) = delete;

  // One more reference to each shared record.
  StageReporter reporter() const { return records_; }
  WindowShared& shared() const { return *records_.window; }
  Guarded<OverlayState>& overlay() const { return *records_.overlay; }

 private:
  void close();

  StageReporter records_;
  std::shared_ptr<native::ShutdownSignal> shutdown_;
  std::future<native::WorkerReport> completion_;
  std::thread worker_;
};

// Waits until the deadline for the window thread's report, then joins the thread. Empty on a
// clean end; else the error as the abort message names it: "Pending", "SelfJoin",
// "CompletionDisconnected" or "Joined(...)". A thread that failed prints "[window] playback
// worker panicked during {label}".
std::optional<std::string> join_window_worker(std::future<native::WorkerReport>& completion,
                                              std::thread& worker,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::string_view label);

// Starts the window thread and returns once the window exists, hidden.
Result<std::unique_ptr<PlaybackWindow>> open_playback_window(std::string_view title, bool monitor,
                                                             uint32_t cascade, int32_t width,
                                                             int32_t height);
// watch's window: "zorvel - viewer", 480 x 270 always on top for the monitor profile, else
// 1280 x 720.
Result<std::unique_ptr<PlaybackWindow>> open_viewer_window(PlaybackProfile profile,
                                                           uint32_t cascade);

}  // namespace zorvel::window
