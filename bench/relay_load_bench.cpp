// Load on a real `zorvel serve` on 127.0.0.1: 32 rooms of one host and fifteen viewers (512
// WebSockets) exchange about 10,000 ICE messages a second through the relay. Prints the
// forwarded-message latency, messages lost or misrouted, and the relay's CPU time and peak memory.
//
//   relay_load_bench [seconds]   (default 30)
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
#include <fmt/format.h>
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
// The relay gets two cores; the clients run on the others.
constexpr int kRelayCores = 2;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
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
  int index = 0;  // 0 is the host, 1..15 the viewers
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
      if (++totals.misrouted <= 5) std::fprintf(stderr, "unexpected: %s\n", beast::buffers_to_string(buffer.data()).c_str());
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
      right = right && from == 'v' && who >= 1 && who <= kViewersPerRoom && ice->peer == (*peer.room_peers)[who];
    } else {
      right = right && from == 'h' && who == peer.index;
    }
    if (!right && ++totals.misrouted <= 5) {
      std::fprintf(stderr, "misrouted to %d/%d: %s\n", peer.room, peer.index, ice->candidate.c_str());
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
  const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[at]) / 1e6;
}

int run(int seconds) {
  zorvel::raise_open_file_limit();
  // The relay inherits two cores and sizes its runtime to them; the clients take the rest.
  const unsigned cores = std::thread::hardware_concurrency();
  const bool pin = cores > kRelayCores;
  if (pin) pin_to(0, 0, kRelayCores);
  zorvel::test::RelayProcess relay;
  if (pin) pin_to(0, kRelayCores, static_cast<int>(cores) - kRelayCores);

  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), relay.port());
  std::vector<std::vector<std::string>> room_peers(kRooms, std::vector<std::string>(kViewersPerRoom + 1));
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
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  totals.sending = false;
  const auto cpu_after = zorvel::test::process_cpu_time(relay.pid());
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::this_thread::sleep_for(kDrain);
  const auto memory = zorvel::test::process_memory(relay.pid());
  totals.counting = false;
  for (auto& peer : peers) {
    asio::post(peer->ws.get_executor(), [&peer] {
      beast::error_code ignored;
      peer->ws.next_layer().close(ignored);
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<int64_t>& latencies = totals.latencies_ns;
  std::sort(latencies.begin(), latencies.end());
  const uint64_t sent = totals.sent;
  const uint64_t received = totals.received;
  std::printf("relay load: %d rooms x (1 host + %d viewers) = %zu WebSockets for %d s, relay on %d cores\n",
              kRooms, kViewersPerRoom, peers.size(), seconds, kRelayCores);
  std::printf("forwarded: %llu sent, %llu received (%.0f messages/s)\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(received), static_cast<double>(sent) / elapsed);
  std::printf("latency: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", percentile_ms(latencies, 0.50),
              percentile_ms(latencies, 0.99), latencies.empty() ? 0.0 : static_cast<double>(latencies.back()) / 1e6);
  std::printf("lost: %llu, misrouted: %llu\n", static_cast<unsigned long long>(sent > received ? sent - received : 0),
              static_cast<unsigned long long>(totals.misrouted.load()));
  std::printf("relay CPU: %.1f%% of one core; peak memory %.1f MiB (resident now %.1f MiB)\n",
              100.0 * std::chrono::duration<double>(cpu_after - cpu_before).count() / elapsed,
              static_cast<double>(memory.peak_kib) / 1024, static_cast<double>(memory.rss_kib) / 1024);
  const bool clean = sent == received && totals.misrouted == 0;
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  try {
    return run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_load_bench: %s\n", e.what());
    return 2;
  }
}
