/*
 * Times a video path by painting the clock into one X window and reading it back from the window
 * that plays the captured picture. run_sizes prepares the X server and GStreamer, then hands a
 * ClockWindow of each size to its callback. In measure_rtp_path a ClockReader polls the playback
 * window, and summarise turns its samples into the figures that print_row and print_ratios show.
 * Writer and reader share no variables: the value travels in the pixels, and both sides read the
 * same monotonic clock. Each drawing or reading thread is joined before the connection it uses is
 * closed.
 */
#include "bench/support/clock_blocks.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fmt/format.h>
#include <gst/video/videooverlay.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "app/codec.h"
#include "app/media_commands.h"
#include "app/peer.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"

namespace zorvel::bench {
namespace {

using namespace std::chrono_literals;

// The millisecond count wraps after 16,777,216 ms, about 4.7 hours, so a difference between two
// values has to be masked with kMask.
constexpr int kBits = 24;
constexpr uint32_t kMask = (1u << kBits) - 1;
constexpr auto kPeriod = 2ms;
constexpr auto kWarmUp = 2s;
// g_object_set takes variable arguments and converts nothing, so the type must stay the guint that
// the property expects.
constexpr guint kJitterLatencyMs = 100;
// The clock window draws a few times before anything captures it.
constexpr auto kSourceSettle = 500ms;

uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000) & kMask;
}

// The bin takes ownership of the element; the pointer returned is borrowed and lasts only as long
// as the pipeline holds it.
GstElement* add(GstElement* pipeline, const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) throw std::runtime_error(fmt::format("missing element {}", factory));
  gst_bin_add(GST_BIN(pipeline), element);
  return element;
}

}  // namespace

void DisplayDeleter::operator()(_XDisplay* d) const { XCloseDisplay(d); }

// The two extra columns leave a margin of at least one block on either side: 1280 / 26 gives
// blocks 49 pixels wide.
int BlockLayout::block_width() const { return width / (kBits + 2); }
int BlockLayout::block_height() const { return height / 10; }
// The rows meet at the middle of the picture: at height 720, row 0 starts at 288 and row 1 at 360,
// each 72 high.
int BlockLayout::row_top(int row) const {
  return height / 2 - block_height() + row * block_height();
}

ClockWindow::ClockWindow(const std::string& display, int width, int height)
    : display_(XOpenDisplay(display.c_str())), layout_{width, height} {
  if (!display_) throw std::runtime_error("cannot open display " + display);
  Display* d = display_.get();
  const int screen = DefaultScreen(d);
  window_ = XCreateSimpleWindow(d, RootWindow(d, screen), 0, 0, static_cast<unsigned>(width),
                                static_cast<unsigned>(height), 0, BlackPixel(d, screen), 0x808080);
  XStoreName(d, window_, "latency clock");
  XMapWindow(d, window_);
  white_ = XCreateGC(d, window_, 0, nullptr);
  XSetForeground(d, white_, WhitePixel(d, screen));
  black_ = XCreateGC(d, window_, 0, nullptr);
  XSetForeground(d, black_, BlackPixel(d, screen));
  // The server must know the window before its id is used on another connection. Once the thread
  // starts, this connection belongs to it until the destructor has joined it.
  XSync(d, False);
  thread_ = std::thread([this] { run(); });
}

void ClockWindow::own_by(uint32_t pid) const {
  // A connection of its own: the drawing thread uses the window's.
  DisplayPtr own(XOpenDisplay(DisplayString(display_.get())));
  if (!own) return;
  Display* d = own.get();
  // Xlib takes format 32 property data as an array of long, even where a long has 64 bits, so the
  // pid is widened first.
  const long value = pid;
  XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
  XSync(d, False);
}

ClockWindow::~ClockWindow() {
  // The thread draws with these contexts on this connection, so it has to end before they are
  // freed. The connection itself closes last, with display_.
  stop_ = true;
  thread_.join();
  XFreeGC(display_.get(), white_);
  XFreeGC(display_.get(), black_);
  XDestroyWindow(display_.get(), window_);
  XSync(display_.get(), False);
}

