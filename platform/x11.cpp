/*
 * Answers questions about windows, monitors and processes by asking the X server through Xlib,
 * XRes and RandR, and copies window pixels out. The anonymous helpers work on a raw Display; the
 * functions after them take a Connection, turn a signed 64-bit id into a Window through as_window,
 * and report a vanished window as an absent, zero, false or Gone result. That depends on the
 * process-wide error handler, which connect() installs before it opens the display. Loss of the
 * server itself travels separately, through atomics shared by the I/O error handler,
 * survive_server_loss() and server_lost().
 */
#include "platform/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/text.h"

namespace zorvel::x11 {
namespace {

// Xlib ignores the returned value. A call that waits for a reply still reports its failure to its
// caller, while a request without a reply, such as a property change, fails silently.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// What Xlib's handler for a broken connection can reach. It runs on whichever thread's call
// found the connection broken.
std::atomic<bool> lost_server{false};
// Set by survive_server_loss() and not reset here. While it is false, a broken connection takes
// the route through Xlib's own handler, which ends the process.
std::atomic<bool> survive_lost_server{false};
std::atomic<XIOErrorHandler> xlib_io_handler{nullptr};  // prints its message and exits
static_assert(std::atomic<bool>::is_always_lock_free, "the handler must not take a lock");

// Chooses between the two outcomes of a lost server: hand over to Xlib's saved handler, which
// exits, or record the loss and return. Returning is only half of surviving, because Xlib then
// runs the connection's exit handler, and that one has to return as well.
int note_lost_server(Display* display) {
  if (!survive_lost_server.load(std::memory_order_acquire)) {
    if (const XIOErrorHandler xlib = xlib_io_handler.load(std::memory_order_acquire)) {
      return xlib(display);
    }
  }
  // The release store pairs with the acquire load in server_lost(), so a thread that sees true
  // also sees what this thread wrote before it.
  lost_server.store(true, std::memory_order_release);
  // Before calling this, Xlib takes the connection's user lock for this thread, to hold every
  // other thread off while the process exits. It does not exit here (the exit handler returns)
  // and never gives the lock back, so every other thread's next call on the connection (the
  // video sink's event thread, the one that stops it) would wait for it forever.
  XUnlockDisplay(display);
  return 0;
}

// Returning marks the connection dead; the call that found it broken returns its failure.
void keep_running(Display*, void*) {}

// Memory that Xlib hands out has to go back through XFree, not delete or free, so the pointers it
// returns are wrapped in XPtr.
struct XFreeDeleter {
  void operator()(void* data) const {
    if (data != nullptr) XFree(data);
  }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

// XDestroyImage calls through the image's own function table, so it needs a real image; unique_ptr
// runs its deleter only for a non-null pointer. It frees the pixel data along with the structure.
struct DestroyImage {
  void operator()(XImage* image) const { XDestroyImage(image); }
};

// One property value as Xlib returned it. The count is in items of the given format, not bytes:
// three items of format 32 occupy three longs, which is 24 bytes where a long has 8.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  XPtr<unsigned char> data;
};

// Reads a whole property (up to 1 MiB); absent when it is missing or the window is gone.
std::optional<Property> read_property(Display* display, Window window, Atom property) {
  Property result;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is counted in 32-bit units, so 1 << 18 of them is 1 MiB; a longer value is cut
  // there, and the remainder in `after` is not looked at.
  const int status =
      XGetWindowProperty(display, window, property, 0, 1 << 18, False, AnyPropertyType,
                         &result.type, &actual_format, &count, &after, &data);
  // Ownership is taken before the checks so that the early return frees the data too. A property
  // that exists but is empty still has a buffer, since Xlib allocates one extra byte, and so comes
  // back with count 0 rather than absent.
  result.data.reset(data);
  if (status != Success || result.type == None || data == nullptr) return std::nullopt;
  result.format = actual_format;
  result.count = count;
  return result;
}

// Format-32 properties come back as an array of long, whatever the server's word size.
std::vector<unsigned long> property_longs(const Property& property) {
  // The values are copied out, so they outlive the property's buffer. Another format gives an
  // empty list, because reading its bytes as longs would run past the end of the buffer.
  std::vector<unsigned long> values;
  if (property.format != 32) return values;
  const auto* longs = reinterpret_cast<const unsigned long*>(property.data.get());
  values.assign(longs, longs + property.count);
  return values;
}

// Latin-1 byte values equal the code points U+0000 to U+00FF, so two UTF-8 bytes are enough. For
// 0xE9, the top two bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

// Prefers _NET_WM_NAME, and falls back to WM_NAME when the former is missing or has another type
// or format. An empty _NET_WM_NAME still counts as an answer, so the title is then empty and
// WM_NAME is not asked.
std::string window_title(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
  if (auto name = read_property(display, window, net_wm_name);
      name && name->format == 8 && name->type == utf8_string) {
    return repair_utf8({reinterpret_cast<const char*>(name->data.get()), name->count});
  }
  auto name = read_property(display, window, XA_WM_NAME);
  if (!name || name->format != 8) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(name->data.get()), name->count);
  // STRING is Latin-1; COMPOUND_TEXT titles are almost always its ASCII subset.
  if (name->type == XA_STRING) return latin1_to_utf8(bytes);
  return repair_utf8(bytes);
}

std::vector<std::string> window_types(Display* display, Window window) {
  std::vector<std::string> names;
  const Atom type_atom = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
  auto property = read_property(display, window, type_atom);
  if (!property) return names;
  for (const unsigned long atom : property_longs(*property)) {
    // An atom value the server does not know yields null and is skipped, so the list can be
    // shorter than the property.
    XPtr<char> name(XGetAtomName(display, static_cast<Atom>(atom)));
    if (name) names.emplace_back(name.get());
  }
  return names;
}

// Asks the XRes extension which process the window's client belongs to. The server answers this
// itself, so it works for a client that sets no _NET_WM_PID. Without the extension, on a failed
// query or without a positive pid the result is 0.
uint32_t client_pid(Display* display, Window window) {
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return 0;
  XResClientIdSpec wanted{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &wanted, &count, &values) != Success) return 0;
  uint32_t pid = 0;
  for (long i = 0; i < count; ++i) {
    if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
      const pid_t value = XResGetClientPid(&values[i]);
      if (value > 0) pid = static_cast<uint32_t>(value);
      break;
    }
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

// The window's own claim comes first, and the server's answer is used only when that claim is
// missing, has another format, is zero or does not fit 32 bits.
uint32_t owner_pid(Display* display, Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  if (auto pid = read_property(display, window, pid_atom); pid && pid->format == 32) {
    const auto values = property_longs(*pid);
    if (!values.empty() && values[0] > 0 && values[0] <= std::numeric_limits<uint32_t>::max()) {
      return static_cast<uint32_t>(values[0]);
    }
  }
  return client_pid(display, window);
}

// A window id as Xlib takes it; ids outside X's 29-bit space name no window.
std::optional<Window> as_window(int64_t id) {
  // The range check comes before the cast, so a negative or oversized id cannot turn into some
  // other window's id.
  if (id <= 0 || id > 0x1FFFFFFF) return std::nullopt;
  return static_cast<Window>(id);
}

struct Output {
  Rect area;
  std::optional<uint32_t> refresh_hz;
  bool primary = false;
};

// Collects the outputs that show a picture, in the server's order. Without RandR or its resources
// the list is empty, and callers treat that as no monitor known.
std::vector<Output> active_outputs(Display* display) {
  std::vector<Output> outputs;
  int event_base = 0, error_base = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return outputs;
  const Window root = DefaultRootWindow(display);
  // The Current variant returns the configuration the server already holds and does not make it
  // probe the hardware again, which can be slow.
  std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> resources(
      XRRGetScreenResourcesCurrent(display, root), &XRRFreeScreenResources);
  if (!resources) return outputs;
  const RROutput primary = XRRGetOutputPrimary(display, root);
  for (int i = 0; i < resources->noutput; ++i) {
    std::unique_ptr<XRROutputInfo, decltype(&XRRFreeOutputInfo)> output(
        XRRGetOutputInfo(display, resources.get(), resources->outputs[i]), &XRRFreeOutputInfo);
    // An output without a CRTC is not being driven, so it has no area on the screen. A connection
    // state of unknown is let through; only a definite disconnect is skipped.
    if (!output || output->crtc == None || output->connection == RR_Disconnected) continue;
    std::unique_ptr<XRRCrtcInfo, decltype(&XRRFreeCrtcInfo)> crtc(
        XRRGetCrtcInfo(display, resources.get(), output->crtc), &XRRFreeCrtcInfo);
    if (!crtc || crtc->width == 0 || crtc->height == 0) continue;
    Output entry;
    entry.area = {crtc->x, crtc->y, crtc->width, crtc->height};
    entry.primary = resources->outputs[i] == primary;
    // The CRTC names its mode only by id; the timings are in the resources' mode table. If no
    // entry matches, the rate stays absent.
    for (int m = 0; m < resources->nmode; ++m) {
      const XRRModeInfo& mode = resources->modes[m];
      if (mode.id == crtc->mode) {
        entry.refresh_hz = refresh_rate_hz(mode.dotClock, mode.hTotal, mode.vTotal);
      }
    }
    outputs.push_back(entry);
  }
  return outputs;
}

Monitor as_monitor(const Output& output) { return {output.area, output.refresh_hz}; }

std::optional<Monitor> primary_of(const std::vector<Output>& outputs) {
  for (const auto& output : outputs) {
    if (output.primary) return as_monitor(output);
  }
  if (outputs.empty()) return std::nullopt;
  return as_monitor(outputs.front());
}

// The shared area in pixels, 0 when the rectangles only touch. Sums are taken in 64 bits because
// an int32_t corner plus a uint32_t size can exceed 32 bits.
int64_t overlap(const Rect& a, const Rect& b) {
  const int64_t left = std::max<int64_t>(a.x, b.x);
  const int64_t top = std::max<int64_t>(a.y, b.y);
  const int64_t right = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

// Squared distance between the rectangles' centres.
int64_t distance(const Rect& a, const Rect& b) {
  // Working with doubled coordinates keeps the centre of an odd-sized rectangle a whole number.
  // The result is therefore four times the true square, which does not matter as long as it is
  // only compared with others from here.
  const int64_t dx = (2 * int64_t{a.x} + a.width) - (2 * int64_t{b.x} + b.width);
  const int64_t dy = (2 * int64_t{a.y} + a.height) - (2 * int64_t{b.y} + b.height);
  return dx * dx + dy * dy;
}

}  // namespace

void Connection::Close::operator()(_XDisplay* display) const { XCloseDisplay(display); }

// Takes ownership of the display, which is closed when the Connection is destroyed; a pointer from
// get() must not be used after that.
Connection::Connection(_XDisplay* display) : display_(display) {}

void init_threads() { XInitThreads(); }

void install_error_handler() {
  // Runs once however often connect() calls it. A second run would store note_lost_server as
  // Xlib's own handler, and the handler would then call itself without end.
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(&ignore_error);
    xlib_io_handler.store(XSetIOErrorHandler(&note_lost_server), std::memory_order_release);
  });
}

