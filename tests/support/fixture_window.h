#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace zorvel::test {

// One top-level window for a test to find, capture or close.
struct WindowParams {
  std::string title;  // empty: no title at all
  int width = 640;
  int height = 480;
  int x = 0;
  int y = 0;
  std::optional<uint32_t> pid;  // _NET_WM_PID; absent leaves the X client's own pid
  bool latin1_name = false;     // title only as WM_NAME of type STRING (Latin-1)
  bool map = true;
  bool override_redirect = false;
  std::optional<int64_t> transient_for;
  std::optional<std::string> type;  // e.g. "_NET_WM_WINDOW_TYPE_UTILITY"
  uint32_t color = 0x3366cc;        // background, so captures are not blank
  // Colours of the top left, top right, bottom left and bottom right quarters, drawn once the
  // window is mapped and again after each resize (only for a mapped, uncovered window).
  std::optional<std::array<uint32_t, 4>> quarters;
};

// Windows on the given X display, owned by this process's own connection; they go with it.
// Use from one thread at a time.
class FixtureWindows {
 public:
  explicit FixtureWindows(const std::string& display);
  ~FixtureWindows();
  FixtureWindows(const FixtureWindows&) = delete;
  FixtureWindows& operator=(const FixtureWindows&) = delete;

  int64_t create(const WindowParams& params);
  void destroy(int64_t window);
  // Moves the window's top-left corner to x, y of the screen (no window manager places it).
  void move(int64_t window, int x, int y);
  // Gives the window a new size, as its program would; its quarters follow.
  void resize(int64_t window, int width, int height);
  // Publishes a window manager's client list (_NET_CLIENT_LIST) on the root window.
  void set_client_list(const std::vector<int64_t>& windows);

 private:
  struct Close {
    void operator()(_XDisplay* display) const;
  };
  std::unique_ptr<_XDisplay, Close> display_;
  std::map<int64_t, std::array<uint32_t, 4>> quarters_;
};

}  // namespace zorvel::test
