// Glass-to-glass latency of `zorvel loopback --show` against the plain RTP floor, measured in the
// same run at 720p30 and 1080p30 with software H.264.
//
// The clock blocks drawn into the captured window and read back from the playback window are
// bench/support/clock_blocks.h's, on a private Xvfb 5200 pixels wide: the captured window at the
// left, the playback window where the program centres it, never overlapping.
//
// The floor is a plain GStreamer pipeline in this process, fed by the same capture bin and
// encoder settings as the loopback (the program's own builder) and shown the same way:
// capture -> encoder -> RTP payloader -> udpsink on 127.0.0.1 -> udpsrc -> rtpjitterbuffer
// latency=100 -> depayloader -> parser -> avdec_h264 -> ximagesink (sync) in a 1280x720 window.
// The loopback is the real program (release build), WebRTC on 127.0.0.1, no STUN, no audio; its
// media log gives the playback offset its live playout settled on.
//
// Printed per size and path: p50/p95/p99 latency, frames lost (frames that should have been
// shown at 30 fps over the measured span but were not seen), time to first frame (from start to
// the first readable frame on the playback window); then the ratios loopback/floor with the
// targets (p50 within 5 %, p95 within 10 %, first frame within 1 s).
//
//   loopback_latency_bench [seconds of each run, default 12]

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/pipeline.h"
#include "app/quality.h"
#include "bench/support/clock_blocks.h"
#include "tests/support/child.h"
#include "tests/support/x_probe.h"
#include "tests/support/zorvel_process.h"

namespace {

using namespace zorvel;
using namespace zorvel::bench;
using namespace std::chrono_literals;

constexpr uint32_t kFps = 30;

// The plain RTP path fed by the program's own capture bin and encoder settings.
LatencyFigures measure_floor(const std::string& display, const ClockWindow& source,
                             std::chrono::seconds run) {
  QualityArgs args;
  args.no_audio = true;
  args.codec = "H264";
  args.fps = kFps;
  auto settings = resolve_quality(args, static_cast<int64_t>(source.id()));
  if (!settings) return {.failure = settings.error().message()};
  auto capture = build_capture_bin(*settings);
  if (!capture) return {.failure = capture.error().message()};
  return measure_rtp_path(display, std::move(capture->bin), source.layout(), kFps, run);
}

LatencyFigures measure_loopback(const std::string& display, const ClockWindow& source,
                                std::chrono::seconds run) {
  test::XProbe probe(display);
  test::TempDir logs;
  test::EnvChanges env;
  env["DISPLAY"] = display;
  env["ZORVEL_MEDIA_DIAGNOSTICS"] = logs.path();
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
  std::optional<LatencyFigures> figures;
  {
    ClockReader reader(display, *window, source.layout());
    std::this_thread::sleep_for(run);
    figures = summarise(reader.samples(), started, kFps);
  }
  if (!figures->failure.empty()) {
    if (auto wrong = misplaced(display, *window, source.layout()); !wrong.empty()) {
      figures->failure += " (" + wrong + ")";
    }
    if (const auto status = loopback.wait_exit(0ms)) {
      figures->failure += fmt::format(" (loopback ended early with status {}: {})", *status,
                                      loopback.out() + loopback.err());
    }
  }
  if (!loopback.wait_exit(20s)) figures->failure += " (loopback did not end)";
  figures->playout =
      test::read_playout_corrections(test::media_log_of(logs.path(), loopback.pid()));
  return *figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds run(argc > 1 ? std::atoi(argv[1]) : 12);
  return run_sizes([&](const std::string& display, const char* size, const ClockWindow& source) {
    const LatencyFigures floor = measure_floor(display, source, run);
    print_row(size, "floor", floor);
    std::fflush(stdout);
    const LatencyFigures loop = measure_loopback(display, source, run);
    print_row(size, "loopback", loop);
    print_ratios(size, loop, floor);
  });
}
