#include "platform/mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zorvel {

Result<std::shared_ptr<Mailbox>> Mailbox::create() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail(os_error(errno).context("could not create window mailbox"));
  return std::make_shared<Mailbox>(Private{}, fd);
}

Mailbox::~Mailbox() {
  close();
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Mailbox::Reply::finish(bool was_handled) {
  {
    std::lock_guard lock(mutex);
    if (done) return;
    done = true;
    handled = was_handled;
  }
  done_cv.notify_all();
}

bool Mailbox::push(Item item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(item));
  }
  // The counter only needs to be non-zero; a full counter (EAGAIN) is already a wake-up.
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(event_fd_, &one, sizeof one);
  return true;
}

bool Mailbox::post(MailboxMessage message) { return push(Item{message, nullptr}); }

bool Mailbox::send(MailboxMessage message, std::chrono::milliseconds limit) {
  auto reply = std::make_shared<Reply>();
  if (!push(Item{message, reply})) return false;
  std::unique_lock lock(reply->mutex);
  reply->done_cv.wait_for(lock, limit, [&] { return reply->done; });
  return reply->done && reply->handled;
}

std::deque<Mailbox::Item> Mailbox::take() {
  std::uint64_t count = 0;
  // Reset the counter before taking, so that a message pushed after the take wakes again.
  [[maybe_unused]] const auto read = ::read(event_fd_, &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

void Mailbox::close() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped = std::exchange(queue_, {});
  }
  for (auto& item : dropped) {
    if (item.reply) item.reply->finish(false);
  }
}

bool Mailbox::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace zorvel
