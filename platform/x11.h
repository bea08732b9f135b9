#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct _XDisplay;

namespace zorvel::x11 {

// One connection to the X server named by DISPLAY. Xlib errors on it (a window that closes
// while we look at it) make the failing call report failure instead of ending the process.
class Connection {
 public:
  explicit Connection(_XDisplay* display);
  _XDisplay* get() const { return display_.get(); }

 private:
  struct Close {
    void operator()(_XDisplay* display) const;
  };
  std::unique_ptr<_XDisplay, Close> display_;
};

Result<Connection> connect();

// Makes Xlib thread-safe. Called once, before the process's first Xlib call or thread that
// makes one.
void init_threads();

// Xlib's default error handler exits the process; this one lets the failing call return its
// failure. Installed once per process, before any connection (also GStreamer's) is used.
void install_error_handler();

// A connection that breaks (the X server went away) ends the process with Xlib's message,
// unless the process took this on itself: from this call on, the handler above only notes the
// loss (server_lost()) and the call returns. That takes a returning exit handler on each
// connection too, set while it still works: connect() gives ours one, and the program gives
// every other connection one as it opens (GStreamer's video sink keeps one of its own). Every
// later call on a broken connection returns at once, so nothing waits on a dead server.
void survive_server_loss();

// True once a connection of the process found the X server gone (after survive_server_loss()).
// Never cleared: a server that went away does not come back for the connections that used it.
bool server_lost();

// What the window list needs to know of one top-level window.
struct WindowFacts {
  int64_t id = 0;
  bool viewable = false;
  bool override_redirect = false;
  bool transient = false;          // WM_TRANSIENT_FOR is set
  std::vector<std::string> types;  // _NET_WM_WINDOW_TYPE atom names
  std::string title;               // valid UTF-8 (malformed bytes replaced); empty when none
  uint32_t pid = 0;                // 0 when unknown
  int32_t width = 0;
  int32_t height = 0;
};

// Top-level windows in the window manager's client list, or the root's children (bottom to
// top) when no window manager keeps one. A window that vanishes during the scan is left out.
Result<std::vector<WindowFacts>> top_level_windows(Connection& connection);

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct Monitor {
  Rect area;
  std::optional<uint32_t> refresh_hz;  // absent when the mode does not say
};

// The primary RandR output (or the first active one when none is marked primary).
std::optional<Monitor> primary_monitor(Connection& connection);
// The active output showing most of the window, else the nearest one to it.
std::optional<Monitor> monitor_of_window(Connection& connection, int64_t window);

// The refresh rate of a mode, rounded to whole Hz; a zero divisor means the server does not
// know (Xvfb reports one).
std::optional<uint32_t> refresh_rate_hz(uint64_t dot_clock, uint32_t h_total, uint32_t v_total);

// The window's inside size, absent when the window does not exist.
std::optional<std::pair<int32_t, int32_t>> window_size(Connection& connection, int64_t window);
// The size of the whole screen (all outputs).
std::pair<int32_t, int32_t> screen_size(Connection& connection);
enum class WindowState { Gone, Hidden, Shown };
// Whether the window still exists and is mapped on screen.
WindowState window_state(Connection& connection, int64_t window);

// Where a window lies against its screen, in the window's own coordinates. X keeps no pixels of
// a window's part off the screen (there is no compositor to keep them), and reading a
// rectangle that reaches off it fails as a whole.
struct Placement {
  WindowState state = WindowState::Gone;
  int32_t width = 0;
  int32_t height = 0;
  Rect on_screen;  // the part of the window the screen shows; 0 by 0 when none (or not Shown)
};
Placement window_placement(Connection& connection, int64_t window);

// The part of `a` that lies in `b`; 0 by 0 (at `a`'s corner) when they do not meet.
Rect intersection(const Rect& a, const Rect& b);

// Copies a part of the window that lies on the screen into a picture of 4 bytes per pixel,
// `destination` being where the part's top-left pixel goes and `stride` the bytes from one row
// of the picture to the next. False when X refuses (the window moved off or closed since it
// was placed) or its pixels are not 4 bytes.
bool read_window_part(Connection& connection, int64_t window, const Rect& part,
                      uint8_t* destination, size_t stride);

// The id of the process owning the window: _NET_WM_PID, else the X client's pid; 0 if unknown.
uint32_t window_pid(Connection& connection, int64_t window);

}  // namespace zorvel::x11
