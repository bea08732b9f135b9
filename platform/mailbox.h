#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <type_traits>

#include "platform/channel.h"
#include "platform/error.h"

namespace zorvel {

// One message for a thread that runs an event loop: a code and two parameters, the shape of a
// posted window message.
struct MailboxMessage {
  std::uint32_t code = 0;
  std::uint64_t wparam = 0;
  std::int64_t lparam = 0;

  bool operator==(const MailboxMessage&) const = default;
};

// A channel into one event-loop thread, woken through an eventfd that the loop polls together
// with its other descriptors. Any thread may post (never waits) or send (waits a
// bounded time for the loop to have handled the message). Created once per loop; shared by
// reference count between the loop and everyone who wakes it.
class Mailbox {
 public:
  // How long a sender waits by default for the loop to handle its message.
  static constexpr std::chrono::milliseconds kSendLimit{250};

  static Result<std::shared_ptr<Mailbox>> create();

  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  ~Mailbox();

  // Queues the message and wakes the loop; never waits. False once the mailbox is closed.
  bool post(MailboxMessage message);

  // Queues the message and waits until the loop has handled it, at most `limit`. False when
  // the limit passed first (the message stays queued and is still handled), or the mailbox is
  // or becomes closed before the loop reached it.
  bool send(MailboxMessage message, std::chrono::milliseconds limit = kSendLimit);

  // The descriptor the loop polls for reading; readable while messages wait.
  int fd() const { return event_fd_; }

  // Loop side: takes every waiting message, hands each to `handle` in order (with whether it
  // was sent rather than posted, when `handle` takes a second argument), and tells each sender
  // once its message was handled. Returns how many were handled.
  template <class Handle>
  std::size_t drain(Handle&& handle) {
    std::deque<Item> taken;
    take(taken);
    for (auto& item : taken) {
      const MailboxMessage& message = item.message;
      if constexpr (std::is_invocable_v<Handle&, const MailboxMessage&, bool>) {
        handle(message, item.handled.has_value());
      } else {
        handle(message);
      }
      // A sender that gave up has let go of its one-shot; the answer then goes nowhere.
      if (item.handled) (void)item.handled->push(Unit{});
    }
    return taken.size();
  }

  // Refuses further messages and releases every waiting sender with "not handled". Messages
  // already queued are dropped. The loop calls this when it ends.
  void close();
  bool closed() const;

 private:
  struct Item {
    MailboxMessage message;
    // A send's one-shot, answered once the loop has handled the message. Dropping it unanswered
    // (a close) tells the sender "not handled".
    std::optional<Sender<Unit>> handled;
  };
  struct Private {};

 public:
  Mailbox(Private, int event_fd, std::pair<Sender<Item>, Receiver<Item>> queue)
      : event_fd_(event_fd), sender_(std::move(queue.first)), receiver_(std::move(queue.second)) {}

 private:
  bool push(Item item);
  void take(std::deque<Item>& out);

  int event_fd_ = -1;
  Sender<Item> sender_;
  Receiver<Item> receiver_;
};

}  // namespace zorvel
