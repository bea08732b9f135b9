// Load on a real `zorvel serve` on 127.0.0.1 and, in the same run under the same load, on the
// same protocol written for Node's `ws` library (bench/node_relay, installed by scripts/setup):
// 32 rooms of one host and fifteen viewers (512 WebSockets) exchange about 10,000 ICE messages a
// second through the relay. Prints, per relay, the CPU time it used, the forwarded-message
// latency, messages lost or misrouted and its peak memory; first with the relay free to use
// every core, then pinned to two.
//
//   relay_load_bench [seconds]   (default 20; run the release build)
#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/limits.h"
#include "platform/runtime.h"
#include "signal/signal.h"
#include "tests/support/relay_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using zorvel::Signal;
using namespace std::chrono_literals;

constexpr int kRooms = 32;
constexpr int kViewersPerRoom = 15;
// Each of the 512 connections sends one message every 50 ms: 10,240 messages a second, well
// inside the relay's 256 frames per 10 s per connection.
constexpr auto kSendInterval = 50ms;
constexpr auto kDrain = 3s;
// The pinned runs give the relay two cores and the clients the others.
constexpr int kRelayCores = 2;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Totals {
  std::atomic<uint64_t> sent = 0;
  std::atomic<uint64_t> received = 0;
  std::atomic<uint64_t> misrouted = 0;
  std::atomic<bool> sending = true;
  // Off once the run has drained: closing the hosts then sends "The stream ended" to viewers.
  std::atomic<bool> counting = true;
  std::mutex mutex;
  std::vector<int64_t> latencies_ns;
};

struct Peer {
  explicit Peer(asio::io_context& io) : ws(asio::make_strand(io)) {}
  websocket::stream<tcp::socket> ws;
  int room = 0;
  int index = 0;                                   // 0 is the host, 1..15 the viewers
  std::vector<std::string>* room_peers = nullptr;  // viewer ids of the room, by index
};

std::string candidate(char from, int room, int who, uint64_t seq) {
  return fmt::format("{} {} {} {} {}", from, room, who, seq, now_ns());
}

