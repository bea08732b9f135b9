/*
 * Runs one playback window on its own thread, from connecting to the X server to destroying the
 * window. run_window builds the window, answers the startup promise and enters pump, which handles
 * X events, mailbox messages and a periodic cursor check in turn until a stop is requested. The
 * Window struct belongs to this thread, while the overlay, status and window records are shared
 * and the first two are read under their locks. Moves and resizes are requests: the tracked
 * rectangle follows when ConfigureNotify comes back. Closing hides the window; the thread goes on
 * until the shutdown signal.
 */
#include "app/window/native.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "app/window/card.h"
#include "app/window/geometry.h"
#include "platform/console.h"
#include "platform/x11_window.h"

namespace zorvel::window::native {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kDoubleClickTime = std::chrono::milliseconds(500);
// Compared on each axis in unscaled screen pixels, limit included.
constexpr int kDoubleClickDistance = 4;
constexpr double kFrameWidth = 8;  // resize border at 96 dpi

// _NET_WM_MOVERESIZE directions; 8 moves.
enum class Hit {
  // The press goes to the card's close button or an overlay control; the other values move or
  // resize the window, and a double click on Caption toggles fullscreen.
  Client,
  Caption,
  Left,
  Right,
  Top,
  Bottom,
  TopLeft,
  TopRight,
  BottomLeft,
  BottomRight
};

// The directions run clockwise from the top-left corner (0) to the left edge (7).
int moveresize_direction(Hit hit) {
  switch (hit) {
    case Hit::TopLeft:
      return 0;
    case Hit::Top:
      return 1;
    case Hit::TopRight:
      return 2;
    case Hit::Right:
      return 3;
    case Hit::BottomRight:
      return 4;
    case Hit::Bottom:
      return 5;
    case Hit::BottomLeft:
      return 6;
    case Hit::Left:
      return 7;
    default:
      return 8;
  }
}

// Caption and Client have no edge, so no aspect is enforced for them.
std::optional<Edge> edge_of(Hit hit) {
  switch (hit) {
    case Hit::Left:
      return Edge::Left;
    case Hit::Right:
      return Edge::Right;
    case Hit::Top:
      return Edge::Top;
    case Hit::Bottom:
      return Edge::Bottom;
    case Hit::TopLeft:
      return Edge::TopLeft;
    case Hit::TopRight:
      return Edge::TopRight;
    case Hit::BottomLeft:
      return Edge::BottomLeft;
    case Hit::BottomRight:
      return Edge::BottomRight;
    default:
      return std::nullopt;
  }
}

// Our own move or resize while no window manager runs.
struct Tracking {
  Hit hit = Hit::Caption;
  // Each motion is applied to these starting values and not to the previous rectangle, so rounding
  // and aspect corrections do not add up during a drag.
  int32_t start_x = 0, start_y = 0;  // pointer on the root
  Area start;                        // window rectangle
};

// State of the window thread. It needs no lock of its own; what other threads may touch is reached
// through records.
struct Window {
  x11::Connection connection;
  uint64_t id = 0;
  bool monitor = false;
  uint32_t cascade = 0;
  StageReporter records;
  double dpi = 96;
  bool window_manager = false;
  Area rect;  // outer rectangle, tracked from ConfigureNotify
  // Fullscreen leaves the box alone, so the video is fitted into the earlier box again afterwards.
  Size box;   // the video is fitted into this
  // Zero until the first WM_VIDEO_SIZE; until then resizes are free of any aspect.
  uint32_t video_width = 0, video_height = 0;
  std::optional<Area> restore;  // present while fullscreen
  bool shown = false;
  std::optional<Tracking> tracking;
  // The size the window last asked for itself outside fullscreen (the video fitted into the
  // box) and the box it was fitted from. Every other size the window takes outside fullscreen
  // was given by the user or the window manager (an edge drag, another client's resize, a
  // tiling layout) and becomes the box; coming back to this one, as a resize that changed
  // nothing or the manager carrying out our own request, leaves the box it was fitted from.
  Size own_size;
  Size own_box;
  // The aspect the window manager was last asked to keep.
  std::optional<std::pair<uint32_t, uint32_t>> aspect_asked;
  bool capture = false;  // the volume slider holds the pointer
  // The invisible cursor, made at the first hide and freed in destroy; 0 until then.
  uint64_t blank = 0;
  bool cursor_hidden = false;
  Clock::time_point last_press{};
  int32_t last_press_x = 0, last_press_y = 0;
  Clock::time_point next_tick = Clock::now();
  bool quit = false;

