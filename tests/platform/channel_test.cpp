// The unbounded channel's receiving end: a blocking receive that gives queued values in order,
// then the end once every sender is gone, and a deadline that tells "nothing yet" from "nothing
// ever"; a batch taken at once; and a close that refuses later pushes and releases the waiters of
// the one-shots it drops.
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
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

// A loop woken some other way takes whatever waits in one go, never blocking, and a batch taken
// leaves the queue empty for the next one.
TEST(ChannelTakeAll, TakesEveryWaitingValueWithoutBlocking) {
  auto [sender, receiver] = make_channel<std::string>();
  std::deque<std::string> taken{"stale"};
  receiver.take_all(taken);
  EXPECT_TRUE(taken.empty()) << "nothing waits, and the old contents go";
  for (const char* value : {"a", "b", "c"}) ASSERT_TRUE(sender.push(value));
  receiver.take_all(taken);
  EXPECT_EQ(taken, (std::deque<std::string>{"a", "b", "c"}));
  ASSERT_TRUE(sender.push("d"));
  receiver.take_all(taken);
  EXPECT_EQ(taken, (std::deque<std::string>{"d"}));
  EXPECT_FALSE(receiver.ready_now());
}

// Closing from the receiving side while the receiver stays in place: a queued one-shot sender is
// dropped, so whoever waits on that one-shot learns at once that no answer comes; a push after
// the close hands its value back; the queue is at its end although a sender still lives.
TEST(ChannelClose, RefusesPushesAndReleasesWaitingOneShots) {
  auto [requests, inbox] = make_channel<Sender<Unit>>();
  auto one_shot = make_channel<Unit>();
  ASSERT_TRUE(requests.push(std::move(one_shot.first)));
  Receiver<Unit>& answered = one_shot.second;
  std::optional<PopError> waited;
  std::thread waiter([&] {
    auto answer = answered.wait_pop(std::chrono::steady_clock::now() + kFarDeadline);
    if (!answer) waited = answer.error();
  });
  EXPECT_FALSE(inbox.closed());
  inbox.close();
  waiter.join();
  EXPECT_EQ(waited, PopError::Ended) << "released by the close, not by the deadline";

  EXPECT_TRUE(inbox.closed());
  auto late = make_channel<Unit>();
  EXPECT_FALSE(requests.push(std::move(late.first)));
  EXPECT_TRUE(inbox.ended());
  std::deque<Sender<Unit>> taken;
  inbox.take_all(taken);
  EXPECT_TRUE(taken.empty());
}

// A thread blocked on the queue while another thread closes it finds the end, although a sender
// still lives.
TEST(ChannelClose, EndsAThreadBlockedOnTheQueue) {
  auto channel = make_channel<std::string>();
  Receiver<std::string>& receiver = channel.second;
  std::string popped;
  std::thread blocked([&] { popped = shown(receiver.wait_pop()); });
  std::this_thread::sleep_for(20ms);  // most often blocked by now, so the close must wake it
  receiver.close();
  blocked.join();
  EXPECT_EQ(popped, kEnded);
}

}  // namespace
}  // namespace zorvel