void survive_server_loss() { survive_lost_server.store(true, std::memory_order_release); }

bool server_lost() { return lost_server.load(std::memory_order_acquire); }

Result<Connection> connect() {
  install_error_handler();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = XDisplayName(nullptr);
    return fail(std::string("could not open X display '") +
                escape_foreign(name != nullptr ? name : "") + "'");
  }
  // Xlib's default exit handler would end the process even after note_lost_server returned. It is
  // a setting of each connection, so it is made here for the new display.
  XSetIOErrorExitHandler(display, &keep_running, nullptr);
  return Connection(display);
}

// Works in two steps: gather candidate ids, then question each window in turn. Windows can close
// at any point between, so the later reads may come back empty for a window that passed the
// attribute check.
Result<std::vector<WindowFacts>> top_level_windows(Connection& connection) {
  Display* display = connection.get();
  const Window root = DefaultRootWindow(display);
  std::vector<Window> candidates;
  const Atom client_list = XInternAtom(display, "_NET_CLIENT_LIST", False);
  // A client list that is present but empty is accepted as it stands: the result is then an empty
  // list, not the root's children.
  if (auto list = read_property(display, root, client_list); list && list->format == 32) {
    for (const unsigned long id : property_longs(*list)) candidates.push_back(id);
  } else {
    Window root_return = 0, parent_return = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root_return, &parent_return, &children, &count)) {
      return fail("could not list the X server's top-level windows");
    }
    XPtr<Window> owned(children);
    candidates.assign(children, children + count);
  }
  std::vector<WindowFacts> windows;
  for (const Window window : candidates) {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) continue;  // gone mid-scan
    WindowFacts facts;
    facts.id = static_cast<int64_t>(window);
    facts.viewable = attributes.map_state == IsViewable;
    facts.override_redirect = attributes.override_redirect != 0;
    facts.width = attributes.width;
    facts.height = attributes.height;
    Window owner = None;
    // Both conditions are needed, since a hint may exist and still name None as the owner.
    facts.transient = XGetTransientForHint(display, window, &owner) != 0 && owner != None;
    facts.types = window_types(display, window);
    facts.title = window_title(display, window);
    facts.pid = owner_pid(display, window);
    windows.push_back(std::move(facts));
  }
  return windows;
}

