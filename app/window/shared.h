#pragma once

#include <gst/video/video-overlay-composition.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/mailbox.h"

namespace zorvel {

// How a viewer plays: an ordinary friend's viewer, or the host's own live monitor.
enum class PlaybackProfile { Friend, Monitor };

// ---- Guarded records ----

// A record behind a mutex that remembers when a holder of its lock ended abnormally: an
// exception unwinding through a Lock marks the record damaged. Damaged records stay usable;
// each reader decides what damage means for it.
template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  class Lock {
   public:
    Lock(Lock&&) noexcept = default;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) {
        owner_->damaged_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // True when an earlier holder ended abnormally while holding the lock.
    bool damaged() const { return damaged_; }

   private:
    friend class Guarded;
    Lock(Guarded* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner),
          lock_(std::move(lock)),
          exceptions_(std::uncaught_exceptions()),
          damaged_(owner->damaged_.load(std::memory_order_acquire)) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
    bool damaged_;
  };

  Lock lock() { return Lock(this, std::unique_lock(mutex_)); }
  // The lock when it is free right now; nothing when another thread holds it.
  std::optional<Lock> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Lock(this, std::move(lock));
  }
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> damaged_{false};
  T value_;
};

// ---- Connection stages ----

enum class FailureKind : std::uint8_t { Signaling, Room, Negotiation, Network, Playback };

// The viewer's stage: a progress step in its total order, or failed with a kind. Connected and
// every failed stage are terminal.
struct ConnectionStage {
  enum class Step : std::uint8_t {
    JoiningRoom = 1,
    ExchangingStreamDetails = 2,
    FindingDirectRoute = 3,
    SecuringConnection = 4,
    StartingVideoAndAudio = 5,
    Connected = 6,
    Failed = 7,
  };

  Step step = Step::JoiningRoom;
  FailureKind failure = FailureKind::Signaling;  // meaningful only when step is Failed

  static const ConnectionStage JoiningRoom;
  static const ConnectionStage ExchangingStreamDetails;
  static const ConnectionStage FindingDirectRoute;
  static const ConnectionStage SecuringConnection;
  static const ConnectionStage StartingVideoAndAudio;
  static const ConnectionStage Connected;
  static constexpr ConnectionStage failed(FailureKind kind) { return {Step::Failed, kind}; }

  constexpr bool is_failed() const { return step == Step::Failed; }
  constexpr bool is_terminal() const { return step == Step::Connected || is_failed(); }

  constexpr bool operator==(const ConnectionStage& other) const {
    return step == other.step && (step != Step::Failed || failure == other.failure);
  }
};
inline constexpr ConnectionStage ConnectionStage::JoiningRoom{Step::JoiningRoom};
inline constexpr ConnectionStage ConnectionStage::ExchangingStreamDetails{
    Step::ExchangingStreamDetails};
inline constexpr ConnectionStage ConnectionStage::FindingDirectRoute{Step::FindingDirectRoute};
inline constexpr ConnectionStage ConnectionStage::SecuringConnection{Step::SecuringConnection};
inline constexpr ConnectionStage ConnectionStage::StartingVideoAndAudio{
    Step::StartingVideoAndAudio};
inline constexpr ConnectionStage ConnectionStage::Connected{Step::Connected};

// One report of progress: a progress event or a failure of some kind.
struct WatchEvent {
  enum class Kind : std::uint8_t {
    Failed,
    WatchStarted,
    StreamInfo,
    SdpOfferReceived,
    SdpOfferInstalled,
    SdpAnswerInstalled,
    IceGathering,
    IceChecking,
    IceConnected,
    PeerConnected,
    PadAdded,
    ReceiveBranchReady,
    FirstVideoFrame,
  };

  Kind kind = Kind::WatchStarted;
  FailureKind failure = FailureKind::Signaling;  // meaningful only for Failed

  static constexpr WatchEvent failed(FailureKind failure) { return {Kind::Failed, failure}; }
  static constexpr WatchEvent of(Kind kind) { return {kind}; }
  constexpr bool is_failure() const { return kind == Kind::Failed; }

  constexpr bool operator==(const WatchEvent& other) const {
    return kind == other.kind && (kind != Kind::Failed || failure == other.failure);
  }
};

// The connection status of one playback window. Readers show `stage` only while `enabled`.
struct ConnectionStatus {
  bool enabled = false;
  ConnectionStage stage = ConnectionStage::JoiningRoom;
  std::optional<std::chrono::steady_clock::time_point> watch_started;
  std::optional<std::chrono::steady_clock::time_point> stage_entered;
};

// ---- The window's handle and messages ----

// Messages that wake the playback window (the code of a MailboxMessage).
inline constexpr std::uint32_t WM_NULL = 0x0000;  // does nothing; answers a responsiveness probe
inline constexpr std::uint32_t WM_SHOW_PLAYBACK = 0x8001;  // first show, with the fade-in
inline constexpr std::uint32_t WM_VIDEO_SIZE = 0x8002;     // wparam width, lparam height
inline constexpr std::uint32_t WM_STAGE_CHANGED = 0x8003;  // repaint the status card