  Display* display() { return connection.get(); }
  int32_t client_width() const { return rect.width(); }
  int32_t client_height() const { return rect.height(); }
};

// The lock is released on return, so the answer is a snapshot and the stage may change right after
// it.
bool card_showing(Window& w) {
  auto status = w.records.status->lock();
  return status->enabled && status->stage != ConnectionStage::Connected;
}

// The check and the stage are read under one lock, so paint cannot be handed Connected when the
// stage changes between the two.
std::optional<ConnectionStage> card_stage(Window& w) {
  auto status = w.records.status->lock();
  if (!status->enabled || status->stage == ConnectionStage::Connected) return std::nullopt;
  return status->stage;
}

void paint(Window& w) {
  const auto stage = card_stage(w);
  // Without a card nothing is drawn, so an Expose during playback does not paint over the video.
  if (!stage) return;
  Raster card = paint_card(w.client_width(), w.client_height(), w.dpi, stage_copy(*stage));
  if (card.pixels.empty()) return;
  x11::put_pixels(w.connection, w.id, card.pixels.data(), card.width, card.height);
}

// X rejects a zero width or height, hence the minimum of 1. The tracked rectangle is not updated
// here but in on_configure, once the server or window manager has answered.
void move_resize(Window& w, const Area& area) {
  XMoveResizeWindow(w.display(), ::Window(w.id), area.left, area.top,
                    unsigned(std::max(area.width(), 1)), unsigned(std::max(area.height(), 1)));
  XFlush(w.display());
}

// With a window manager the aspect of its resizes is asked of it: the video's while the video
// size is known and the window is not fullscreen, none otherwise.
void ask_aspect(Window& w) {
  if (!w.window_manager) return;
  std::optional<std::pair<uint32_t, uint32_t>> aspect;
  if (w.video_width != 0 && w.video_height != 0 && !w.restore) {
    aspect = {w.video_width, w.video_height};
  }
  // Repeated calls with the same aspect send nothing. Dropping the aspect counts as a change, so
  // entering fullscreen with a known video size does send a request.
  if (aspect == w.aspect_asked) return;
  w.aspect_asked = aspect;
  x11::request_aspect(w.connection, w.id, aspect);
}

// Unmaps the window but does not destroy it: the id stays valid and pump keeps running until
// shutdown, when destroy does the rest.
void close_window(Window& w) {
  w.records.window->mark_closed();
  XUnmapWindow(w.display(), ::Window(w.id));
  XFlush(w.display());
}

// The controls stay awake for less than one second after the last activity, and for as long as the
// card shows, the overlay is pinned or the slider is dragged. A damaged overlay also counts as
// awake, which keeps the cursor visible.
bool controls_awake(Window& w) {
  if (card_showing(w)) return true;
  auto overlay = w.records.overlay->lock();
  if (overlay.damaged()) return true;
  if (overlay->pinned || overlay->dragging) return true;
  const auto now = Clock::now();
  return overlay->last_activity > now || now - overlay->last_activity < std::chrono::seconds(1);
}

void apply_video_size(Window& w, uint32_t width, uint32_t height) {
  // Also covers leaving fullscreen before any video size is known, when toggle_fullscreen passes
  // zeros.
  if (width == 0 || height == 0) return;
  const bool first = w.video_width == 0 && w.video_height == 0;
  w.video_width = width;
  w.video_height = height;
  // The size is recorded before this return, so one that arrives in fullscreen takes effect when
  // toggle_fullscreen calls here on the way out.
  if (w.restore) return;
  ask_aspect(w);
  const Size size = fit_video(w.box, width, height);
  // Noted before the move, so that on_configure recognises the resulting size and keeps the box. A
  // 640x480 video in a 1280x720 box makes the window 960x720; were that taken as the new box, a
  // following 16:9 video would shrink to 960x540 instead of filling 1280x720.
  w.own_size = size;
  w.own_box = w.box;
  Point at;
  // The first video size places the window as if it were just opening; later ones keep it where it
  // is now.
  if (first) {
    const auto work = x11::work_area(w.connection);
    at =
        place_window(w.monitor, w.cascade, size, w.dpi,
                     {work.x, work.y, work.x + int32_t(work.width), work.y + int32_t(work.height)});
  } else if (w.monitor) {
    // A monitor window grows and shrinks from its bottom-right corner, others from their centre.
    at = {w.rect.right - size.width, w.rect.bottom - size.height};
  } else {
    at = {w.rect.left + (w.rect.width() - size.width) / 2,
          w.rect.top + (w.rect.height() - size.height) / 2};
  }
  move_resize(w, {at.x, at.y, at.x + size.width, at.y + size.height});
}

void toggle_fullscreen(Window& w) {
  const bool entering = !w.restore;
  if (entering) {
    auto monitor = x11::monitor_of_window(w.connection, int64_t(w.id));
    // Without a monitor rectangle the switch is dropped before any state has changed.
    if (!monitor) return;
    // Has to be set before ask_aspect, which reads it to withdraw the video's aspect; otherwise
    // the manager would still be asked to hold that aspect in fullscreen.
    w.restore = w.rect;
    if (w.window_manager) {
      ask_aspect(w);
      x11::request_fullscreen(w.connection, w.id, true);
    } else {
      const auto& a = monitor->area;
      move_resize(w, {a.x, a.y, a.x + int32_t(a.width), a.y + int32_t(a.height)});
      XRaiseWindow(w.display(), ::Window(w.id));
    }
  } else {
    const Area saved = *w.restore;
    w.restore.reset();
    if (w.window_manager) {
      x11::request_fullscreen(w.connection, w.id, false);
    } else {
      move_resize(w, saved);
    }
    // Set at once because apply_video_size below positions from this rectangle, and the
    // ConfigureNotify for the restored size has not been handled yet.
    w.rect = saved;
  }
  {
    auto overlay = w.records.overlay->lock();
    if (!overlay.damaged()) {
      overlay->fullscreen = entering;
      overlay->last_activity = Clock::now();
    }
  }
  // Refits the window in case the video size changed during fullscreen, and asks for its aspect
  // again. It runs after restore is cleared, as it would otherwise return early.
  if (!entering) apply_video_size(w, w.video_width, w.video_height);
}

// Besides classifying the point, this stores the hovered control and refreshes the overlay's
// activity time, so it takes the overlay lock and must not be called with that lock held. The
// resize border is tested first and wins over a control beneath it.
Hit hit_test(Window& w, int32_t x, int32_t y) {
  if (!w.restore) {
    // At 144 dpi the border is 12 px; below 96 dpi it stays at 8. A corner is the square where two
    // borders meet.
    const int32_t frame = int32_t(kFrameWidth * std::max(w.dpi, 96.0) / 96.0);
    const bool left = x < frame, right = x >= w.client_width() - frame;
    const bool top = y < frame, bottom = y >= w.client_height() - frame;
    if (left) return top ? Hit::TopLeft : bottom ? Hit::BottomLeft : Hit::Left;
    if (right) return top ? Hit::TopRight : bottom ? Hit::BottomRight : Hit::Right;
    if (top) return Hit::Top;
    if (bottom) return Hit::Bottom;
  }
  if (card_close_hit(w.client_width(), card_showing(w) ? w.client_height() : -1, w.dpi, x, y) &&
      card_showing(w)) {
    return Hit::Client;
  }
  // Hover: every hit-test over the window wakes the controls.
  auto overlay = w.records.overlay->lock();
  if (overlay.damaged()) return Hit::Caption;
  // Before the overlay has a video size there are no controls to find, so the whole inner area
  // drags the window.
  if (overlay->video_width == 0 || overlay->video_height == 0) return Hit::Caption;
  overlay->last_activity = Clock::now();
  if (overlay->controls.empty()) {
    overlay->hovered.reset();
    return Hit::Caption;
  }
  const auto point = client_to_video(w.client_width(), w.client_height(), x, y,
                                     overlay->video_width, overlay->video_height);
  std::optional<ControlKind> hovered;
  if (point) {
    for (const auto& control : overlay->controls) {
      if (point->x >= control.x && point->x <= control.x + control.width && point->y >= control.y &&
          point->y <= control.y + control.height) {
        hovered = control.kind;
        // The first match in list order wins, as in press_control, so overlapping controls hover
        // and press alike.
        break;
      }
    }
  }
  // The hover area around the slider counts only when the pointer comes from the mute button, the
  // slider or the area itself. Entering it from elsewhere gives no hover. The test needs the
  // previous hovered value, so it stands before the assignment below.
  if (hovered == ControlKind::VolumeHover && overlay->hovered != ControlKind::Mute &&
      overlay->hovered != ControlKind::VolumeHover &&
      overlay->hovered != ControlKind::VolumeSlider) {
    hovered.reset();
  }
  overlay->hovered = hovered;
  // A badge can be hovered but not pressed, so dragging on it moves the window.
  return hovered && *hovered != ControlKind::Badge ? Hit::Client : Hit::Caption;
}

void drag_volume(OverlayState& s, double x) {
  if (!s.dragging) return;
  for (const auto& control : s.controls) {
    if (control.kind != ControlKind::VolumeSlider) continue;
    // The vertical position is ignored and x may leave the slider: with the slider at 100 and 200
    // wide, x 150 gives 0.25 and x 400 gives 1.
    const double value = std::clamp((x - control.x) / control.width, 0.0, 1.0);
    const bool was_muted = s.muted;
    s.last_activity = Clock::now();
    s.muted = false;
    // The cached image is dropped when the volume moved or the drag lifted the mute; was_muted is
    // saved above because the flag is already cleared here.
    if (std::abs(value - s.volume) > 2.220446049250313e-16 || was_muted) {
      s.cached_composition.reset();
    }
    s.volume = value;
    return;
  }
}

// Runs with the overlay locked by the caller. Mute and volume change here directly, while
// fullscreen and close only raise flags that on_press acts on after unlocking.
void press_control(OverlayState& s, double x, double y) {
  s.last_activity = Clock::now();
  for (const auto& control : s.controls) {
    if (x < control.x || x > control.x + control.width || y < control.y ||
        y > control.y + control.height) {
      continue;
    }
    switch (control.kind) {
      case ControlKind::Mute:
        s.muted = !s.muted;
        break;
      case ControlKind::VolumeSlider:
        s.volume = std::clamp((x - control.x) / control.width, 0.0, 1.0);
        s.muted = false;
        s.dragging = true;
        break;
      case ControlKind::Fullscreen:
        s.fullscreen_requested = true;
        break;
      case ControlKind::Close:
        s.close_requested = true;
        break;
      default:
        break;
    }
    s.cached_composition.reset();
    return;
  }
}

// Keeps motion and release events coming to this window when the pointer leaves it, with
// coordinates relative to the window. on_release has to end the grab.
void grab(Window& w) {
  XGrabPointer(w.display(), ::Window(w.id), False,
               ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
               GrabModeAsync, None, None, CurrentTime);
}

void on_press(Window& w, const XButtonEvent& event) {
  if (event.button != Button1) return;
  const auto now = Clock::now();
  // Root coordinates are used because the window itself may have moved between the two presses.
  const bool double_click = now - w.last_press <= kDoubleClickTime &&
                            std::abs(event.x_root - w.last_press_x) <= kDoubleClickDistance &&
                            std::abs(event.y_root - w.last_press_y) <= kDoubleClickDistance;
  // Forgetting the press after a double click makes a third quick click start a new pair instead
  // of toggling straight back.
  w.last_press = double_click ? Clock::time_point{} : now;
  w.last_press_x = event.x_root;
  w.last_press_y = event.y_root;

  const Hit hit = hit_test(w, event.x, event.y);
  if (hit == Hit::Caption && double_click) {
    toggle_fullscreen(w);
    return;
  }
  if (hit != Hit::Client) {
    if (w.restore && hit != Hit::Caption) return;
    // A window manager carries out the drag itself and the window learns the result from
    // ConfigureNotify. Without one, on_motion does the work from the values stored here until
    // on_release.
    if (w.window_manager) {
      x11::request_move_resize(w.connection, w.id, event.x_root, event.y_root,
                               moveresize_direction(hit));
    } else {
      w.tracking = Tracking{hit, event.x_root, event.y_root, w.rect};
      grab(w);
    }
    return;
  }
  if (card_showing(w) &&
      card_close_hit(w.client_width(), w.client_height(), w.dpi, event.x, event.y)) {
    close_window(w);
    return;
  }
  // The requests are copied out and acted on after the lock is released, because toggle_fullscreen
  // locks the overlay itself.
  bool close = false, fullscreen = false, dragging = false;
  {
    auto overlay = w.records.overlay->lock();
    if (overlay.damaged()) return;
    const auto point = client_to_video(w.client_width(), w.client_height(), event.x, event.y,
                                       overlay->video_width, overlay->video_height);
    if (!point) return;
    press_control(*overlay, point->x, point->y);
    close = overlay->close_requested;
    // Cleared as it is taken; if it stayed set, the next press on any control would toggle
    // fullscreen again.
    fullscreen = std::exchange(overlay->fullscreen_requested, false);
    dragging = overlay->dragging;
  }
  if (close) {
    close_window(w);
  } else if (fullscreen) {
    toggle_fullscreen(w);
  } else if (dragging) {
    w.capture = true;
    grab(w);
  }
}

void on_motion(Window& w, const XMotionEvent& event) {
  if (w.tracking) {
    const Tracking& t = *w.tracking;
    const int32_t dx = event.x_root - t.start_x, dy = event.y_root - t.start_y;
    Area area = t.start;
    if (t.hit == Hit::Caption) {
      area = {area.left + dx, area.top + dy, area.right + dx, area.bottom + dy};
    } else {
      const auto edge = edge_of(t.hit);
      if (t.hit == Hit::Left || t.hit == Hit::TopLeft || t.hit == Hit::BottomLeft) area.left += dx;
      if (t.hit == Hit::Right || t.hit == Hit::TopRight || t.hit == Hit::BottomRight) {
        area.right += dx;
      }
      if (t.hit == Hit::Top || t.hit == Hit::TopLeft || t.hit == Hit::TopRight) area.top += dy;
      if (t.hit == Hit::Bottom || t.hit == Hit::BottomLeft || t.hit == Hit::BottomRight) {
        area.bottom += dy;
      }
      // Keeps at least one pixel, since aspect_lock refuses empty rectangles. With edges at 100
      // and 500, dragging the left by 450 gives 550 and pushes the right to 551.
      area.right = std::max(area.right, area.left + 1);
      area.bottom = std::max(area.bottom, area.top + 1);
      if (edge) {
        // With no video size known aspect_lock returns nothing and the dragged rectangle is used
        // as it is.
        if (auto locked = aspect_lock(*edge, area, w.video_width, w.video_height)) area = *locked;
      }
    }
    move_resize(w, area);
    return;
  }
  // hit_test is skipped during a slider drag, so the hovered control does not change while the
  // pointer strays; drag_volume keeps the controls awake instead.
  if (w.capture) {
    auto overlay = w.records.overlay->lock();
    if (overlay.damaged() || !overlay->dragging) return;
    const auto point = client_to_video(w.client_width(), w.client_height(), event.x, event.y,
                                       overlay->video_width, overlay->video_height);
    if (point) drag_volume(*overlay, point->x);
    return;
  }
  // Called for its side effects on hover and activity; the result is not needed.
  hit_test(w, event.x, event.y);
}

void on_release(Window& w, const XButtonEvent& event) {
  if (event.button != Button1) return;
  if (w.tracking) {
    const Area start = w.tracking->start;
    w.tracking.reset();
    XUngrabPointer(w.display(), CurrentTime);
    // A resize replaces the box the video is fitted into; a move leaves it.
    if (w.rect.width() != start.width() || w.rect.height() != start.height()) {
      // Taken even when the new size is within a pixel of own_size, where on_configure would go
      // back to own_box.
      w.box = {w.rect.width(), w.rect.height()};
    }
    return;
  }
  bool was_dragging = false;
  {
    auto overlay = w.records.overlay->lock();
    if (!overlay.damaged()) was_dragging = std::exchange(overlay->dragging, false);
  }
  // capture is checked as well because a damaged overlay leaves was_dragging false while the
  // pointer is still grabbed.
  if (was_dragging || w.capture) {
    w.capture = false;
    XUngrabPointer(w.display(), CurrentTime);
  }
}

// The window manager carries out the window's own resize within a pixel: it keeps the aspect by
// truncating where the fit rounds.
bool is_own_size(const Window& w, Size size) {
  // For a 16:9 video in a 1000x500 box the fit rounds 888.89 to 889 and the manager may deliver
  // 888, which still counts as our own.
  return std::abs(size.width - w.own_size.width) <= 1 &&
         std::abs(size.height - w.own_size.height) <= 1;
}

void on_configure(Window& w, const XConfigureEvent& event) {
  int x = event.x, y = event.y;
  // A real event gives the position relative to the parent, which can be the manager's frame, so
  // it is translated to the root. An event sent by the window manager already holds root
  // coordinates.
  if (!event.send_event) {
    ::Window child = None;
    XTranslateCoordinates(w.display(), ::Window(w.id), DefaultRootWindow(w.display()), 0, 0, &x, &y,
                          &child);
  }
  // Compared before the rectangle is overwritten; a plain move ends below without touching the
  // box, the overlay size or the card.
  const bool resized = event.width != w.rect.width() || event.height != w.rect.height();
  w.rect = {x, y, x + event.width, y + event.height};
  if (!resized) return;
  // The fullscreen size must not become the box, or leaving fullscreen would fit the video to the
  // whole monitor.
  if (!w.restore) {
    const Size size{event.width, event.height};
    w.box = is_own_size(w, size) ? w.own_box : size;
  }
  {
    auto overlay = w.records.overlay->lock();
    if (!overlay.damaged()) {
      overlay->client_width = uint32_t(std::max(event.width, 0));
      overlay->client_height = uint32_t(std::max(event.height, 0));
    }
  }
  if (card_showing(w)) paint(w);
}

void show_first_time(Window& w) {
  // A window closed before its first show is not mapped, and repeated messages do nothing.
  if (!w.records.window->is_open() || w.shown) return;
  w.shown = true;
  if (w.monitor) {
    XMapWindow(w.display(), ::Window(w.id));
  } else {
    XMapRaised(w.display(), ::Window(w.id));
  }
  XFlush(w.display());  // the card is painted on the first Expose
}

void handle_message(Window& w, const MailboxMessage& message) {
  switch (message.code) {
    case WM_SHOW_PLAYBACK:
      show_first_time(w);
      break;
    case WM_VIDEO_SIZE:
      // The message carries the width in wparam and the height in lparam.
      apply_video_size(w, uint32_t(message.wparam), uint32_t(message.lparam));
      break;
    case WM_STAGE_CHANGED:
      if (card_showing(w)) paint(w);
      break;
    default:
      break;  // WM_NULL and anything unknown: answered, nothing to do
  }
}

void handle_event(Window& w, XEvent& event) {
  switch (event.type) {
    case Expose:
      // count tells how many Expose events still follow, so the card is painted once, on the last
      // of a series.
      if (event.xexpose.count == 0) paint(w);
      break;
    case ConfigureNotify:
      on_configure(w, event.xconfigure);
      break;
    case ButtonPress:
      on_press(w, event.xbutton);
      break;
    case ButtonRelease:
      on_release(w, event.xbutton);
      break;
    case MotionNotify:
      on_motion(w, event.xmotion);
      break;
    case KeyPress: {
      // Index 0 is the key without modifiers, so Shift and the like make no difference.
      const KeySym key = XLookupKeysym(&event.xkey, 0);
      if (key == XK_Escape) {
        // Escape first leaves fullscreen; it takes a second press to close the window.
        if (w.restore) {
          toggle_fullscreen(w);
        } else {
          close_window(w);
        }
      } else if (key == XK_F11) {
        toggle_fullscreen(w);
      }
      break;
    }
    case ClientMessage:
      // data.l is the valid view of the payload only in format 32, so the format is tested first.
      if (event.xclient.format == 32 &&
          uint64_t(event.xclient.data.l[0]) == x11::delete_window_atom(w.connection)) {
        close_window(w);
      }
      break;
    default:
      break;
  }
}

// The pointer hides over the client area while the controls sleep.
void cursor_tick(Window& w) {
  bool hide = false;
  // The pointer is queried only while the controls sleep, which saves a round trip to the server
  // on the other ticks.
  if (w.shown && !controls_awake(w)) {
    ::Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    // The query returns false when the pointer is on another screen; x and y are then not
    // positions in this window and are not looked at.
    hide = XQueryPointer(w.display(), ::Window(w.id), &root, &child, &root_x, &root_y, &x, &y,
                         &mask) &&
           x >= 0 && y >= 0 && x < w.client_width() && y < w.client_height();
  }
  // The cursor is changed only when the state flips, not on each tick.
  if (hide == w.cursor_hidden) return;
  w.cursor_hidden = hide;
  if (hide) {
    if (w.blank == 0) w.blank = x11::blank_cursor(w.connection, w.id);
    XDefineCursor(w.display(), ::Window(w.id), Cursor(w.blank));
  } else {
    XUndefineCursor(w.display(), ::Window(w.id));
  }
  XFlush(w.display());
}

WorkerReport destroy(Window& w) {
  // The record is closed and the id withdrawn before the window goes, so that the record does not
  // name a destroyed window.
  w.records.window->mark_closed();
  w.records.window->clear_window(int64_t(w.id));
  if (w.blank != 0) XFreeCursor(w.display(), Cursor(w.blank));
  XDestroyWindow(w.display(), ::Window(w.id));
  // Waits until the server has processed the destruction before the report is returned.
  XSync(w.display(), False);
  return {WorkerError::Clean, 0};
}

// The X server went away under the window: the session ends on a failure and stops the thread;
// the dead connection returns at once from every call the destruction makes.
void lose_display(Window& w, ShutdownSignal& shutdown) {
  w.records.window->mark_display_lost();
  std::unique_lock lock(shutdown.mutex);
  // request_stop sets the flag under this mutex, so a stop that came before the wait ends it at
  // once.
  shutdown.stopped.wait(lock, [&] { return shutdown.stop; });
}

void pump(Window& w, Mailbox& mailbox, ShutdownSignal& shutdown) {
  const int x_fd = ConnectionNumber(w.display());
  while (!shutdown.stop_requested()) {
    // The batch limit keeps a flood of events, such as fast pointer motion, from holding up
    // messages, the cursor tick and shutdown.
    for (int handled = 0; handled < kEventBatch && XPending(w.display()) > 0; ++handled) {
      XEvent event;
      XNextEvent(w.display(), &event);
      handle_event(w, event);
    }
    mailbox.drain([&](const MailboxMessage& message) { handle_message(w, message); });
    const auto now = Clock::now();
    if (now >= w.next_tick) {
      cursor_tick(w);
      // Counted from now and not from the missed time, so a long delay is followed by one tick
      // rather than several.
      w.next_tick = now + std::chrono::milliseconds(kCursorTickMs);
    }
    if (x11::server_lost()) {
      lose_display(w, shutdown);
      return;
    }
    // Events Xlib has already read into its queue no longer show on the socket, so poll could
    // sleep while they wait.
    if (XPending(w.display()) > 0) continue;
    pollfd fds[3] = {{x_fd, POLLIN, 0}, {mailbox.fd(), POLLIN, 0}, {shutdown.event_fd, POLLIN, 0}};
    // The timeout lets the cursor tick run when nothing arrives.
    const int ready = ::poll(fds, 3, kLoopWakeMs);
    // An interrupted poll is no failure: revents are still zero, both tests below fail and the
    // loop goes round again.
    if (ready < 0 && errno != EINTR) {
      console::err_line(fmt::format("[window] poll failed: {}", os_error_text(errno)));
      w.records.window->mark_closed();
      // The thread stays until it is told to stop, as after a lost display, and run_window then
      // destroys the window.
      std::unique_lock lock(shutdown.mutex);
      shutdown.stopped.wait(lock, [&] { return shutdown.stop; });
      return;
    }
    if (ready > 0 && (fds[2].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
      lose_display(w, shutdown);
      return;
    }
  }
}

}  // namespace

Result<std::shared_ptr<ShutdownSignal>> ShutdownSignal::create() {
  // Non-blocking, so that request_stop cannot hang in its write; the descriptor belongs to the
  // signal, whose destructor closes it.
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(os_error(errno));
  auto signal = std::make_shared<ShutdownSignal>();
  signal->event_fd = fd;
  return signal;
}

ShutdownSignal::~ShutdownSignal() {
  if (event_fd >= 0 && ::close(event_fd) != 0) {
    console::err_line(
        fmt::format("[window] failed to close shutdown event: {}", os_error_text(errno)));
  }
}

// Wakes both kinds of waiter: the condition variable reaches a thread that has given up its loop,
// the event reaches one in poll. The flag is set before either, so whoever wakes finds it. pump
// does not read the event, so it stays readable.
void ShutdownSignal::request_stop() {
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  stopped.notify_all();
  const uint64_t one = 1;
  if (::write(event_fd, &one, sizeof one) < 0) {
    console::err_line(
        fmt::format("[window] failed to signal shutdown event: {}", os_error_text(errno)));
  }
}

bool ShutdownSignal::stop_requested() {
  std::lock_guard lock(mutex);
  return stop;
}

void run_window(std::promise<Result<int64_t>> startup, std::promise<WorkerReport> completion,
                WindowRequest request, StageReporter records,
                std::shared_ptr<ShutdownSignal> shutdown) {
  // Stands for any exit that does not reach one of the assignments below.
  WorkerReport report{WorkerError::WorkerPanicked, 0};
  bool started = false;
  try {
    // A failed start is reported through the startup promise, so completion still says Clean.
    // Setting started keeps the catch block from answering startup a second time.
    const auto fail_start = [&](Error error) {
      records.window->mark_closed();
      startup.set_value(std::unexpected(std::move(error)));
      started = true;
      report = {WorkerError::Clean, 0};
    };
    auto connection = x11::connect();
    if (!connection) {
      fail_start(std::move(connection.error()));
    } else {
      auto mailbox = Mailbox::create();
      if (!mailbox) {
        fail_start(std::move(mailbox.error()));
      } else {
        Window w{std::move(*connection)};
        w.monitor = request.monitor;
        w.cascade = request.cascade;
        w.records = records;
        w.dpi = x11::xft_dpi(w.connection);
        w.window_manager = x11::window_manager_running(w.connection);
        const auto work = x11::work_area(w.connection);
        const Area area{work.x, work.y, work.x + int32_t(work.width),
                        work.y + int32_t(work.height)};
        const Size size = initial_size(request.width, request.height, w.dpi, area);
        const Point at = place_window(request.monitor, request.cascade, size, w.dpi, area);
        auto id = x11::create_popup(w.connection, {request.title,
                                                   {at.x, at.y, uint32_t(std::max(size.width, 1)),
                                                    uint32_t(std::max(size.height, 1))},
                                                   request.monitor});
        if (!id) {
          fail_start(std::move(id.error()));
        } else {
          w.id = *id;
          w.rect = {at.x, at.y, at.x + size.width, at.y + size.height};
          w.box = size;
          // Makes the ConfigureNotify for the opening size count as the window's own and not as a
          // resize by the user.
          w.own_size = size;
          w.own_box = size;
          {
            auto overlay = records.overlay->lock();
            if (!overlay.damaged()) {
              overlay->dpi_scale = float(w.dpi / 96.0);
              overlay->client_width = uint32_t(std::max(size.width, 0));
              overlay->client_height = uint32_t(std::max(size.height, 0));
            }
          }
          // Filled in before startup is answered, so whoever waits for it finds the window and its
          // mailbox in the record.
          records.window->set_window(int64_t(w.id), *mailbox);
          startup.set_value(int64_t(w.id));
          started = true;
          pump(w, **mailbox, *shutdown);
          (*mailbox)->close();
          report = destroy(w);
        }
      }
    }
  } catch (...) {
    records.window->mark_closed();
    if (!started) {
      try {
        // set_value throws if the promise was already answered before started was set; the inner
        // catch keeps that from leaving the thread function.
        startup.set_value(std::unexpected(Error("window thread died before it was ready")));
      } catch (...) {
      }
    }
    report = {WorkerError::WorkerPanicked, 0};
  }
  // Released before completion is answered, so that a waiter finds this thread no longer holding
  // the shared records.
  records = {};
  completion.set_value(report);
}

}  // namespace zorvel::window::native
