/*
 * Keeps a window's id and mailbox under one lock and builds the records for a new window. The
 * window thread sets and clears the pair together, so other threads that post or send see both or
 * neither.
 */
#include "app/window/shared.h"

namespace zorvel {

void WindowShared::set_window(std::int64_t window, std::shared_ptr<Mailbox> mailbox) {
  auto lock = handle.lock();
  lock->window = window;
  lock->mailbox = std::move(mailbox);
}

void WindowShared::clear_window(std::int64_t window) {
  auto lock = handle.lock();
  // An empty handle also compares unequal, so clearing twice, or clearing after another window was
  // set, changes nothing.
  if (lock->window != window) return;
  lock->window.reset();
  lock->mailbox.reset();
}

bool WindowShared::post(MailboxMessage message) {
  auto lock = handle.lock();
  // Checking and posting under one lock keeps clear_window from dropping the mailbox in between.
  if (!lock->window || !lock->mailbox) return false;
  return lock->mailbox->post(message);
}

bool WindowShared::send(MailboxMessage message, std::chrono::milliseconds limit) {
  // The lock stays held for the send; the limit bounds how long that keeps others out.
  auto lock = handle.lock();
  if (!lock->window || !lock->mailbox) return false;
  return lock->mailbox->send(message, limit);
}

OverlayState new_overlay_state(PlaybackProfile profile, std::uint32_t cascade,
                               std::shared_ptr<Guarded<ConnectionStatus>> status,
                               std::chrono::steady_clock::time_point now) {
  OverlayState state;
  state.profile = profile;
  state.cascade = cascade;
  state.muted = profile == PlaybackProfile::Monitor;
  state.last_activity = now - kInitialActivityAge;
  state.created = now;
  state.status = std::move(status);
  return state;
}

StageReporter new_window_records(PlaybackProfile profile, std::uint32_t cascade) {
  auto status = std::make_shared<Guarded<ConnectionStatus>>();
  // The overlay gets its own reference to this status, so both records show the same stage; status
  // may only be moved afterwards.
  auto overlay =
      std::make_shared<Guarded<OverlayState>>(new_overlay_state(profile, cascade, status));
  return StageReporter{std::make_shared<WindowShared>(), std::move(overlay), std::move(status)};
}

}  // namespace zorvel
