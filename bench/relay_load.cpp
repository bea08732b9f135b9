/*
 * Sets up the relay rooms with blocking WebSocket calls, then drives them with two coroutines per
 * connection, one sending and one reading. The ICE candidate text carries the room, a viewer
 * index, a sequence number and the sending time, so a reader can check the route and compute the
 * latency from the message itself. Both loops report into shared totals: counters as they go,
 * latency samples when a reader ends. Callers go through construction, start(), stop_sending(), a
 * pause for messages under way and finish(), and only then sent_between().
 */
#include "bench/relay_load.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "platform/runtime.h"
#include "signal/signal.h"

namespace zorvel::bench {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Sender and receiver share this process and its monotonic clock, so two readings can be
// subtracted even if the wall clock is adjusted.
int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Takes the element at index p * size, rounded down, without interpolating: for 5 values and p =
// 0.50 that is index 2, the third smallest. The cap on the last index keeps p = 1 inside the
// vector.
double percentile_ms(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(p * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[at]) / 1e6;
}

// Shared by the coroutines of all connections, which run on several threads: the counters and
// flags are atomic, and the mutex guards samples.
struct RelayLoad::Totals {
  std::atomic<uint64_t> sent = 0;
  std::atomic<uint64_t> received = 0;
  std::atomic<uint64_t> misrouted = 0;
  std::atomic<bool> sending = true;
  // Off once the run has drained: closing the hosts then sends "The stream ended" to viewers.
  std::atomic<bool> counting = true;
  std::mutex mutex;
  struct Sample {
    int64_t sent_ns;
    int64_t latency_ns;
  };
  std::vector<Sample> samples;
};

struct RelayLoad::Peer {
  // The strand keeps a connection's read and write loops from running at the same moment on two
  // threads, which a Beast stream does not allow.
  explicit Peer(asio::io_context& io) : ws(asio::make_strand(io)) {}
  websocket::stream<tcp::socket> ws;
  int room = 0;
  int index = 0;                                   // 0 is the host, 1..15 the viewers
  std::vector<std::string>* room_peers = nullptr;  // viewer ids of the room, by index
};

namespace {

using Peer = RelayLoad::Peer;
using Totals = RelayLoad::Totals;

// read_loop() extracts these five fields in the same order, so the two must change together. The
// time is read here, so the latency also includes encoding and the client's own write.
std::string candidate(char from, int room, int who, uint64_t seq) {
  return fmt::format("{} {} {} {} {}", from, room, who, seq, now_ns());
}

asio::awaitable<void> send_loop(Peer& peer, Totals& totals) {
  asio::steady_timer timer(peer.ws.get_executor());
  // A random first delay of 0 to 49 ms spreads the connections over the interval instead of
  // letting them send in one burst.
  timer.expires_after(std::chrono::milliseconds(std::rand() % kLoadSendInterval.count()));
  co_await timer.async_wait(asio::use_awaitable);
  uint64_t seq = 0;
  while (totals.sending) {
    std::string text;
    if (peer.index == 0) {
      const int viewers = static_cast<int>(peer.room_peers->size()) - 1;
      // Slot 0 belongs to the host, so targets cycle from 1: with 15 viewers, seq 14 goes to
      // viewer 15 and seq 15 to viewer 1 again.
      const int target = static_cast<int>(seq % static_cast<uint64_t>(viewers)) + 1;
      text = encode_signal(
          Signal::Ice{(*peer.room_peers)[target], 0, candidate('h', peer.room, target, seq)});
    } else {
      // A viewer names no peer; the host's reader expects the message to arrive with this viewer's
      // id filled in.
      text = encode_signal(Signal::Ice{"", 0, candidate('v', peer.room, peer.index, seq)});
    }
    ++seq;
    peer.ws.text(true);
    co_await peer.ws.async_write(asio::buffer(text), asio::use_awaitable);
    ++totals.sent;
    // Counts from the previous deadline rather than from now, so time spent writing does not lower
    // the rate; a deadline already past fires at once.
    timer.expires_at(timer.expiry() + kLoadSendInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> read_loop(Peer& peer, Totals& totals) {
  beast::flat_buffer buffer;
  std::vector<Totals::Sample> samples;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await peer.ws.async_read(buffer, use_tuple);
    if (ec || !totals.counting) break;
    const int64_t arrived = now_ns();
    auto message = parse_signal(beast::buffers_to_string(buffer.data()));
    const Signal::Ice* ice = message ? message->get<Signal::Ice>() : nullptr;
    if (ice == nullptr) {
      // Both checks share this counter, so at most five bad messages are printed for the whole
      // load.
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
      // The range check on who must come before it is used as an index, since it was parsed from
      // received text.
      right = right && from == 'v' && who >= 1 && who < static_cast<int>(peer.room_peers->size()) &&
              ice->peer == (*peer.room_peers)[who];
    } else {
      right = right && from == 'h' && who == peer.index;
    }
    if (!right && ++totals.misrouted <= 5) {
      std::fprintf(stderr, "misrouted to %d/%d: %s\n", peer.room, peer.index,
                   ice->candidate.c_str());
    }
    // A misrouted message still counts as received and gives a sample, so it does not also show up
    // as lost.
    ++totals.received;
    samples.push_back({sent_at, arrived - sent_at});
  }
  // Samples stay local until the loop ends, so the lock is taken once per connection and does not
  // disturb the latencies being measured.
  std::lock_guard lock(totals.mutex);
  totals.samples.insert(totals.samples.end(), samples.begin(), samples.end());
}

}  // namespace

RelayLoad::RelayLoad(uint16_t port, int spare)
    : room_peers_(kLoadRooms, std::vector<std::string>(kLoadViewersPerRoom + 1)),
      totals_(std::make_unique<Totals>()) {
  // At least one viewer must stay in the last room, because its host divides by the number of
  // viewers when picking a target. A spare of 14 leaves two slots: the host and one viewer.
  if (spare < 0 || spare >= kLoadViewersPerRoom) throw std::invalid_argument("spare connections");
  room_peers_.back().resize(kLoadViewersPerRoom + 1 - static_cast<size_t>(spare));
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  beast::flat_buffer buffer;
  auto read_one = [&](Peer& peer) {
    buffer.clear();
    peer.ws.read(buffer);
    auto message = parse_signal(beast::buffers_to_string(buffer.data()));
    if (!message) throw std::runtime_error("unreadable message from the relay");
    return *message;
  };
  for (int room = 0; room < kLoadRooms; ++room) {
    std::string code;
    const size_t room_start = peers_.size();
    for (int index = 0; index < static_cast<int>(room_peers_[room].size()); ++index) {
      auto peer = std::make_unique<Peer>(io_);
      peer->room = room;
      peer->index = index;
      peer->room_peers = &room_peers_[room];
      peer->ws.next_layer().connect(endpoint);
      // Without this, Nagle's algorithm could hold back small messages and add to the measured
      // latency.
      peer->ws.next_layer().set_option(tcp::no_delay(true));
      peer->ws.auto_fragment(false);
      peer->ws.handshake("127.0.0.1", "/ws");
      peer->ws.text(true);
      if (index == 0) {
        peer->ws.write(asio::buffer(encode_signal(Signal::Host{{}})));
        code = read_one(*peer).get<Signal::Hosting>()->code;
      } else {
        peer->ws.write(asio::buffer(encode_signal(Signal::Join{code})));
        if (!read_one(*peer).get<Signal::StreamInfo>()) throw std::runtime_error("join refused");
        // Reading the host's notice before the next viewer joins ties the id to this index, and
        // leaves no setup message for read_loop() to count as unexpected.
        auto joined = read_one(*peers_[room_start]);
        room_peers_[room][index] = joined.get<Signal::ViewerJoined>()->peer;
      }
      peers_.push_back(std::move(peer));
    }
  }
}

RelayLoad::~RelayLoad() {
  if (!finished_) finish();
}

void RelayLoad::start() {
  for (auto& peer : peers_) {
    asio::co_spawn(peer->ws.get_executor(), read_loop(*peer, *totals_), asio::detached);
    asio::co_spawn(peer->ws.get_executor(), send_loop(*peer, *totals_), asio::detached);
  }
  // Each run() returns once no work is left, that is, when the loops have ended; finish() relies
  // on this to join.
  for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
}

void RelayLoad::stop_sending() { totals_->sending = false; }

LoadFigures RelayLoad::finish() {
  finished_ = true;
  totals_->sending = false;
  totals_->counting = false;
  for (auto& peer : peers_) {
    // Closing is posted to the connection's strand because its loops may be using the socket; the
    // pending read then fails and ends read_loop().
    asio::post(peer->ws.get_executor(), [&peer] {
      beast::error_code ignored;
      peer->ws.next_layer().close(ignored);
    });
  }
  // Never started: the closings still have to run.
  if (threads_.empty()) io_.run();
  // Joining comes before the figures are read: by then each reader has merged its samples, and
  // sent_between() can go through them without the lock.
  for (auto& thread : threads_) thread.join();
  threads_.clear();

  LoadFigures figures;
  figures.sent = totals_->sent;
  figures.received = totals_->received;
  figures.misrouted = totals_->misrouted;
  figures.latency = sent_between(INT64_MIN, INT64_MAX);
  return figures;
}

Latencies RelayLoad::sent_between(int64_t from_ns, int64_t to_ns) const {
  std::vector<int64_t> sorted;
  for (const auto& sample : totals_->samples) {
    // The range includes from_ns but not to_ns, so a message on the border of two adjacent spans
    // is counted once.
    if (sample.sent_ns >= from_ns && sample.sent_ns < to_ns) sorted.push_back(sample.latency_ns);
  }
  std::sort(sorted.begin(), sorted.end());
  Latencies latencies;
  latencies.count = sorted.size();
  latencies.p50_ms = percentile_ms(sorted, 0.50);
  latencies.p99_ms = percentile_ms(sorted, 0.99);
  latencies.max_ms = sorted.empty() ? 0.0 : static_cast<double>(sorted.back()) / 1e6;
  return latencies;
}

}  // namespace zorvel::bench
