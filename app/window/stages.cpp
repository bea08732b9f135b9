/*
 * Turns connection events into stages that move forward only, and announces each change. A report
 * is applied to the status under its lock, then, with the lock released, logged and passed to the
 * window as a wake-up message. start_connection_stages has to run first, because a status that is
 * not enabled drops every event. The classes further down adapt the same records to the peer
 * code's interfaces: the hooks own the records, while the controls hold the overlay weakly and
 * look it up on each call.
 */
#include "app/window/stages.h"

#include <limits>

#include "app/media_diagnostics/writer.h"

namespace zorvel {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = WatchEvent::Kind;

constexpr std::string_view kStageEvent = "connection-stage";
constexpr std::string_view kStageRole = "watch";

// Whole milliseconds, saturating; never negative.
std::uint64_t whole_millis(Clock::duration duration) {
  if (duration <= Clock::duration::zero()) return 0;
  // The cast drops fractions, so 1999 microseconds are logged as 1 ms.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  return millis < 0 ? std::numeric_limits<std::uint64_t>::max()
                    : static_cast<std::uint64_t>(millis);
}

// The time from `since` to `now`; zero when `since` is absent or later.
Clock::duration since(const std::optional<Clock::time_point>& since, Clock::time_point now) {
  if (!since || *since > now) return Clock::duration::zero();
  return now - *since;
}

}  // namespace

