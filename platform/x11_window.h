#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/x11.h"

namespace zorvel::x11 {

// The X side of the playback window: one borderless top-level window on the window thread's own
// connection. Everything here runs on that thread.

// The dpi for sizing: the Xft.dpi resource, else 96.
double xft_dpi(Connection& connection);
// _NET_WORKAREA within the primary output when a window manager publishes one, else the
// primary output, else the whole screen.
Rect work_area(Connection& connection);
// Whether a window manager runs (_NET_SUPPORTING_WM_CHECK names a live window).
bool window_manager_running(Connection& connection);

struct PopupSpec {
  std::string title;
  Rect area;
  bool monitor = false;  // always above, never takes the focus
  uint32_t background = 0x070708;
};
// Creates the window unmapped: no decorations, WM_CLASS ("zorvel_viewer", "tavrik.zorvel"),
// WM_DELETE_WINDOW, the input events the window handles. Synced before it returns, so that
// another connection may use the id at once.
Result<uint64_t> create_popup(Connection& connection, const PopupSpec& spec);

// Copies B,G,R,A rows (width x 4 bytes each) into the window at (0, 0).
void put_pixels(Connection& connection, uint64_t window, const uint8_t* pixels, int32_t width,
                int32_t height);

// The window's outer rectangle on the root.
std::optional<Rect> window_rect(Connection& connection, uint64_t window);

// Asks the window manager to toggle _NET_WM_STATE_FULLSCREEN.
void request_fullscreen(Connection& connection, uint64_t window, bool on);
// Hands a move (direction 8) or an edge resize (0-7, clockwise from top-left) to the window
// manager, which then tracks the pointer itself.
void request_move_resize(Connection& connection, uint64_t window, int32_t root_x, int32_t root_y,
                         int direction);

// Asks the window manager to keep the window's sides in the ratio width:height (WM_NORMAL_HINTS
// PAspect, minimum = maximum) for the resizes it makes, or, absent, to keep none. The window's
// other size hints stay as they are.
void request_aspect(Connection& connection, uint64_t window,
                    std::optional<std::pair<uint32_t, uint32_t>> ratio);

// An invisible cursor for hiding the pointer over the window.
uint64_t blank_cursor(Connection& connection, uint64_t window);

// The atom of WM_DELETE_WINDOW, to recognise the close request.
uint64_t delete_window_atom(Connection& connection);

}  // namespace zorvel::x11
