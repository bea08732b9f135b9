#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "app/webrtc/stage.h"
#include "app/window/shared.h"
#include "platform/error.h"
#include "signal/json.h"

namespace zorvel {

// The keys written to the media-diagnostics log.
std::string_view stage_key(ConnectionStage stage);
std::string_view event_key(WatchEvent event);
std::string_view failure_key(FailureKind kind);  // "signaling", "room"...

// The stage an event leads to; none for WatchStarted, which changes nothing.
std::optional<ConnectionStage> stage_of_event(WatchEvent event);

// What a stage change hands to the emitter.
struct StageChange {
  std::chrono::steady_clock::duration elapsed{};         // since the watch session started
  std::chrono::steady_clock::duration previous_stage{};  // spent in the stage just left
  ConnectionStage stage;
  WatchEvent event;
};

// The "connection-stage" payload: "stage", "event", "elapsed_ms", "previous_stage_ms".
json::Fragment connection_stage_payload(const StageChange& change);

// The decision of one report on an enabled or disabled status, at `now`: applies the event and
// gives the change, or gives none and leaves the status as it was. Stages only move forward; a
// failure is applied from any stage that is not terminal.
std::optional<StageChange> apply_watch_event(ConnectionStatus& status, WatchEvent event,
                                             std::chrono::steady_clock::time_point now);

// Starts the stages of a watch session on the window (JoiningRoom, logged as "watch-started").
// Does nothing when the window is closed or the status was enabled before.
void start_connection_stages(const StageReporter& reporter);

// Reports progress or a failure from any thread; never fails. After the user closed the window
// nothing is recorded any more.
void report_connection_stage(const StageReporter& reporter, WatchEvent event);
inline void report_connection_stage(const std::optional<StageReporter>& reporter,
                                    WatchEvent event) {
  if (reporter) report_connection_stage(*reporter, event);
}

// Logs the change and wakes the window: a failure stage is sent (at most 250 ms of waiting for
// the window thread), every other stage posted.
void emit_connection_stage(WindowShared& window, const StageChange& change);

// Asks the window to show itself the first time; does nothing once it is closed.
void show_playback_window(WindowShared& window);

// A set-up step's result handed back unchanged; an error also fails the stage with Playback.
template <class T>
Result<T> fail_playback_on_err(Result<T> result, const std::optional<StageReporter>& reporter) {
  if (!result && reporter) {
    report_connection_stage(*reporter, WatchEvent::failed(FailureKind::Playback));
  }
  return result;
}

// The peer code's view of a window: stage reports, the open flag, the responsiveness probe and
// the first show, all over the window's records.
StageHooksRef stage_hooks(const StageReporter& reporter);
// The event a peer-code report stands for.
WatchEvent watch_event_of(StageEvent event);

// The receive chains' and workers' view of the window's overlay. It holds the overlay record
// weakly, so a worker learns when the window and its users have let go of it; updates of a
// damaged record are skipped.
OverlayControlsRef overlay_controls(const StageReporter& reporter);

// The volume a new sound branch starts at (0 while muted), waiting for the overlay record's
// lock: Busy means the record is damaged, Gone that the window released it.
OverlayControls::Access overlay_volume_now(const std::weak_ptr<Guarded<OverlayState>>& overlay,
                                           double& volume);

}  // namespace zorvel