// How long a send to the window waits for the window thread before giving up.
inline constexpr std::chrono::milliseconds kWindowSendLimit = Mailbox::kSendLimit;

// What every thread that reaches the playback window shares with the window thread.
struct WindowShared {
  // The X window id and the window thread's mailbox: set once the window exists, cleared when
  // it is destroyed. Only the window thread writes it.
  struct Handle {
    std::optional<std::int64_t> window;
    std::shared_ptr<Mailbox> mailbox;
  };
  Guarded<Handle> handle;
  // Cleared when the window closes or fails, never set again; read without the mutex.
  std::atomic<bool> open{true};
  // Set, before `open` is cleared, when the window went with the X server under it: the
  // window ended on a failure then, not by the user's close.
  std::atomic<bool> display_lost{false};
  // The error number of a failed window-context cleanup at destruction; 0 = none.
  std::atomic<std::uint32_t> context_cleanup_error{0};

  bool is_open() const { return open.load(std::memory_order_acquire); }
  void mark_closed() { open.store(false, std::memory_order_release); }
  void mark_display_lost() {
    display_lost.store(true, std::memory_order_release);
    mark_closed();
  }
  // Meaningful once `is_open()` reads false.
  bool lost_display() const { return display_lost.load(std::memory_order_acquire); }

  // Window thread: the window exists now.
  void set_window(std::int64_t window, std::shared_ptr<Mailbox> mailbox);
  // Window thread: the window is destroyed; clears the handle only if it still names it.
  void clear_window(std::int64_t window);

  // Posts to the window while holding the handle's lock; false when no window exists or the
  // post failed. Never waits.
  bool post(MailboxMessage message);
  // Sends to the window while holding the handle's lock and waits at most `limit` for the
  // window thread to handle it; false when no window exists, it is closed or the limit passed.
  bool send(MailboxMessage message, std::chrono::milliseconds limit = kWindowSendLimit);
};

// ---- The overlay's state ----

enum class ControlKind : std::uint8_t {
  Mute = 0,
  VolumeHover = 1,
  VolumeSlider = 2,
  Fullscreen = 3,
  Close = 4,
  Badge = 5,
};

// A control's hit-test rectangle in video pixels, origin at the top-left of the decoded frame.
struct ControlRect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  ControlKind kind = ControlKind::Mute;

  bool operator==(const ControlRect&) const = default;
};

struct OverlayCompositionUnref {
  void operator()(GstVideoOverlayComposition* composition) const {
    gst_video_overlay_composition_unref(composition);
  }
};
using OverlayComposition = std::unique_ptr<GstVideoOverlayComposition, OverlayCompositionUnref>;

inline constexpr double kInitialVolume = 0.3;
// A new window's controls start asleep: their last activity lies this far in the past.
inline constexpr std::chrono::seconds kInitialActivityAge{2};

struct OverlayState {
  std::uint32_t video_width = 0;  // 0 = not known yet
  std::uint32_t video_height = 0;
  std::optional<double> frame_rate;
  std::uint32_t client_width = 0;  // physical pixels; 0 = not known
  std::uint32_t client_height = 0;
  float dpi_scale = 1.0f;
  std::optional<std::string> host_name;
  std::optional<std::uint32_t> incoming_kbps;
  std::optional<std::uint64_t> viewer_count;
  PlaybackProfile profile = PlaybackProfile::Friend;
  std::uint32_t cascade = 0;
  double volume = kInitialVolume;  // 0 to 1
  bool muted = false;
  bool dragging = false;
  bool fullscreen = false;
  bool close_requested = false;
  bool fullscreen_requested = false;
  bool pinned = false;
  std::optional<ControlKind> hovered;
  std::chrono::steady_clock::time_point last_activity;
  std::chrono::steady_clock::time_point created;  // epoch of the badge dot's pulse
  std::shared_ptr<Guarded<ConnectionStatus>> status;
  std::vector<ControlRect> controls;
  std::optional<std::uint64_t> cache_key;
  OverlayComposition cached_composition;
};

// The overlay of a newly opened window: muted exactly in the monitor profile, controls asleep.
OverlayState new_overlay_state(
    PlaybackProfile profile, std::uint32_t cascade,
    std::shared_ptr<Guarded<ConnectionStatus>> status,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// ---- The three records of one window ----

// The shared records of one playback window, in this order. Cheap to copy (three reference
// counts); cloned into every callback that reports a connection stage or wakes the window.
struct StageReporter {
  std::shared_ptr<WindowShared> window;
  std::shared_ptr<Guarded<OverlayState>> overlay;
  std::shared_ptr<Guarded<ConnectionStatus>> status;
};

// Creates the three records of a window about to open, with their initial values.
StageReporter new_window_records(PlaybackProfile profile, std::uint32_t cascade);

}  // namespace zorvel
