// What hosting costs per viewer: a real `zorvel host` sharing a 1920x1080 Xvfb window at 30 fps
// with software H.264 (the window's picture scrolls and fresh noise comes in, so every frame
// changes), a real relay, and 0, 1, 4, 8 and 16 viewers (webrtcbin receivers in this
// process that depayload and count frames), all on 127.0.0.1. Prints the host process's CPU and
// resident memory at each count, the cost of each viewer over none and of each viewer beyond the
// first, and the longest pause between two frames at a viewer that stays while others join or
// leave.
// Usage: host_bench [seconds per measurement, default 5]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/media_commands.h"
#include "platform/runtime.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_viewer.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace zorvel;
using namespace zorvel::test;
using Clock = std::chrono::steady_clock;

constexpr int kFps = 30;
constexpr int kViewerCounts[] = {1, 4, 8, 16};
// A viewer counts as watching once this many frames have arrived.
constexpr std::uint64_t kWatchingFrames = 15;
constexpr auto kJoinLimit = 30s;
// Time for the host to settle after viewers came or went, before a measurement.
constexpr auto kSettle = 2s;
// Viewers that join and leave beside the others while gaps are measured.
constexpr int kChurnRounds = 5;
// How long after a viewer came or went its effect on the others is still looked for.
constexpr auto kAfterChange = 500ms;

// Keeps the shared window moving as a video would: every frame time the picture scrolls left by a
// strip (a copy inside the X server) and a strip of fresh noise comes in on the right. Drawn on a
// connection of its own, in this process, so none of it counts as the host's.
class Painter {
 public:
  Painter(const std::string& display, std::int64_t window, int width, int height)
      : thread_([this, display, window, width, height] { paint(display, window, width, height); }) {
  }
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

 private:
  static constexpr int kStrip = 16;
  static constexpr int kBlock = 4;

  void paint(const std::string& display_name, std::int64_t window, int width, int height) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (display == nullptr) return;
    const auto drawable = static_cast<Window>(window);
    GC gc = XCreateGC(display, drawable, 0, nullptr);
    std::vector<std::uint32_t> pixels(std::size_t(kStrip) * height);
    XImage* strip =
        XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(pixels.data()), kStrip, height, 32, 0);
    std::uint32_t seed = 2463534242u;
    auto next = Clock::now();
    while (!stop_) {
      // Blocks of 4x4 pixels, one random colour each: noise an encoder has to work for.
      for (int y = 0; y < height; y += kBlock) {
        for (int x = 0; x < kStrip; x += kBlock) {
          seed ^= seed << 13;
          seed ^= seed >> 17;
          seed ^= seed << 5;
          for (int row = y; row < std::min(height, y + kBlock); ++row)
            std::fill_n(pixels.begin() + row * kStrip + x, kBlock, seed & 0xffffff);
        }
      }
      XCopyArea(display, drawable, drawable, gc, kStrip, 0, unsigned(width - kStrip),
                unsigned(height), 0, 0);
      XPutImage(display, drawable, gc, strip, 0, 0, width - kStrip, 0, kStrip, unsigned(height));
      XFlush(display);
      next += std::chrono::milliseconds(1000 / kFps);
      std::this_thread::sleep_until(next);
    }
    strip->data = nullptr;  // the pixels belong to the vector
    XDestroyImage(strip);
    XFreeGC(display, gc);
    XCloseDisplay(display);
  }

  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

struct Usage {
  double cores = 0;  // CPU time over wall time
  double rss_mb = 0;
  // The part of `cores` spent on the viewers' own streaming threads (named after their viewer):
  // payloading, encryption and sending for each of them, without the encoder's swings.
  double viewer_thread_cores = 0;
};

// The host names each viewer's elements, and so their streaming threads, "viewer-<peer>".
constexpr std::string_view kViewerThreads = "viewer-";

