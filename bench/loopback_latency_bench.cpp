// Glass-to-glass latency of `zorvel loopback --show` against the plain RTP floor, measured in the
// same run at 720p30 and 1080p30 with software H.264.
//
// Method. On an X server wide enough that the captured window and the playback window sit side
// by side (neither may cover the other: X keeps no hidden contents), a thread of this process draws
// the monotonic clock into the captured window every 2 ms: the milliseconds (24 bits) as a row of
// black and white blocks across the middle of the window, and the same bits inverted in the row
// below. Another thread reads the same two rows back from the playback window every 2 ms
// (XGetImage of a thin band); a frame counts only when the second row is the exact inverse of the
// first, so a torn or blurred frame is never taken for a time. Latency = the time the value
// appears on the playback window minus the value. Both threads run at 2 ms, so a figure may be up
// to about 4 ms late; that bias is the same for the floor and for the loopback.
//
// The floor is a plain GStreamer pipeline in this process, fed by the same capture bin and
// encoder settings as the loopback (the program's own builder) and shown the same way:
// capture -> encoder -> RTP payloader -> udpsink on 127.0.0.1 -> udpsrc -> rtpjitterbuffer
// latency=100 -> depayloader -> parser -> avdec_h264 -> ximagesink (sync) in a 1280x720 window.
// The loopback is the real program (release build), WebRTC on 127.0.0.1, no STUN, no audio.
//
// Printed per size and path: p50/p95/p99 latency, frames lost (frames that should have been
// shown at 30 fps over the measured span but were not seen), time to first frame (from start to
// the first readable frame on the playback window); then the ratios loopback/floor with the
// targets (p50 within 5 %, p95 within 10 %, first frame within 1 s).
//
//   xvfb-run -a -s "-screen 0 3220x1080x24 -dpi 96 -noreset" loopback_latency_bench
// with an optional argument: the seconds of each run (default 12).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gst/video/videooverlay.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/gst/handles.h"
#include "app/peer.h"
#include "app/pipeline.h"
#include "app/quality.h"
#include "tests/support/x_probe.h"
#include "tests/support/zorvel_process.h"

namespace {

using namespace zorvel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBits = 24;
constexpr uint32_t kMask = (1u << kBits) - 1;
constexpr uint32_t kFps = 30;
constexpr auto kPeriod = 2ms;
constexpr auto kWarmUp = 2s;
// The playback side (program window or floor window) sits at the left, the captured window
// right of it.
constexpr int kPlaybackWidth = 1280;
constexpr int kPlaybackHeight = 720;

uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000) & kMask;
}

// Where the blocks are, in a picture of the given size.
struct Layout {
  int width, height;
  int block_width() const { return width / (kBits + 2); }
  int block_height() const { return height / 10; }
  int row_top(int row) const { return height / 2 - block_height() + row * block_height(); }
};

struct DisplayDeleter {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayDeleter>;

// The captured window, redrawn with the clock every 2 ms by its own thread.
class ClockWindow {
 public:
  ClockWindow(const std::string& display, int width, int height)
      : display_(XOpenDisplay(display.c_str())), layout_{width, height} {
    if (!display_) throw std::runtime_error("cannot open display " + display);
    Display* d = display_.get();
    const int screen = DefaultScreen(d);
    window_ = XCreateSimpleWindow(d, RootWindow(d, screen), kPlaybackWidth + 10, 0,
                                  static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                                  BlackPixel(d, screen), 0x808080);
    XStoreName(d, window_, "latency clock");
    XMapWindow(d, window_);
    white_ = XCreateGC(d, window_, 0, nullptr);
    XSetForeground(d, white_, WhitePixel(d, screen));
    black_ = XCreateGC(d, window_, 0, nullptr);
    XSetForeground(d, black_, BlackPixel(d, screen));
    XSync(d, False);
    thread_ = std::thread([this] { run(); });
  }
  ~ClockWindow() {
    stop_ = true;
    thread_.join();
    XFreeGC(display_.get(), white_);
    XFreeGC(display_.get(), black_);
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
  }
  ClockWindow(const ClockWindow&) = delete;
  ClockWindow& operator=(const ClockWindow&) = delete;

  Window id() const { return window_; }

 private:
  void run() {
    Display* d = display_.get();
    const int bw = layout_.block_width();
    const int bh = layout_.block_height();
    while (!stop_) {
      const uint32_t value = now_ms();
      std::vector<XRectangle> ones, zeros;
      for (int row = 0; row < 2; ++row) {
        const uint32_t bits = row == 0 ? value : (~value & kMask);
        for (int i = 0; i < kBits; ++i) {
          XRectangle r{static_cast<short>(bw * (i + 1)), static_cast<short>(layout_.row_top(row)),
                       static_cast<unsigned short>(bw), static_cast<unsigned short>(bh)};
          ((bits >> (kBits - 1 - i)) & 1u ? ones : zeros).push_back(r);
        }
      }
      XFillRectangles(d, window_, white_, ones.data(), static_cast<int>(ones.size()));
      XFillRectangles(d, window_, black_, zeros.data(), static_cast<int>(zeros.size()));
      XSync(d, False);
      std::this_thread::sleep_for(kPeriod);
    }
  }