std::string_view failure_key(FailureKind kind) {
  switch (kind) {
    case FailureKind::Signaling:
      return "signaling";
    case FailureKind::Room:
      return "room";
    case FailureKind::Negotiation:
      return "negotiation";
    case FailureKind::Network:
      return "network";
    case FailureKind::Playback:
      return "playback";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "signaling";
}

std::string_view stage_key(ConnectionStage stage) {
  using Step = ConnectionStage::Step;
  switch (stage.step) {
    case Step::JoiningRoom:
      return "joining-room";
    case Step::ExchangingStreamDetails:
      return "exchanging-stream-details";
    case Step::FindingDirectRoute:
      return "finding-direct-route";
    case Step::SecuringConnection:
      return "securing-connection";
    case Step::StartingVideoAndAudio:
      return "starting-video-and-audio";
    case Step::Connected:
      return "connected";
    case Step::Failed:
      // A failed stage leaves this switch, and the second one picks its key by failure kind. The
      // failure field of other stages is not read.
      break;
  }
  switch (stage.failure) {
    case FailureKind::Signaling:
      return "failed-signaling";
    case FailureKind::Room:
      return "failed-room";
    case FailureKind::Negotiation:
      return "failed-negotiation";
    case FailureKind::Network:
      return "failed-network";
    case FailureKind::Playback:
      return "failed-playback";
  }
  return "failed-signaling";
}

std::string_view event_key(WatchEvent event) {
  switch (event.kind) {
    case Kind::Failed:
      break;
    case Kind::WatchStarted:
      return "watch-started";
    case Kind::StreamInfo:
      return "stream-info";
    case Kind::SdpOfferReceived:
      return "sdp-offer-received";
    case Kind::SdpOfferInstalled:
      return "sdp-offer-installed";
    case Kind::SdpAnswerInstalled:
      return "sdp-answer-installed";
    case Kind::IceGathering:
      return "ice-gathering";
    case Kind::IceChecking:
      return "ice-checking";
    case Kind::IceConnected:
      return "ice-connected";
    case Kind::PeerConnected:
      return "peer-connected";
    case Kind::PadAdded:
      return "pad-added";
    case Kind::ReceiveBranchReady:
      return "receive-branch-ready";
    case Kind::FirstVideoFrame:
      return "first-video-frame";
  }
  switch (event.failure) {
    case FailureKind::Signaling:
      return "signaling-failed";
    case FailureKind::Room:
      return "room-failed";
    case FailureKind::Negotiation:
      return "negotiation-failed";
    case FailureKind::Network:
      return "network-failed";
    case FailureKind::Playback:
      return "playback-failed";
  }
  return "signaling-failed";
}

// Several events share a stage, so many reports cause no change. PadAdded, for example, leads to
// step 2; arriving during FindingDirectRoute, step 3, it is dropped by apply_watch_event instead
// of moving the stage back.
std::optional<ConnectionStage> stage_of_event(WatchEvent event) {
  switch (event.kind) {
    case Kind::Failed:
      return ConnectionStage::failed(event.failure);
    case Kind::WatchStarted:
      return std::nullopt;
    case Kind::StreamInfo:
    case Kind::SdpOfferReceived:
    case Kind::SdpOfferInstalled:
    case Kind::SdpAnswerInstalled:
    case Kind::PadAdded:
    case Kind::ReceiveBranchReady:
      return ConnectionStage::ExchangingStreamDetails;
    case Kind::IceGathering:
    case Kind::IceChecking:
      return ConnectionStage::FindingDirectRoute;
    case Kind::IceConnected:
      return ConnectionStage::SecuringConnection;
    case Kind::PeerConnected:
      return ConnectionStage::StartingVideoAndAudio;
    case Kind::FirstVideoFrame:
      return ConnectionStage::Connected;
  }
  return std::nullopt;
}

json::Fragment connection_stage_payload(const StageChange& change) {
  json::Writer payload;
  payload.begin_object();
  payload.key("stage").string(stage_key(change.stage));
  payload.key("event").string(event_key(change.event));
  payload.key("elapsed_ms").number(whole_millis(change.elapsed));
  payload.key("previous_stage_ms").number(whole_millis(change.previous_stage));
  return json::Fragment{payload.end_object().take()};
}

std::optional<StageChange> apply_watch_event(ConnectionStatus& status, WatchEvent event,
                                             Clock::time_point now) {
  // Connected is terminal too, so a failure reported after the first video frame changes nothing
  // here and is not logged as a stage.
  if (!status.enabled || status.stage.is_terminal()) return std::nullopt;
  // Steps may be skipped: FirstVideoFrame during JoiningRoom goes straight from step 1 to step 6,
  // and the stages in between are never announced.
  const auto next = stage_of_event(event);
  if (!next) return std::nullopt;
  // Progress moves only strictly forward; a failure is taken from any non-terminal stage.
  if (!next->is_failed() && next->step <= status.stage.step) return std::nullopt;
  // Built before the status is overwritten, since previous_stage needs the old entry time. With
  // the watch started at 0 s, the stage entered at 2 s and now at 5 s, elapsed is 5 s and
  // previous_stage 3 s.
  StageChange change{
      .elapsed = since(status.watch_started, now),
      .previous_stage = since(status.stage_entered, now),
      .stage = *next,
      .event = event,
  };
  status.stage = *next;
  status.stage_entered = now;
  return change;
}

void start_connection_stages(const StageReporter& reporter) {
  if (!reporter.window->is_open()) return;
  {
    auto status = reporter.status->lock();
    // A second start leaves the running stage and both times alone, and announces nothing.
    if (status->enabled) return;
    const auto now = Clock::now();
    status->enabled = true;
    status->stage = ConnectionStage::JoiningRoom;
    status->watch_started = now;
    status->stage_entered = now;
  }
  // Both durations keep their zero defaults, so the first log line shows 0 ms for each. The block
  // above has ended by now, which releases the status lock before the window is woken.
  emit_connection_stage(*reporter.window, StageChange{.stage = ConnectionStage::JoiningRoom,
                                                      .event = WatchEvent::of(Kind::WatchStarted)});
}

void report_connection_stage(const StageReporter& reporter, WatchEvent event) {
  if (!reporter.window->is_open()) return;
  std::optional<StageChange> change;
  {
    // A status whose earlier holder ended abnormally is used anyway.
    auto status = reporter.status->lock();
    // The clock is read after the lock is taken, so reports that waited for each other get their
    // times in the order they are applied.
    change = apply_watch_event(*status, event, Clock::now());
  }
  // Emitted outside the status lock: the status and the window's lock are never held together.
  if (change) emit_connection_stage(*reporter.window, *change);
}

void emit_connection_stage(WindowShared& window, const StageChange& change) {
  record_media_event(kStageEvent, kStageRole, connection_stage_payload(change));
  // The message carries no stage, only the wake-up. The new stage must therefore be stored in the
  // status before this call, or the window could repaint with the old one.
  const MailboxMessage message{WM_STAGE_CHANGED, 0, 0};
  // A hung window thread must not hold up a failure for longer than the send limit; the result
  // does not matter, the log line is written either way.
  if (change.stage.is_failed()) {
    window.send(message, kWindowSendLimit);
  } else {
    window.post(message);
  }
}

void show_playback_window(WindowShared& window) {
  if (!window.is_open()) return;
  window.post(MailboxMessage{WM_SHOW_PLAYBACK, 0, 0});
}

WatchEvent watch_event_of(StageEvent event) {
  const auto number = static_cast<std::uint8_t>(event);
  // The peer code numbers its events as this type does: the five failures, then the progress
  // events from WatchStarted on.
  constexpr std::uint8_t kFailures = 5;
  if (number < kFailures) return WatchEvent::failed(static_cast<FailureKind>(number));
  // This type has one Failed value where the peer code has five failures, so progress events shift
  // down by four: 5 becomes 1, WatchStarted, and 16 becomes 12, FirstVideoFrame.
  return WatchEvent::of(static_cast<Kind>(number - kFailures + 1));
}

namespace {

class WindowStageHooks final : public StageHooks {
 public:
  explicit WindowStageHooks(StageReporter reporter) : reporter_(std::move(reporter)) {}

  void report(StageEvent event) const override {
    report_connection_stage(reporter_, watch_event_of(event));
  }
  bool window_open() const override { return reporter_.window->is_open(); }
  bool window_responsive(std::chrono::milliseconds limit) const override {
    // The mailbox reference is copied under the handle's lock and used after its release. The
    // probe can then wait up to the limit without blocking other threads' posts, and the mailbox
    // stays alive even if the window clears its handle meanwhile.
    std::shared_ptr<Mailbox> mailbox;
    {
      auto handle = reporter_.window->handle.lock();
      if (handle->window) mailbox = handle->mailbox;
    }
    return mailbox && mailbox->send(MailboxMessage{WM_NULL, 0, 0}, limit);
  }
  void show_window() const override { show_playback_window(*reporter_.window); }

 private:
  StageReporter reporter_;
};

class WindowOverlayControls final : public OverlayControls {
 public:
  explicit WindowOverlayControls(std::weak_ptr<Guarded<OverlayState>> overlay)
      : overlay_(std::move(overlay)) {}

  Access wanted_volume(double& volume) const override {
    // Declared before the lock so that it is destroyed after it; the record cannot be freed while
    // its mutex is still held.
    auto overlay = overlay_.lock();
    if (!overlay) return Access::Gone;
    // Does not wait: when another thread holds the record the caller gets Busy, and volume is left
    // untouched.
    auto lock = overlay->try_lock();
    if (!lock) return Access::Busy;
    volume = (*lock)->muted ? 0.0 : (*lock)->volume;
    return Access::Done;
  }
  Access volume_now(double& volume) const override { return overlay_volume_now(overlay_, volume); }
  Access store_incoming_kbps(std::uint32_t kbps) const override {
    auto overlay = overlay_.lock();
    if (!overlay) return Access::Gone;
    auto lock = overlay->try_lock();
    if (!lock) return Access::Busy;
    // A damaged record drops the figure but the answer is still Done, so Done does not prove that
    // the value was stored.
    if (!lock->damaged()) (*lock)->incoming_kbps = kbps;
    return Access::Done;
  }
  void store_frame_rate(double fps) const override {
    auto overlay = overlay_.lock();
    if (!overlay) return;
    // Waits for the lock, unlike the calls above: there is no result that could tell the caller to
    // try again.
    auto lock = overlay->lock();
    if (!lock.damaged()) lock->frame_rate = fps;
  }

 private:
  std::weak_ptr<Guarded<OverlayState>> overlay_;
};

}  // namespace

OverlayControls::Access overlay_volume_now(const std::weak_ptr<Guarded<OverlayState>>& overlay,
                                           double& volume) {
  auto record = overlay.lock();
  if (!record) return OverlayControls::Access::Gone;
  auto lock = record->lock();
  // Volume is written only when the answer is Done; on Busy or Gone the caller's value stays as it
  // was.
  if (lock.damaged()) return OverlayControls::Access::Busy;
  volume = lock->muted ? 0.0 : lock->volume;
  return OverlayControls::Access::Done;
}

StageHooksRef stage_hooks(const StageReporter& reporter) {
  return std::make_shared<const WindowStageHooks>(reporter);
}

OverlayControlsRef overlay_controls(const StageReporter& reporter) {
  return std::make_shared<const WindowOverlayControls>(reporter.overlay);
}

}  // namespace zorvel

namespace zorvel {
// These two checks pin the shift by four used in watch_event_of. Adding an event before either one
// in only one of the enums stops the build; the order of the other events has to be kept equal by
// hand.
static_assert(static_cast<int>(WatchEvent::Kind::SdpOfferInstalled) ==
              static_cast<int>(StageEvent::SdpOfferInstalled) - 4);
static_assert(static_cast<int>(WatchEvent::Kind::FirstVideoFrame) ==
              static_cast<int>(StageEvent::FirstVideoFrame) - 4);
}  // namespace zorvel
