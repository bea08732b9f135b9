/*
 * Creates an undecorated window, draws pixels into it, and talks to the window manager about it.
 * Setup details such as title, close protocol, hints and pid are written as properties in
 * create_popup, which leaves the window unmapped so that they are in place before it is shown.
 * Later changes of fullscreen state or interactive moving are requests sent to the root window,
 * which the manager may ignore. The remaining functions read the surroundings: text DPI, a running
 * manager, the usable area and the window's position.
 */
#include "platform/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zorvel::x11 {
namespace {

// With False the server creates a name it does not have yet, so the atom is usable even if no
// other client has mentioned it.
Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Window managers listen for such messages on the root window, through the substructure masks, so
// the event goes there and names the window it concerns in its own field. The flush matters
// because sending expects no reply, and the event could otherwise wait in Xlib's buffer.
void send_to_root(Display* display, Window window, Atom type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, DefaultRootWindow(display), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(display);
}

}  // namespace

// Returns the Xft.dpi resource if it lies within 48 to 960, else 96. Text that is not a number
// parses as 0 and so also ends at 96.
double xft_dpi(Connection& connection) {
  // This string belongs to the display and must not be freed.
  const char* resources = XResourceManagerString(connection.get());
  if (resources == nullptr) return 96;
  XrmInitialize();
  XrmDatabase database = XrmGetStringDatabase(resources);
  double dpi = 96;
  char* type = nullptr;
  XrmValue value{};
  if (database != nullptr && XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) &&
      value.addr != nullptr) {
    // The value points into the database, so it has to be parsed before the database is destroyed
    // below.
    const double parsed = std::atof(value.addr);
    if (parsed >= 48 && parsed <= 960) dpi = parsed;
  }
  if (database != nullptr) XrmDestroyDatabase(database);
  return dpi;
}

// The property alone proves little, as it can outlive a manager that died. The window it names
// must still exist for the answer to be true.
bool window_manager_running(Connection& connection) {
  Display* display = connection.get();
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display),
                         atom(display, "_NET_SUPPORTING_WM_CHECK"), 0, 1, False, XA_WINDOW, &type,
                         &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return false;
  }
  // The window id is copied out before XFree releases the buffer. A property of another type than
  // XA_WINDOW comes back with no items, and the check is then None.
  const Window check = count == 1 ? *reinterpret_cast<Window*>(data) : None;
  XFree(data);
  XWindowAttributes attributes;
  return check != None && XGetWindowAttributes(display, check, &attributes) != 0;
}

// Narrows in steps: the whole screen, then the primary monitor if one is known, then the part of
// it inside the manager's work area.
Rect work_area(Connection& connection) {
  Display* display = connection.get();
  const auto [screen_width, screen_height] = screen_size(connection);
  Rect area{0, 0, uint32_t(screen_width), uint32_t(screen_height)};
  if (auto primary = primary_monitor(connection)) area = primary->area;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, DefaultRootWindow(display), atom(display, "_NET_WORKAREA"), 0, 4,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count >= 4) {
      // Only the first four values are read, the entry of the first desktop. A primary monitor of
      // 1920 by 1080 at the origin and a work area of 3840 by 1048 at (0, 32) give 1920 by 1048 at
      // (0, 32).
      const long* values = reinterpret_cast<long*>(data);
      const int64_t left = std::max<int64_t>(values[0], area.x);
      const int64_t top = std::max<int64_t>(values[1], area.y);
      const int64_t right = std::min<int64_t>(values[0] + values[2], area.x + int64_t(area.width));
      const int64_t bottom =
          std::min<int64_t>(values[1] + values[3], area.y + int64_t(area.height));
      // If the work area does not meet the monitor, the monitor's full area is kept, so the result
      // does not become empty or negative.
      if (right > left && bottom > top) {
        area = {int32_t(left), int32_t(top), uint32_t(right - left), uint32_t(bottom - top)};
      }
    }
    XFree(data);
  }
  return area;
}

