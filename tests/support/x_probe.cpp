/*
 * Watches and drives windows from outside the program under test, over one Xlib connection.
 * Queries wait for the server's reply and turn a failure into an empty result, while the input and
 * window requests end in sync(), so the server has processed them before the next call. That does
 * not mean the receiving program has reacted yet, which is why a test polls for the effect with
 * eventually().
 */
#include "tests/support/x_probe.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <thread>

namespace zorvel::test {
namespace {

// The search of the root is depth 0 and looks at its children, so with 3 the deepest windows
// looked at are four levels below the root.
constexpr int kFrameDepth = 3;

}  // namespace

void quiet_x_errors() {
  // The handler is process-wide and covers failed requests only; a lost connection goes to Xlib's
  // separate I/O error handler.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

void XProbe::Close::operator()(_XDisplay* display) const { XCloseDisplay(display); }

XProbe::XProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
  if (!display_) throw std::runtime_error("could not open " + display);
}

XProbe::~XProbe() = default;

std::optional<uint64_t> XProbe::wait_for_window(const std::string& title,
                                                std::chrono::milliseconds limit) {
  Display* display = display_.get();
  std::optional<uint64_t> found;
  // A window manager puts each top-level window into a frame of its own, a few levels down.
  std::function<void(Window, int)> search = [&](Window parent, int depth) {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // A window may vanish between being listed and being queried; its branch is then skipped and
    // the next poll starts again from the root.
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return;
    for (unsigned i = 0; i < count && !found; ++i) {
      char* name = nullptr;
      XWindowAttributes attributes;
      if (XFetchName(display, children[i], &name) && name != nullptr) {
        // The title must match exactly. IsViewable also requires every ancestor to be mapped, so a
        // window whose frame is not shown yet does not count.
        if (title == name && XGetWindowAttributes(display, children[i], &attributes) &&
            attributes.map_state == IsViewable) {
          found = children[i];
        }
        XFree(name);
      }
      if (!found && depth < kFrameDepth) search(children[i], depth + 1);
    }
    if (children != nullptr) XFree(children);
  };
  eventually(
      [&] {
        search(DefaultRootWindow(display), 0);
        return found.has_value();
      },
      limit);
  return found;
}

std::optional<XProbe::Geometry> XProbe::geometry(uint64_t window) {
  Display* display = display_.get();
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, Window(window), &attributes)) return std::nullopt;
  int x = 0, y = 0;
  Window child = None;
  // The attributes give a position relative to the parent, which is the frame under a window
  // manager. Translating the window's own origin gives root coordinates: at (5, 30) inside a
  // borderless frame at (100, 50) it becomes (105, 80), which move_to() and click() can build on.
  XTranslateCoordinates(display, Window(window), DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return Geometry{x, y, attributes.width, attributes.height, attributes.map_state == IsViewable};
}

std::optional<XProbe::Aspect> XProbe::aspect(uint64_t window) {
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(display_.get(), Window(window), &hints, &supplied)) return std::nullopt;
  // Without this flag the aspect fields carry no meaning, even though the hints were read.
  if ((hints.flags & PAspect) == 0) return std::nullopt;
  return Aspect{hints.min_aspect.x, hints.min_aspect.y, hints.max_aspect.x, hints.max_aspect.y};
}

std::vector<uint8_t> XProbe::pixels(uint64_t window, int* width, int* height) {
  auto g = geometry(window);
  // XGetImage on an unmapped window is an X error, so it is ruled out first.
  if (!g || !g->mapped) return {};
  XImage* image = XGetImage(display_.get(), Window(window), 0, 0, unsigned(g->width),
                            unsigned(g->height), AllPlanes, ZPixmap);
  if (image == nullptr) return {};
  std::vector<uint8_t> out(size_t(g->width) * size_t(g->height) * 4);
  for (int y = 0; y < g->height; ++y) {
    const auto* row =
        reinterpret_cast<const uint8_t*>(image->data) + size_t(y) * image->bytes_per_line;
    // Copies row by row because bytes_per_line may include padding, while the result is packed at
    // four bytes a pixel: for a width of 100, row 2 starts at byte 800.
    std::copy(row, row + size_t(g->width) * 4, out.begin() + ptrdiff_t(size_t(y) * g->width * 4));
  }
  XDestroyImage(image);
  // Written only on success; after an empty result the caller's values are unchanged.
  if (width != nullptr) *width = g->width;
  if (height != nullptr) *height = g->height;
  return out;
}

