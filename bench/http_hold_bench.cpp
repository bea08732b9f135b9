// Hostile connections that hold the relay, HTTP/1.1 against HTTP/2, at a descriptor limit of
// 1,024: for each client behaviour a new release `zorvel serve`, started under
// `prlimit --nofile=1024`, takes that many of its connections (by default 1,000: what the limit
// leaves after the relay's own descriptors and a few for a well-behaved client). Prints the
// resident memory they add to the relay, in all and per connection, the p99 of GET /health that a
// well-behaved client asks on a new connection every 20 ms while they are held, its failures,
// and when the last hostile connection was closed, against the time limit counted from the opening
// of the first (a minute past it at most; "open" counts those still open then).
// Targets: an HTTP/2 behaviour costs at most 2 x what the HTTP/1.1 one costs per connection, and
// every connection of either is closed soon after the time limit.
//
//   http_hold_bench [connections] [hold seconds]   (default 1000 and 10; run the release build)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_load.h"
#include "bench/support/health_probe.h"
#include "platform/limits.h"
#include "signal/http2.h"
#include "tests/support/child.h"
#include "tests/support/relay_process.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using zorvel::bench::HealthProbe;
using zorvel::bench::now_ns;
using zorvel::bench::percentile_ms;

constexpr int kDescriptorLimit = 1024;
constexpr auto kHealthInterval = 20ms;
constexpr auto kRepeatInterval = 1s;
constexpr auto kSettle = 1s;
// Past the time limit, for the relay to close what it holds.
constexpr auto kCloseSlack = 60s;
constexpr double kTargetRatio = 2.0;

// A raw HTTP/2 frame.
std::string frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string out;
  const size_t size = payload.size();
  for (int shift = 16; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((stream >> shift) & (shift == 24 ? 0x7f : 0xff)));
  out.append(payload);
  return out;
}

// An HPACK integer of a 7-bit prefix with the given first-byte flags.
std::string hpack_length(size_t n, uint8_t flags = 0) {
  std::string out;
  if (n < 127) {
    out.push_back(static_cast<char>(flags | n));
    return out;
  }
  out.push_back(static_cast<char>(flags | 127));
  n -= 127;
  while (n >= 128) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out;
}

constexpr uint8_t kHeaders = 1, kSettings = 4, kPing = 6;
constexpr uint8_t kEndStream = 1, kEndHeaders = 4;

// GET /health's pseudo-headers: :method GET and :scheme http from the static table, :path and
// :authority as literals of static names.
std::string health_fields() { return std::string("\x82\x86\x04\x07/health\x01\x01x", 14); }

std::string opening(std::string_view settings_payload = {}) {
  return std::string(zorvel::kHttp2Preface) + frame(kSettings, 0, 0, settings_payload);
}

struct Behaviour {
  const char* name;
  bool http2;
  std::string first;   // sent at the opening
  std::string repeat;  // sent again every kRepeatInterval while held (empty: nothing)
};

std::vector<Behaviour> behaviours() {
  std::vector<Behaviour> out;
  // A head a little under the 8 KiB limit, its end never sent.
  out.push_back({"HTTP/1.1 head sent in part (8 KB)", false,
                 "GET /health HTTP/1.1\r\nHost: x\r\nx-a: " + std::string(7900, 'a') + "\r\n", ""});
  // The same field in a header block whose end never comes.
  out.push_back({"HTTP/2 header block without its end (8 KB)", true,
                 opening() + frame(kHeaders, 0, 1,
                                   health_fields() + std::string("\x00\x03x-a", 5) +
                                       hpack_length(7900) + std::string(7900, 'a')),
                 ""});
  // Streams up to the limit, each a request whose answer the shut window keeps in the relay,
  // each head near its limit for a byte on the wire: a 3,900-byte field enters the decoder's
  // table once and every stream names it twice by its index.
  {
    const std::string size_zero("\x00\x04\x00\x00\x00\x00", 6);  // INITIAL_WINDOW_SIZE 0
    std::string bytes = opening(size_zero);
    const std::string indexed = std::string("\x40\x03x-a", 5) + hpack_length(3900) +
                                std::string(3900, 'a') + std::string("\xbe", 1);
    for (uint32_t i = 0; i < zorvel::kHttp2MaxStreams; ++i) {
      const std::string block = health_fields() + (i == 0 ? indexed : std::string("\xbe\xbe", 2));
      bytes += frame(kHeaders, kEndHeaders | kEndStream, 1 + 2 * i, block);
    }
    out.push_back(
        {"HTTP/2 100 requests into a zero window, 8 KB heads from the table", true, bytes, ""});
  }
  out.push_back({"HTTP/2 PINGs with no stream", true, opening() + frame(kPing, 0, 0, "12345678"),
                 frame(kPing, 0, 0, "12345678")});
  return out;
}

