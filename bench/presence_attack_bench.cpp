// A hostile presence load beside the relay load on a real `zorvel serve` on 127.0.0.1: eight
// signed-in accounts each host a room whose visible_to is as long as the relay takes (a whole
// 64 KiB message of ids) and keep 20 presence
// long-polls each waiting on the eight, while another connection opens and closes a room every
// 50 ms so that the rooms keep changing; all beside the 512-WebSocket load of bench/relay_load
// (eight connections fewer, for the rooms). Prints, without and then with the attack, the
// latency of GET /health, the forwarded-message latency of the load and the relay's CPU, each
// beside its target.
//
//   presence_attack_bench [seconds]   (default 10 s per phase; run the release build)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/relay_load.h"
#include "bench/support/health_probe.h"
#include "platform/limits.h"
#include "signal/relay.h"
#include "signal/social.h"
#include "tests/support/relay_process.h"
#include "tests/support/sign_in_rig.h"
#include "tests/support/ws_client.h"

namespace {

using namespace std::chrono_literals;
using zorvel::bench::HealthProbe;
using zorvel::bench::now_ns;
using zorvel::bench::percentile_ms;

constexpr int kAccounts = 8;
constexpr int kPollsPerAccount = 20;  // an account's budget: 60 requests a minute
constexpr int kPollWaitSeconds = 20;
constexpr auto kHealthInterval = 20ms;
constexpr auto kChurnInterval = 50ms;
constexpr auto kSettle = 1s;

constexpr double kTargetHealthP99Ms = 50;
// The forwarded-message p99 under attack may exceed the quiet one by this much and still count
// as unchanged: one phase against another on a shared machine differs by about as much.
constexpr double kUnchangedRatio = 1.5;

struct Account {
  std::string id;
  std::string token;
};

// Opens a room and closes it again, over and over, on one connection at a time.
class RoomChurn {
 public:
  explicit RoomChurn(uint16_t port)
      : thread_([this, port] {
          while (running_) {
            auto client = zorvel::test::WsClient::connect(port);
            if (client) {
              client->send(R"({"type":"host","visible_to":[]})");
              if (client->recv_containing("hosting")) ++changes_;
            }
            client.reset();
            std::this_thread::sleep_for(kChurnInterval);
          }
        }) {}
  ~RoomChurn() {
    running_ = false;
    thread_.join();
  }
  int changes() const { return changes_; }

