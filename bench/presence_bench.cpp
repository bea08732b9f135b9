// Presence fan-out on a real `zorvel serve` on 127.0.0.1, in memory mode and in table mode over
// Azurite: 512 accounts, signed in through the real sign-in against the fake provider, each
// long-poll GET /presence for one host whose room lists all of them in visible_to, while the
// 512 WebSockets of the relay load (bench/relay_load) carry about 10,000 messages a second.
// Then the host opens its room. Prints, per mode, the polls answered "live" and refused, the
// fan-out latency from hosting to answer, the relay's peak memory, its CPU while the polls wait
// with the WebSockets idle, and the forwarded-message latency with the polls, each beside its
// target.
//
//   presence_bench [memory|table]...   (default both; run the release build)
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/relay_load.h"
#include "platform/limits.h"
#include "platform/runtime.h"
#include "signal/social.h"
#include "tests/support/azurite.h"
#include "tests/support/sign_in_rig.h"
#include "tests/support/ws_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using zorvel::bench::now_ns;
using zorvel::bench::percentile_ms;

constexpr int kPolls = 512;
constexpr int kPollWaitSeconds = 20;
// Polls enter one at a time, this far apart. Each holds one of the relay's 32 request permits
// until it starts waiting; when storage is slow they run out, and a poll refused (429) before
// the room opens tries again after a pause, as a client would. Those retries are counted apart
// from the refusals that count: those of the fan-out.
constexpr auto kPollSpacing = 2ms;
constexpr auto kAdmissionRetryPause = 100ms;
// Every poll waits once this long has passed without a refusal.
constexpr auto kSettle = 500ms;
constexpr auto kIdleCpuWindow = 3s;
constexpr auto kLoadBeforeHosting = 3s;
constexpr auto kLoadAfterAnswers = 1s;
constexpr auto kDrain = 1s;
// Longer than any poll may wait: a poll not answered by then never will be.
constexpr auto kAnswerLimit = std::chrono::seconds(kPollWaitSeconds + 10);

constexpr double kTargetMemoryP99Ms = 350;
constexpr double kTargetPeakMb = 100;
constexpr double kTargetIdleCpuPercent = 10;
constexpr double kTargetForwardedP99Ms = 5;

enum class Mode { Memory, Table };

struct Account {
  std::string id;
  std::string token;
};

// Ids unique to this run, so that table mode never meets records of an earlier run.
std::string id_prefix() {
  std::random_device random;
  return std::to_string(1 + random() % 9) + fmt::format("{:06}", random() % 1000000);
}

struct Poll {
  std::atomic<int64_t> answered_ns = 0;  // 0 while unanswered; set after status and body
  unsigned status = 0;
  std::string body;
};

// What the polls share: whether the room is open yet, and the admission refusals.
struct PollBoard {
  std::atomic<bool> hosting = false;
  std::atomic<int> admission_retries = 0;
  std::atomic<int64_t> last_refusal_ns = 0;
};

struct Answer {
  int64_t arrived_ns = 0;
  unsigned status = 0;  // 0: no answer (the connection failed or closed)
  std::string body;
};

asio::awaitable<Answer> send_poll(const tcp::endpoint& relay, const std::string& request) {
  Answer answer;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] = co_await socket.async_connect(relay, zorvel::use_tuple);
  if (connect_error) co_return answer;
  socket.set_option(tcp::no_delay(true));
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(request), zorvel::use_tuple);
  if (write_error) co_return answer;
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  auto [read_error, read] = co_await http::async_read(socket, buffer, response, zorvel::use_tuple);
  answer.arrived_ns = now_ns();
  if (!read_error) {
    answer.status = response.result_int();
    answer.body = std::move(response.body());
  }
  co_return answer;
}

