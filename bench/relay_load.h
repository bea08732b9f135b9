#pragma once

// The relay load of the benchmarks: 32 rooms of one host and fifteen viewers (512 WebSockets)
// exchange about 10,000 ICE messages a second through a relay on 127.0.0.1, each message
// stamped with its sending time so that its receiver measures how long the relay took.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvel::bench {

inline constexpr int kLoadRooms = 32;
inline constexpr int kLoadViewersPerRoom = 15;
// Each of the 512 connections sends one message every 50 ms: 10,240 messages a second, well
// inside the relay's 256 frames per 10 s per connection.
inline constexpr std::chrono::milliseconds kLoadSendInterval{50};

int64_t now_ns();
// The value at fraction p of sorted nanoseconds, in milliseconds (0 when empty).
double percentile_ms(const std::vector<int64_t>& sorted, double p);

// How long the relay took to forward messages.
struct Latencies {
  size_t count = 0;
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
};

// What the load saw between start() and finish().
struct LoadFigures {
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t misrouted = 0;
  Latencies latency;
  uint64_t lost() const { return sent > received ? sent - received : 0; }
};

// The connections, set up one at a time at construction (each viewer's id comes from its host's
// ViewerJoined) and idle until start(). Closing them ends the rooms.
class RelayLoad {
 public:
  // All 512 connections, or `spare` fewer (the last room's viewers), so that other clients fit
  // under the relay's limit of 512 WebSockets.
  explicit RelayLoad(uint16_t port, int spare = 0);
  ~RelayLoad();
  RelayLoad(const RelayLoad&) = delete;
  RelayLoad& operator=(const RelayLoad&) = delete;

  // Every connection starts sending, on client threads of its own.
  void start();
  // No new message is sent; those on their way still arrive and count.
  void stop_sending();
  // Closes every connection, joins the client threads and gives the figures.
  LoadFigures finish();
  // After finish(): the latencies of the messages sent between two now_ns() readings.
  Latencies sent_between(int64_t from_ns, int64_t to_ns) const;

  struct Peer;
  struct Totals;

 private:
  boost::asio::io_context io_;
  std::vector<std::vector<std::string>> room_peers_;  // per room, the viewer ids by index
  std::vector<std::unique_ptr<Peer>> peers_;
  std::unique_ptr<Totals> totals_;
  std::vector<std::thread> threads_;
  bool finished_ = false;
};

}  // namespace zorvel::bench
