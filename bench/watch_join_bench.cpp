// Join time of `zorvel watch`, in its window and with --out, against a real `zorvel host`
// sharing an Xvfb window and a real relay, all on 127.0.0.1, at 720p30 and 1080p30 (software
// H.264, the bitrate the host would choose itself).
// - --out: from starting the viewer to its first decoded video frame. That moment is read from
//   the viewer's media log: the first "media-progress" event with decoded video gives the last
//   decoded frame's time (now - silent_ms) and the count so far, and the rate of the frames that
//   follow places the first one.
// - window: from starting the viewer to the first frame shown in its window, read back from the
//   window's pixels: the shared window is one flat colour that the connection card never shows.
//   The Xvfb screen is wide enough that the viewer's window never covers the shared one.
// Stage times (p50, from the start of the viewer) come from the same media log: the connection
// stages of the window, the first ICE candidate, the stream's pad, the receive branch, the ICE
// route, the first decoded frame.
// Usage: watch_join_bench [joins, default 20] [out|window|both, default both]
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quality.h"
#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"
#include "tests/support/zorvel_process.h"

namespace {

using namespace std::chrono_literals;
using namespace zorvel::test;

constexpr int kFps = 30;

std::uint64_t unix_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

// The first decoded frame's time (Unix ms) from the log, once it shows two progress events with
// decoded video. The first gives the last decoded frame's time (now - silent_ms) and the count so
// far; the frames decoded between the two give the rate at which they come, which places the
// first one. (A loaded host sends fewer frames than it was asked for, so the nominal rate would
// place it too late.)
std::optional<double> first_decoded_ms(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::string line;
  struct Point {
    double last_ms;
    double buffers;
  };
  std::vector<Point> points;
  while (std::getline(in, line) && points.size() < 2) {
    boost::system::error_code error;
    auto value = boost::json::parse(line, error);
    if (error || !value.is_object()) continue;
    const auto& object = value.as_object();
    if (object.if_contains("event") == nullptr || object.at("event") != "media-progress") continue;
    const auto* decoded = object.at("payload").at("progress").as_object().if_contains("decoded");
    if (decoded == nullptr) continue;
    const auto buffers = decoded->at("buffers").to_number<double>();
    if (buffers < 1 || decoded->at("silent_ms").is_null()) continue;
    points.push_back(
        {object.at("at_unix_ms").to_number<double>() - decoded->at("silent_ms").to_number<double>(),
         buffers});
  }
  if (points.size() < 2) return std::nullopt;
  const double span = points[1].last_ms - points[0].last_ms;
  const double frames = points[1].buffers - points[0].buffers;
  const double frame_ms = span > 0 && frames > 0 ? span / frames : 1000.0 / kFps;
  return points[0].last_ms - (points[0].buffers - 1) * frame_ms;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = std::size_t(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The first moment of each stage this join's media log shows, in Unix ms.
std::map<std::string, double> stage_moments(const std::filesystem::path& log) {
  std::map<std::string, double> moments;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code error;
    auto value = boost::json::parse(line, error);
    if (error || !value.is_object()) continue;
    const auto& object = value.as_object();
    const auto* event = object.if_contains("event");
    const auto* at = object.if_contains("at_unix_ms");
    if (event == nullptr || !event->is_string() || at == nullptr) continue;
    std::string name(event->as_string());
    if (name == "connection-stage") {
      name = "stage " + std::string(object.at("payload").at("stage").as_string());
    } else if (name != "ice-candidate" && name != "pad-added" && name != "receive-branch-ready" &&
               name != "ice-route") {
      continue;
    }
    moments.emplace(name, at->to_number<double>());
  }
  return moments;
}

bool shows_shared_colour(const std::optional<std::array<uint8_t, 3>>& bgr) {
  // 0x20c040 after encoding and colour conversion.
  return bgr && (*bgr)[1] > 150 && (*bgr)[2] < 90 && (*bgr)[0] < 110;
}

struct Join {
  double first_ms = 0;
  std::map<std::string, double> stages;  // ms from the viewer's start
};

struct Rig {
  const Xvfb& xvfb;
  const std::string& code;
  std::uint16_t relay_port;
  const std::string& no_sound;
  const std::string& cache;
  const std::string& home;
};

std::optional<Join> one_join(const Rig& rig, bool window) {
  TempDir logs;
  TempDir config;
  const std::string url = "ws://127.0.0.1:" + std::to_string(rig.relay_port) + "/ws";
  std::vector<std::string> args{"watch", "--code", rig.code, "--server", url};
  if (!window) args.insert(args.end(), {"--out", config.path() + "/watched.mkv"});
  std::optional<XProbe> probe;
  if (window) probe.emplace(rig.xvfb.display());
  const auto started = double(unix_ms());
  ZorvelProcess viewer(args,
                       {{"ZORVEL_MEDIA_DIAGNOSTICS", logs.path()},
                        {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
                        {"ZORVEL_STUN_SERVER", ""},
                        {"XDG_CONFIG_HOME", config.path()},
                        {"HOME", rig.home},
                        {"XDG_CACHE_HOME", rig.cache},
                        {"XDG_RUNTIME_DIR", rig.no_sound},
                        {"DISPLAY", window ? std::optional(rig.xvfb.display()) : std::nullopt}});
  const auto log = std::filesystem::path(logs.path()) /
                   ("zorvel-media-" + std::to_string(viewer.pid()) + ".jsonl");
  std::optional<double> first;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  if (window) {
    const auto id = probe->wait_for_window("zorvel - viewer", 30s);
    const auto size = id ? probe->geometry(*id) : std::nullopt;
    while (size && !first && std::chrono::steady_clock::now() < deadline) {
      if (shows_shared_colour(probe->pixel(*id, size->width / 2, size->height / 2))) {
        first = double(unix_ms());
      } else {
        std::this_thread::sleep_for(2ms);
      }
    }
  } else {
    while (!first && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      first = first_decoded_ms(log);
    }
  }
  // Two progress events (one second apart) place the first decoded frame.
  std::optional<double> decoded;
  for (int wait = 0; wait < 40 && !decoded; ++wait) {
    decoded = first_decoded_ms(log);
    if (!decoded) std::this_thread::sleep_for(100ms);
  }
  viewer.signal(SIGINT);
  viewer.wait_exit(10s);
  if (!first) {
    std::fprintf(stderr, "no first frame within 30 s\n%s", viewer.err().c_str());
    return std::nullopt;
  }
  Join join{*first - started, {}};
  for (const auto& [name, at] : stage_moments(log)) join.stages[name] = at - started;
  if (decoded) join.stages["first decoded frame"] = *decoded - started;
  if (window) join.stages["first frame in window"] = join.first_ms;
  return join;
}

void report(const char* size, const char* mode, const std::vector<Join>& joins, double target) {
  std::vector<double> firsts;
  std::map<std::string, std::vector<double>> stages;
  for (const auto& join : joins) {
    firsts.push_back(join.first_ms);
    for (const auto& [name, ms] : join.stages) stages[name].push_back(ms);
  }
  const double p50 = percentile(firsts, 0.5);
  const double p90 = percentile(firsts, 0.9);
  std::printf(
      "%s %s: %zu joins, first frame p50 %.0f ms (target <= %.0f, ratio %.2f), p90 %.0f ms "
      "(p90/p50 %.2f, target <= 1.50), max %.0f ms\n",
      size, mode, joins.size(), p50, target, p50 / target, p90, p90 / p50, percentile(firsts, 1.0));
  std::vector<std::pair<double, std::string>> ordered;
  for (const auto& [name, values] : stages) ordered.emplace_back(percentile(values, 0.5), name);
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [ms, name] : ordered) {
    std::printf("    %-40s p50 %6.0f ms  (%zu of %zu joins)\n", name.c_str(), ms,
                stages[name].size(), joins.size());
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const std::string modes = argc > 2 ? argv[2] : "both";
  // Wide enough that the viewer's window, centred, never covers the shared one at the left.
  Xvfb xvfb("5200x1200x24");
  FixtureWindows windows(xvfb.display());
  RelayProcess relay;
  TempDir no_sound;
  // Each viewer starts with a fresh configuration folder (no stored sign-in) but one home and
  // one GStreamer registry: a user's viewer finds it cached, and rebuilding it takes seconds.
  // The home stays too, since a few plugins (LADSPA, LV2, frei0r, libvisual) look for their own
  // plugins under it: a home of its own for every join marks them stale, and each start would
  // rescan them and write the registry again. The first join of each series, which may build
  // the registry, is not counted.
  TempDir cache;
  TempDir home;
  struct Size {
    const char* name;
    int width;
    int height;
    double window_target;
  };
  int failures = 0;
  for (const Size size : {Size{"720p30", 1280, 720, 500}, Size{"1080p30", 1920, 1080, 600}}) {
    const auto window = windows.create(
        {.title = "shared", .width = size.width, .height = size.height, .color = 0x20c040});
    const auto kbps =
        zorvel::automatic_bitrate(uint32_t(size.width), uint32_t(size.height), kFps).kbps;
    HostProcess host(relay.port(), window,
                     {"--codec", "h264", "--fps", std::to_string(kFps), "--bitrate",
                      std::to_string(kbps), "--no-audio"},
                     {{"DISPLAY", xvfb.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}});
    if (host.code().empty()) {
      std::fprintf(stderr, "the host did not start:\n%s", host.process().err().c_str());
      return 1;
    }
    const Rig rig{xvfb, host.code(), relay.port(), no_sound.path(), cache.path(), home.path()};
    for (const bool in_window : {false, true}) {
      if ((in_window && modes == "out") || (!in_window && modes == "window")) continue;
      std::vector<Join> joins;
      for (int run = -1; run < runs; ++run) {
        auto join = one_join(rig, in_window);
        if (!join) {
          ++failures;
          continue;
        }
        if (run >= 0) joins.push_back(std::move(*join));
      }
      if (joins.empty()) return 1;
      report(size.name, in_window ? "window" : "--out", joins,
             in_window ? size.window_target : 400);
    }
    windows.destroy(window);
  }
  if (failures > 0) std::printf("%d joins showed no frame within 30 s\n", failures);
  return 0;
}
