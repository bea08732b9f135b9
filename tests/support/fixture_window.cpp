/*
 * Creates and changes X11 windows with chosen properties, so that another client of the display
 * can find them. Requests go through one Xlib connection, and each public operation ends by
 * waiting for the server to process them. Windows are named by their X id widened to int64_t. The
 * colours of a window painted in quarters are kept under that id, because a resize has to paint
 * them again.
 */
#include "tests/support/fixture_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <stdexcept>

namespace zorvel::test {

namespace {

// Paints the window's quarters, as a program draws its picture. Nothing covers the fixture's
// windows, so what is drawn stays until the window changes size.
void paint_quarters(Display* display, Window window, const std::array<uint32_t, 4>& colours,
                    int width, int height) {
  // The index holds the position: its low bit picks the right half and 2 or more the bottom, so 0
  // to 3 run top left, top right, bottom left, bottom right. The right and bottom parts take the
  // remainder of an odd size: a width of 5 gives 2 and 3, leaving no unpainted column.
  const GC gc = XCreateGC(display, window, 0, nullptr);
  const int left = width / 2, top = height / 2;
  for (int i = 0; i < 4; ++i) {
    const bool right = i % 2 == 1, bottom = i >= 2;
    XSetForeground(display, gc, colours[size_t(i)]);
    XFillRectangle(display, window, gc, right ? left : 0, bottom ? top : 0,
                   static_cast<unsigned>(right ? width - left : left),
                   static_cast<unsigned>(bottom ? height - top : top));
  }
  XFreeGC(display, gc);
}

}  // namespace

void FixtureWindows::Close::operator()(_XDisplay* display) const { XCloseDisplay(display); }

FixtureWindows::FixtureWindows(const std::string& display)
    : display_(XOpenDisplay(display.c_str())) {
  // A null pointer means the display could not be opened; unique_ptr does not call Close for it.
  if (!display_) throw std::runtime_error("could not open display " + display);
}

FixtureWindows::~FixtureWindows() = default;

int64_t FixtureWindows::create(const WindowParams& params) {
  Display* display = display_.get();
  XSetWindowAttributes attributes{};
  attributes.background_pixel = params.color;
  attributes.override_redirect = params.override_redirect ? True : False;
  // The mask must name each attribute that is set, or the server ignores it. Depth and visual come
  // from the root window.
  const Window window = XCreateWindow(
      display, DefaultRootWindow(display), params.x, params.y, static_cast<unsigned>(params.width),
      static_cast<unsigned>(params.height), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWBackPixel | CWOverrideRedirect, &attributes);
  if (!params.title.empty()) {
    // The bytes of the title are passed on unconverted, so the caller supplies them in the
    // encoding that the property type declares.
    if (params.latin1_name) {
      XChangeProperty(display, window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(params.title.data()),
                      static_cast<int>(params.title.size()));
    } else {
      XChangeProperty(display, window, XInternAtom(display, "_NET_WM_NAME", False),
                      XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(params.title.data()),
                      static_cast<int>(params.title.size()));
    }
  }
  if (params.pid) {
    // Xlib reads format 32 data as an array of long, even where long has 64 bits. Passing the
    // address of the uint32_t itself would make it read past the value there.
    const long pid = *params.pid;
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (params.transient_for) {
    XSetTransientForHint(display, window, static_cast<Window>(*params.transient_for));
  }
  if (params.type) {
    const Atom type = XInternAtom(display, params.type->c_str(), False);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&type), 1);
  }
  if (params.map) XMapWindow(display, window);
  if (params.quarters) {
    // Remembered for resize. Painting comes after mapping, since anything drawn on an unmapped
    // window is lost.
    quarters_[static_cast<int64_t>(window)] = *params.quarters;
    XSync(display, False);
    paint_quarters(display, window, *params.quarters, params.width, params.height);
  }
  // Xlib buffers requests, so without this round trip another connection might not find the window
  // yet when the caller uses the returned id.
  XSync(display, False);
  return static_cast<int64_t>(window);
}

void FixtureWindows::destroy(int64_t window) {
  XDestroyWindow(display_.get(), static_cast<Window>(window));
  XSync(display_.get(), False);
}

void FixtureWindows::move(int64_t window, int x, int y) {
  XMoveWindow(display_.get(), static_cast<Window>(window), x, y);
  XSync(display_.get(), False);
}

void FixtureWindows::resize(int64_t window, int width, int height) {
  Display* display = display_.get();
  XResizeWindow(display, static_cast<Window>(window), static_cast<unsigned>(width),
                static_cast<unsigned>(height));
  XSync(display, False);
  // A resize can discard what was drawn, and the quarters have new bounds anyway, so they are
  // painted again once the server has applied the size. Windows created without quarters have no
  // entry and keep their plain background.
  if (auto quarters = quarters_.find(window); quarters != quarters_.end()) {
    paint_quarters(display, static_cast<Window>(window), quarters->second, width, height);
    XSync(display, False);
  }
}

void FixtureWindows::set_client_list(const std::vector<int64_t>& windows) {
  Display* display = display_.get();
  // Widened to long for the same format 32 rule as the pid. The whole list is replaced, and an
  // empty one leaves a property with no elements.
  std::vector<long> ids(windows.begin(), windows.end());
  XChangeProperty(display, DefaultRootWindow(display),
                  XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  XSync(display, False);
}

}  // namespace zorvel::test
