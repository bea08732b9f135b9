// Tasks that forward into one inbox on the multi-threaded runtime: a loop that pops the inbox
// while producers on other threads, timers and forwarding tasks run gets every value once and
// in each source's order; stop() ends tasks waiting in any kind of wait and returns only once
// they have all ended. Also run under ThreadSanitizer (scripts/test).
#include "platform/task_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "platform/channel.h"
#include "platform/runtime.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

struct Value {
  int source = 0;
  int index = 0;
};
struct Tick {};
using Event = std::variant<Value, Tick>;

asio::awaitable<void> forward(Receiver<Value>& source, Sender<Event> inbox) {
  while (auto value = co_await source.receive()) {
    if (!inbox.push(*value)) co_return;
  }
}

asio::awaitable<void> tick(Sender<Event> inbox, std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    if (!inbox.push(Tick{})) co_return;
  }
}

asio::awaitable<void> sleep(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Counts the task's end, however it ends.
asio::awaitable<void> counted(std::shared_ptr<std::atomic<int>> ended, asio::awaitable<void> task) {
  struct Count {
    std::shared_ptr<std::atomic<int>> ended;
    ~Count() { ++*ended; }
  } count{std::move(ended)};
  co_await std::move(task);
}

TEST(TaskScope, AnInboxLoopGetsEveryValueOnceAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  constexpr int kForwarded = 2;  // of the producer threads, those whose values pass a task first
  auto runtime = build_runtime(8).value();
  auto result = runtime->block_on(on_one_strand([&]() -> asio::awaitable<Result<>> {
    auto executor = co_await asio::this_coro::executor;
    auto [inbox, events] = make_channel<Event>(executor);
    TaskScope tasks(executor);
    std::vector<std::optional<Receiver<Value>>> sources;
    sources.reserve(kThreads);  // the forwarding tasks hold on to their receivers
    std::vector<std::jthread> producers;
    for (int source = 0; source < kThreads; ++source) {
      std::optional<Sender<Value>> sender;
      if (source < kForwarded) {
        auto [to_task, from_task] = make_channel<Value>(executor);
        sources.emplace_back(std::move(from_task));
        tasks.spawn(forward(*sources.back(), inbox));
        sender.emplace(std::move(to_task));
      }
      producers.emplace_back([source, sender = std::move(sender), inbox = inbox] {
        for (int i = 0; i < kPerThread; ++i) {
          if (sender) {
            (void)sender->push(Value{source, i});
          } else {
            (void)inbox.push(Value{source, i});
          }
        }
      });
    }
    tasks.spawn(tick(inbox, 1ms));
    std::map<int, int> next;
    int received = 0;
    int ticks = 0;
    while (received < kThreads * kPerThread) {
      auto event = co_await events.receive();
      if (!event) co_return fail("the inbox ended");
      if (std::holds_alternative<Tick>(*event)) {
        ++ticks;
        // A pause now and then, so that values and ticks pile up behind a busy loop.
        if (ticks % 16 == 0) co_await sleep(1ms);
        continue;
      }
      const Value value = std::get<Value>(*event);
      if (value.index != next[value.source]) {
        co_return fail("source " + std::to_string(value.source) + " gave " +
                       std::to_string(value.index) + " after " +
                       std::to_string(next[value.source] - 1));
      }
      ++next[value.source];
      ++received;
    }
    producers.clear();
    co_await tasks.stop();
    co_return Result<>{};
  }()));
  EXPECT_TRUE(result) << result.error().message();
}

TEST(TaskScope, StopEndsTasksInEveryKindOfWaitAndWaitsForThem) {
  auto runtime = build_runtime(4).value();
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto result = runtime->block_on(on_one_strand([&]() -> asio::awaitable<Result<>> {
    auto executor = co_await asio::this_coro::executor;
    auto [inbox, events] = make_channel<Event>(executor);
    auto [quiet, source] = make_channel<Value>(executor);
    (void)events;
    TaskScope tasks(executor);
    tasks.spawn(counted(ended, forward(source, inbox)));  // a queue that never gets a value
    tasks.spawn(counted(ended, tick(inbox, 1h)));         // a timer far away
    tasks.spawn(counted(ended, sleep(0ms)));              // one that ends by itself
    co_await sleep(20ms);
    // One stopped before it ever ran.
    tasks.spawn(counted(ended, sleep(1h)));
    const auto before = std::chrono::steady_clock::now();
    co_await tasks.stop();
    if (std::chrono::steady_clock::now() - before > 5s) co_return fail("stop took too long");
    if (*ended != 4) co_return fail(std::to_string(*ended) + " of 4 tasks ended");
    // Stopped: a later task does not start.
    tasks.spawn(counted(ended, sleep(0ms)));
    co_await sleep(20ms);
    if (*ended != 4) co_return fail("a task started after stop");
    co_return Result<>{};
  }()));
  EXPECT_TRUE(result) << result.error().message();
}

}  // namespace
}  // namespace zorvel