Usage measure(pid_t host, std::chrono::seconds span) {
  const auto cpu_before = process_cpu_time(host);
  const auto viewers_before = threads_cpu_time(host, kViewerThreads);
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  const auto cpu = process_cpu_time(host) - cpu_before;
  const auto viewers = threads_cpu_time(host, kViewerThreads) - viewers_before;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  return {std::chrono::duration<double>(cpu).count() / wall,
          double(process_memory(host).rss_kib) * 1024.0 / 1e6,
          std::chrono::duration<double>(viewers).count() / wall};
}

bool join(std::vector<std::unique_ptr<TestViewer>>& viewers, Runtime& runtime,
          const std::string& url, const std::string& code) {
  viewers.push_back(
      std::make_unique<TestViewer>(runtime, url, code, TestViewer::Options{.decode = false}));
  if (viewers.back()->wait_for_frames(kWatchingFrames, kJoinLimit)) return true;
  const auto stats = viewers.back()->stats();
  std::lock_guard lock(stats->mutex);
  std::fprintf(
      stderr, "a joining viewer received %llu video frames and %llu streams within %lld s\n",
      static_cast<unsigned long long>(stats->video_frames),
      static_cast<unsigned long long>(stats->streams), static_cast<long long>(kJoinLimit.count()));
  return false;
}

// The longest gap between two frames at any of the staying viewers while `change` runs (one
// viewer joining or leaving) and shortly after.
template <class Change>
std::chrono::milliseconds gap_during(const std::vector<std::unique_ptr<TestViewer>>& staying,
                                     Change change) {
  for (const auto& viewer : staying) viewer->start_measuring_gaps();
  change();
  std::this_thread::sleep_for(kAfterChange);
  std::chrono::milliseconds longest{0};
  for (const auto& viewer : staying) longest = std::max(longest, viewer->max_gap());
  return longest;
}