asio::awaitable<void> run_poll(tcp::endpoint relay, std::string request, Poll& poll,
                               PollBoard& board) {
  for (;;) {
    Answer answer = co_await send_poll(relay, request);
    if (answer.status == 429 && !board.hosting) {
      ++board.admission_retries;
      board.last_refusal_ns = answer.arrived_ns;
      asio::steady_timer pause(co_await asio::this_coro::executor, kAdmissionRetryPause);
      co_await pause.async_wait(zorvel::use_tuple);
      continue;
    }
    poll.status = answer.status;
    poll.body = std::move(answer.body);
    poll.answered_ns = answer.arrived_ns ? answer.arrived_ns : now_ns();
    co_return;
  }
}

struct Figures {
  double sign_in_seconds = 0;
  int live = 0;
  int admission_retries = 0;
  int refused = 0;  // 429 or 503
  int other = 0;    // answered otherwise, early, or not at all
  std::string first_other;
  double fanout_p50_ms = 0;
  double fanout_p99_ms = 0;
  double fanout_max_ms = 0;
  double peak_mb = 0;
  double idle_cpu_percent = 0;
  double queued_percent = 0;  // of the load's time, the relay waited for a CPU
  zorvel::bench::LoadFigures load;
  zorvel::bench::Latencies load_waiting;  // messages sent while the polls waited
  zorvel::bench::Latencies load_fanout;   // ... from hosting to the last answer
};

double cpu_seconds(pid_t pid) {
  return std::chrono::duration<double>(zorvel::test::process_cpu_time(pid)).count();
}