  DisplayPtr display_;
  Layout layout_;
  Window window_ = 0;
  GC white_{}, black_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Sample {
  Clock::time_point seen;
  uint32_t latency_ms;
};

// Reads the blocks back from the playback window every 2 ms and keeps one sample per new value.
class ClockReader {
 public:
  ClockReader(const std::string& display, Window window, Layout source)
      : display_(XOpenDisplay(display.c_str())), window_(window), source_(source) {
    thread_ = std::thread([this] { run(); });
  }
  ~ClockReader() {
    stop_ = true;
    thread_.join();
  }
  ClockReader(const ClockReader&) = delete;
  ClockReader& operator=(const ClockReader&) = delete;

  std::vector<Sample> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  void run() {
    Display* d = display_.get();
    // The playback window shows the picture scaled to its width (16:9 in 16:9: no bars).
    const double scale = static_cast<double>(kPlaybackWidth) / source_.width;
    const int band_top = static_cast<int>(source_.row_top(0) * scale);
    const int band_height = static_cast<int>(2 * source_.block_height() * scale);
    std::optional<uint32_t> last;
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    while (!stop_) {
      XImage* image = XGetImage(d, window_, 0, band_top, kPlaybackWidth,
                                static_cast<unsigned>(band_height), AllPlanes, ZPixmap);
      const auto seen = Clock::now();
      const uint32_t now = now_ms();
      if (image != nullptr) {
        uint32_t rows[2] = {0, 0};
        for (int row = 0; row < 2; ++row) {
          const int y = static_cast<int>((row + 0.5) * source_.block_height() * scale);
          for (int i = 0; i < kBits; ++i) {
            const int x = static_cast<int>((i + 1.5) * source_.block_width() * scale);
            const unsigned long pixel = XGetPixel(image, x, std::min(y, band_height - 1));
            const unsigned luma = ((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff);
            rows[row] = (rows[row] << 1) | (luma > 3 * 128 ? 1u : 0u);
          }
        }
        XDestroyImage(image);
        if (rows[1] == (~rows[0] & kMask) && rows[0] != last) {
          last = rows[0];
          std::lock_guard lock(mutex_);
          samples_.push_back({seen, (now - rows[0]) & kMask});
        }
      }
      std::this_thread::sleep_for(kPeriod);
    }
  }

  DisplayPtr display_;
  Window window_;
  Layout source_;
  mutable std::mutex mutex_;
  std::vector<Sample> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Figures {
  double p50 = 0, p95 = 0, p99 = 0;
  size_t frames = 0;
  long lost = 0;
  double first_frame_ms = -1;
  std::string failure;
};

Figures summarise(const std::vector<Sample>& all, Clock::time_point started) {
  Figures f;
  if (all.empty()) {
    f.failure = "no frame was read back";
    return f;
  }
  f.first_frame_ms = std::chrono::duration<double, std::milli>(all.front().seen - started).count();
  const auto from = all.front().seen + kWarmUp;
  std::vector<uint32_t> latencies;
  for (const auto& s : all) {
    if (s.seen >= from) latencies.push_back(s.latency_ms);
  }
  if (latencies.size() < 10) {
    f.failure =
        fmt::format("too few frames after the warm-up ({} in all, the first after {:.0f} ms)",
                    all.size(), f.first_frame_ms);
    return f;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return static_cast<double>(latencies[static_cast<size_t>(q * (latencies.size() - 1))]);
  };
  f.p50 = at(0.50);
  f.p95 = at(0.95);
  f.p99 = at(0.99);
  f.frames = latencies.size();
  const double span = std::chrono::duration<double>(all.back().seen - from).count();
  f.lost = std::max(0L, static_cast<long>(span * kFps + 0.5) + 1 - static_cast<long>(f.frames));
  return f;
}

uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

GstElement* add(GstElement* pipeline, const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) {
    fmt::print(stderr, "missing element {}\n", factory);
    std::exit(1);
  }
  gst_bin_add(GST_BIN(pipeline), element);
  return element;
}

// The plain RTP path, shown in a window of the benchmark's own at the playback position.
Figures measure_floor(const std::string& display, const ClockWindow& source, Layout layout,
                      std::chrono::seconds run) {
  QualityArgs args;
  args.no_audio = true;
  args.codec = "H264";
  args.fps = kFps;
  auto settings = resolve_quality(args, static_cast<int64_t>(source.id()));
  if (!settings) return {.failure = settings.error().message()};
  auto capture = build_capture_bin(*settings);
  if (!capture) return {.failure = capture.error().message()};
  auto payloader = make_payloader(settings->codec);
  if (!payloader) return {.failure = payloader.error().message()};

  DisplayPtr x(XOpenDisplay(display.c_str()));
  const Window shown = XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), 0, 0,
                                           kPlaybackWidth, kPlaybackHeight, 0, 0, 0);
  XMapWindow(x.get(), shown);
  XSync(x.get(), False);