Result<uint64_t> create_popup(Connection& connection, const PopupSpec& spec) {
  Display* display = connection.get();
  XSetWindowAttributes attributes{};
  attributes.background_pixel = spec.background;
  attributes.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | ButtonPressMask |
                          ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                          EnterWindowMask | FocusChangeMask;
  const Window window = XCreateWindow(
      display, DefaultRootWindow(display), spec.area.x, spec.area.y,
      std::max<uint32_t>(spec.area.width, 1), std::max<uint32_t>(spec.area.height, 1), 0,
      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attributes);
  if (window == None) return fail("could not create the playback window");

  // Sets the old WM_NAME first, then _NET_WM_NAME with the type UTF8_STRING, which is the type
  // window_title insists on before it uses that property.
  XStoreName(display, window, spec.title.c_str());
  XChangeProperty(display, window, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(spec.title.data()),
                  int(spec.title.size()));
  XClassHint class_hint{};
  // XClassHint wants writable char pointers, so the names live in local strings. They need to last
  // only until XSetClassHint has stored them as a property.
  std::string name = "zorvel_viewer", klass = "tavrik.zorvel";
  class_hint.res_name = name.data();
  class_hint.res_class = klass.data();
  XSetClassHint(display, window, &class_hint);
  // With this protocol announced, a close request arrives as a client message that the program can
  // act on; without it, a manager would typically cut the client's connection. delete_window_atom
  // gives the value to compare with.
  Atom protocols[] = {atom(display, "WM_DELETE_WINDOW")};
  XSetWMProtocols(display, window, protocols, 1);
  // Motif hints: decorations (flag 2) off.
  const long motif[5] = {2, 0, 0, 0, 0};
  const Atom motif_atom = atom(display, "_MOTIF_WM_HINTS");
  XChangeProperty(display, window, motif_atom, motif_atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif), 5);
  XSizeHints size{};
  // USPosition presents the position as the user's choice, which managers tend to honour where
  // they might override one set by the program.
  size.flags = PPosition | PSize | USPosition;
  size.x = spec.area.x;
  size.y = spec.area.y;
  size.width = int(spec.area.width);
  size.height = int(spec.area.height);
  XSetWMNormalHints(display, window, &size);
  XWMHints hints{};
  hints.flags = InputHint;
  // For a monitor window the manager is told not to give it keyboard focus.
  hints.input = spec.monitor ? False : True;
  XSetWMHints(display, window, &hints);
  if (spec.monitor) {
    // Writing the state directly works only before the window is mapped, when a manager reads it
    // as the initial state. Afterwards changes go through messages, as in request_fullscreen.
    const Atom above = atom(display, "_NET_WM_STATE_ABOVE");
    XChangeProperty(display, window, atom(display, "_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&above), 1);
  }
  // Format 32 data is passed as an array of long whatever the size of a long, so the pid is
  // widened first.
  const long pid = long(getpid());
  XChangeProperty(display, window, atom(display, "_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  // Waits until the server has handled the requests above, so the window exists there by the time
  // the id is returned and can be used from another connection.
  XSync(display, False);
  return uint64_t(window);
}

// Expects tightly packed rows of 4 bytes per pixel, width * 4 bytes each, and draws them at the
// window's top-left corner. The pixels are only read, and the caller may reuse them once this
// returns.
void put_pixels(Connection& connection, uint64_t window, const uint8_t* pixels, int32_t width,
                int32_t height) {
  if (width <= 0 || height <= 0) return;
  Display* display = connection.get();
  const int screen = DefaultScreen(display);
  XImage* image = XCreateImage(display, DefaultVisual(display, screen), 24, ZPixmap, 0,
                               const_cast<char*>(reinterpret_cast<const char*>(pixels)),
                               unsigned(width), unsigned(height), 32, width * 4);
  if (image == nullptr) return;
  GC gc = DefaultGC(display, screen);
  XPutImage(display, Window(window), gc, image, 0, 0, 0, 0, unsigned(width), unsigned(height));
  // XDestroyImage frees the data pointer together with the image, so it must be cleared first.
  image->data = nullptr;  // the caller owns the pixels
  XDestroyImage(image);
  XFlush(display);
}

std::optional<Rect> window_rect(Connection& connection, uint64_t window) {
  Display* display = connection.get();
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, Window(window), &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  // The attributes give a position relative to the parent, which may be a manager's frame, so the
  // origin is translated to root coordinates instead.
  if (!XTranslateCoordinates(display, Window(window), DefaultRootWindow(display), 0, 0, &x, &y,
                             &child)) {
    return std::nullopt;
  }
  return Rect{x, y, uint32_t(attributes.width), uint32_t(attributes.height)};
}

void request_fullscreen(Connection& connection, uint64_t window, bool on) {
  Display* display = connection.get();
  // The first value is the action, 1 to add the state and 0 to remove it; the fourth marks the
  // request as coming from an ordinary application.
  send_to_root(display, Window(window), atom(display, "_NET_WM_STATE"),
               {on ? 1 : 0, long(atom(display, "_NET_WM_STATE_FULLSCREEN")), 0, 1, 0});
}

void request_move_resize(Connection& connection, uint64_t window, int32_t root_x, int32_t root_y,
                         int direction) {
  Display* display = connection.get();
  // A button press leaves the pointer grabbed by this client. The grab is released before the
  // request so that the manager can take the pointer and follow the drag.
  XUngrabPointer(display, CurrentTime);
  send_to_root(display, Window(window), atom(display, "_NET_WM_MOVERESIZE"),
               {root_x, root_y, direction, Button1, 1});
}

void request_aspect(Connection& connection, uint64_t window,
                    std::optional<std::pair<uint32_t, uint32_t>> ratio) {
  Display* display = connection.get();
  XSizeHints hints{};
  long supplied = 0;
  // The existing hints are read and written back, since setting them replaces the whole property;
  // the position and size from create_popup would otherwise be lost.
  if (!XGetWMNormalHints(display, Window(window), &hints, &supplied)) hints = {};
  if (ratio) {
    const auto side = [](uint32_t value) {
      // Hint fields are int, so a larger value is held at the int maximum instead of turning
      // negative.
      return int(std::min<uint32_t>(value, uint32_t(std::numeric_limits<int>::max())));
    };
    hints.flags |= PAspect;
    hints.min_aspect = {side(ratio->first), side(ratio->second)};
    // Equal minimum and maximum leave a single permitted ratio: for 16 by 9 both are 16/9.
    hints.max_aspect = hints.min_aspect;
  } else {
    hints.flags &= ~PAspect;
  }
  XSetWMNormalHints(display, Window(window), &hints);
  XFlush(display);
}

uint64_t blank_cursor(Connection& connection, uint64_t window) {
  Display* display = connection.get();
  static const char empty[8] = {};
  // The same empty bitmap serves as shape and mask. A mask bit of 0 means the pixel is not drawn,
  // so the pointer is invisible and its colours do not matter.
  Pixmap pixmap = XCreateBitmapFromData(display, Window(window), empty, 8, 8);
  XColor black{};
  const Cursor cursor = XCreatePixmapCursor(display, pixmap, pixmap, &black, &black, 0, 0);
  // The server lets the pixmap go once the cursor is made from it. The cursor itself is not freed
  // here and passes to the caller.
  XFreePixmap(display, pixmap);
  return cursor;
}

uint64_t delete_window_atom(Connection& connection) {
  return atom(connection.get(), "WM_DELETE_WINDOW");
}

}  // namespace zorvel::x11
