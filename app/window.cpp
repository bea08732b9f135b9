#include "app/window.h"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "app/overlay/raster.h"
#include "platform/console.h"
#include "platform/numeric.h"

namespace zorvel::window {
namespace {

// Card colours. Rasters are B,G,R,A, so draw_text takes its colours blue first.
constexpr overlay::Colour kBackground = {7 / 255.0, 7 / 255.0, 8 / 255.0, 1};
constexpr overlay::Colour kAccent = {1, 90 / 255.0, 31 / 255.0, 1};
constexpr TextColour kTextBright = {209 / 255.0f, 224 / 255.0f, 230 / 255.0f, 1};
constexpr TextColour kTextHint = {141 / 255.0f, 150 / 255.0f, 154 / 255.0f, 1};
constexpr overlay::Colour kCloseFill = {20 / 255.0, 20 / 255.0, 22 / 255.0, 247 / 255.0};
constexpr overlay::Colour kCloseOutline = {42 / 255.0, 42 / 255.0, 46 / 255.0, 235 / 255.0};
constexpr overlay::Colour kCloseCross = {230 / 255.0, 224 / 255.0, 209 / 255.0, 230 / 255.0};

void centred_line(Raster& raster, double cx, double t, double y, std::string_view text, double px,
                  bool bold, const TextColour& colour) {
  const double width = measure_text(text, float(px), bold);
  const double x = std::max(cx - width / 2, 12 * t);
  draw_text(raster, float(x), float(y), text, float(px), bold, colour);
}

}  // namespace

StageCopy stage_copy(ConnectionStage stage) {
  using Step = ConnectionStage::Step;
  constexpr std::string_view kConnecting = "Connecting...";
  constexpr std::string_view kCouldNotConnect = "Couldn't connect";
  switch (stage.step) {
    case Step::JoiningRoom:
      return {kConnecting, "Joining room", "Contacting the room and waiting for the host"};
    case Step::ExchangingStreamDetails:
      return {kConnecting, "Exchanging stream details",
              "Zorvel is agreeing how to receive the stream"};
    case Step::FindingDirectRoute:
      return {kConnecting, "Finding a direct route", "ICE is checking available network paths"};
    case Step::SecuringConnection:
      return {kConnecting, "Securing connection",
              "The direct route is ready; encryption is finishing"};
    case Step::StartingVideoAndAudio:
      return {kConnecting, "Starting video and audio",
              "The secure connection is ready; media is starting"};
    case Step::Connected:
      return {};
    case Step::Failed:
      break;
  }
  switch (stage.failure) {
    case FailureKind::Signaling:
      return {kCouldNotConnect, "Zorvel couldn't reach the service",
              "Check your internet connection and try again"};
    case FailureKind::Room:
      return {kCouldNotConnect, "The room isn't available",
              "Check the code you entered or ask the host to start sharing"};
    case FailureKind::Negotiation:
      return {kCouldNotConnect, "Stream details couldn't be exchanged",
              "Ask the host to stop sharing, then try again"};
    case FailureKind::Network:
      return {kCouldNotConnect, "No direct route was found", "Check both networks and try again"};
    case FailureKind::Playback:
      break;
  }
  return {"Couldn't start playback", "Video or audio couldn't be started",
          "Try joining again; if it persists, restart Zorvel"};
}

double card_scale(double dpi, int32_t width, int32_t height) {
  const double by_dpi = std::clamp(std::max(dpi, 96.0) / 96.0, 0.75, 4.0);
  return std::min({by_dpi, std::max(width / 480.0, 0.65), std::max(height / 270.0, 0.65)});
}

Raster paint_card(int32_t width, int32_t height, double dpi, const StageCopy& copy) {
  Raster raster = Raster::transparent(width, height);
  if (raster.pixels.empty()) return raster;
  const double w = width, h = height;
  overlay::fill_path_solid(raster, *overlay::rounded_rect_path(0, 0, w, h, 0), kBackground);
  const double t = card_scale(dpi, width, height);
  const double cx = w / 2, cy = h / 2;
  if (auto bar = overlay::rounded_rect_path(cx - 14 * t, cy - 76 * t, 28 * t, 3 * t, 0)) {
    overlay::fill_path_solid(raster, *bar, kAccent);
  }
  centred_line(raster, cx, t, cy - 26 * t, copy.title, 30 * t, true, kTextBright);
  centred_line(raster, cx, t, cy + 17 * t, copy.stage_line, 16 * t, true, kTextBright);
  centred_line(raster, cx, t, cy + 45 * t, copy.hint, 13 * t, false, kTextHint);
  const double bx = w - 58 * t, by = 18 * t;
  if (auto button = overlay::rounded_rect_path(bx, by, 40 * t, 40 * t, 12 * t)) {
    overlay::fill_path_solid(raster, *button, kCloseFill);
    overlay::stroke_path(raster, *button, t, overlay::LineCap::Butt, kCloseOutline);
  }
  using overlay::PathPoint;
  const overlay::Path cross = {{PathPoint::Move, bx + 13 * t, by + 13 * t},
                               {PathPoint::Line, bx + 27 * t, by + 27 * t},
                               {PathPoint::Move, bx + 27 * t, by + 13 * t},
                               {PathPoint::Line, bx + 13 * t, by + 27 * t}};
  overlay::stroke_path(raster, cross, 2 * t, overlay::LineCap::Round, kCloseCross);
  return raster;
}

bool card_close_hit(int32_t width, int32_t height, double dpi, double x, double y) {
  const double w = std::max(width, 0), h = std::max(height, 0);
  const double t = card_scale(dpi, int32_t(w), int32_t(h));
  return w - 58 * t <= x && x <= w - 18 * t && 18 * t <= y && y <= 58 * t;
}

Size initial_size(int32_t width, int32_t height, double dpi, const Area& work) {
  const float scale = float(dpi) / 96.0f;
  return {std::min(round_i32(float(width) * scale), work.width()),
          std::min(round_i32(float(height) * scale), work.height())};
}

Point place_window(bool monitor, uint32_t cascade, Size size, double dpi, const Area& work) {
  const float scale = float(dpi) / 96.0f;
  if (monitor) {
    const int32_t margin = round_i32(24.0f * scale);
    return {work.right - size.width - margin, work.bottom - size.height - margin};
  }
  const int32_t offset = round_i32(float(std::min<uint32_t>(cascade, 5)) * 32.0f * scale);
  int32_t x = offset + (work.left + work.right - size.width) / 2;
  int32_t y = offset + (work.top + work.bottom - size.height) / 2;
  x = std::max(std::min(x, std::max(work.left, work.right - size.width)), work.left);
  y = std::max(std::min(y, std::max(work.top, work.bottom - size.height)), work.top);
  return {x, y};
}

std::optional<Area> aspect_lock(Edge edge, Area proposed, uint32_t video_width,
                                uint32_t video_height) {
  if (video_width == 0 || video_height == 0) return std::nullopt;
  if (proposed.width() <= 0 || proposed.height() <= 0) return std::nullopt;
  const float aspect = float(video_width) / float(video_height);
  switch (edge) {
    case Edge::Top:
    case Edge::Bottom:
      proposed.right = proposed.left + round_i32(float(proposed.height()) * aspect);
      break;
    case Edge::TopLeft:
    case Edge::TopRight:
      proposed.top = proposed.bottom - round_i32(float(proposed.width()) / aspect);
      break;
    default:
      proposed.bottom = proposed.top + round_i32(float(proposed.width()) / aspect);
      break;
  }
  return proposed;
}

Size fit_video(Size box, uint32_t video_width, uint32_t video_height) {
  if (box.width <= 0 || box.height <= 0 || video_width == 0 || video_height == 0) return {};
  const int64_t bw = box.width, bh = box.height, vw = video_width, vh = video_height;
  if (bw * vh > bh * vw) {
    return {saturate_i32(double((bh * vw + vh / 2) / vh)), box.height};
  }
  return {box.width, saturate_i32(double((bw * vh + vw / 2) / vw))};
}

std::optional<VideoPoint> client_to_video(int32_t client_width, int32_t client_height, double x,
                                          double y, uint32_t video_width, uint32_t video_height) {
  if (video_width == 0 || video_height == 0 || client_width <= 0 || client_height <= 0) {
    return std::nullopt;
  }
  const double cw = client_width, ch = client_height, vw = video_width, vh = video_height;
  double s = std::min(cw / vw, ch / vh);
  if (std::isnan(s)) s = cw / vw;
  return VideoPoint{(x - (cw - vw * s) / 2) / s, (y - (ch - vh * s) / 2) / s};
}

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

// Waits for the thread's report until the deadline, then joins it. Empty on a clean end; else
// the error as the abort message names it.
std::optional<std::string> join_worker(std::future<native::WorkerReport>& completion,
                                       std::thread& worker,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::string_view label) {
  if (!worker.joinable())
    return completion.valid() ? std::nullopt : std::optional<std::string>("CompletionDisconnected");
  if (worker.get_id() == std::this_thread::get_id()) return "SelfJoin";
  if (!completion.valid()) return "CompletionDisconnected";
  if (completion.wait_until(deadline) != std::future_status::ready) return "Pending";
  const native::WorkerReport report = completion.get();
  worker.join();  // the report is the thread's last act
  if (report.error == native::WorkerError::WorkerPanicked) {
    console::err_line(fmt::format("[window] playback worker panicked during {}", label));
  }
  if (report.error != native::WorkerError::Clean)
    return fmt::format("Joined({})", report_text(report));
  return std::nullopt;
}

}  // namespace

