#include "tests/support/window_manager.h"

#include <X11/Xlib.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "platform/x11.h"
#include "platform/x11_window.h"
#include "tests/support/x_probe.h"

namespace zorvel::test {
namespace {

constexpr auto kReadyLimit = std::chrono::seconds(10);
// How long a window mapped to try the manager may take to be framed before another try.
constexpr auto kFrameLimit = std::chrono::milliseconds(500);

constexpr const char* kSettings = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <resistance>
    <strength>0</strength>
    <screen_edge_strength>0</screen_edge_strength>
  </resistance>
  <mouse>
    <context name="Client">
      <mousebind button="Left" action="Press">
        <action name="Focus"/>
        <action name="Raise"/>
      </mousebind>
    </context>
  </mouse>
</openbox_config>
)";

// Maps a window and waits for the manager to put it into a frame of its own.
bool frames_a_window(Display* display) {
  const Window window =
      XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XMapWindow(display, window);
  XSync(display, False);
  const bool framed = eventually(
      [&] {
        Window root = None, parent = None;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count)) return false;
        if (children != nullptr) XFree(children);
        return parent != root;
      },
      kFrameLimit);
  XDestroyWindow(display, window);
  XSync(display, False);
  return framed;
}

}  // namespace

WindowManager::WindowManager(const Xvfb& server) {
  const std::string settings = home_.path() + "/rc.xml";
  std::ofstream(settings) << kSettings;
  process_ = std::make_unique<Background>(
      "openbox", std::vector<std::string>{"--sm-disable", "--config-file", settings},
      EnvChanges{{"DISPLAY", server.display()},
                 {"HOME", home_.path()},
                 {"XDG_CONFIG_HOME", home_.path()},
                 {"XDG_CACHE_HOME", home_.path()}});
  auto connection = x11::connect();
  if (!connection) throw std::runtime_error("could not connect to " + server.display());
  // It announces itself before it takes windows over, and a window mapped in between stays
  // unmapped and unmanaged: it is ready once it has framed a window.
  const bool ready = eventually(
      [&] {
        return x11::window_manager_running(*connection) && frames_a_window(connection->get());
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kReadyLimit));
  if (!ready) throw std::runtime_error("openbox did not start: " + process_->err());
}

WindowManager::~WindowManager() = default;

}  // namespace zorvel::test