void ClockWindow::run() {
  Display* d = display_.get();
  const int bw = layout_.block_width();
  const int bh = layout_.block_height();
  while (!stop_) {
    const uint32_t value = now_ms();
    std::vector<XRectangle> ones, zeros;
    for (int row = 0; row < 2; ++row) {
      const uint32_t bits = row == 0 ? value : (~value & kMask);
      for (int i = 0; i < kBits; ++i) {
        // The highest bit goes leftmost, one block in from the edge; ClockReader shifts the bits
        // in from left to right and relies on this order.
        XRectangle r{static_cast<short>(bw * (i + 1)), static_cast<short>(layout_.row_top(row)),
                     static_cast<unsigned short>(bw), static_cast<unsigned short>(bh)};
        ((bits >> (kBits - 1 - i)) & 1u ? ones : zeros).push_back(r);
      }
    }
    // White and black go out as two requests, so a capture may fall between them. A bit that turns
    // from 0 to 1 is then white in both rows, and the reader's inverse check refuses the picture.
    XFillRectangles(d, window_, white_, ones.data(), static_cast<int>(ones.size()));
    XFillRectangles(d, window_, black_, zeros.data(), static_cast<int>(zeros.size()));
    XSync(d, False);
    std::this_thread::sleep_for(kPeriod);
  }
}

ClockReader::ClockReader(const std::string& display, uint64_t window, BlockLayout source)
    : display_(XOpenDisplay(display.c_str())), window_(window), source_(source) {
  if (!display_) throw std::runtime_error("cannot open display " + display);
  thread_ = std::thread([this] { run(); });
}

ClockReader::~ClockReader() {
  stop_ = true;
  thread_.join();
}

std::vector<Sample> ClockReader::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

void ClockReader::run() {
  Display* d = display_.get();
  const double scale = static_cast<double>(kShownWidth) / source_.width;
  // Positions are worked out in source pixels and then scaled to the playback width. A 720p source
  // has scale 1, so the band starts at 288 and is 144 high.
  const int band_top = static_cast<int>(source_.row_top(0) * scale);
  const int band_height = static_cast<int>(2 * source_.block_height() * scale);
  std::optional<uint32_t> last;
  // A window that goes away while it is read is the end of a run, not an error.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  while (!stop_) {
    XImage* image = XGetImage(d, window_, 0, band_top, static_cast<unsigned>(kShownWidth),
                              static_cast<unsigned>(band_height), AllPlanes, ZPixmap);
    // Both times are taken before the pixels are decoded, so that the decoding does not count as
    // latency.
    const auto seen = Clock::now();
    const uint32_t now = now_ms();
    if (image != nullptr) {
      uint32_t rows[2] = {0, 0};
      for (int row = 0; row < 2; ++row) {
        // Each block is sampled at its centre, where scaling and compression blur it least. y
        // counts from the top of the band: 36 and 108 for a 720p source.
        const int y = static_cast<int>((row + 0.5) * source_.block_height() * scale);
        for (int i = 0; i < kBits; ++i) {
          const int x = static_cast<int>((i + 1.5) * source_.block_width() * scale);
          const unsigned long pixel = XGetPixel(image, x, std::min(y, band_height - 1));
          // The sum of the three channels runs from 0 to 765. The window's grey background gives
          // exactly 384 and reads as 0 in both rows, so a picture without blocks fails the inverse
          // check.
          const unsigned luma = ((pixel >> 16) & 0xff) + ((pixel >> 8) & 0xff) + (pixel & 0xff);
          rows[row] = (rows[row] << 1) | (luma > 3 * 128 ? 1u : 0u);
        }
      }
      XDestroyImage(image);
      // A value equal to the last one is the same frame still on show; counting it again would add
      // the time it stayed up to the latencies.
      if (rows[1] == (~rows[0] & kMask) && rows[0] != last) {
        last = rows[0];
        std::lock_guard lock(mutex_);
        // The mask keeps the result right across a wrap: a value of 16777210 read at 14 gives 20
        // ms.
        samples_.push_back({seen, (now - rows[0]) & kMask});
      }
    }
    std::this_thread::sleep_for(kPeriod);
  }
}

