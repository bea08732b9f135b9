// Rendering rate and CPU cost of `zorvel preview` drawing its 1920x1080 60 fps test pattern into
// its 1280x720 window on a private Xvfb: once with the controls asleep (the overlay passes the
// video through) and once with them pinned open (the overlay blends its cached composition into
// every frame).
//
// Rendered frames are counted with the X DAMAGE extension on the preview window: every picture
// the video sink puts into the window is one damage report covering the window (smaller ones are
// not counted). CPU is the preview process's user plus system time over the same span (read
// from /proc); the X server's copy of each picture is not included. Each run starts the real
// program (release build), waits 2 s, measures, then closes the window as a user would
// (WM_DELETE_WINDOW) and expects status 0.
//
//   preview_bench [seconds of each run, default 10]
// Target: 60 rendered frames per second.

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/relay_process.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace {

using namespace zorvel::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 720;
constexpr double kTargetFps = 60;
constexpr auto kWarmUp = 2s;
constexpr auto kWindowLimit = 20s;
constexpr auto kExitLimit = 10s;
constexpr auto kPoll = 1ms;

struct DisplayDeleter {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

struct Figures {
  double fps = 0;
  double cpu_ms_per_frame = 0;
  double cpu_percent = 0;  // of one core
  std::optional<int> status;
  std::string failure;
};

// Counts the damage reports that cover at least half of the window, from the end of the warm-up
// for `run`; returns them with the CPU the process used meanwhile.
Figures count_frames(const std::string& display, uint64_t window, pid_t pid,
                     std::chrono::seconds run) {
  std::unique_ptr<Display, DisplayDeleter> x(XOpenDisplay(display.c_str()));
  int event_base = 0, error_base = 0;
  if (!x || !XDamageQueryExtension(x.get(), &event_base, &error_base)) {
    return {.failure = "the X server has no DAMAGE extension"};
  }
  const Damage damage = XDamageCreate(x.get(), Window(window), XDamageReportRawRectangles);
  XSync(x.get(), False);
  const auto measure_from = Clock::now() + kWarmUp;
  const auto measure_to = measure_from + run;
  std::optional<std::chrono::milliseconds> cpu_from;
  size_t frames = 0;
  while (Clock::now() < measure_to) {
    if (!cpu_from && Clock::now() >= measure_from) cpu_from = process_cpu_time(pid);
    if (XPending(x.get()) == 0) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    XEvent event;
    XNextEvent(x.get(), &event);
    if (event.type != event_base + XDamageNotify || !cpu_from) continue;
    const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
    if (2 * notify.area.width * notify.area.height >= kWindowWidth * kWindowHeight) ++frames;
  }
  const auto cpu = process_cpu_time(pid) - cpu_from.value_or(0ms);
  XDamageDestroy(x.get(), damage);
  XSync(x.get(), False);
  if (frames == 0) return {.failure = "no frame was rendered"};
  const double seconds = std::chrono::duration<double>(run).count();
  return {.fps = double(frames) / seconds,
          .cpu_ms_per_frame = double(cpu.count()) / double(frames),
          .cpu_percent = 100.0 * double(cpu.count()) / 1000.0 / seconds};
}

Figures measure(const Xvfb& xvfb, bool pinned, std::chrono::seconds run) {
  XProbe probe(xvfb.display());
  std::vector<std::string> args{"preview",
                                "--size",
                                "1920x1080",
                                "--window",
                                fmt::format("{}x{}", kWindowWidth, kWindowHeight),
                                "--fps",
                                "60"};
  if (pinned) args.push_back("--pin");
  ZorvelProcess preview(args, xvfb.env());
  const auto window = probe.wait_for_window("zorvel - preview", kWindowLimit);
  if (!window) return {.failure = "the preview window did not appear: " + preview.err()};
  Figures figures = count_frames(xvfb.display(), *window, preview.pid(), run);
  probe.request_close(*window);
  figures.status = preview.wait_exit(kExitLimit);
  if (!figures.status) figures.failure += " (preview did not end)";
  return figures;
}

void print_row(const char* controls, const Figures& f) {
  if (!f.failure.empty()) {
    fmt::print("controls {:<7} failed: {}\n", controls, f.failure);
    return;
  }
  fmt::print(
      "controls {:<7} rendered {:5.1f} fps (target {:.0f})  CPU {:5.2f} ms per frame  "
      "{:5.1f} % of a core  exit status {}\n",
      controls, f.fps, kTargetFps, f.cpu_ms_per_frame, f.cpu_percent, *f.status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds run(argc > 1 ? std::atoi(argv[1]) : 10);
  Xvfb xvfb;
  fmt::print("zorvel preview, 1920x1080 at 60 fps into a {}x{} window, {} s per run\n",
             kWindowWidth, kWindowHeight, run.count());
  print_row("asleep", measure(xvfb, false, run));
  std::fflush(stdout);
  print_row("pinned", measure(xvfb, true, run));
  return 0;
}