asio::awaitable<void> send_loop(Peer& peer, Totals& totals) {
  asio::steady_timer timer(peer.ws.get_executor());
  timer.expires_after(std::chrono::milliseconds(std::rand() % 50));
  co_await timer.async_wait(asio::use_awaitable);
  uint64_t seq = 0;
  while (totals.sending) {
    std::string text;
    if (peer.index == 0) {
      const int target = static_cast<int>(seq % kViewersPerRoom) + 1;
      text = zorvel::encode_signal(
          Signal::Ice{(*peer.room_peers)[target], 0, candidate('h', peer.room, target, seq)});
    } else {
      text = zorvel::encode_signal(Signal::Ice{"", 0, candidate('v', peer.room, peer.index, seq)});
    }
    ++seq;
    peer.ws.text(true);
    co_await peer.ws.async_write(asio::buffer(text), asio::use_awaitable);
    ++totals.sent;
    timer.expires_at(timer.expiry() + kSendInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> read_loop(Peer& peer, Totals& totals) {
  beast::flat_buffer buffer;
  std::vector<int64_t> latencies;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await peer.ws.async_read(buffer, zorvel::use_tuple);
    if (ec || !totals.counting) break;
    const int64_t arrived = now_ns();
    auto message = zorvel::parse_signal(beast::buffers_to_string(buffer.data()));
    const Signal::Ice* ice = message ? message->get<Signal::Ice>() : nullptr;
    if (ice == nullptr) {
      if (++totals.misrouted <= 5)
        std::fprintf(stderr, "unexpected: %s\n", beast::buffers_to_string(buffer.data()).c_str());
      continue;
    }
    std::istringstream fields(ice->candidate);
    char from = 0;
    int room = -1, who = -1;
    uint64_t seq = 0;
    int64_t sent_at = 0;
    fields >> from >> room >> who >> seq >> sent_at;
    bool right = room == peer.room;
    if (peer.index == 0) {
      right = right && from == 'v' && who >= 1 && who <= kViewersPerRoom &&
              ice->peer == (*peer.room_peers)[who];
    } else {
      right = right && from == 'h' && who == peer.index;
    }
    if (!right && ++totals.misrouted <= 5) {
      std::fprintf(stderr, "misrouted to %d/%d: %s\n", peer.room, peer.index,
                   ice->candidate.c_str());
    }
    ++totals.received;
    latencies.push_back(arrived - sent_at);
  }
  std::lock_guard lock(totals.mutex);
  totals.latencies_ns.insert(totals.latencies_ns.end(), latencies.begin(), latencies.end());
}

void pin_to(pid_t pid, int first_core, int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core = first_core; core < first_core + count; ++core) CPU_SET(core, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

double percentile_ms(std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[at]) / 1e6;
}

struct Figures {
  double cpu_seconds = 0;
  double elapsed = 0;
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t misrouted = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  double peak_mib = 0;
  uint64_t lost() const { return sent > received ? sent - received : 0; }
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

  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), relay.port());
  std::vector<std::vector<std::string>> room_peers(kRooms,
                                                   std::vector<std::string>(kViewersPerRoom + 1));
  std::vector<std::unique_ptr<Peer>> peers;
  beast::flat_buffer buffer;
  auto read_one = [&](Peer& peer) {
    buffer.clear();
    peer.ws.read(buffer);
    auto message = zorvel::parse_signal(beast::buffers_to_string(buffer.data()));
    if (!message) throw std::runtime_error("unreadable message from the relay");
    return *message;
  };
  // Set-up, one connection at a time: each viewer's id comes from its host's ViewerJoined.
  for (int room = 0; room < kRooms; ++room) {
    std::string code;
    for (int index = 0; index <= kViewersPerRoom; ++index) {
      auto peer = std::make_unique<Peer>(io);
      peer->room = room;
      peer->index = index;
      peer->room_peers = &room_peers[room];
      peer->ws.next_layer().connect(endpoint);
      peer->ws.next_layer().set_option(tcp::no_delay(true));
      peer->ws.auto_fragment(false);
      peer->ws.handshake("127.0.0.1", "/ws");
      peer->ws.text(true);
      if (index == 0) {
        peer->ws.write(asio::buffer(zorvel::encode_signal(Signal::Host{{}})));
        code = read_one(*peer).get<Signal::Hosting>()->code;
      } else {
        peer->ws.write(asio::buffer(zorvel::encode_signal(Signal::Join{code})));
        if (!read_one(*peer).get<Signal::StreamInfo>()) throw std::runtime_error("join refused");
        auto joined = read_one(*peers[static_cast<size_t>(room) * (kViewersPerRoom + 1)]);
        room_peers[room][index] = joined.get<Signal::ViewerJoined>()->peer;
      }
      peers.push_back(std::move(peer));
    }
  }

  Totals totals;
  for (auto& peer : peers) {
    asio::co_spawn(peer->ws.get_executor(), read_loop(*peer, totals), asio::detached);
    asio::co_spawn(peer->ws.get_executor(), send_loop(*peer, totals), asio::detached);
  }
  const auto cpu_before = zorvel::test::process_cpu_time(relay.pid());
  const auto started_at = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  totals.sending = false;
  Figures figures;
  figures.elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
  std::this_thread::sleep_for(kDrain);
  // CPU time is taken after the drain, so that the messages still on their way are paid for.
  figures.cpu_seconds =
      std::chrono::duration<double>(zorvel::test::process_cpu_time(relay.pid()) - cpu_before)
          .count();
  figures.peak_mib = static_cast<double>(zorvel::test::process_memory(relay.pid()).peak_kib) / 1024;
  totals.counting = false;
  for (auto& peer : peers) {
    asio::post(peer->ws.get_executor(), [&peer] {
      beast::error_code ignored;
      peer->ws.next_layer().close(ignored);
    });
  }
  for (auto& thread : threads) thread.join();
  if (pinned) pin_to(0, 0, cores);

  std::vector<int64_t>& latencies = totals.latencies_ns;
  std::sort(latencies.begin(), latencies.end());
  figures.sent = totals.sent;
  figures.received = totals.received;
  figures.misrouted = totals.misrouted;
  figures.p50_ms = percentile_ms(latencies, 0.50);
  figures.p99_ms = percentile_ms(latencies, 0.99);
  figures.max_ms = latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1e6;
  return figures;
}

void print_row(const char* name, const Figures& f) {
  std::printf(
      "  %-7s CPU %6.2f s (%5.1f%% of a core)  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  "
      "sent %llu  lost %llu  misrouted %llu  peak memory %6.1f MiB\n",
      name, f.cpu_seconds, 100.0 * f.cpu_seconds / f.elapsed, f.p50_ms, f.p99_ms, f.max_ms,
      static_cast<unsigned long long>(f.sent), static_cast<unsigned long long>(f.lost()),
      static_cast<unsigned long long>(f.misrouted), f.peak_mib);
}

int run(int seconds) {
  zorvel::raise_open_file_limit();
  const bool can_pin = std::thread::hardware_concurrency() > kRelayCores;
  std::printf(
      "relay load: %d rooms x (1 host + %d viewers) = %d WebSockets, one message each per %lld ms, "
      "%d s per run\n",
      kRooms, kViewersPerRoom, kRooms * (kViewersPerRoom + 1),
      static_cast<long long>(kSendInterval.count()), seconds);
  bool clean = true;
  for (const bool pinned : {false, true}) {
    if (pinned && !can_pin) continue;
    const Figures zorvel = run_load(false, pinned, seconds);
    const Figures node = run_load(true, pinned, seconds);
    std::printf("%s:\n", pinned ? "relay pinned to 2 cores" : "relay on every core");
    print_row("zorvel", zorvel);
    print_row("node", node);
    std::printf("  zorvel / node: CPU %.2f, p50 %.2f, p99 %.2f, peak memory %.2f\n",
                zorvel.cpu_seconds / node.cpu_seconds, zorvel.p50_ms / node.p50_ms,
                zorvel.p99_ms / node.p99_ms, zorvel.peak_mib / node.peak_mib);
    std::fflush(stdout);
    clean = clean && zorvel.lost() == 0 && zorvel.misrouted == 0;
  }
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  try {
    return run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load_bench: %s\n", e.what());
    return 2;
  }
}
