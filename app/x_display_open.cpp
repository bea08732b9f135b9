// Every X connection the program opens goes through here, also those that libraries open for
// themselves (GStreamer's video sink keeps one of its own). Xlib ends the process when a
// connection breaks unless that connection has an exit handler that returns, and it reads that
// handler before it calls the process-wide one: a connection we never see would end the process
// on the sink's thread, without the session's error or teardown. So each connection gets a
// returning one as it opens, and a broken connection then answers every later call at once.
// Lives in the program itself, whose symbols come before those of the libraries it loads.
#include <X11/Xlib.h>
#include <dlfcn.h>

namespace {

struct RealX11 {
  Display* (*open)(const char*) = nullptr;
  void (*set_exit_handler)(Display*, XIOErrorExitHandler, void*) = nullptr;
};

const RealX11& real_x11() {
  static const RealX11 real = [] {
    RealX11 found;
    // Already loaded by whoever is opening a connection; the handle is never closed.
    void* library = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return found;
    found.open = reinterpret_cast<Display* (*)(const char*)>(::dlsym(library, "XOpenDisplay"));
    found.set_exit_handler = reinterpret_cast<void (*)(Display*, XIOErrorExitHandler, void*)>(
        ::dlsym(library, "XSetIOErrorExitHandler"));
    return found;
  }();
  return real;
}

void keep_running(Display*, void*) {}

}  // namespace

extern "C" Display* XOpenDisplay(const char* name) {
  const RealX11& real = real_x11();
  if (real.open == nullptr) return nullptr;
  Display* display = real.open(name);
  if (display != nullptr && real.set_exit_handler != nullptr) {
    real.set_exit_handler(display, &keep_running, nullptr);
  }
  return display;
}