std::optional<std::array<uint8_t, 3>> XProbe::pixel(uint64_t window, int x, int y) {
  XImage* image = XGetImage(display_.get(), Window(window), x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  // The lowest byte goes first in the result: 0x112233 becomes {0x33, 0x22, 0x11}.
  const unsigned long value = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  return std::array<uint8_t, 3>{uint8_t(value & 0xff), uint8_t((value >> 8) & 0xff),
                                uint8_t((value >> 16) & 0xff)};
}

void XProbe::move_to(int root_x, int root_y) {
  // Screen -1 is the one the pointer is on, and CurrentTime as the delay means at once.
  XTestFakeMotionEvent(display_.get(), -1, root_x, root_y, CurrentTime);
  sync();
}

// Press and release are separate so that a test can drag: button(true), move_to(), button(false).
void XProbe::button(bool down) {
  XTestFakeButtonEvent(display_.get(), 1, down ? True : False, CurrentTime);
  sync();
}

void XProbe::click(int root_x, int root_y) {
  move_to(root_x, root_y);
  button(true);
  button(false);
}

void XProbe::key(unsigned long keysym) {
  // Finds the key that carries the keysym but presses no modifier, so a capital letter's keysym
  // types whatever its key gives without Shift.
  const KeyCode code = XKeysymToKeycode(display_.get(), keysym);
  XTestFakeKeyEvent(display_.get(), code, True, CurrentTime);
  XTestFakeKeyEvent(display_.get(), code, False, CurrentTime);
  sync();
}

bool XProbe::input_free() {
  Display* display = display_.get();
  const Window root = DefaultRootWindow(display);
  // A grab fails while another client holds the device. Each successful one is released right
  // away, and the sync() below makes sure the releases have taken effect before the answer is
  // used.
  const bool pointer = XGrabPointer(display, root, False, ButtonPressMask, GrabModeAsync,
                                    GrabModeAsync, None, None, CurrentTime) == GrabSuccess;
  if (pointer) XUngrabPointer(display, CurrentTime);
  const bool keyboard =
      XGrabKeyboard(display, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  if (keyboard) XUngrabKeyboard(display, CurrentTime);
  sync();
  return pointer && keyboard;
}

void XProbe::resize(uint64_t window, int width, int height) {
  XResizeWindow(display_.get(), Window(window), unsigned(width), unsigned(height));
  sync();
}

void XProbe::request_close(uint64_t window) {
  Display* display = display_.get();
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = Window(window);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window, so this needs
  // the program's own window, not its frame. The program decides what to do with it.
  XSendEvent(display, Window(window), False, NoEventMask, &event);
  sync();
}

bool XProbe::cursor_hidden() {
  XFixesCursorImage* image = XFixesGetCursorImage(display_.get());
  if (image == nullptr) return false;
  bool transparent = true;
  for (size_t i = 0; i < size_t(image->width) * image->height; ++i) {
    // Each element holds one ARGB pixel with alpha in bits 24 to 31, so a single pixel with
    // nonzero alpha makes the cursor visible.
    if ((image->pixels[i] >> 24) != 0) transparent = false;
  }
  XFree(image);
  return transparent;
}

std::optional<int> XProbe::client_count() {
  int count = 0;
  XResClient* clients = nullptr;
  if (XResQueryClients(display_.get(), &count, &clients) == 0) return std::nullopt;
  if (clients != nullptr) XFree(clients);
  return count;
}

// False keeps events that are already queued instead of discarding them.
void XProbe::sync() { XSync(display_.get(), False); }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Checked before the deadline, so the condition runs at least once even with a limit of zero.
    // With 50 ms and a quick condition, the checks fall at about 0, 20, 40 and 60 ms.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace zorvel::test