Figures run_mode(Mode mode) {
  Figures figures;
  zorvel::test::SignInRig rig(mode == Mode::Table ? zorvel::test::azurite().relay_env()
                                                  : zorvel::test::EnvChanges{});
  const pid_t relay_pid = rig.relay().pid();

  // One sign-in per account, each a whole browser round: start, the provider's page and its
  // callback on the relay, poll. The provider answers for one user at a time.
  const std::string prefix = id_prefix();
  auto sign_in = [&](int index) {
    zorvel::test::FakeDiscord::User user;
    user.id = prefix + fmt::format("{:03}", index);
    user.username = fmt::format("viewer{}", index);
    user.global_name = user.username;
    user.avatar = std::nullopt;
    rig.discord().set_user(user);
    return Account{user.id, rig.sign_in()};
  };
  const auto signing_started = std::chrono::steady_clock::now();
  std::vector<Account> viewers;
  for (int i = 0; i < kPolls; ++i) viewers.push_back(sign_in(i));
  const Account host = sign_in(kPolls);
  figures.sign_in_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - signing_started).count();

  // The host's own WebSocket takes the last of the relay's 512.
  zorvel::bench::RelayLoad load(rig.port(), 1);

  auto host_client = zorvel::test::WsClient::connect(rig.port());
  if (!host_client) throw std::runtime_error("the host could not connect");
  host_client->send(fmt::format(R"({{"type":"authenticate","session":"{}"}})", host.token));
  if (!host_client->recv_containing("authenticated"))
    throw std::runtime_error("the host was not signed in");

  // Every poll holds the host offline: it waits until the host's presence changes.
  const zorvel::PresenceEntry offline{host.id, std::nullopt, std::nullopt,
                                      zorvel::PresenceOffline{}};
  const std::string since = zorvel::presence_revision(std::span(&offline, 1));
  const std::string query =
      fmt::format("ids={}&wait={}&since={}", host.id, kPollWaitSeconds, since);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread poller([&io] { io.run(); });
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), rig.port());
  std::vector<Poll> polls(kPolls);
  PollBoard board;
  for (int i = 0; i < kPolls; ++i) {
    std::string request = fmt::format(
        "GET /presence?{} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", query,
        viewers[i].token);
    asio::co_spawn(io, run_poll(endpoint, std::move(request), polls[i], board), asio::detached);
    std::this_thread::sleep_for(kPollSpacing);
  }
  const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(kSettle).count();
  while (now_ns() - board.last_refusal_ns < settle) std::this_thread::sleep_for(kSettle);
  std::this_thread::sleep_for(kSettle);

  const double idle_before = cpu_seconds(relay_pid);
  const auto idle_started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kIdleCpuWindow);
  figures.idle_cpu_percent =
      100.0 * (cpu_seconds(relay_pid) - idle_before) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idle_started).count();

  const auto queued_before = zorvel::test::process_run_queue_wait(relay_pid);
  const int64_t load_started_ns = now_ns();
  load.start();
  std::this_thread::sleep_for(kLoadBeforeHosting);

  std::string visible;
  for (const auto& viewer : viewers) visible += (visible.empty() ? "\"" : ",\"") + viewer.id + "\"";
  const int64_t hosting_ns = now_ns();
  board.hosting = true;
  host_client->send(fmt::format(R"({{"type":"host","visible_to":[{}]}})", visible));
  const auto hosting = host_client->recv_containing("hosting");
  if (!hosting) throw std::runtime_error("the host's room did not open");
  const size_t code_at = hosting->find("\"code\":\"");
  const std::string live =
      fmt::format(R"("state":"live","code":"{}")", hosting->substr(code_at + 8, 7));

  const auto answers_limit = std::chrono::steady_clock::now() + kAnswerLimit;
  auto unanswered = [&] {
    return std::count_if(polls.begin(), polls.end(), [](const Poll& p) { return !p.answered_ns; });
  };
  while (unanswered() > 0 && std::chrono::steady_clock::now() < answers_limit)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(kLoadAfterAnswers);
  load.stop_sending();
  std::this_thread::sleep_for(kDrain);
  figures.queued_percent =
      100.0 *
      static_cast<double>(
          (zorvel::test::process_run_queue_wait(relay_pid) - queued_before).count()) /
      static_cast<double>(now_ns() - load_started_ns);
  figures.peak_mb =
      static_cast<double>(zorvel::test::process_memory(relay_pid).peak_kib) * 1024 / 1e6;
  figures.load = load.finish();
  figures.admission_retries = board.admission_retries;
  int64_t last_answer_ns = hosting_ns;
  for (const Poll& poll : polls)
    last_answer_ns = std::max<int64_t>(last_answer_ns, poll.answered_ns);
  figures.load_waiting = load.sent_between(load_started_ns, hosting_ns);
  figures.load_fanout = load.sent_between(hosting_ns, last_answer_ns);
  work.reset();
  io.stop();
  poller.join();

  std::vector<int64_t> fanout;
  for (const Poll& poll : polls) {
    if (poll.status == 200 && poll.answered_ns > hosting_ns &&
        poll.body.find(live) != std::string::npos) {
      ++figures.live;
      fanout.push_back(poll.answered_ns - hosting_ns);
    } else if (poll.status == 429 || poll.status == 503) {
      ++figures.refused;
    } else {
      if (figures.other++ == 0)
        figures.first_other = fmt::format("{} {}", poll.status, poll.body.substr(0, 200));
    }
  }
  std::sort(fanout.begin(), fanout.end());
  figures.fanout_p50_ms = percentile_ms(fanout, 0.50);
  figures.fanout_p99_ms = percentile_ms(fanout, 0.99);
  figures.fanout_max_ms = fanout.empty() ? 0.0 : static_cast<double>(fanout.back()) / 1e6;
  return figures;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

