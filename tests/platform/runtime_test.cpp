#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <stdexcept>

namespace zorvel {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, BlocksOnTheOperationAndReturnsItsResult) {
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_GE((*runtime)->thread_count(), 1u);
  auto value = (*runtime)->block_on([]() -> asio::awaitable<Result<int>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 42;
  }());
  EXPECT_EQ(value, 42);

  auto failed = (*runtime)->block_on([]() -> asio::awaitable<Result<>> {
    co_return fail(Error("inner").context("outer"));
  }());
  EXPECT_EQ(failed.error().message(), "outer: inner");

  auto thrown = (*runtime)->block_on([]() -> asio::awaitable<Result<>> {
    throw std::runtime_error("boom");
    co_return Result<>{};
  }());
  EXPECT_EQ(thrown.error().message(), "unexpected failure: boom");
}

TEST(Runtime, BlockingCallsRunOffTheRuntimeThreads) {
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime);
  auto ids = (*runtime)->block_on([]() -> asio::awaitable<Result<bool>> {
    const auto caller = std::this_thread::get_id();
    const auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
    // Back on a runtime thread afterwards: not the pool's.
    const auto resumed = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return worker != caller && resumed != std::this_thread::get_id();
  }());
  EXPECT_EQ(ids, true);
}

TEST(Runtime, DroppingItCancelsPendingTasksAndJoinsThreads) {
  auto flag = std::make_shared<int>(0);
  std::weak_ptr<int> watch = flag;
  {
    auto runtime = build_runtime();
    ASSERT_TRUE(runtime);
    asio::io_context& io = (*runtime)->io();
    // A task that would outlive the command by an hour; it holds the flag in its frame.
    asio::co_spawn(
        io,
        [held = std::move(flag)]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
          co_await timer.async_wait(asio::use_awaitable);
        },
        asio::detached);
    auto done = (*runtime)->block_on([]() -> asio::awaitable<Result<>> { co_return Result<>{}; }());
    EXPECT_TRUE(done);
  }
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace zorvel