// Pixels per second divided by pixels per frame. With a clock of 148500000 and totals of 2200 by
// 1125, a frame is 2475000 pixels and the rate is 60. The product is formed in 64 bits, as two
// 32-bit totals can overflow 32.
std::optional<uint32_t> refresh_rate_hz(uint64_t dot_clock, uint32_t h_total, uint32_t v_total) {
  const uint64_t divisor = uint64_t{h_total} * v_total;
  if (divisor == 0) return std::nullopt;
  const double rate = std::round(static_cast<double>(dot_clock) / static_cast<double>(divisor));
  // Converting a double that is out of range for the integer type is undefined, so this test must
  // stay ahead of the cast.
  if (rate > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(rate);
}

std::optional<Monitor> primary_monitor(Connection& connection) {
  return primary_of(active_outputs(connection.get()));
}

// Falls back to the primary monitor when the window is gone or the id is invalid, so a result is
// absent only when there are no active outputs.
std::optional<Monitor> monitor_of_window(Connection& connection, int64_t window) {
  Display* display = connection.get();
  const auto outputs = active_outputs(display);
  const auto id = as_window(window);
  XWindowAttributes attributes;
  Window child = None;
  int x = 0, y = 0;
  if (!id || !XGetWindowAttributes(display, *id, &attributes) ||
      !XTranslateCoordinates(display, *id, DefaultRootWindow(display), 0, 0, &x, &y, &child)) {
    return primary_of(outputs);
  }
  const Rect area{x, y, static_cast<uint32_t>(attributes.width),
                  static_cast<uint32_t>(attributes.height)};
  const Output* best = nullptr;
  // A larger overlap wins, and centre distance breaks ties, which also settles the case where no
  // output overlaps at all. With 1920-wide outputs side by side, a window at x = 1800 that is 400
  // wide covers 120 columns of the first and 280 of the second, so the second is taken. On a full
  // tie the earlier output stays.
  for (const auto& output : outputs) {
    if (best == nullptr || overlap(output.area, area) > overlap(best->area, area) ||
        (overlap(output.area, area) == overlap(best->area, area) &&
         distance(output.area, area) < distance(best->area, area))) {
      best = &output;
    }
  }
  if (best == nullptr) return std::nullopt;
  return as_monitor(*best);
}

std::optional<std::pair<int32_t, int32_t>> window_size(Connection& connection, int64_t window) {
  const auto id = as_window(window);
  XWindowAttributes attributes;
  if (!id || !XGetWindowAttributes(connection.get(), *id, &attributes)) return std::nullopt;
  return std::pair{attributes.width, attributes.height};
}

WindowState window_state(Connection& connection, int64_t window) {
  const auto id = as_window(window);
  XWindowAttributes attributes;
  if (!id || !XGetWindowAttributes(connection.get(), *id, &attributes)) return WindowState::Gone;
  // IsViewable requires the window and all its ancestors to be mapped, so a mapped window inside
  // an unmapped parent counts as Hidden.
  return attributes.map_state == IsViewable ? WindowState::Shown : WindowState::Hidden;
}

Rect intersection(const Rect& a, const Rect& b) {
  const int64_t left = std::max<int64_t>(a.x, b.x);
  const int64_t top = std::max<int64_t>(a.y, b.y);
  const int64_t right = std::min<int64_t>(int64_t{a.x} + a.width, int64_t{b.x} + b.width);
  const int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.height, int64_t{b.y} + b.height);
  // Rectangles that merely share an edge count as not meeting. This test also keeps the unsigned
  // casts below from receiving a negative width or height.
  if (right <= left || bottom <= top) return Rect{a.x, a.y, 0, 0};
  return Rect{static_cast<int32_t>(left), static_cast<int32_t>(top),
              static_cast<uint32_t>(right - left), static_cast<uint32_t>(bottom - top)};
}

