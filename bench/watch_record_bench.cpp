// `zorvel watch --out` recording a 1080p30 stream beside a window viewer of the same stream, with
// two cores kept busy: whether the recording keeps up where the window viewer does.
//
// A private Xvfb holds a 1920x1080 window drawing the monotonic clock as blocks every 2 ms
// (bench/support/clock_blocks.h); a real `zorvel host` shares it (H.264, 30 fps, the bitrate it
// would choose itself, no audio) through a real `zorvel serve`, all on 127.0.0.1 without STUN.
// Two threads of this process spin for the whole run. A real `zorvel watch` joins in its window
// first; once it shows the stream, a second one joins with --out. The session runs from the
// moment the recording viewer says it receives video until it is stopped by SIGINT, as a user's
// Ctrl-C would; the window viewer is stopped after it.
//
// Printed per session: each viewer's CPU over the session (in % of one core) and peak resident
// memory; the recording's duration (first to last frame, plus one frame) against the session's,
// its frames, and every gap over 100 ms between its frames with where it falls; how long the
// recording viewer took to end after the stop; the gaps over 100 ms in what the window viewer
// showed over the same span (its window read back every 2 ms: the clock value of each picture),
// which tell what the stream itself or a live viewer lost; the machine's load average and the
// time the viewers' threads waited for a CPU, which tell how loaded the machine was. Target: the
// file holds at least 98 % of the session with no gap over 100 ms.
//
//   watch_record_bench [seconds of each session, default 30] [sessions, default 3]

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/media_commands.h"
#include "app/quality.h"
#include "bench/support/clock_blocks.h"
#include "tests/support/busy_cores.h"
#include "tests/support/host_process.h"
#include "tests/support/media_file.h"
#include "tests/support/relay_process.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace {

using namespace zorvel;
using namespace zorvel::bench;
using namespace std::chrono_literals;

constexpr uint32_t kFps = 30;
constexpr int kBusyCores = 2;
constexpr double kLongGapSeconds = 0.1;
constexpr double kTargetShare = 0.98;
constexpr auto kJoinLimit = 60s;
constexpr auto kExitLimit = 15s;
constexpr auto kWindowSettle = 3s;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0;
  in >> one >> five;
  return fmt::format("{:.1f} (1 min) {:.1f} (5 min) on {} cores", one, five,
                     std::thread::hardware_concurrency());
}

struct ViewerFigures {
  double cpu_percent = 0;
  double peak_mib = 0;
  double cpu_wait_ms = 0;  // time its threads waited for a CPU during the session
};

struct Session {
  ViewerFigures window, out;
  // Gaps over 100 ms between the pictures the window viewer showed (read back from its window)
  // during the session: what the stream itself, or a live viewer, lost.
  std::size_t window_gaps = 0;
  double window_longest_gap_s = 0;
  double session_s = 0;
  double recorded_s = 0;
  std::uint64_t frames = 0;
  struct Gap {
    double at_s;  // from the first frame
    double length_s;
  };
  std::vector<Gap> gaps;
  double longest_gap_s = 0;
  double exit_s = 0;  // from the stop to the recording viewer's end
  std::string failure;
};

struct Rig {
  std::uint16_t relay_port;
  std::string code;
  std::string display;
  std::string home;
  std::string cache;
  std::string no_sound;
  BlockLayout layout;
};

