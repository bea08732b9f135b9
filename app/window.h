#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "app/text.h"
#include "app/window/native.h"
#include "app/window/shared.h"
#include "platform/error.h"

namespace zorvel::window {

// The three lines of the status card for one connection stage.
struct StageCopy {
  std::string_view title;
  std::string_view stage_line;
  std::string_view hint;
};

// The card's lines for a stage; Connected has none (empty texts).
StageCopy stage_copy(ConnectionStage stage);

// ---- Status card ----

// Card scale from the window's dpi and client size: 1 at 96 dpi and the default sizes, down to
// 0.65 for small windows, up to 4 for high dpi.
double card_scale(double dpi, int32_t width, int32_t height);
// The whole card, B,G,R,A, opaque; empty for an empty client area.
Raster paint_card(int32_t width, int32_t height, double dpi, const StageCopy& copy);
// Whether a client point hits the card's close button (bounds inclusive).
bool card_close_hit(int32_t width, int32_t height, double dpi, double x, double y);

// ---- Placement and fitting ----

struct Area {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
};

struct Size {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// The requested size scaled by dpi/96 and clipped to the work area.
Size initial_size(int32_t width, int32_t height, double dpi, const Area& work);
// Monitor windows sit 24 px (scaled) inside the work area's bottom-right corner; friend windows
// are centred, moved down and right 32 px (scaled) per cascade step up to 5, and clamped.
Point place_window(bool monitor, uint32_t cascade, Size size, double dpi, const Area& work);

// The edge or corner a resize drags.
enum class Edge { Left, Right, Top, TopLeft, TopRight, Bottom, BottomLeft, BottomRight };
// Makes the proposed rectangle keep the video's aspect; absent when nothing is adjusted.
std::optional<Area> aspect_lock(Edge edge, Area proposed, uint32_t video_width,
                                uint32_t video_height);
// The largest size with the video's aspect that fills the box on one axis (0 x 0 for an empty
// box).
Size fit_video(Size box, uint32_t video_width, uint32_t video_height);

struct VideoPoint {
  double x = 0;
  double y = 0;
};
// Inverts the sink's letterboxing: a client point to video pixels.
std::optional<VideoPoint> client_to_video(int32_t client_width, int32_t client_height, double x,
                                          double y, uint32_t video_width, uint32_t video_height);

// ---- The playback window ----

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

// Starts the window thread and returns once the window exists, hidden.
Result<std::unique_ptr<PlaybackWindow>> open_playback_window(std::string_view title, bool monitor,
                                                             uint32_t cascade, int32_t width,
                                                             int32_t height);
// watch's window: "zorvel - viewer", 480 x 270 always on top for the monitor profile, else
// 1280 x 720.
Result<std::unique_ptr<PlaybackWindow>> open_viewer_window(PlaybackProfile profile,
                                                           uint32_t cascade);

}  // namespace zorvel::window