 private:
  std::atomic<bool> running_ = true;
  std::atomic<int> changes_ = 0;
  std::thread thread_;
};

// ids of 19 digits, as many as fit one 64 KiB message.
std::string visible_list() {
  std::string list;
  for (uint64_t i = 0;; ++i) {
    std::string next = fmt::format("{}\"{}\"", list.empty() ? "" : ",", 1000000000000000000ULL + i);
    if (list.size() + next.size() + 40 > zorvel::kMaxMessageBytes) break;
    list += next;
  }
  return list;
}

struct Phase {
  std::vector<int64_t> health;
  zorvel::bench::Latencies forwarded;
  double cpu_percent = 0;
};

double cpu_seconds(pid_t pid) {
  return std::chrono::duration<double>(zorvel::test::process_cpu_time(pid)).count();
}

Phase measure(pid_t relay, HealthProbe& probe, std::chrono::seconds length,
              std::vector<std::pair<int64_t, int64_t>>& windows) {
  Phase phase;
  const double cpu_before = cpu_seconds(relay);
  const int64_t from = now_ns();
  std::this_thread::sleep_for(length);
  const int64_t to = now_ns();
  phase.cpu_percent =
      100.0 * (cpu_seconds(relay) - cpu_before) / (static_cast<double>(to - from) / 1e9);
  phase.health = probe.between(from, to);
  windows.emplace_back(from, to);
  return phase;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int run(std::chrono::seconds length) {
  zorvel::raise_open_file_limit();
  zorvel::test::SignInRig rig;
  const pid_t relay = rig.relay().pid();
  std::random_device random;
  const std::string prefix =
      std::to_string(1 + random() % 9) + fmt::format("{:06}", random() % 1000000);
  std::vector<Account> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    zorvel::test::FakeDiscord::User user;
    user.id = prefix + std::to_string(i);
    user.username = fmt::format("attacker{}", i);
    user.global_name = user.username;
    user.avatar = std::nullopt;
    rig.discord().set_user(user);
    accounts.push_back(Account{user.id, rig.sign_in()});
  }

  // Eight connections of the load's last room are left for the attacker's rooms, and one more
  // for the room that keeps opening and closing.
  zorvel::bench::RelayLoad load(rig.port(), kAccounts + 1);
  HealthProbe probe(rig.port(), kHealthInterval);
  load.start();
  std::this_thread::sleep_for(kSettle);
  std::vector<std::pair<int64_t, int64_t>> windows;
  const Phase quiet = measure(relay, probe, length, windows);

  // The attack: the rooms, with the longest list the relay takes.
  const std::string longest = visible_list();
  const size_t listed = static_cast<size_t>(std::count(longest.begin(), longest.end(), ',') + 1);
  std::vector<std::unique_ptr<zorvel::test::WsClient>> rooms;
  for (const auto& account : accounts) {
    auto client = zorvel::test::WsClient::connect(rig.port());
    if (!client) throw std::runtime_error("an attacker could not connect");
    client->send(fmt::format(R"({{"type":"authenticate","session":"{}"}})", account.token));
    if (!client->recv_containing("authenticated")) throw std::runtime_error("not signed in");
    client->send(fmt::format(R"({{"type":"host","visible_to":[{}]}})", longest));
    auto answer = client->recv();
    if (!answer || answer->find("\"hosting\"") == std::string::npos)
      throw std::runtime_error("an attacker's room did not open");
    rooms.push_back(std::move(client));
  }
  // Every poll asks for the eight attackers, none of whose rooms lists the caller: all offline.
  std::vector<zorvel::PresenceEntry> offline;
  std::string ids;
  for (const auto& account : accounts) {
    offline.push_back({account.id, std::nullopt, std::nullopt, zorvel::PresenceOffline{}});
    ids += (ids.empty() ? "" : ",") + account.id;
  }
  const std::string since = zorvel::presence_revision(offline);
  std::vector<std::unique_ptr<zorvel::test::RawConnection>> polls;
  for (const auto& account : accounts) {
    for (int i = 0; i < kPollsPerAccount; ++i) {
      polls.push_back(std::make_unique<zorvel::test::RawConnection>(rig.port()));
      polls.back()->send(
          fmt::format("GET /presence?ids={}&wait={}&since={} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Authorization: Bearer {}\r\n\r\n",
                      ids, kPollWaitSeconds, since, account.token));
    }
  }
  auto churn = std::make_unique<RoomChurn>(rig.port());
  std::this_thread::sleep_for(kSettle);
  const Phase attacked = measure(relay, probe, length, windows);
  int answered_early = 0;
  for (auto& poll : polls) answered_early += poll->read_until("HTTP/1.1", 1ms) ? 1 : 0;
  const int changes = churn->changes();
  churn.reset();
  polls.clear();
  rooms.clear();
  load.stop_sending();
  std::this_thread::sleep_for(1s);
  const int health_failures = probe.failures();
  zorvel::bench::LoadFigures figures = load.finish();
  const zorvel::bench::Latencies quiet_forwarded =
      load.sent_between(windows[0].first, windows[0].second);
  const zorvel::bench::Latencies attacked_forwarded =
      load.sent_between(windows[1].first, windows[1].second);

  std::printf(
      "presence attack: %d accounts, each a room listing %zu ids and %d waiting polls on the %d "
      "(%d polls), a room opened and closed every %lld ms (%d opened); beside %d WebSockets of "
      "load; %lld s per phase\n",
      kAccounts, listed, kPollsPerAccount, kAccounts, kAccounts * kPollsPerAccount,
      static_cast<long long>(kChurnInterval.count()), changes,
      zorvel::bench::kLoadRooms * (zorvel::bench::kLoadViewersPerRoom + 1) - kAccounts - 1,
      static_cast<long long>(length.count()));
  bool clean = true;
  for (const auto& [name, phase, forwarded] :
       {std::tuple{"load only  ", &quiet, &quiet_forwarded},
        std::tuple{"with attack", &attacked, &attacked_forwarded}}) {
    const double p99 = percentile_ms(phase->health, 0.99);
    const bool health_met = p99 <= kTargetHealthP99Ms;
    clean = clean && health_met;
    std::printf(
        "  %s  /health p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms (%zu)  target: p99 <= %.0f ms  "
        "%s\n",
        name, percentile_ms(phase->health, 0.50), p99,
        phase->health.empty() ? 0.0 : static_cast<double>(phase->health.back()) / 1e6,
        phase->health.size(), kTargetHealthP99Ms, verdict(health_met));
    std::printf("               forwarded p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms (%zu)\n",
                forwarded->p50_ms, forwarded->p99_ms, forwarded->max_ms, forwarded->count);
    std::printf("               relay CPU %6.1f %% of a core\n", phase->cpu_percent);
  }
  const double ratio =
      quiet_forwarded.p99_ms > 0 ? attacked_forwarded.p99_ms / quiet_forwarded.p99_ms : 0;
  const bool unchanged = ratio <= kUnchangedRatio;
  std::printf("  forwarded p99 with attack / load only: %.2f   target: unchanged (<= %.1f)  %s\n",
              ratio, kUnchangedRatio, verdict(unchanged));
  std::printf("  polls answered while nothing they ask about changed: %d (expected 0)\n",
              answered_early);
  std::printf("  /health failures %d; messages sent %llu, lost %llu, misrouted %llu\n",
              health_failures, static_cast<unsigned long long>(figures.sent),
              static_cast<unsigned long long>(figures.lost()),
              static_cast<unsigned long long>(figures.misrouted));
  std::fflush(stdout);
  return clean && unchanged && answered_early == 0 && health_failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A phase ends before the polls' wait does.
  const int seconds =
      std::min(argc > 1 ? std::max(1, std::atoi(argv[1])) : 10, kPollWaitSeconds - 3);
  try {
    return run(std::chrono::seconds(seconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "presence_attack_bench: %s\n", e.what());
    return 2;
  }
}
