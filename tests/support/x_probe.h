#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace zorvel::test {

// A test's own connection to an X server: finds windows, reads their pixels back (XGetImage)
// and injects input with XTEST, as a user would.
class XProbe {
 public:
  explicit XProbe(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  // The first mapped top-level window with this title, waiting up to `limit`.
  std::optional<uint64_t> wait_for_window(const std::string& title,
                                          std::chrono::milliseconds limit);
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
  };
  std::optional<Geometry> geometry(uint64_t window);
  // The ratio the window asks the window manager to keep in its resizes (WM_NORMAL_HINTS
  // PAspect, as minimum and maximum), absent when it asks none.
  struct Aspect {
    int min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool operator==(const Aspect&) const = default;
  };
  std::optional<Aspect> aspect(uint64_t window);
  // B,G,R,X rows of the window's inside; empty when it cannot be read.
  std::vector<uint8_t> pixels(uint64_t window, int* width = nullptr, int* height = nullptr);
  std::optional<std::array<uint8_t, 3>> pixel(uint64_t window, int x, int y);  // B,G,R

  void move_to(int root_x, int root_y);
  void button(bool down);
  void click(int root_x, int root_y);
  void key(unsigned long keysym);
  // Whether no client holds the pointer or the keyboard (a window manager holds both while it
  // carries out a drag, and keys then go to it). Finds out by grabbing both for a moment.
  bool input_free();
  // Resizes a window from outside, as a tiling manager's layout or `xdotool windowsize` does: a
  // configure request that a running window manager carries out (within the window's hints).
  void resize(uint64_t window, int width, int height);
  // The window manager's close request (WM_DELETE_WINDOW).
  void request_close(uint64_t window);
  // Whether the pointer's current image is fully transparent (XFixes), as a hidden cursor is.
  bool cursor_hidden();
  // How many clients the server has (XRes), this probe's own connection included.
  std::optional<int> client_count();
  void sync();

 private:
  struct Close {
    void operator()(_XDisplay* display) const;
  };
  std::unique_ptr<_XDisplay, Close> display_;
};

// Makes a failed X request of this process a failed call (a probe's read then comes back
// empty) instead of the end of the process, as Xlib's own handler has it: for a test whose
// probe reads a window that a child may close at any moment. Not for a process whose own X
// code has a handler of its own.
void quiet_x_errors();

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit);

}  // namespace zorvel::test
