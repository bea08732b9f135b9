#include "platform/async.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <string>
#include <vector>

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the coroutine on a fresh one-thread loop until everything it started has finished.
void run(std::function<asio::awaitable<void>()> body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await body();
        done = true;
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(done);
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  (void)co_await timer.async_wait(use_tuple);
}

// Waiters are served in the order they came, a try never overtakes them, and a waiter whose
// deadline passes, or who is cancelled, leaves the line without taking a permit along.
TEST(SemaphoreTest, WaitersAreServedFirstComeAndLeaveOnTimeOrCancellation) {
  run([]() -> asio::awaitable<void> {
    auto semaphore = Semaphore::create(1);
    auto held = semaphore->try_acquire();
    EXPECT_TRUE(held.has_value());
    EXPECT_FALSE(semaphore->try_acquire().has_value());

    auto executor = co_await asio::this_coro::executor;
    std::vector<std::string> order;
    auto waiter = [&](std::string name,
                      std::chrono::milliseconds patience) -> asio::awaitable<void> {
      auto permit = co_await semaphore->acquire_until(Clock::now() + patience);
      order.push_back(name + (permit ? " got" : " gave up"));
      if (permit) co_await sleep_for(20ms);
    };
    asio::co_spawn(executor, waiter("first", 2s), asio::detached);
    asio::co_spawn(executor, waiter("impatient", 50ms), asio::detached);
    asio::co_spawn(executor, waiter("second", 2s), asio::detached);
    // One more waiter, abandoned through cancellation while it waits.
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          auto outcome = co_await (semaphore->acquire_until(Clock::now() + 2s) || sleep_for(80ms));
          order.push_back(outcome.index() == 1 ? "cancelled" : "cancelled waiter got");
        },
        asio::detached);
    co_await sleep_for(10ms);
    EXPECT_EQ(semaphore->waiting(), 4u);
    EXPECT_FALSE(semaphore->try_acquire().has_value());

    co_await sleep_for(150ms);
    EXPECT_EQ(semaphore->waiting(), 2u);
    held.reset();
    co_await sleep_for(150ms);
    EXPECT_EQ(order, (std::vector<std::string>{"impatient gave up", "cancelled", "first got",
                                               "second got"}));
    EXPECT_EQ(semaphore->waiting(), 0u);
    EXPECT_EQ(semaphore->available(), 1u);
  });
}

// A permit released while its receiver is abandoned in the same turn goes on, not lost.
TEST(SemaphoreTest, AbandonedWaiterPassesAHandedPermitOn) {
  run([]() -> asio::awaitable<void> {
    auto semaphore = Semaphore::create(1);
    auto held = semaphore->try_acquire();
    auto executor = co_await asio::this_coro::executor;
    bool second_got = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          (void)co_await semaphore->acquire_until(Clock::now() + 2s);
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          second_got = (co_await semaphore->acquire_until(Clock::now() + 2s)).has_value();
        },
        asio::detached);
    co_await sleep_for(10ms);
    held.reset();                                    // handed to the first waiter...
    cancel.emit(asio::cancellation_type::terminal);  // ...which is abandoned before it runs
    co_await sleep_for(50ms);
    EXPECT_TRUE(second_got);
    EXPECT_EQ(semaphore->available(), 1u);
  });
}

}  // namespace
}  // namespace zorvel
