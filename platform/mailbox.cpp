#include "platform/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zorvel {

Result<std::shared_ptr<Mailbox>> Mailbox::create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(os_error(errno).context("could not create window mailbox"));
  return std::make_shared<Mailbox>(Private{}, fd, make_channel<Item>());
}

Mailbox::~Mailbox() {
  close();
  if (event_fd_ >= 0) ::close(event_fd_);
}

bool Mailbox::push(Item item) {
  if (!sender_.push(std::move(item))) return false;
  // The counter only needs to be non-zero; a full counter (EAGAIN) is already a wake-up.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(event_fd_, &one, sizeof one);
  return true;
}

bool Mailbox::post(MailboxMessage message) { return push(Item{message, std::nullopt}); }

bool Mailbox::send(MailboxMessage message, std::chrono::milliseconds limit) {
  auto [handled, answer] = make_channel<Unit>();
  if (!push(Item{message, std::move(handled)})) return false;
  return answer.wait_pop(std::chrono::steady_clock::now() + limit).has_value();
}

void Mailbox::take(std::deque<Item>& out) {
  std::uint64_t count = 0;
  // Reset the counter before taking, so that a message pushed after the take wakes again.
  [[maybe_unused]] const auto read = ::read(event_fd_, &count, sizeof count);
  receiver_.take_all(out);
}

void Mailbox::close() { receiver_.close(); }

bool Mailbox::closed() const { return receiver_.closed(); }

}  // namespace zorvel
