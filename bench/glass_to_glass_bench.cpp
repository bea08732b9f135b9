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
// sound: the same watch path with the host's sound on. The clock window belongs (_NET_WM_PID) to
// a child that plays, in the program's own PipeWire session, a quiet 300 Hz tone and a loud 1 kHz
// tick on each second; the host captures it through its private sink. The viewer plays in a
// sound session of its own: PipeWire ("sound-pw"), where another program plays silence in 10 ms
// periods as a call or a level meter on a desktop does (the graph then runs at that pace), or
// PulseAudio alone ("sound-pa"). Both sessions' outputs are recorded from their monitors,
// stamped with the monotonic clock.
// Printed beside the picture figures: sound latency (each tick at the viewer's output against
// the same tick at the program's own output, p50/p95), the picture-sound offset (sound p50 minus
// picture p50: positive when sound comes later), gaps in the viewer's sound longer than 20 ms
// after its first 0.5 s (the tone never stops, so silence is a gap), and every playout correction
// with its time. Targets: picture p50 with sound <= 1.05 x without; sound within +-40 ms of the
// picture; the playout offset settled <= 150 ms within the first second, no correction later;
// no gap over 20 ms.
//
//   glass_to_glass_bench [seconds of each run, default 12] [folder] [sessions]
// With a folder, every viewer's media log is copied into it as <size>-<path>-<pid>.jsonl, for
// reading where its start spent its time (an empty folder argument keeps none). With a number
// of sessions, each size runs the reference once and then that many viewers without sound, one
// after the other, then that many with sound on each sound path, first on a quiet machine and
// then with two cores kept busy by this process ("-busy" after the path), and counts the
// sessions whose playout made a correction: a start that reaches the window late moves that
// whole session's figures, so one run of each path says little about how often it happens.
// Target: no correction in any start on a quiet machine.
// The sessions with sound run under three loads, one after the other: a quiet machine, two cores
// kept busy by this process ("-busy" after the path) and as many busy threads as the machine has
// cores ("-load"). Only the corrections the start made count there: each such session then
// resizes the viewer's window three times (XResizeWindow, back to its own size at the end), and
// the picture's p50 over the span before the resizes and over the span after them are printed
// per load, as medians over its sessions, beside the count of starts with a correction.
// Targets: none of the starts corrects on a quiet machine or with two cores busy, at most one in
// twelve at a load equal to the core count.
//
//   glass_to_glass_bench [seconds] [folder] [sessions] [size]
// A size ("720p" or "1080p") measures that size alone.
// It starts its own Xvfb and sound servers; nothing else is needed.

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quality.h"
#include "bench/support/clock_blocks.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/sound_server.h"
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
  // One home and one GStreamer registry for every viewer of the run, as a user's viewer finds
  // them: a few plugins (LADSPA, LV2, frei0r, libvisual) look for their own plugins under the
  // home, so a new home marks the registry stale and each start would rescan and rewrite it.
  const std::string& home;
  const std::string& cache;
  const std::string& kept_logs;  // empty: the media logs go with the run
  const char* size;
};

// Where the sound of a sound run comes from and goes to.
struct SoundRun {
  const test::EnvChanges& program;  // the host's and the ticking program's session
  const test::EnvChanges& viewer;   // the viewer's own session
  // How the viewer's session is recorded: through its PulseAudio front end, since the program's
  // session holds this process's one native connection.
  test::PlayerApi viewer_api;
};

struct SoundFigures {
  double p50 = 0, p95 = 0;
  size_t ticks = 0;
  std::vector<double> gaps_ms;  // longer than 20 ms, after the first 0.5 s of sound
  std::string failure;
};

// Levels against the loudest sample of a recording (the tick): the viewer's volume and each
// server's stream volume scale the whole output. The tick plays at eight times the tone's level.
constexpr double kTickShare = 0.5;
constexpr double kQuietShare = 0.04;  // well below the tone: silence

// The loudest sample; 0 for a recording that holds no sound at all (below -46 dBFS).
double loudest(const std::vector<float>& samples) {
  double peak = 0;
  for (float v : samples) peak = std::max(peak, double(std::abs(v)));
  return peak < 0.005 ? 0 : peak;
}

constexpr size_t kRate = 48000;