// The state starts as Gone and changes only once the facts for it are in hand. A window that
// closes halfway can thus come back as Gone with its last width and height filled in, so callers
// should look at the state first.
Placement window_placement(Connection& connection, int64_t window) {
  Display* display = connection.get();
  Placement placement;
  const auto id = as_window(window);
  XWindowAttributes attributes;
  if (!id || !XGetWindowAttributes(display, *id, &attributes)) return placement;
  placement.width = attributes.width;
  placement.height = attributes.height;
  if (attributes.map_state != IsViewable) {
    placement.state = WindowState::Hidden;
    return placement;
  }
  // The screen is the window's root: its size follows the server's (a RandR change), where
  // the display's own figures are those of when the connection opened.
  Window root = None, child = None;
  int x = 0, y = 0, root_x = 0, root_y = 0;
  unsigned int root_width = 0, root_height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, attributes.root, &root, &root_x, &root_y, &root_width, &root_height,
                    &border, &depth) ||
      !XTranslateCoordinates(display, *id, attributes.root, 0, 0, &x, &y, &child)) {
    return placement;  // gone meanwhile
  }
  placement.state = WindowState::Shown;
  // The translation gave the window's origin on the root; negated, it is the root's origin as seen
  // from the window. For an 800 by 600 window at (-100, 50) on a 1920 by 1080 screen, the screen
  // is at (100, -50), and the visible part is 700 by 600 at (100, 0).
  const Rect screen{-x, -y, root_width, root_height};
  placement.on_screen = intersection(
      Rect{0, 0, static_cast<uint32_t>(attributes.width), static_cast<uint32_t>(attributes.height)},
      screen);
  return placement;
}

