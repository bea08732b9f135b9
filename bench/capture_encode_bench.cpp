// Capture-and-encode throughput of the record/host chain per software encoder.
//
// Needs an X server with a 1920x1080 screen, for example:
//   xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" build/release/bench/capture_encode_bench
// A separate gst-launch-1.0 process plays a scrolling test picture into a window of the capture
// size (so its drawing is not counted); this process captures that window at 30 fps through the
// real chain description and encoder settings, and reports for each encoder and size the frames
// per second that came out of the encoder and the CPU time this process spent per frame.

#include <fmt/format.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/state.h"
#include "app/media_commands.h"
#include "app/pipeline.h"
#include "app/quality.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/x11.h"

namespace {

using namespace zorvel;
using Clock = std::chrono::steady_clock;

// Used twice: it sets the player's frame rate and the capture's, so the test picture brings a new
// frame for each one captured.
constexpr uint32_t kFps = 30;
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kMeasure = std::chrono::seconds(8);

// User plus system time of the whole process, all threads together, so encoder threads count and
// the player process does not. For example 1 s + 2 s and 250000 us + 500000 us give 3.75.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The window the player opened: the one of exactly the wanted size.
std::optional<int64_t> find_window(int32_t width, int32_t height) {
  // 100 tries with 100 ms between them wait about 10 s. A failed connection or window listing
  // counts as a miss and is tried again.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (auto connection = x11::connect()) {
      if (auto windows = x11::top_level_windows(*connection)) {
        for (const auto& w : *windows) {
          if (w.viewable && w.width == width && w.height == height) return w.id;
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

// CPU time is summed over threads, so it can exceed the 33.3 ms between two frames at 30 fps. Both
// stay 0 when no frame came out.
struct Figures {
  double fps = 0;
  double cpu_ms_per_frame = 0;
};

std::optional<Figures> measure(const CaptureSettings& settings) {
  // The name "out" is how the sink is found again below; sync=false keeps it from holding frames
  // back to their timestamps.
  const std::string description =
      capture_source_description(settings) + " ! fakesink name=out sync=false";
  GError* raw = nullptr;
  gst::Pipeline pipeline(gst_parse_launch(description.c_str(), &raw));
  gst::GErrorPtr error(raw);
  // gst_parse_launch can return a pipeline and still set an error, so both are checked.
  if (!pipeline || error) {
    fmt::print(stderr, "could not build {}: {}\n", settings.encoder->factory,
               gst::error_text(error.get()));
    return std::nullopt;
  }
  auto encoder = find_stream_encoder(GST_BIN(pipeline.get()));
  configure_encoder(encoder.get(), settings.encoder, settings.fps);
  // The probe adds on a streaming thread while this one reads, hence the atomic. The probe's box
  // holds its own share, given back by the release callback.
  auto frames = std::make_shared<std::atomic<uint64_t>>(0);
  gst::Element sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  gst::Pad pad(gst_element_get_static_pad(sink.get(), "sink"));
  using Counter = std::shared_ptr<std::atomic<uint64_t>>;
  // Counts buffers as they reach the sink, after the encoder; returning OK passes the buffer on
  // and leaves the probe in place.
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        gst::Box<Counter>::get(data)->fetch_add(1);
        return GST_PAD_PROBE_OK;
      },
      gst::Box<Counter>::make(frames), &gst::Box<Counter>::release);
  if (!gst::set_state_and_wait(pipeline.get(), GST_STATE_PLAYING)) return std::nullopt;
  std::this_thread::sleep_for(kWarmUp);
  // Only differences from here on count, which leaves out start-up. 240 frames and 2.4 CPU seconds
  // over 8.0 s give 30.0 fps and 10 ms per frame.
  const uint64_t frames_before = frames->load();
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(kMeasure);
  const uint64_t counted = frames->load() - frames_before;
  const double cpu = cpu_seconds() - cpu_before;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  // Avoids dividing by zero; the encoder still gets a row, showing zeros.
  if (counted == 0) return Figures{0, 0};
  return Figures{static_cast<double>(counted) / elapsed,
                 cpu * 1000.0 / static_cast<double>(counted)};
}

}  // namespace

// For each size one player window serves the encoders in turn. Failed setup ends with 1, while an
// encoder that is absent or cannot be measured just has no row.
int main() {
  if (!env_text("DISPLAY")) {
    fmt::print(stderr,
               "DISPLAY is not set; run under xvfb-run -a -s \"-screen 0 1920x1080x24 -dpi 96\"\n");
    return 1;
  }
  if (!init_gstreamer()) return 1;
  x11::install_error_handler();
  const struct {
    std::string_view encoder;
    VideoCodec codec;
  } encoders[] = {
      {"x264enc", VideoCodec::H264}, {"x265enc", VideoCodec::H265}, {"av1enc", VideoCodec::Av1}};
  // With three encoders, six runs of 10 s each take about a minute.
  const std::pair<int32_t, int32_t> sizes[] = {{1920, 1080}, {1280, 720}};
  fmt::print("{:<10} {:>10} {:>8} {:>12} {:>16}\n", "encoder", "size", "kbps", "fps out",
             "CPU ms/frame");
  for (const auto& [width, height] : sizes) {
    auto player = process::spawn(
        "/usr/bin/gst-launch-1.0",
        {"-q", "videotestsrc", "is-live=true", "pattern=smpte", "horizontal-speed=4", "!",
         fmt::format("video/x-raw,width={},height={},framerate={}/1", width, height, kFps), "!",
         "ximagesink", "sync=false"});
    if (!player) {
      fmt::print(stderr, "could not start the test player: {}\n", player.error().message());
      return 1;
    }
    const auto window = find_window(width, height);
    if (!window) {
      fmt::print(stderr, "the test player's window did not appear\n");
      return 1;
    }
    for (const auto& e : encoders) {
      if (!gst::factory_exists(std::string(e.encoder).c_str())) continue;
      CaptureSettings settings;
      settings.encoder = find_encoder(e.encoder);
      settings.codec = e.codec;
      settings.hwnd = *window;
      settings.fps = kFps;
      // Depends on size and rate alone, so encoders are compared at equal bitrate.
      settings.bitrate_kbps = automatic_bitrate(width, height, kFps).kbps;
      const auto figures = measure(settings);
      if (!figures) continue;
      fmt::print("{:<10} {:>10} {:>8} {:>12.1f} {:>16.2f}\n", e.encoder,
                 fmt::format("{}x{}", width, height), settings.bitrate_kbps, figures->fps,
                 figures->cpu_ms_per_frame);
      std::fflush(stdout);
    }
  }
  return 0;
}