test::EnvChanges viewer_env(const Rig& rig, const std::string& config, bool window) {
  return {{"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
          {"ZORVEL_STUN_SERVER", ""},
          {"XDG_CONFIG_HOME", config},
          {"HOME", rig.home},
          {"XDG_CACHE_HOME", rig.cache},
          {"XDG_RUNTIME_DIR", rig.no_sound},
          {"DISPLAY", window ? std::optional(rig.display) : std::nullopt}};
}

Session one_session(const Rig& rig, std::chrono::seconds length) {
  Session s;
  test::TempDir config;
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", rig.relay_port);
  const std::string file = config.path() + "/recorded.mkv";
  // The window viewer first, showing the stream when the recording joins, so that what it
  // shows meanwhile tells what the stream itself lost.
  test::ZorvelProcess window({"watch", "--code", rig.code, "--server", url},
                             viewer_env(rig, config.path(), true));
  test::XProbe probe(rig.display);
  const auto shown = window.wait_for_out("[webrtc] receiving video", kJoinLimit)
                         ? probe.wait_for_window("zorvel - viewer", kJoinLimit)
                         : std::nullopt;
  if (!shown) {
    s.failure = "the window viewer shows nothing: " + window.out() + window.err();
    return s;
  }
  std::optional<ClockReader> reader(std::in_place, rig.display, *shown, rig.layout);
  std::this_thread::sleep_for(kWindowSettle);
  test::ZorvelProcess out({"watch", "--code", rig.code, "--server", url, "--out", file},
                          viewer_env(rig, config.path(), false));
  if (!out.wait_for_out("[webrtc] receiving video", kJoinLimit)) {
    s.failure = "the recording viewer receives no video: " + out.out() + out.err();
    return s;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto cpu_out = test::process_cpu_time(out.pid());
  const auto cpu_window = test::process_cpu_time(window.pid());
  const auto wait_out = test::process_run_queue_wait(out.pid());
  const auto wait_window = test::process_run_queue_wait(window.pid());
  std::this_thread::sleep_for(length);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto figures = [&](pid_t pid, std::chrono::milliseconds cpu_before,
                           std::chrono::nanoseconds wait_before) {
    ViewerFigures f;
    f.cpu_percent =
        100.0 * std::chrono::duration<double>(test::process_cpu_time(pid) - cpu_before).count() /
        seconds;
    f.peak_mib = double(test::process_memory(pid).peak_kib) / 1024.0;
    f.cpu_wait_ms =
        std::chrono::duration<double, std::milli>(test::process_run_queue_wait(pid) - wait_before)
            .count();
    return f;
  };
  s.out = figures(out.pid(), cpu_out, wait_out);
  s.window = figures(window.pid(), cpu_window, wait_window);
  const auto samples = reader->samples();
  reader.reset();
  std::vector<double> content;  // the clock value each shown picture held, in seconds
  for (const auto& sample : samples) {
    if (sample.seen < started) continue;
    content.push_back(std::chrono::duration<double>(sample.seen.time_since_epoch()).count() -
                      sample.latency_ms / 1000.0);
  }
  std::sort(content.begin(), content.end());
  for (std::size_t i = 1; i < content.size(); ++i) {
    const double gap = content[i] - content[i - 1];
    s.window_longest_gap_s = std::max(s.window_longest_gap_s, gap);
    if (gap > kLongGapSeconds) ++s.window_gaps;
  }
  const auto stop = std::chrono::steady_clock::now();
  out.signal(SIGINT);
  s.session_s = std::chrono::duration<double>(stop - started).count();
  const auto status = out.wait_exit(kExitLimit);
  s.exit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  window.signal(SIGINT);
  window.wait_exit(kExitLimit);
  if (!status) {
    s.failure = "the recording viewer did not end";
    return s;
  }
  const auto info = test::inspect_matroska(file);
  if (!info.error.empty()) s.failure = "the file does not read to its end: " + info.error;
  s.frames = info.frames;
  s.recorded_s = info.times.empty() ? 0 : info.seconds + 1.0 / kFps;
  for (std::size_t i = 1; i < info.times.size(); ++i) {
    const double gap = info.times[i] - info.times[i - 1];
    s.longest_gap_s = std::max(s.longest_gap_s, gap);
    if (gap > kLongGapSeconds) s.gaps.push_back({info.times[i - 1] - info.times[0], gap});
  }
  return s;
}

void print_session(int index, const Session& s) {
  if (!s.failure.empty()) {
    fmt::print("session {}: failed: {}\n", index, s.failure);
    return;
  }
  const double share = s.session_s > 0 ? s.recorded_s / s.session_s : 0;
  const bool met = share >= kTargetShare && s.gaps.empty();
  fmt::print(
      "session {}: recorded {:.2f} s of {:.2f} s ({:.1f} %, target >= {:.0f} %), {} frames, {} "
      "gaps "
      "over 100 ms, longest {:.0f} ms: {}\n"
      "    --out   CPU {:5.1f} % of a core, peak memory {:6.1f} MiB, waited {:6.0f} ms for a CPU, "
      "ended {:.2f} s after the stop\n"
      "    window  CPU {:5.1f} % of a core, peak memory {:6.1f} MiB, waited {:6.0f} ms for a CPU, "
      "{} gaps over 100 ms in what it showed, longest {:.0f} ms\n"
      "    --out / window CPU ratio {:.2f}\n",
      index, s.recorded_s, s.session_s, 100.0 * share, 100.0 * kTargetShare, s.frames,
      s.gaps.size(), 1000.0 * s.longest_gap_s, met ? "met" : "missed", s.out.cpu_percent,
      s.out.peak_mib, s.out.cpu_wait_ms, s.exit_s, s.window.cpu_percent, s.window.peak_mib,
      s.window.cpu_wait_ms, s.window_gaps, 1000.0 * s.window_longest_gap_s,
      s.window.cpu_percent > 0 ? s.out.cpu_percent / s.window.cpu_percent : 0);
  for (const auto& gap : s.gaps) {
    fmt::print("    gap of {:.0f} ms at {:.2f} s\n", 1000.0 * gap.length_s, gap.at_s);
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds length(argc > 1 ? std::max(1, std::atoi(argv[1])) : 30);
  const int sessions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (XInitThreads() == 0) return 1;
  test::Xvfb xvfb(kScreen);
  xvfb.use_in_process();
  if (!init_gstreamer()) return 1;
  test::RelayProcess relay;
  test::TempDir no_sound, home, cache;
  ClockWindow source(xvfb.display(), 1920, 1080);
  const uint32_t kbps = automatic_bitrate(1920, 1080, kFps).kbps;
  test::HostProcess host(relay.port(), static_cast<int64_t>(source.id()),
                         {"--codec", "h264", "--fps", std::to_string(kFps), "--bitrate",
                          std::to_string(kbps), "--no-audio"},
                         {{"DISPLAY", xvfb.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}});
  if (host.code().empty()) {
    fmt::print(stderr, "the host did not start:\n{}{}", host.process().out(), host.process().err());
    return 1;
  }
  const Rig rig{relay.port(), host.code(),     xvfb.display(), home.path(),
                cache.path(), no_sound.path(), source.layout()};
  fmt::print("1080p30 H.264 at {} kbps, {} s sessions, {} busy cores; load before: {}\n", kbps,
             length.count(), kBusyCores, load_average());
  int met = 0;
  {
    test::BusyCores busy(kBusyCores);
    for (int i = 1; i <= sessions; ++i) {
      const Session s = one_session(rig, length);
      print_session(i, s);
      if (s.failure.empty() && s.session_s > 0 && s.recorded_s / s.session_s >= kTargetShare &&
          s.gaps.empty()) {
        ++met;
      }
    }
  }
  fmt::print("{} of {} sessions met the target; load after: {}\n", met, sessions, load_average());
  return 0;
}