// The destination must have room for part.height rows spaced stride bytes apart, the last needing
// only part.width * 4 bytes. The checks come before the first copy, so on false the destination is
// untouched.
bool read_window_part(Connection& connection, int64_t window, const Rect& part,
                      uint8_t* destination, size_t stride) {
  const auto id = as_window(window);
  if (!id || part.width == 0 || part.height == 0) return false;
  std::unique_ptr<XImage, DestroyImage> image(XGetImage(
      connection.get(), *id, part.x, part.y, part.width, part.height, AllPlanes, ZPixmap));
  // Also makes sure that a source row holds at least part.width * 4 bytes, so the copies below
  // stay inside the image.
  if (!image || image->bits_per_pixel != 32 || image->bytes_per_line < 0 ||
      static_cast<uint64_t>(image->bytes_per_line) < uint64_t{part.width} * 4) {
    return false;
  }
  const size_t row = size_t{part.width} * 4;
  // Rows are copied one by one because the image's row length and the stride may differ. A part
  // 300 pixels wide going into a picture 1920 wide copies 1200 bytes and then moves on by 7680,
  // leaving the rest of that row alone.
  for (uint32_t line = 0; line < part.height; ++line) {
    std::memcpy(
        destination + line * stride,
        image->data + static_cast<size_t>(line) * static_cast<size_t>(image->bytes_per_line), row);
  }
  return true;
}

// Reads figures Xlib keeps with the open display, so no request goes to the server.
std::pair<int32_t, int32_t> screen_size(Connection& connection) {
  Display* display = connection.get();
  return {DisplayWidth(display, DefaultScreen(display)),
          DisplayHeight(display, DefaultScreen(display))};
}

uint32_t window_pid(Connection& connection, int64_t window) {
  Display* display = connection.get();
  const auto id = as_window(window);
  if (!id) return 0;
  XWindowAttributes attributes;
  // A window that is already gone ends here with 0, before owner_pid looks for a process.
  if (!XGetWindowAttributes(display, *id, &attributes)) return 0;
  return owner_pid(display, *id);
}

}  // namespace zorvel::x11