// Onsets of the ticks: the first sample above the tick level after at least half a second
// without one.
std::vector<Clock::time_point> tick_onsets(const test::MonitorRecorder::Recording& recording) {
  std::vector<Clock::time_point> onsets;
  std::optional<size_t> last;
  const double tick = kTickShare * loudest(recording.samples);
  for (size_t i = 0; i < recording.samples.size(); ++i) {
    if (tick <= 0 || std::abs(recording.samples[i]) < tick) continue;
    if (!last || i - *last > kRate / 2) onsets.push_back(recording.time_of(i));
    last = i;
  }
  return onsets;
}

// Runs of silence longer than 20 ms, from 0.5 s after the first sound on.
std::vector<double> sound_gaps(const std::vector<float>& samples) {
  std::vector<double> gaps;
  const float quiet_level = float(kQuietShare * loudest(samples));
  const auto first = std::find_if(samples.begin(), samples.end(), [&](float v) {
    return quiet_level > 0 && std::abs(v) >= quiet_level;
  });
  if (first == samples.end()) return gaps;
  // Whole periods of the 300 Hz tone fit in 5 ms windows up to rounding; a window whose peak is
  // below the tone's level holds no sound.
  constexpr size_t kWindow = kRate / 200;
  size_t quiet = 0;
  for (size_t at = size_t(first - samples.begin()) + kRate / 2; at + kWindow <= samples.size();
       at += kWindow) {
    float peak = 0;
    for (size_t i = at; i < at + kWindow; ++i) peak = std::max(peak, std::abs(samples[i]));
    if (peak < quiet_level) {
      ++quiet;
      continue;
    }
    if (quiet * 5 > 20) gaps.push_back(double(quiet * 5));
    quiet = 0;
  }
  // The recording stops while the viewer still plays: a silence at its very end is no gap.
  return gaps;
}

// Sound latency per tick: each tick the viewer played against the program's tick whose latency
// lies nearest the picture's (ticks are a second apart, so the match is unique while sound and
// picture are within half a second of each other).
SoundFigures summarise_sound(const test::MonitorRecorder::Recording& program,
                             const test::MonitorRecorder::Recording& viewer, double picture_ms) {
  SoundFigures f;
  const auto sent = tick_onsets(program);
  const auto heard = tick_onsets(viewer);
  std::vector<double> latencies;
  for (const auto& at : heard) {
    std::optional<double> best;
    for (const auto& from : sent) {
      const double ms = std::chrono::duration<double, std::milli>(at - from).count();
      if (ms > 0 && (!best || std::abs(ms - picture_ms) < std::abs(*best - picture_ms))) best = ms;
    }
    if (best) latencies.push_back(*best);
  }
  f.gaps_ms = sound_gaps(viewer.samples);
  f.ticks = latencies.size();
  if (latencies.empty()) {
    f.failure = fmt::format("no tick heard at the viewer ({} sent, {} samples recorded)",
                            sent.size(), viewer.samples.size());
    return f;
  }
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    return latencies[std::min(latencies.size() - 1, size_t(q * double(latencies.size())))];
  };
  f.p50 = at(0.50);
  f.p95 = at(0.95);
  return f;
}

void print_sound(const char* size, const char* path, const LatencyFigures& picture,
                 const SoundFigures& sound, const LatencyFigures& silent) {
  if (!picture.failure.empty()) return;
  if (!sound.failure.empty()) {
    fmt::print("{:<6} {:<9} sound failed: {}\n", size, path, sound.failure);
  } else {
    double longest = 0;
    for (double gap : sound.gaps_ms) longest = std::max(longest, gap);
    fmt::print(
        "{:<6} {:<9} sound p50 {:6.1f} ms  p95 {:6.1f} ms  ticks {:3}  picture-sound offset "
        "{:+6.1f} ms (target within +-40)  gaps over 20 ms after 0.5 s: {} (longest {:.0f} ms, "
        "target none)\n",
        size, path, sound.p50, sound.p95, sound.ticks, sound.p50 - picture.p50,
        sound.gaps_ms.size(), longest);
  }
  if (picture.playout) {
    std::string list;
    bool late = false;
    // The viewer's running time starts before its first frame, never after it: a correction at a
    // running time past the first frame's moment plus one second came later than the stream's
    // first second, whatever came before it.
    for (const auto& c : picture.playout->corrections) {
      list += fmt::format(" {}@{}{}", c.offset_ms, c.observed_running_ms, c.audio ? "s" : "p");
      late = late || static_cast<double>(c.observed_running_ms) > picture.first_frame_ms + 1000;
    }
    const bool settled = picture.playout->offset_ms <= 150 && !late;
    fmt::print(
        "{:<6} {:<9} playout offset {} ms, corrections (ms at running ms, s sound / p "
        "picture):{} -> {} (target <= 150 ms within the first second, none later)\n",
        size, path, picture.playout->offset_ms, list.empty() ? " none" : list,
        settled ? "met" : "missed");
  }
  if (silent.failure.empty()) {
    fmt::print(
        "{:<6} {:<9} picture with sound / without: p50 {:.3f} (target <= 1.05)  p95 {:.3f}\n", size,
        path, picture.p50 / silent.p50, picture.p95 / silent.p95);
  }
}

