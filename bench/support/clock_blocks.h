#pragma once

// Glass-to-glass latency through X windows, shared by the latency benchmarks.
//
// Method. On an X server wide enough that the captured window and the playback window sit side
// by side (neither may cover the other: X keeps no hidden contents), a thread draws the
// monotonic clock into the captured window every 2 ms: the milliseconds (24 bits) as a row of
// black and white blocks across the middle of the window, and the same bits inverted in the row
// below. Another thread reads the same two rows back from the playback window every 2 ms
// (XGetImage of a thin band); a frame counts only when the second row is the exact inverse of the
// first, so a torn or blurred frame is never taken for a time. Latency = the time the value
// appears on the playback window minus the value. Both threads run at 2 ms, so a figure may be up
// to about 4 ms late; that bias is the same for every path measured.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/gst/handles.h"
#include "app/gst/state.h"
#include "tests/support/playout_log.h"

struct _XDisplay;
struct _XGC;

namespace zorvel::bench {

using Clock = std::chrono::steady_clock;

// The screen of the latency benchmarks: the captured window at its left edge, the playback
// window where the program places it (centred, 1280x720 at 96 dpi), right of the widest source.
inline constexpr int kScreenWidth = 5200;
inline constexpr int kScreenHeight = 1080;
inline constexpr int kShownWidth = 1280;
inline constexpr int kShownHeight = 720;
inline constexpr int kShownX = (kScreenWidth - kShownWidth) / 2;
inline constexpr const char* kScreen = "5200x1080x24";

// Where the blocks are, in a picture of the given size.
struct BlockLayout {
  int width = 0, height = 0;
  int block_width() const;
  int block_height() const;
  int row_top(int row) const;
};

struct DisplayDeleter {
  void operator()(_XDisplay* d) const;
};
using DisplayPtr = std::unique_ptr<_XDisplay, DisplayDeleter>;

// The captured window at (0, 0), redrawn with the clock every 2 ms by its own thread.
class ClockWindow {
 public:
  ClockWindow(const std::string& display, int width, int height);
  ~ClockWindow();
  ClockWindow(const ClockWindow&) = delete;
  ClockWindow& operator=(const ClockWindow&) = delete;

  uint64_t id() const { return window_; }
  const BlockLayout& layout() const { return layout_; }
  // Names another process as the window's owner (_NET_WM_PID), as a program whose sound comes
  // from a child would.
  void own_by(uint32_t pid) const;

 private:
  void run();

  DisplayPtr display_;
  BlockLayout layout_;
  uint64_t window_ = 0;
  _XGC *white_ = nullptr, *black_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sample {
  Clock::time_point seen;
  uint32_t latency_ms;
};

// Reads the blocks back from a playback window every 2 ms and keeps one sample per new value.
// The window shows the source scaled to its width, 16:9 in 16:9 (no bars).
class ClockReader {
 public:
  ClockReader(const std::string& display, uint64_t window, BlockLayout source);
  ~ClockReader();
  ClockReader(const ClockReader&) = delete;
  ClockReader& operator=(const ClockReader&) = delete;

  std::vector<Sample> samples() const;

 private:
  void run();

  DisplayPtr display_;
  uint64_t window_;
  BlockLayout source_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct LatencyFigures {
  double p50 = 0, p95 = 0, p99 = 0;
  size_t frames = 0;
  long lost = 0;
  double first_frame_ms = -1;
  // For the program: what its live playout did, from its media log.
  std::optional<test::PlayoutCorrections> playout;
  std::string failure;
};

// Percentiles over the samples seen from 2 s after the first one; frames lost = frames that
// should have been shown at `fps` over that span but were not seen; first frame counted from
// `started`.
LatencyFigures summarise(const std::vector<Sample>& all, Clock::time_point started, uint32_t fps);

void print_row(const char* size, const char* path, const LatencyFigures& f);
// The measured path against the reference with the targets: p50 within 5 %, p95 within 10 %,
// first frame within 1 s.
void print_ratios(const char* size, const LatencyFigures& measured,
                  const LatencyFigures& reference);

// Why no frame could be read from a playback window (it is gone, covers the captured window or
// is not 1280 pixels wide); empty when none of these holds.
std::string misplaced(const std::string& display, uint64_t window, const BlockLayout& source);

// The plain RTP path: `sender` (a bin ending in parsed H.264, fed by capture of the clock window)
// -> RTP payloader -> udpsink on 127.0.0.1 -> udpsrc -> rtpjitterbuffer latency=100 ->
// depayloader -> parser -> avdec_h264 -> ximagesink (sync), shown in a window of its own where
// the program's playback window goes, read for `run`.
LatencyFigures measure_rtp_path(const std::string& display, gst::Element sender, BlockLayout source,
                                uint32_t fps, std::chrono::seconds run);

// The frame of a latency benchmark: a private Xvfb of kScreen (this process's own windows go
// there too), GStreamer, the pointer parked away from the blocks and the playback window, then
// for each source size (720p, 1080p) a clock window handed to `measure` with the size's name.
// Returns the process's exit status.
using MeasureSize =
    std::function<void(const std::string& display, const char* size, const ClockWindow& source)>;
int run_sizes(const MeasureSize& measure);

}  // namespace zorvel::bench
