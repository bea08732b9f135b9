// Load on a real `zorvel serve` on 127.0.0.1 and, in the same run under the same load, on the
// same protocol written for Node's `ws` library (bench/node_relay, installed by scripts/setup):
// 32 rooms of one host and fifteen viewers (512 WebSockets) exchange about 10,000 ICE messages a
// second through the relay. Prints, per relay, the CPU time it used, the forwarded-message
// latency, messages lost or misrouted and its peak memory; first with the relay free to use
// every core, then pinned to two.
//
//   relay_load_bench [seconds [rounds]]   (default 20 s, 1 round; run the release build)
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_load.h"
#include "platform/limits.h"
#include "tests/support/relay_process.h"

namespace {

using namespace std::chrono_literals;
using zorvel::bench::kLoadRooms;
using zorvel::bench::kLoadSendInterval;
using zorvel::bench::kLoadViewersPerRoom;

constexpr auto kDrain = 3s;
// The pinned runs give the relay two cores and the clients the others.
constexpr int kRelayCores = 2;

void pin_to(pid_t pid, int first_core, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core = first_core; core < first_core + count; ++core) CPU_SET(core, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

struct Figures {
  double cpu_seconds = 0;
  double elapsed = 0;
  double peak_mib = 0;
  zorvel::bench::LoadFigures load;
};

std::vector<std::string> node_relay_command() {
  return {"node", std::string(ZORVEL_SOURCE_DIR) + "/bench/node_relay/relay.js", "0"};
}

// One relay under the load for `seconds`; pinned, the relay runs on the first two cores.
Figures run_load(bool node, bool pinned, int seconds) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (pinned) pin_to(0, 0, kRelayCores);
  std::unique_ptr<zorvel::test::RelayProcess> started;
  if (node) {
    started = std::make_unique<zorvel::test::RelayProcess>(node_relay_command(),
                                                           zorvel::test::EnvChanges{});
  } else {
    started = std::make_unique<zorvel::test::RelayProcess>();
  }
  zorvel::test::RelayProcess& relay = *started;
  if (pinned) pin_to(0, kRelayCores, cores - kRelayCores);

  zorvel::bench::RelayLoad load(relay.port());
  const auto cpu_before = zorvel::test::process_cpu_time(relay.pid());
  const auto started_at = std::chrono::steady_clock::now();
  load.start();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  load.stop_sending();
  Figures figures;
  figures.elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  std::this_thread::sleep_for(kDrain);
  // CPU time is taken after the drain, so that the messages still on their way are paid for.
  figures.cpu_seconds =
      std::chrono::duration<double>(zorvel::test::process_cpu_time(relay.pid()) - cpu_before)
          .count();
  figures.peak_mib = static_cast<double>(zorvel::test::process_memory(relay.pid()).peak_kib) / 1024;
  figures.load = load.finish();
  if (pinned) pin_to(0, 0, cores);
  return figures;
}

void print_row(const char* name, const Figures& f) {
  std::printf(
      "  %-7s CPU %6.2f s (%5.1f%% of a core)  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  "
      "sent %llu  lost %llu  misrouted %llu  peak memory %6.1f MiB\n",
      name, f.cpu_seconds, 100.0 * f.cpu_seconds / f.elapsed, f.load.latency.p50_ms,
      f.load.latency.p99_ms, f.load.latency.max_ms, static_cast<unsigned long long>(f.load.sent),
      static_cast<unsigned long long>(f.load.lost()),
      static_cast<unsigned long long>(f.load.misrouted), f.peak_mib);
}

int run(int seconds, int rounds) {
  zorvel::raise_open_file_limit();
  const bool can_pin = std::thread::hardware_concurrency() > kRelayCores;
  std::printf(
      "relay load: %d rooms x (1 host + %d viewers) = %d WebSockets, one message each per %lld ms, "
      "%d s per run\n",
      kLoadRooms, kLoadViewersPerRoom, kLoadRooms * (kLoadViewersPerRoom + 1),
      static_cast<long long>(kLoadSendInterval.count()), seconds);
  bool clean = true;
  for (const bool pinned : {false, true}) {
    if (pinned && !can_pin) continue;
    std::printf("%s:\n", pinned ? "relay pinned to 2 cores" : "relay on every core");
    double zorvel_cpu = 0;
    double node_cpu = 0;
    // Rounds alternate the two relays, so that a slow spell of the machine does not fall on one.
    for (int round = 0; round < rounds; ++round) {
      const Figures zorvel = run_load(false, pinned, seconds);
      const Figures node = run_load(true, pinned, seconds);
      print_row("zorvel", zorvel);
      print_row("node", node);
      std::printf("  zorvel / node: CPU %.2f, p50 %.2f, p99 %.2f, peak memory %.2f\n",
                  zorvel.cpu_seconds / node.cpu_seconds,
                  zorvel.load.latency.p50_ms / node.load.latency.p50_ms,
                  zorvel.load.latency.p99_ms / node.load.latency.p99_ms,
                  zorvel.peak_mib / node.peak_mib);
      std::fflush(stdout);
      zorvel_cpu += zorvel.cpu_seconds;
      node_cpu += node.cpu_seconds;
      clean = clean && zorvel.load.lost() == 0 && zorvel.load.misrouted == 0;
    }
    if (rounds > 1)
      std::printf("  over %d rounds: zorvel %.2f CPU-s, node %.2f CPU-s, zorvel / node %.2f\n",
                  rounds, zorvel_cpu, node_cpu, zorvel_cpu / node_cpu);
  }
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  try {
    return run(seconds, rounds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load_bench: %s\n", e.what());
    return 2;
  }
}