// Sessions counted by whether their playout had to correct.
struct Count {
  int corrected = 0, failed = 0;
  void add(const LatencyFigures& figures) {
    if (!figures.failure.empty()) {
      ++failed;
    } else if (figures.playout && !figures.playout->corrections.empty()) {
      ++corrected;
    }
  }
};

// The picture's p50 over the span before the viewer's window was resized and over the span after
// it, and the corrections its start made (before the first resize).
struct Resized {
  double before_p50 = 0, after_p50 = 0;
  std::optional<test::PlayoutCorrections> start;
  std::string failure;
};

// Starts with sound under one load: how many corrected, and the picture around the resizes.
struct LoadCount {
  int corrected = 0, failed = 0, sessions = 0;
  std::vector<double> before, after;
  void add(const LatencyFigures& figures, const Resized& resized) {
    ++sessions;
    if (!figures.failure.empty() || !resized.start) {
      ++failed;
      return;
    }
    if (!resized.start->corrections.empty()) ++corrected;
    if (resized.failure.empty()) {
      before.push_back(resized.before_p50);
      after.push_back(resized.after_p50);
    }
  }
  static double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
};

// Threads of this process that keep cores busy while they live, as other programs on a desktop
// do; they run at the default priority, like the viewer.
constexpr int kBusyCores = 2;
class BusyCores {
 public:
  explicit BusyCores(int cores) {
    for (int i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

constexpr auto kResizePause = 700ms;

// Three sizes, the last one the window's own, so that the reader finds the blocks again.
std::string resize_three_times(const std::string& display, uint64_t window) {
  Display* connection = XOpenDisplay(display.c_str());
  if (connection == nullptr) return "could not open the display to resize the viewer's window";
  for (const auto& [width, height] : {std::pair{960u, 540u}, std::pair{1600u, 900u},
                                      std::pair{unsigned(kShownWidth), unsigned(kShownHeight)}}) {
    XResizeWindow(connection, ::Window(window), width, height);
    XSync(connection, False);
    std::this_thread::sleep_for(kResizePause);
  }
  XCloseDisplay(connection);
  return "";
}

double p50_of(const std::vector<Sample>& samples, Clock::time_point from, Clock::time_point to) {
  std::vector<uint32_t> latencies;
  for (const auto& s : samples) {
    if (s.seen >= from && s.seen < to) latencies.push_back(s.latency_ms);
  }
  if (latencies.empty()) return -1;
  std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
  return latencies[latencies.size() / 2];
}

LatencyFigures measure_watch(const Viewer& viewer, const char* path, const ClockWindow& source,
                             uint32_t bitrate_kbps, std::chrono::seconds run,
                             const SoundRun* sound = nullptr, SoundFigures* heard = nullptr,
                             Resized* resized = nullptr) {
  std::vector<std::string> host_args = {
      "--codec", "h264", "--fps", std::to_string(kFps), "--bitrate", std::to_string(bitrate_kbps)};
  test::EnvChanges host_env = {{"DISPLAY", viewer.display}, {"XDG_RUNTIME_DIR", viewer.no_sound}};
  test::EnvChanges viewer_sound = {{"XDG_RUNTIME_DIR", viewer.no_sound}};
  if (sound) {
    host_env = sound->program;
    host_env["DISPLAY"] = viewer.display;
    viewer_sound = sound->viewer;
  } else {
    host_args.push_back("--no-audio");
  }
  test::HostProcess host(viewer.relay.port(), static_cast<int64_t>(source.id()), host_args,
                         host_env);
  if (host.code().empty()) {
    return {.failure = "the host did not start: " + host.process().out() + host.process().err()};
  }
  test::TempDir config;
  test::TempDir logs;
  test::XProbe probe(viewer.display);
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", viewer.relay.port());
  test::EnvChanges watch_env = viewer_sound;
  watch_env["DISPLAY"] = viewer.display;
  watch_env["ZORVEL_MEDIA_DIAGNOSTICS"] = logs.path();
  watch_env["ZORVEL_ICE_LOCAL_ADDRESSES"] = "127.0.0.1";
  watch_env["ZORVEL_STUN_SERVER"] = "";
  watch_env["HOME"] = viewer.home;
  watch_env["XDG_CACHE_HOME"] = viewer.cache;
  if (!sound) watch_env["XDG_CONFIG_HOME"] = config.path();
  // Both outputs are recorded from before the viewer starts, so its first sound is in.
  std::optional<test::MonitorRecorder> program_out;
  std::optional<test::MonitorRecorder> viewer_out;
  if (sound) {
    program_out.emplace(test::kUserSink, sound->program, test::PlayerApi::Native);
    viewer_out.emplace(test::kUserSink, sound->viewer, sound->viewer_api);
  }
  // The join is timed from the viewer's start: the recorders' own start-up is not in it.
  const auto started = Clock::now();
  test::ZorvelProcess watch({"watch", "--code", host.code(), "--server", url}, watch_env);
  auto window = probe.wait_for_window("zorvel - viewer", kWindowLimit);
  if (!window) {
    return {.failure = "the viewer window did not appear: " + watch.out() + watch.err()};
  }
  std::optional<LatencyFigures> figures;
  {
    ClockReader reader(viewer.display, *window, source.layout());
    std::this_thread::sleep_for(run);
    figures = summarise(reader.samples(), started, kFps);
    if (resized && figures->failure.empty()) {
      resized->start = test::read_playout_corrections(test::media_log_of(logs.path(), watch.pid()));
      const auto first_resize = Clock::now();
      resized->failure = resize_three_times(viewer.display, *window);
      const auto last_resize = Clock::now();
      std::this_thread::sleep_for(run);
      const auto samples = reader.samples();
      resized->before_p50 = p50_of(samples, samples.front().seen + 2s, first_resize);
      resized->after_p50 = p50_of(samples, last_resize, Clock::now());
      if (resized->after_p50 < 0 && resized->failure.empty()) {
        resized->failure = "no frame read after the resizes";
      }
    }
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
  if (sound && heard)
    *heard = summarise_sound(program_out->stop(), viewer_out->stop(), figures->p50);
  watch.signal(SIGINT);
  if (!watch.wait_exit(kExitLimit)) figures->failure += " (watch did not end)";
  const auto log = test::media_log_of(logs.path(), watch.pid());
  figures->playout = test::read_playout_corrections(log);
  if (!viewer.kept_logs.empty()) {
    std::error_code ignored;
    std::filesystem::copy_file(log,
                               std::filesystem::path(viewer.kept_logs) /
                                   fmt::format("{}-{}-{}.jsonl", viewer.size, path, watch.pid()),
                               std::filesystem::copy_options::overwrite_existing, ignored);
  }
  return *figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds run(argc > 1 ? std::atoi(argv[1]) : 12);
  const std::string kept_logs = argc > 2 ? argv[2] : "";
  const int sessions = argc > 3 ? std::atoi(argv[3]) : 0;
  const std::string only_size = argc > 4 ? argv[4] : "";
  test::RelayProcess relay;
  test::TempDir no_sound;
  test::TempDir home;
  test::TempDir cache;
  // The registry is built before the first join is timed: a viewer asking for a room that is
  // not there starts GStreamer and ends.
  test::ZorvelProcess registry({"watch", "--code", "AAA-AAA", "--out", cache.path() + "/none.mkv",
                                "--server", fmt::format("ws://127.0.0.1:{}/ws", relay.port())},
                               {{"HOME", home.path()},
                                {"XDG_CACHE_HOME", cache.path()},
                                {"XDG_RUNTIME_DIR", no_sound.path()},
                                {"XDG_CONFIG_HOME", home.path()},
                                {"ZORVEL_STUN_SERVER", ""}});
  registry.wait_exit(std::chrono::seconds(60));
  test::PipeWireServer program_session;
  test::PipeWireServer viewer_pipewire;
  test::PulseAudioServer viewer_pulse;
  const auto program_env = program_session.env();
  const auto pipewire_env = viewer_pipewire.env();
  const auto pulse_env = viewer_pulse.env();
  test::TonePlayers program(
      {{300, test::PlayerApi::Native, "sine", 0.1}, {1000, test::PlayerApi::Native, "ticks", 0.8}},
      program_env);
  // Silence in 10 ms periods beside the viewer on PipeWire.
  test::TonePlayers short_periods({{300, test::PlayerApi::Native, "silence", 0, 10}}, pipewire_env);
  return run_sizes([&](const std::string& display, const char* size, const ClockWindow& source) {
    if (!only_size.empty() && only_size != size) return;
    source.own_by(static_cast<uint32_t>(program.root()));
    // The bitrate the host would choose itself, given to both paths.
    const auto [width, height] = source.layout();
    const uint32_t kbps = automatic_bitrate(uint32_t(width), uint32_t(height), kFps).kbps;
    auto sender = reference_sender(source, kbps);
    const LatencyFigures reference =
        sender ? measure_rtp_path(display, std::move(*sender), source.layout(), kFps, run)
               : LatencyFigures{.failure = sender.error().message()};
    print_row(size, "reference", reference);
    std::fflush(stdout);
    const Viewer viewer{relay,     display, no_sound.path(), home.path(), cache.path(),
                        kept_logs, size};
    LatencyFigures watch;
    Count silent;
    for (int i = 0; i < std::max(sessions, 1); ++i) {
      watch = measure_watch(viewer, "watch", source, kbps, run);
      print_row(size, "watch", watch);
      print_ratios(size, watch, reference);
      std::fflush(stdout);
      silent.add(watch);
    }
    if (sessions > 0) {
      fmt::print("{:<6} sessions  {} of {} with a playout correction ({} failed)\n", size,
                 silent.corrected, sessions, silent.failed);
    }
    struct Row {
      const char* path;
      const char* busy_path;
      SoundRun sound;
    };
    for (const Row& row :
         {Row{"sound-pw", "sound-pw-busy", {program_env, pipewire_env, test::PlayerApi::Pulse}},
          Row{"sound-pa", "sound-pa-busy", {program_env, pulse_env, test::PlayerApi::Pulse}}}) {
      const auto measure_sound = [&](const char* path, Resized* resized) {
        SoundFigures heard;
        const LatencyFigures with_sound =
            measure_watch(viewer, path, source, kbps, run, &row.sound, &heard, resized);
        print_row(size, path, with_sound);
        print_sound(size, path, with_sound, heard, watch);
        if (resized && resized->start) {
          fmt::print("{:<6} {:<9} picture p50 {:.1f} ms before three resizes, {:.1f} ms after{}\n",
                     size, path, resized->before_p50, resized->after_p50,
                     resized->failure.empty() ? "" : " (" + resized->failure + ")");
        }
        std::fflush(stdout);
        return with_sound;
      };
      if (sessions == 0) {
        measure_sound(row.path, nullptr);
        continue;
      }
      const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
      struct Load {
        const char* path;
        const char* name;
        int busy;
        const char* target;
      };
      const std::string loaded_path = std::string(row.path) + "-load";
      const std::string load_name = fmt::format("{} busy threads (the core count)", cores);
      for (const Load& load :
           {Load{row.path, "a quiet machine", 0, "none"},
            Load{row.busy_path, "2 cores kept busy", kBusyCores, "none"},
            Load{loaded_path.c_str(), load_name.c_str(), cores, "at most 1 in 12"}}) {
        LoadCount count;
        {
          const BusyCores busy(load.busy);
          for (int i = 0; i < sessions; ++i) {
            Resized resized;
            const LatencyFigures figures = measure_sound(load.path, &resized);
            count.add(figures, resized);
          }
        }
        fmt::print(
            "{:<6} {:<9} starts with sound and a playout correction: {} of {} on {} ({} failed; "
            "target {}); picture p50 before three resizes {:.1f} ms, after {:.1f} ms\n",
            size, row.path, count.corrected, count.sessions, load.name, count.failed, load.target,
            LoadCount::median(count.before), LoadCount::median(count.after));
        std::fflush(stdout);
      }
    }
  });
}