std::string describe(std::vector<std::chrono::milliseconds> gaps) {
  if (gaps.empty()) return "none measured";
  std::sort(gaps.begin(), gaps.end());
  return fmt::format("median {} ms, max {} ms over {}", gaps[gaps.size() / 2].count(),
                     gaps.back().count(), gaps.size());
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds span(argc > 1 ? std::max(1, std::atoi(argv[1])) : 5);
  if (!init_gstreamer()) return 1;
  Xvfb xvfb;
  FixtureWindows windows(xvfb.display());
  const auto window = windows.create({.title = "shared", .width = 1920, .height = 1080});
  Painter painter(xvfb.display(), window, 1920, 1080);
  RelayProcess relay;
  TempDir no_sound;
  HostProcess host(relay.port(), window,
                   {"--codec", "h264", "--fps", std::to_string(kFps), "--no-audio"},
                   {{"DISPLAY", xvfb.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}});
  if (host.code().empty()) {
    std::fprintf(stderr, "the host did not start:\n%s", host.process().err().c_str());
    return 1;
  }
  const pid_t pid = host.process().pid();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay.port());
  setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  setenv("ZORVEL_STUN_SERVER", "", 1);
  const auto host_failed = [&] {
    std::fprintf(stderr, "the host said:\n%s%s", host.process().out().c_str(),
                 host.process().err().c_str());
    return 1;
  };
  Runtime runtime(2);
  std::vector<std::unique_ptr<TestViewer>> viewers;

  fmt::print("host 1920x1080 at {} fps, software H.264, {} s per measurement\n", kFps,
             span.count());
  fmt::print("{:>8} {:>12} {:>10} {:>16}\n", "viewers", "CPU (cores)", "RSS (MB)",
             "viewer threads");
  const Usage waiting = measure(pid, span);
  fmt::print("{:>8} {:>12.3f} {:>10.1f}  (before the first viewer: pipeline not started)\n", 0,
             waiting.cores, waiting.rss_mb);
  // Capture and encode run from the first viewer on and go on after the last has left.
  if (!join(viewers, runtime, url, host.code())) return host_failed();
  viewers.clear();
  std::this_thread::sleep_for(kSettle);
  const Usage none = measure(pid, span);
  fmt::print("{:>8} {:>12.3f} {:>10.1f}  (capture and encode, after a viewer has left)\n", 0,
             none.cores, none.rss_mb);
  std::fflush(stdout);

  struct Row {
    int viewers;
    Usage usage;
  };
  std::vector<Row> rows;
  std::vector<std::chrono::milliseconds> join_gaps;
  std::vector<std::chrono::milliseconds> leave_gaps;
  for (const int count : kViewerCounts) {
    while (int(viewers.size()) < count) {
      std::vector<std::unique_ptr<TestViewer>> joining;
      bool joined = false;
      join_gaps.push_back(
          gap_during(viewers, [&] { joined = join(joining, runtime, url, host.code()); }));
      if (!joined) return host_failed();
      if (viewers.empty()) join_gaps.pop_back();  // nobody stayed to see it
      viewers.push_back(std::move(joining.front()));
    }
    std::this_thread::sleep_for(kSettle);
    rows.push_back({count, measure(pid, span)});
    fmt::print("{:>8} {:>12.3f} {:>10.1f} {:>16.3f}\n", count, rows.back().usage.cores,
               rows.back().usage.rss_mb, rows.back().usage.viewer_thread_cores);
    std::fflush(stdout);
  }

  // The room is full at 16: one leaves first to make room for guests that join and leave, then
  // the others leave in turn.
  const auto leave_one = [&] {
    auto leaving = std::move(viewers.back());
    viewers.pop_back();
    leave_gaps.push_back(gap_during(viewers, [&] { leaving->leave(); }));
  };
  leave_one();
  for (int round = 0; round < kChurnRounds; ++round) {
    std::vector<std::unique_ptr<TestViewer>> guest;
    bool joined = false;
    join_gaps.push_back(
        gap_during(viewers, [&] { joined = join(guest, runtime, url, host.code()); }));
    if (!joined) return host_failed();
    leave_gaps.push_back(gap_during(viewers, [&] { guest.front()->leave(); }));
  }
  while (viewers.size() > 1) leave_one();

  fmt::print("\ncapture + encode with no viewer: {:.3f} cores (target <= 1)\n", none.cores);
  for (const auto& row : rows) {
    fmt::print(
        "each viewer of {:>2}: {:>5.1f} % of a core, {:>5.1f} MB (targets <= 3 %, <= 20 MB)\n",
        row.viewers, 100.0 * (row.usage.cores - none.cores) / row.viewers,
        (row.usage.rss_mb - none.rss_mb) / row.viewers);
  }
  // What one more viewer adds once the host already serves some: the first viewer also starts
  // the costs that come with any audience (the periodic keyframes), which the rows above share
  // out among their viewers.
  const auto& first = rows.front();
  const auto& last = rows.back();
  fmt::print("each viewer beyond the first (1 to {}): {:.1f} % of a core, {:.1f} MB\n",
             last.viewers,
             100.0 * (last.usage.cores - first.usage.cores) / (last.viewers - first.viewers),
             (last.usage.rss_mb - first.usage.rss_mb) / (last.viewers - first.viewers));
  // The streaming threads alone show what each viewer costs without the encoder's swings; what
  // they leave out is the encoder's hand-over of each frame to every viewer's queue.
  std::vector<double> thread_shares;
  for (const auto& row : rows)
    thread_shares.push_back(100.0 * row.usage.viewer_thread_cores / row.viewers);
  fmt::print("each viewer's own streaming thread (1 to {} viewers): {:.1f} to {:.1f} % of a core\n",
             last.viewers, std::ranges::min(thread_shares), std::ranges::max(thread_shares));
  fmt::print(
      "longest frame gap at the staying viewers while one joined: {}; while one left: {} "
      "(target none over 100 ms)\n",
      describe(join_gaps), describe(leave_gaps));
  return 0;
}
