// Whether a host holds up for an evening of viewers: a real `zorvel host` sharing an Xvfb window,
// a real relay, and 200 viewer sessions (webrtcbin receivers in this process), four at a time,
// every fourth one leaving abruptly before its connection is up. After every 20 sessions, once
// the host has taken them all down, prints the host's open descriptors, threads and resident
// memory, and at the end their change against the figures after the first session (targets:
// descriptors and threads within 2, memory growth at most 20 MB).
// Usage: host_soak_bench [sessions, default 200]
#include <fmt/format.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

constexpr int kAtOnce = 4;
constexpr int kReportEvery = 20;
constexpr std::uint64_t kWatchingFrames = 10;
constexpr auto kJoinLimit = 30s;
constexpr auto kLeftLimit = 30s;

struct Held {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  double rss_mb = 0;
};

Held held(pid_t pid) {
  const ProcessHeld now = process_held(pid);
  return {now.descriptors, now.threads, double(process_memory(pid).rss_kib) * 1024.0 / 1e6};
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::max(kAtOnce, std::atoi(argv[1])) : 200;
  if (!init_gstreamer()) return 1;
  Xvfb xvfb;
  FixtureWindows windows(xvfb.display());
  const auto window = windows.create({.title = "shared", .width = 640, .height = 360});
  RelayProcess relay;
  TempDir no_sound;
  HostProcess host(relay.port(), window, {"--codec", "h264", "--fps", "30", "--no-audio"},
                   {{"DISPLAY", xvfb.display()}, {"XDG_RUNTIME_DIR", no_sound.path()}});
  if (host.code().empty()) {
    std::fprintf(stderr, "the host did not start:\n%s", host.process().err().c_str());
    return 1;
  }
  const pid_t pid = host.process().pid();
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws", relay.port());
  setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  setenv("ZORVEL_STUN_SERVER", "", 1);
  Runtime runtime(2);

  fmt::print("{:>9} {:>12} {:>8} {:>9}\n", "sessions", "descriptors", "threads", "RSS (MB)");
  std::optional<Held> first;
  Held last;
  int done = 0;
  while (done < sessions) {
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < kAtOnce && done + i < sessions; ++i) {
      viewers.push_back(std::make_unique<TestViewer>(runtime, url, host.code(),
                                                     TestViewer::Options{.decode = false}));
    }
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      // Every fourth goes before its connection is up: no frames waited for, no leave.
      if ((done + static_cast<int>(i)) % 4 == 3) continue;
      if (!viewers[i]->wait_for_frames(kWatchingFrames, kJoinLimit)) {
        std::fprintf(stderr, "a viewer received no frames:\n%s%s", host.process().out().c_str(),
                     host.process().err().c_str());
        return 1;
      }
      viewers[i]->leave();
    }
    const int count = static_cast<int>(viewers.size());
    viewers.clear();
    done += count;
    if (!host.process().wait_for_out(" left (", kLeftLimit, static_cast<std::size_t>(done))) {
      std::fprintf(stderr, "the host did not take %d viewers down:\n%s%s", done,
                   host.process().out().c_str(), host.process().err().c_str());
      return 1;
    }
    if (!first) {
      std::this_thread::sleep_for(1s);
      first = held(pid);
    }
    if (done % kReportEvery == 0 || done == sessions) {
      std::this_thread::sleep_for(1s);  // the last one's threads end after its line
      last = held(pid);
      fmt::print("{:>9} {:>12} {:>8} {:>9.1f}\n", done, last.descriptors, last.threads,
                 last.rss_mb);
      std::fflush(stdout);
    }
  }
  fmt::print("change since the first {}: {:+} descriptors, {:+} threads, {:+.1f} MB\n", kAtOnce,
             static_cast<long long>(last.descriptors) - static_cast<long long>(first->descriptors),
             static_cast<long long>(last.threads) - static_cast<long long>(first->threads),
             last.rss_mb - first->rss_mb);
  return 0;
}
