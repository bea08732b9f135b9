#include "tests/support/fixture_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <stdexcept>

namespace zorvel::test {

namespace {

// Lays the window's children out as its quarters, in the order they were made.
void place_quarters(Display* display, Window window, int width, int height) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return;
  const int left = width / 2, top = height / 2;
  for (unsigned i = 0; i < count && i < 4; ++i) {
    const bool right = i % 2 == 1, bottom = i >= 2;
    XMoveResizeWindow(display, children[i], right ? left : 0, bottom ? top : 0,
                      static_cast<unsigned>(std::max(1, right ? width - left : left)),
                      static_cast<unsigned>(std::max(1, bottom ? height - top : top)));
  }
  if (children != nullptr) XFree(children);
}

}  // namespace

void FixtureWindows::Close::operator()(_XDisplay* display) const { XCloseDisplay(display); }

FixtureWindows::FixtureWindows(const std::string& display)
    : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("could not open display " + display);
}

FixtureWindows::~FixtureWindows() = default;

int64_t FixtureWindows::create(const WindowParams& params) {
  Display* display = display_.get();
  XSetWindowAttributes attributes{};
  attributes.background_pixel = params.color;
  attributes.override_redirect = params.override_redirect ? True : False;
  const Window window = XCreateWindow(
      display, DefaultRootWindow(display), params.x, params.y, static_cast<unsigned>(params.width),
      static_cast<unsigned>(params.height), 0, CopyFromParent, InputOutput, CopyFromParent,
      CWBackPixel | CWOverrideRedirect, &attributes);
  if (!params.title.empty()) {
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
  if (params.quarters) {
    for (const uint32_t colour : *params.quarters) {
      XMapWindow(display, XCreateSimpleWindow(display, window, 0, 0, 1, 1, 0, 0, colour));
    }
    place_quarters(display, window, params.width, params.height);
  }
  if (params.map) XMapWindow(display, window);
  XSync(display, False);
  return static_cast<int64_t>(window);
}

void FixtureWindows::destroy(int64_t window) {
  XDestroyWindow(display_.get(), static_cast<Window>(window));
  XSync(display_.get(), False);
}

void FixtureWindows::resize(int64_t window, int width, int height) {
  Display* display = display_.get();
  XResizeWindow(display, static_cast<Window>(window), static_cast<unsigned>(width),
                static_cast<unsigned>(height));
  place_quarters(display, static_cast<Window>(window), width, height);
  XSync(display, False);
}

void FixtureWindows::set_client_list(const std::vector<int64_t>& windows) {
  Display* display = display_.get();
  std::vector<long> ids(windows.begin(), windows.end());
  XChangeProperty(display, DefaultRootWindow(display),
                  XInternAtom(display, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(ids.data()), static_cast<int>(ids.size()));
  XSync(display, False);
}

}  // namespace zorvel::test