LatencyFigures summarise(const std::vector<Sample>& all, Clock::time_point started, uint32_t fps) {
  LatencyFigures f;
  if (all.empty()) {
    f.failure = "no frame was read back";
    return f;
  }
  f.first_frame_ms = std::chrono::duration<double, std::milli>(all.front().seen - started).count();
  // The warm-up counts from the first frame seen, not from the start, so a slow start does not
  // shorten it.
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
  // The index is rounded down: with 101 latencies p95 is the one at index 95, and with 10 it is
  // the one at index 8.
  const auto at = [&](double q) {
    return static_cast<double>(latencies[static_cast<size_t>(q * (latencies.size() - 1))]);
  };
  f.p50 = at(0.50);
  f.p95 = at(0.95);
  f.p99 = at(0.99);
  f.frames = latencies.size();
  const double span = std::chrono::duration<double>(all.back().seen - from).count();
  // Both ends of the span count, hence the 1: 10 s at 60 fps should show 601 frames, so 590 seen
  // means 11 lost. More frames than expected give 0.
  f.lost = std::max(0L, static_cast<long>(span * fps + 0.5) + 1 - static_cast<long>(f.frames));
  return f;
}

void print_row(const char* size, const char* path, const LatencyFigures& f) {
  if (!f.failure.empty()) {
    fmt::print("{:<6} {:<9} failed: {}\n", size, path, f.failure);
    return;
  }
  fmt::print(
      "{:<6} {:<9} p50 {:6.1f} ms  p95 {:6.1f} ms  p99 {:6.1f} ms  frames {:4}  lost {:3}  "
      "first frame {:6.0f} ms",
      size, path, f.p50, f.p95, f.p99, f.frames, f.lost, f.first_frame_ms);
  if (f.playout) {
    fmt::print("  playout offset {} ms ({} corrections)", f.playout->offset_ms,
               f.playout->corrections.size());
  }
  fmt::print("\n");
}

void print_ratios(const char* size, const LatencyFigures& measured,
                  const LatencyFigures& reference) {
  // print_row has the reason for a failure; figures without percentiles would give meaningless
  // ratios.
  if (!measured.failure.empty() || !reference.failure.empty()) return;
  fmt::print(
      "{:<6} ratio     p50 {:.3f} (target <= 1.05)  p95 {:.3f} (target <= 1.10)  "
      "first frame {} (target <= 1000 ms)\n",
      size, measured.p50 / reference.p50, measured.p95 / reference.p95,
      measured.first_frame_ms <= 1000 ? "met" : "missed");
}

std::string misplaced(const std::string& display, uint64_t window, const BlockLayout& source) {
  DisplayPtr x(XOpenDisplay(display.c_str()));
  XWindowAttributes at{};
  if (!x || XGetWindowAttributes(x.get(), window, &at) == 0) return "the window is gone";
  // ClockReader scales by kShownWidth, so any other width would put its sample points on the wrong
  // blocks.
  if (at.x < source.width || at.width != kShownWidth) {
    return fmt::format("the playback window was {}x{} at {},{}, not {} pixels wide right of {}",
                       at.width, at.height, at.x, at.y, kShownWidth, source.width);
  }
  return {};
}

