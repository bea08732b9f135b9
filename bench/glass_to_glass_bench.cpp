// Glass-to-glass latency of `zorvel watch` showing a shared window in its own window, against a
// plain RTP reference measured in the same run, at 720p30 and 1080p30 with software H.264.
//
// A private Xvfb 5200 pixels wide holds, side by side and never overlapping, the captured window
// at the left (drawing the monotonic clock as blocks, bench/support/clock_blocks.h) and the
// playback window where the viewer places it (centred on the screen, 1280x720 at 96 dpi). The
// reader takes the playback window's pixels (XGetImage of the band holding the blocks).
// The viewer writes its media log (ZORVEL_MEDIA_DIAGNOSTICS) so that the playback offset its live
// playout settled on is printed beside its figures: a frame that reaches the window late (a
// stall, a backlog while the receive branch is built) raises the offset for the rest of the
// session, so a watch figure well above the reference's is usually the reference's plus it.
//
// watch: a real `zorvel serve` on 127.0.0.1, a real `zorvel host --hwnd <clock window>`
// (H.264, 30 fps, no audio), and a real `zorvel watch --code <code>` opening its viewer window;
// WebRTC on 127.0.0.1 only, no STUN. The release build of the program.
// reference: in this process, ximagesrc of the clock window -> x264enc speed-preset=ultrafast
// tune=zerolatency (the host's bitrate and key-frame interval) -> RTP payloader -> udpsink on
// 127.0.0.1 -> udpsrc -> rtpjitterbuffer latency=100 -> depayloader -> avdec_h264 -> ximagesink
// (sync) in a 1280x720 window at the same place.
//
// Printed per size and path: p50/p95/p99 latency, frames lost (frames that should have been
// shown at 30 fps over the measured span but were not seen), first frame (for watch: from
// starting `zorvel watch` to the first readable frame in its window, the join; for the
// reference: from starting the pipeline); then the ratios watch/reference with the targets (p50
// within 5 %, p95 within 10 %, first frame within 1 s).
//
//   glass_to_glass_bench [seconds of each run, default 12]
// It starts its own Xvfb; nothing else is needed.

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/quality.h"
#include "bench/support/clock_blocks.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/x_probe.h"
#include "tests/support/zorvel_process.h"

namespace {

using namespace zorvel;
using namespace zorvel::bench;
using namespace std::chrono_literals;

constexpr uint32_t kFps = 30;
// The key-frame interval the program gives its encoder (two seconds).
constexpr uint32_t kKeyFrameInterval = 2 * kFps;
constexpr auto kWindowLimit = 30s;
constexpr auto kExitLimit = 10s;

// ximagesrc -> x264enc ultrafast zerolatency -> parsed H.264.
Result<gst::Element> reference_sender(const ClockWindow& source, uint32_t bitrate_kbps) {
  const std::string description = fmt::format(
      "ximagesrc xid={} show-pointer=false use-damage=false ! video/x-raw,framerate={}/1 ! "
      "videoconvert ! video/x-raw,format=I420 ! x264enc speed-preset=ultrafast "
      "tune=zerolatency bitrate={} key-int-max={} ! h264parse",
      source.id(), kFps, bitrate_kbps, kKeyFrameInterval);
  GError* raw = nullptr;
  auto bin = gst::take_floating(gst_parse_bin_from_description(description.c_str(), TRUE, &raw));
  gst::GErrorPtr error(raw);
  if (!bin || error) return fail(gst::error_text(error.get()));
  return bin;
}

struct Viewer {
  test::RelayProcess& relay;
  const std::string& display;
  const std::string& no_sound;
};

LatencyFigures measure_watch(const Viewer& viewer, const ClockWindow& source, uint32_t bitrate_kbps,
                             std::chrono::seconds run) {
  test::HostProcess host(viewer.relay.port(), static_cast<int64_t>(source.id()),
                         {"--codec", "h264", "--fps", std::to_string(kFps), "--bitrate",
                          std::to_string(bitrate_kbps), "--no-audio"},
                         {{"DISPLAY", viewer.display}, {"XDG_RUNTIME_DIR", viewer.no_sound}});
  if (host.code().empty()) {
    return {.failure = "the host did not start: " + host.process().out() + host.process().err()};
  }
  test::TempDir config;
  test::TempDir logs;
  test::XProbe probe(viewer.display);
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", viewer.relay.port());
  const auto started = Clock::now();
  test::ZorvelProcess watch({"watch", "--code", host.code(), "--server", url},
                            {{"DISPLAY", viewer.display},
                             {"ZORVEL_MEDIA_DIAGNOSTICS", logs.path()},
                             {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
                             {"ZORVEL_STUN_SERVER", ""},
                             {"XDG_CONFIG_HOME", config.path()},
                             {"HOME", config.path()},
                             {"XDG_RUNTIME_DIR", viewer.no_sound}});
  auto window = probe.wait_for_window("zorvel - viewer", kWindowLimit);
  if (!window) {
    return {.failure = "the viewer window did not appear: " + watch.out() + watch.err()};
  }
  std::optional<LatencyFigures> figures;
  {
    ClockReader reader(viewer.display, *window, source.layout());
    std::this_thread::sleep_for(run);
    figures = summarise(reader.samples(), started, kFps);
  }
  if (!figures->failure.empty()) {
    if (auto wrong = misplaced(viewer.display, *window, source.layout()); !wrong.empty()) {
      figures->failure += " (" + wrong + ")";
    }
    if (const auto status = watch.wait_exit(0ms)) {
      figures->failure += fmt::format(" (watch ended early with status {}: {})", *status,
                                      watch.out() + watch.err());
    }
  }
  watch.signal(SIGINT);
  if (!watch.wait_exit(kExitLimit)) figures->failure += " (watch did not end)";
  figures->playout = test::read_playout_corrections(test::media_log_of(logs.path(), watch.pid()));
  return *figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds run(argc > 1 ? std::atoi(argv[1]) : 12);
  test::RelayProcess relay;
  test::TempDir no_sound;
  return run_sizes([&](const std::string& display, const char* size, const ClockWindow& source) {
    // The bitrate the host would choose itself, given to both paths.
    const auto [width, height] = source.layout();
    const uint32_t kbps = automatic_bitrate(uint32_t(width), uint32_t(height), kFps).kbps;
    auto sender = reference_sender(source, kbps);
    const LatencyFigures reference =
        sender ? measure_rtp_path(display, std::move(*sender), source.layout(), kFps, run)
               : LatencyFigures{.failure = sender.error().message()};
    print_row(size, "reference", reference);
    std::fflush(stdout);
    const LatencyFigures watch =
        measure_watch(Viewer{relay, display, no_sound.path()}, source, kbps, run);
    print_row(size, "watch", watch);
    print_ratios(size, watch, reference);
  });
}
