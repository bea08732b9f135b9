#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace zorvel {

// The progress events that the peer code reports to a viewer's connection stages. The numbers
// are those of the viewer's own event type, so that it can take them over unchanged.
enum class StageEvent : std::uint8_t {
  SignalingFailed = 0,
  NegotiationFailed = 2,
  NetworkFailed = 3,
  PlaybackFailed = 4,
  SdpOfferInstalled = 8,
  SdpAnswerInstalled = 9,
  IceGathering = 10,
  IceChecking = 11,
  IceConnected = 12,
  PeerConnected = 13,
  FirstVideoFrame = 16,
};

// What the peer code needs of a viewer's playback window and connection stages. The viewer
// builds one from its shared window records; the host and a file recording pass none. Every
// call may come from any thread and must not block for longer than a window acknowledgement.
class StageHooks {
 public:
  virtual ~StageHooks() = default;
  // Moves the connection stage forward (report_connection_stage).
  virtual void report(StageEvent event) const = 0;
  // The playback window is still open (cleared when the user closes it).
  virtual bool window_open() const = 0;
  // Whether the window answered within the limit; false while it does not exist yet. The
  // implementation copies the window handle out of its record and waits without its lock.
  virtual bool window_responsive(std::chrono::milliseconds limit) const = 0;
  // Shows the playback window for the first time (once video is ready).
  virtual void show_window() const = 0;
};

// Optional everywhere: null when there is no window to report to.
using StageHooksRef = std::shared_ptr<const StageHooks>;

// The window's responsiveness as the media monitor asks for it; empty without a window.
inline std::function<bool(std::chrono::milliseconds)> window_responsiveness(StageHooksRef hooks) {
  if (!hooks) return {};
  return [hooks = std::move(hooks)](std::chrono::milliseconds limit) {
    return hooks->window_responsive(limit);
  };
}

inline void report_stage(const StageHooksRef& reporter, StageEvent event) {
  if (reporter) reporter->report(event);
}

}  // namespace zorvel

namespace zorvel {

// What the receive workers and chains need of the playback window's overlay record. Every
// access tries the record's lock without waiting: Busy skips a round, Gone ends the worker
// (the window and its users have released the record).
class OverlayControls {
 public:
  enum class Access { Done, Busy, Gone };
  virtual ~OverlayControls() = default;
  // The volume the sound should play at: 0 while muted, else the slider's value (0 to 1).
  virtual Access wanted_volume(double& volume) const = 0;
  // The same, waiting for the record's lock: what a new sound branch starts at. Busy here means
  // the record is damaged.
  virtual Access volume_now(double& volume) const { return wanted_volume(volume); }
  // The received video bit rate for the on-video display.
  virtual Access store_incoming_kbps(std::uint32_t kbps) const = 0;
  // The frame rate the host announced, for the display.
  virtual void store_frame_rate(double fps) const = 0;
};

using OverlayControlsRef = std::shared_ptr<const OverlayControls>;

}  // namespace zorvel