bool print_mode(Mode mode, const Figures& f) {
  const bool all_live = f.live == kPolls;
  const bool none_refused = f.refused == 0;
  const bool fanout_met = mode == Mode::Table || f.fanout_p99_ms <= kTargetMemoryP99Ms;
  const bool memory_met = f.peak_mb <= kTargetPeakMb;
  const bool cpu_met = f.idle_cpu_percent <= kTargetIdleCpuPercent;
  const bool forwarded_met = f.load.latency.p99_ms < kTargetForwardedP99Ms;
  std::printf("%s mode (%d accounts signed in in %.1f s):\n",
              mode == Mode::Memory ? "memory" : "table", kPolls + 1, f.sign_in_seconds);
  std::printf("  polls answered live    %4d of %d          target: every poll      %s\n", f.live,
              kPolls, verdict(all_live));
  std::printf("  polls refused          %4d                 target: none            %s\n",
              f.refused, verdict(none_refused));
  std::printf("    (429 on entry before the room opened, retried after %lld ms: %d)\n",
              static_cast<long long>(kAdmissionRetryPause.count()), f.admission_retries);
  if (f.other > 0)
    std::printf("  other answers          %4d (first: %s)\n", f.other, f.first_other.c_str());
  if (mode == Mode::Memory) {
    std::printf(
        "  fan-out latency        p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms   target: p99 <= %.0f "
        "ms   %s\n",
        f.fanout_p50_ms, f.fanout_p99_ms, f.fanout_max_ms, kTargetMemoryP99Ms, verdict(fanout_met));
  } else {
    std::printf(
        "  fan-out latency        p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms   target: a figure "
        "(Azurite included)\n",
        f.fanout_p50_ms, f.fanout_p99_ms, f.fanout_max_ms);
  }
  std::printf("  relay peak memory      %6.1f MB (VmHWM)      target: <= %.0f MB       %s\n",
              f.peak_mb, kTargetPeakMb, verdict(memory_met));
  std::printf("  CPU while polls wait   %6.2f %% of a core    target: <= %.0f %%         %s\n",
              f.idle_cpu_percent, kTargetIdleCpuPercent, verdict(cpu_met));
  std::printf(
      "  forwarded messages     p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms   target: p99 < %.0f ms  "
      " %s\n",
      f.load.latency.p50_ms, f.load.latency.p99_ms, f.load.latency.max_ms, kTargetForwardedP99Ms,
      verdict(forwarded_met));
  std::printf("    sent %llu  lost %llu  misrouted %llu\n",
              static_cast<unsigned long long>(f.load.sent),
              static_cast<unsigned long long>(f.load.lost()),
              static_cast<unsigned long long>(f.load.misrouted));
  for (const auto& [name, part] : {std::pair{"while the polls wait", &f.load_waiting},
                                   std::pair{"during the fan-out  ", &f.load_fanout}}) {
    std::printf("    %s p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms  (%zu messages)\n", name,
                part->p50_ms, part->p99_ms, part->max_ms, part->count);
  }
  std::printf(
      "  noise: under the load the relay's threads waited for a CPU %.1f %% of the time (about 0 "
      "on a quiet machine)\n",
      f.queued_percent);
  std::fflush(stdout);
  return all_live && none_refused;
}

int run(const std::vector<Mode>& modes) {
  zorvel::raise_open_file_limit();
  std::printf(
      "presence: %d long-polls (wait=%d) from %d signed-in accounts, each listed in the host's "
      "visible_to; %d WebSockets of load sending one message each per %lld ms, and the host's\n",
      kPolls, kPollWaitSeconds, kPolls,
      zorvel::bench::kLoadRooms * (zorvel::bench::kLoadViewersPerRoom + 1) - 1,
      static_cast<long long>(zorvel::bench::kLoadSendInterval.count()));
  bool clean = true;
  for (const Mode mode : modes) clean = print_mode(mode, run_mode(mode)) && clean;
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Mode> modes;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "memory") {
      modes.push_back(Mode::Memory);
    } else if (word == "table") {
      modes.push_back(Mode::Table);
    } else {
      std::fprintf(stderr, "usage: presence_bench [memory|table]...\n");
      return 2;
    }
  }
  if (modes.empty()) modes = {Mode::Memory, Mode::Table};
  try {
    return run(modes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "presence_bench: %s\n", e.what());
    return 2;
  }
}