  const uint16_t port = free_udp_port();
  gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* p = pipeline.get();
  gst_bin_add_many(GST_BIN(p), capture->bin.get(), payloader->get(), nullptr);
  GstElement* udpsink = add(p, "udpsink");
  g_object_set(udpsink, "host", "127.0.0.1", "port", static_cast<gint>(port), "sync", FALSE,
               "async", FALSE, nullptr);
  GstElement* udpsrc = add(p, "udpsrc");
  auto caps = rtp_caps_for_codec(settings->codec, kFps);
  g_object_set(udpsrc, "address", "127.0.0.1", "port", static_cast<gint>(port), "caps", caps.get(),
               nullptr);
  GstElement* jitter = add(p, "rtpjitterbuffer");
  g_object_set(jitter, "latency", 100u, nullptr);
  GstElement* depay = add(p, "rtph264depay");
  GstElement* parse = add(p, "h264parse");
  GstElement* decode = add(p, "avdec_h264");
  GstElement* convert = add(p, "videoconvert");
  GstElement* scale = add(p, "videoscale");
  GstElement* sink = add(p, "ximagesink");
  g_object_set(sink, "sync", TRUE, "force-aspect-ratio", TRUE, nullptr);
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), shown);
  if (!gst_element_link_many(capture->bin.get(), payloader->get(), udpsink, nullptr) ||
      !gst_element_link_many(udpsrc, jitter, depay, parse, decode, convert, scale, sink, nullptr)) {
    return {.failure = "could not link the floor pipeline"};
  }
  const auto started = Clock::now();
  ClockReader reader(display, shown, layout);
  gst_element_set_state(p, GST_STATE_PLAYING);
  std::this_thread::sleep_for(run);
  auto samples = reader.samples();
  gst_element_set_state(p, GST_STATE_NULL);
  XDestroyWindow(x.get(), shown);
  XSync(x.get(), False);
  return summarise(samples, started);
}

Figures measure_loopback(const std::string& display, const ClockWindow& source, Layout layout,
                         std::chrono::seconds run) {
  test::XProbe probe(display);
  test::EnvChanges env;
  env["DISPLAY"] = display;
  env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
  env["ZORVEL_STUN_SERVER"] = "";
  const auto started = Clock::now();
  // A second longer than measured: the run counts from its own start.
  test::ZorvelProcess loopback(
      {"loopback", "--hwnd", std::to_string(source.id()), "--codec", "H264", "--no-audio", "--fps",
       std::to_string(kFps), "--show", "--seconds", std::to_string(run.count() + 1)},
      env);
  auto window = probe.wait_for_window("zorvel - loopback", 30s);
  if (!window) {
    return {.failure = "the playback window did not appear: " + loopback.out() + loopback.err()};
  }
  std::optional<Figures> figures;
  {
    ClockReader reader(display, static_cast<Window>(*window), layout);
    std::this_thread::sleep_for(run);
    figures = summarise(reader.samples(), started);
  }
  if (!loopback.wait_exit(20s)) figures->failure += " (loopback did not end)";
  return *figures;
}

void print_row(const char* size, const char* path, const Figures& f) {
  if (!f.failure.empty()) {
    fmt::print("{:<6} {:<9} failed: {}\n", size, path, f.failure);
    return;
  }
  fmt::print(
      "{:<6} {:<9} p50 {:6.1f} ms  p95 {:6.1f} ms  p99 {:6.1f} ms  frames {:4}  lost {:3}  "
      "first frame {:6.0f} ms\n",
      size, path, f.p50, f.p95, f.p99, f.frames, f.lost, f.first_frame_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds run(argc > 1 ? std::atoi(argv[1]) : 12);
  if (XInitThreads() == 0) return 1;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    fmt::print(stderr, "needs an X server (DISPLAY)\n");
    return 1;
  }
  {
    DisplayPtr x(XOpenDisplay(display));
    // The playback side at the left, the 1080p source right of it.
    if (!x || DisplayWidth(x.get(), 0) < kPlaybackWidth + 10 + 1920) {
      fmt::print(stderr, "needs a screen at least {} pixels wide\n", kPlaybackWidth + 10 + 1920);
      return 1;
    }
  }
  if (!init_gstreamer()) return 1;

  struct Size {
    const char* name;
    int width, height;
  };
  for (const Size size : {Size{"720p", 1280, 720}, Size{"1080p", 1920, 1080}}) {
    const Layout layout{size.width, size.height};
    ClockWindow source(display, size.width, size.height);
    std::this_thread::sleep_for(500ms);
    const Figures floor = measure_floor(display, source, layout, run);
    print_row(size.name, "floor", floor);
    const Figures loop = measure_loopback(display, source, layout, run);
    print_row(size.name, "loopback", loop);
    if (floor.failure.empty() && loop.failure.empty()) {
      fmt::print(
          "{:<6} ratio     p50 {:.3f} (target <= 1.05)  p95 {:.3f} (target <= 1.10)  "
          "first frame {} (target <= 1000 ms)\n",
          size.name, loop.p50 / floor.p50, loop.p95 / floor.p95,
          loop.first_frame_ms <= 1000 ? "met" : "missed");
    }
    std::fflush(stdout);
  }
  return 0;
}