LatencyFigures measure_rtp_path(const std::string& display, gst::Element sender, BlockLayout source,
                                uint32_t fps, std::chrono::seconds run) {
  auto payloader = make_payloader(VideoCodec::H264);
  if (!payloader) return {.failure = payloader.error().message()};

  DisplayPtr x(XOpenDisplay(display.c_str()));
  if (!x) return {.failure = "cannot open display " + display};
  const Window shown = XCreateSimpleWindow(x.get(), DefaultRootWindow(x.get()), kShownX, 0,
                                           kShownWidth, kShownHeight, 0, 0, 0);
  XMapWindow(x.get(), shown);
  XSync(x.get(), False);

  gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* p = pipeline.get();
  gst_bin_add_many(GST_BIN(p), sender.get(), payloader->get(), nullptr);
  // The receiving socket takes a free port of its own (port 0) when it opens; the sender is
  // then pointed at it.
  GstElement* udpsrc = add(p, "udpsrc");
  auto caps = rtp_caps_for_codec(VideoCodec::H264, fps);
  g_object_set(udpsrc, "address", "127.0.0.1", "port", 0, "caps", caps.get(), nullptr);
  // The port is known only once the socket is open, so this step comes before the port is read and
  // udpsink is set up.
  if (gst_element_set_state(udpsrc, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    return {.failure = "could not open the receiving UDP socket"};
  }
  gint port = 0;
  g_object_get(udpsrc, "port", &port, nullptr);
  GstElement* udpsink = add(p, "udpsink");
  // Without sync, packets leave as soon as they arrive; without async, the sink's state change
  // does not wait for a first packet.
  g_object_set(udpsink, "host", "127.0.0.1", "port", port, "sync", FALSE, "async", FALSE, nullptr);
  GstElement* jitter = add(p, "rtpjitterbuffer");
  g_object_set(jitter, "latency", kJitterLatencyMs, nullptr);
  GstElement* depay = add(p, "rtph264depay");
  GstElement* parse = add(p, "h264parse");
  GstElement* decode = add(p, "avdec_h264");
  GstElement* convert = add(p, "videoconvert");
  GstElement* scale = add(p, "videoscale");
  GstElement* sink = add(p, "ximagesink");
  g_object_set(sink, "sync", TRUE, "force-aspect-ratio", TRUE, nullptr);
  // The handle is set before the pipeline starts, or ximagesink would open a window of its own and
  // the reader would watch an empty one.
  gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(sink), shown);
  if (!gst_element_link_many(sender.get(), payloader->get(), udpsink, nullptr) ||
      !gst_element_link_many(udpsrc, jitter, depay, parse, decode, convert, scale, sink, nullptr)) {
    return {.failure = "could not link the RTP pipeline"};
  }
  std::optional<LatencyFigures> figures;
  {
    const auto started = Clock::now();
    // The reader starts before the pipeline so that it catches the first frame, and the scope ends
    // its thread before the window is destroyed.
    ClockReader reader(display, shown, source);
    gst_element_set_state(p, GST_STATE_PLAYING);
    std::this_thread::sleep_for(run);
    figures = summarise(reader.samples(), started, fps);
  }
  gst_element_set_state(p, GST_STATE_NULL);
  XDestroyWindow(x.get(), shown);
  XSync(x.get(), False);
  return *figures;
}

int run_sizes(const MeasureSize& measure) {
  // This must be the first Xlib call of the process, since several threads use Xlib from here on.
  if (XInitThreads() == 0) return 1;
  test::Xvfb xvfb(kScreen);
  const std::string display = xvfb.display();
  xvfb.use_in_process();
  if (!init_gstreamer()) return 1;
  {
    // In a corner of the clock window, away from the blocks and the playback window.
    test::XProbe probe(display);
    probe.move_to(2, kScreenHeight - 2);
  }
  struct Size {
    const char* name;
    int width, height;
  };
  for (const Size size : {Size{"720p", 1280, 720}, Size{"1080p", 1920, 1080}}) {
    ClockWindow source(display, size.width, size.height);
    std::this_thread::sleep_for(kSourceSettle);
    measure(display, size.name, source);
    // Shows each size's lines as soon as it is measured, even when the output goes to a pipe.
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace zorvel::bench
