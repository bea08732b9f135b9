#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/ice_candidate.h"
#include "app/media_diagnostics/progress.h"
#include "platform/stop_signal.h"
#include "signal/json.h"

namespace zorvel {

// Every 2 s while media diagnostics are on: "media-progress" (when given a MediaProgress),
// "webrtc-stats" and "ice-route" about one webrtcbin. Dropping it stops and joins its thread.
class WebRtcMonitor {
 public:
  // Whether the playback window answered within the limit; none without a window.
  using UiResponsive = std::function<bool(std::chrono::milliseconds)>;

  // None when media diagnostics are off (or the thread cannot start).
  static std::optional<WebRtcMonitor> spawn(GstElement* webrtcbin, std::string role,
                                            std::shared_ptr<MediaProgress> progress,
                                            UiResponsive ui_responsive);
  WebRtcMonitor(WebRtcMonitor&&) noexcept = default;
  WebRtcMonitor& operator=(WebRtcMonitor&&) noexcept = default;
  ~WebRtcMonitor();

  struct Shared;

 private:
  WebRtcMonitor() = default;
  std::shared_ptr<StopSignal> wake_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::thread thread_;
};

// The payloads, from one get-stats reply.
json::Fragment webrtc_stats_payload(const GstStructure* reply);
json::Fragment ice_route_payload(const GstStructure* reply);
// "media-progress" with the present time (ms since the MediaProgress started).
json::Fragment media_progress_payload(const MediaProgress& progress, std::uint64_t now_ms,
                                      std::optional<bool> ui_responsive);

IceCandidateInfo read_candidate_stats(const GstStructure* candidate);
std::uint64_t read_stat_u64(const GstStructure* stats, const char* field);
double read_stat_f64(const GstStructure* stats, const char* field);

}  // namespace zorvel
