#pragma once

// A monitor beside a relay under attack or load: GET /health on a connection of its own each
// time, every interval, so that each answer measures what a newcomer would wait.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace zorvel::bench {

class HealthProbe {
 public:
  HealthProbe(uint16_t port, std::chrono::milliseconds interval);
  ~HealthProbe();
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  // The latencies of the requests sent between two now_ns() readings, sorted.
  std::vector<int64_t> between(int64_t from_ns, int64_t to_ns);
  // The latencies since the last take(), sorted, and the failed answers among them.
  std::pair<std::vector<int64_t>, int> take();
  // Every failed answer so far.
  int failures() const { return failures_; }

 private:
  struct Sample {
    int64_t sent_ns;
    int64_t took_ns;
    bool failed;
  };
  std::atomic<bool> running_ = true;
  std::atomic<int> failures_ = 0;
  std::mutex mutex_;
  std::vector<Sample> samples_;
  size_t taken_ = 0;  // samples_ before this index were handed out by take()
  std::thread thread_;
};

}  // namespace zorvel::bench
