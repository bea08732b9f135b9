// Join time of `zorvel watch --out`: from starting the viewer to its first decoded video frame,
// against a real `zorvel host` sharing an Xvfb window and a real relay, all on 127.0.0.1.
// The moment of the first frame is read from the viewer's media log: the first "media-progress"
// event with decoded video gives the last decoded frame's time (now - silent_ms) and the count
// so far, and the host's steady frame rate places the first one. Usage: watch_join_bench [runs].
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/host_process.h"
#include "tests/support/relay_process.h"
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  Xvfb xvfb;
  FixtureWindows windows(xvfb.display());
  const auto window =
      windows.create({.title = "shared", .width = 1280, .height = 720, .color = 0x20c040});
  RelayProcess relay;
  TempDir no_sound;
  HostProcess host(
      relay.port(), window,
      {"--codec", "h264", "--fps", std::to_string(kFps), "--bitrate", "2500", "--no-audio"},
      {{"DISPLAY", xvfb.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}});
  if (host.code().empty()) {
    std::fprintf(stderr, "the host did not start:\n%s", host.process().err().c_str());
    return 1;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws";
  // Each viewer starts with a fresh home (no stored sign-in) but one GStreamer registry: a
  // user's viewer finds it cached, and rebuilding it takes seconds. The first run, which builds
  // it, is not counted.
  TempDir cache;
  std::vector<double> joins;
  for (int run = -1; run < runs; ++run) {
    TempDir logs;
    TempDir config;
    const auto started = double(unix_ms());
    ZorvelProcess viewer(
        {"watch", "--code", host.code(), "--server", url, "--out", config.path() + "/watched.mkv"},
        {{"ZORVEL_MEDIA_DIAGNOSTICS", logs.path()},
         {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
         {"ZORVEL_STUN_SERVER", ""},
         {"XDG_CONFIG_HOME", config.path()},
         {"HOME", config.path()},
         {"XDG_CACHE_HOME", cache.path()},
         {"XDG_RUNTIME_DIR", no_sound.path()},
         {"DISPLAY", std::nullopt}});
    const auto log = std::filesystem::path(logs.path()) /
                     ("zorvel-media-" + std::to_string(viewer.pid()) + ".jsonl");
    std::optional<double> first;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!first && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      first = first_decoded_ms(log);
    }
    viewer.signal(SIGINT);
    viewer.wait_exit(10s);
    if (!first) {
      std::fprintf(stderr, "run %d: no decoded frame within 30 s\n%s", run, viewer.err().c_str());
      continue;
    }
    if (run < 0) continue;
    joins.push_back(*first - started);
    std::printf("run %2d: first decoded frame after %.0f ms\n", run, joins.back());
  }
  if (joins.empty()) return 1;
  std::printf(
      "join to first decoded frame over %zu runs: p50 %.0f ms, p90 %.0f ms, max %.0f ms "
      "(target p50 <= 1000 ms)\n",
      joins.size(), percentile(joins, 0.5), percentile(joins, 0.9), percentile(joins, 1.0));
  return 0;
}