struct Result {
  double added_mib = 0;
  double per_connection_kib = 0;
  double health_p99_ms = 0;
  size_t health_asked = 0;
  int health_failed = 0;
  size_t opened = 0;
  size_t open_after_limit = 0;
  double last_closed_s = 0;  // after the time limit counted from the first opening
};

Result measure(const Behaviour& behaviour, int connections, int hold_seconds) {
  const int limit_seconds = hold_seconds + 5;
  zorvel::test::RelayProcess relay(
      {"prlimit", fmt::format("--nofile={}:{}", kDescriptorLimit, kDescriptorLimit),
       zorvel::test::zorvel_binary(), "serve", "--addr", "127.0.0.1:0"},
      {{"ZORVEL_HTTP_TIME_LIMIT", std::to_string(limit_seconds)}});
  (void)zorvel::test::http_request(relay.port(), "GET", "/health");
  std::this_thread::sleep_for(kSettle);
  const uint64_t before = zorvel::test::process_memory(relay.pid()).rss_kib;

  Result result;
  const auto opened_at = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<zorvel::test::RawConnection>> held;
  for (int i = 0; i < connections; ++i) {
    auto connection = std::make_unique<zorvel::test::RawConnection>(relay.port());
    if (!connection->send(behaviour.first)) break;
    held.push_back(std::move(connection));
  }
  result.opened = held.size();
  std::this_thread::sleep_for(kSettle);

  uint64_t peak = 0;
  {
    HealthProbe probe(relay.port(), kHealthInterval);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(hold_seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (!behaviour.repeat.empty())
        for (auto& connection : held) connection->send(behaviour.repeat);
      peak = std::max(peak, zorvel::test::process_memory(relay.pid()).rss_kib);
      std::this_thread::sleep_for(kRepeatInterval);
    }
    auto [sorted, failures] = probe.take();
    result.health_p99_ms = percentile_ms(sorted, 0.99);
    result.health_asked = sorted.size();
    result.health_failed = failures;
  }
  const uint64_t added = peak > before ? peak - before : 0;
  result.added_mib = static_cast<double>(added) / 1024.0;
  result.per_connection_kib =
      held.empty() ? 0 : static_cast<double>(added) / static_cast<double>(held.size());

  // The behaviour goes on until every connection is closed, or long past the time limit. The
  // relay accepts a thousand connections over some seconds on a loaded machine, and each one's
  // limit counts from its acceptance: the figure is when the last one closed, after the limit
  // counted from the opening of the first.
  const auto limit_at = opened_at + std::chrono::seconds(limit_seconds);
  std::vector<bool> closed(held.size(), false);
  size_t open = held.size();
  while (open > 0 && std::chrono::steady_clock::now() < limit_at + kCloseSlack) {
    for (size_t i = 0; i < held.size(); ++i) {
      if (closed[i]) continue;
      if (!behaviour.repeat.empty()) held[i]->send(behaviour.repeat);
      if (held[i]->wait_closed(2ms)) {
        closed[i] = true;
        --open;
      }
    }
  }
  result.open_after_limit = open;
  result.last_closed_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - limit_at).count();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int hold_seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  zorvel::raise_open_file_limit();
  std::printf("%d hostile connections each, relay descriptor limit %d, held %d s\n", connections,
              kDescriptorLimit, hold_seconds);
  std::printf("%-68s %7s %9s %9s %7s %9s %6s %12s\n", "behaviour", "opened", "RSS+ MiB", "KiB/conn",
              "p99 ms", "failed", "open", "last closed");
  double http1_per_connection = 0;
  bool met = true;
  for (const auto& behaviour : behaviours()) {
    const Result r = measure(behaviour, connections, hold_seconds);
    if (!behaviour.http2) http1_per_connection = std::max(r.per_connection_kib, 1.0);
    std::printf("%-68s %7zu %9.1f %9.1f %7.1f %4d/%-4zu %6zu %+9.1f s\n", behaviour.name, r.opened,
                r.added_mib, r.per_connection_kib, r.health_p99_ms, r.health_failed, r.health_asked,
                r.open_after_limit, r.last_closed_s);
    if (behaviour.http2) {
      const double ratio = r.per_connection_kib / http1_per_connection;
      std::printf("%-68s %.2f x HTTP/1.1 (target <= %.1f x)\n", "", ratio, kTargetRatio);
      met = met && ratio <= kTargetRatio;
    }
    met = met && r.open_after_limit == 0;
    std::fflush(stdout);
  }
  std::printf("targets %s\n", met ? "met" : "NOT met");
  return 0;
}
