// The one bounded queue between threads and coroutines: its refusals, its ends, the wake-up of
// a receiver that takes everything at once, and senders that wait for room.
#include "platform/bounded_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, RefusesWhenFullOrClosedAndEndsAfterFinish) {
  struct Case {
    std::string name;
    void (*end)(BoundedQueue<std::string>&);
    std::vector<std::string> left_for_receiver;
  };
  const std::vector<Case> cases{
      {"receiver gone", [](BoundedQueue<std::string>& q) { q.close(); }, {}},
      {"senders done", [](BoundedQueue<std::string>& q) { q.finish(); }, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BoundedQueue<std::string> queue(2);
    std::string a = "a", b = "b", extra = "extra";
    ASSERT_TRUE(queue.try_push(std::move(a)));
    ASSERT_TRUE(queue.try_push(std::move(b)));
    auto full = queue.try_push(std::move(extra));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), PushError::Full);
    EXPECT_EQ(extra, "extra") << "a refused value stays with the caller";

    c.end(queue);
    auto closed = queue.try_push(std::move(extra));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), PushError::Closed);
    EXPECT_EQ(extra, "extra");
    std::vector<std::string> popped;
    while (auto value = queue.pop()) popped.push_back(*value);
    EXPECT_EQ(popped, c.left_for_receiver);
  }
}

// The receiver that takes everything at once is told when a value lands in an empty queue, and
// once more, as urgent, when half the places are taken; taking frees every place.
TEST(BoundedQueue, ReadyCallbackOnFirstValueAndAtHalf) {
  BoundedQueue<int> queue(8);
  std::vector<bool> calls;
  queue.on_ready([&](bool urgent) { calls.push_back(urgent); });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.try_push(int{i}));
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  std::deque<int> taken;
  queue.take_all(taken);
  EXPECT_EQ(taken.size(), 8u);
  EXPECT_TRUE(queue.empty());
  ASSERT_TRUE(queue.try_push(8));
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
  queue.close();
  EXPECT_FALSE(queue.try_push(9));
  EXPECT_EQ(calls.size(), 3u) << "a closed queue calls nothing";
}

// A coroutine waiting for room lands its value once the receiving thread takes one, in order;
// one still waiting when the receiver goes gets its value back.
TEST(BoundedQueue, WaitingSendersLandInOrderOrGetTheirValueBack) {
  auto runtime = build_runtime();
  ASSERT_TRUE(runtime);
  auto queue = std::make_shared<BoundedQueue<std::string>>(1);
  auto send_all = [queue]() -> asio::awaitable<std::vector<std::string>> {
    const std::array<const char*, 3> values{"first", "second", "third"};
    std::vector<std::string> refused;
    for (const char* text : values) {
      std::string value = text;
      if (!co_await queue->push(value)) refused.push_back(value);
    }
    co_return refused;
  };
  std::future<std::vector<std::string>> sent =
      asio::co_spawn((*runtime)->io(), send_all(), asio::use_future);
  EXPECT_EQ(queue->pop(), "first");
  EXPECT_EQ(queue->pop(), "second");
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.get(), std::vector<std::string>{});
  EXPECT_EQ(queue->pop(), "third");

  ASSERT_TRUE(queue->try_push("filler"));
  std::future<std::vector<std::string>> waiting =
      asio::co_spawn((*runtime)->io(), send_all(), asio::use_future);
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "no room, so it waits";
  queue->close();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), (std::vector<std::string>{"first", "second", "third"}));
}

}  // namespace
}  // namespace zorvel
