/*
 * Polls a relay's /health from a background thread and stores how long each answer took; between()
 * and take() read the same growing list under the mutex, and neither removes anything, so they can
 * be mixed freely.
 */
#include "bench/support/health_probe.h"

#include <algorithm>

#include "bench/relay_load.h"
#include "tests/support/ws_client.h"

namespace zorvel::bench {

HealthProbe::HealthProbe(uint16_t port, std::chrono::milliseconds interval)
    : thread_([this, port, interval] {
        // The interval is slept after the answer, so requests never overlap and a slow answer
        // delays the next one.
        while (running_) {
          const int64_t sent = now_ns();
          const auto reply = zorvel::test::http_request(port, "GET", "/health");
          const int64_t took = now_ns() - sent;
          const bool failed = reply.status != 200;
          if (failed) ++failures_;
          {
            std::lock_guard lock(mutex_);
            samples_.push_back({sent, took, failed});
          }
          std::this_thread::sleep_for(interval);
        }
      }) {}

HealthProbe::~HealthProbe() {
  running_ = false;
  thread_.join();
}

std::vector<int64_t> HealthProbe::between(int64_t from_ns, int64_t to_ns) {
  std::vector<int64_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& sample : samples_) {
    // The end is excluded, so adjoining spans never count a request twice. Failed requests are
    // included.
    if (sample.sent_ns >= from_ns && sample.sent_ns < to_ns) out.push_back(sample.took_ns);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<std::vector<int64_t>, int> HealthProbe::take() {
  std::vector<int64_t> out;
  int failed = 0;
  std::lock_guard lock(mutex_);
  for (size_t i = taken_; i < samples_.size(); ++i) {
    out.push_back(samples_[i].took_ns);
    if (samples_[i].failed) ++failed;
  }
  taken_ = samples_.size();
  std::sort(out.begin(), out.end());
  return {std::move(out), failed};
}

}  // namespace zorvel::bench
