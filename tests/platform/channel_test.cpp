// The unbounded channel's blocking receive: queued values in order, then the end once every
// sender is gone, and a deadline that tells "nothing yet" from "nothing ever".
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// Long enough never to pass in a run that works.
constexpr auto kFarDeadline = 1min;

const std::string kEnded = "<ended>";
const std::string kTimedOut = "<timed out>";

std::string shown(const std::expected<std::string, PopError>& popped) {
  if (popped) return *popped;
  return popped.error() == PopError::Ended ? kEnded : kTimedOut;
}

TEST(ChannelWaitPop, ValuesThenTheEndOrATimeout) {
  struct Case {
    std::string name;
    bool with_executor;  // a queue whose receiver could also be a coroutine
    std::vector<std::string> pushed;
    bool senders_gone;
    std::optional<std::chrono::milliseconds> wait;  // none: no deadline
    std::vector<std::string> popped;
  };
  const std::vector<Case> cases{
      {"values before the end", false, {"a", "b"}, true, std::nullopt, {"a", "b", kEnded, kEnded}},
      {"nothing yet", false, {}, false, 0ms, {kTimedOut, kTimedOut}},
      {"a value before the deadline", false, {"a"}, false, 0ms, {"a", kTimedOut}},
      {"the end before the deadline", false, {"a"}, true, kFarDeadline, {"a", kEnded}},
      {"made with an executor", true, {"a"}, true, kFarDeadline, {"a", kEnded}},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [sender, receiver] = c.with_executor ? make_channel<std::string>(io.get_executor())
                                              : make_channel<std::string>();
    for (const auto& value : c.pushed) ASSERT_TRUE(sender.push(value));
    if (c.senders_gone) sender.release();
    std::vector<std::string> popped;
    for (std::size_t i = 0; i < c.popped.size(); ++i) {
      const auto deadline =
          c.wait ? std::optional(std::chrono::steady_clock::now() + *c.wait) : std::nullopt;
      popped.push_back(shown(receiver.wait_pop(deadline)));
    }
    EXPECT_EQ(popped, c.popped);
  }
}

// A thread blocked without a deadline takes values pushed by other senders' threads and ends
// once the last of the senders is gone.
TEST(ChannelWaitPop, ABlockedThreadEndsWithTheLastSender) {
  auto channel = make_channel<std::string>();
  Receiver<std::string>& receiver = channel.second;
  std::vector<std::string> popped;
  std::thread waiter([&] {
    for (;;) {
      auto value = receiver.wait_pop();
      popped.push_back(shown(value));
      if (!value) return;
    }
  });
  Sender<std::string> other = channel.first;
  std::thread([sender = std::move(channel.first)] { EXPECT_TRUE(sender.push("a")); }).join();
  EXPECT_TRUE(other.push("b"));
  other.release();
  waiter.join();
  EXPECT_EQ(popped, (std::vector<std::string>{"a", "b", kEnded}));
}

}  // namespace
}  // namespace zorvel