PlaybackWindow::PlaybackWindow(StageReporter records,
                               std::shared_ptr<native::ShutdownSignal> shutdown,
                               std::future<native::WorkerReport> completion, std::thread worker)
    : records_(std::move(records)),
      shutdown_(std::move(shutdown)),
      completion_(std::move(completion)),
      worker_(std::move(worker)) {}

PlaybackWindow::~PlaybackWindow() { close(); }

void PlaybackWindow::close() {
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) {
    records_.window->mark_closed();
    shutdown_->request_stop();
  }
  const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
  if (auto failure = join_worker(completion_, worker_, deadline, "shutdown")) {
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
    worker = std::thread([startup = std::move(startup), completion = std::move(completion),
                          request = std::move(request), records, shutdown = *shutdown]() mutable {
      pthread_setname_np(pthread_self(), "zorvel-playback");
      native::run_window(std::move(startup), std::move(completion), std::move(request),
                         std::move(records), std::move(shutdown));
    });
  } catch (const std::system_error& error) {
    return fail(os_error(error.code()));
  }
  Result<int64_t> outcome = fail("window thread died before it was ready");
  try {
    outcome = started.get();
  } catch (const std::future_error&) {
  }
  if (!outcome) {
    const auto deadline = std::chrono::steady_clock::now() + kCloseLimit;
    if (auto failure = join_worker(completed, worker, deadline, "startup failure")) {
      abort_on_cleanup_failure("startup failure", *failure);
    }
    return fail(std::move(outcome.error()));
  }
  return std::make_unique<PlaybackWindow>(std::move(records), std::move(*shutdown),
                                          std::move(completed), std::move(worker));
}

Result<std::unique_ptr<PlaybackWindow>> open_viewer_window(PlaybackProfile profile,
                                                           uint32_t cascade) {
  const bool monitor = profile == PlaybackProfile::Monitor;
  return open_playback_window("zorvel - viewer", monitor, cascade, monitor ? 480 : 1280,
                              monitor ? 270 : 720);
}

}  // namespace zorvel::window
