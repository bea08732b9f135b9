/*
 * A thread moves mailbox messages into seen_ under mutex_, while wait_for polls that list from the
 * caller's thread. The destructor joins the thread before closing the mailbox it reads.
 */
#include "tests/support/window_thread.h"

#include <poll.h>

#include <chrono>
#include <stdexcept>

namespace zorvel::test {

TestWindowThread::TestWindowThread(const StageReporter& records, bool answers) {
  auto mailbox = Mailbox::create();
  if (!mailbox) throw std::runtime_error(mailbox.error().message());
  mailbox_ = std::move(*mailbox);
  records.window->set_window(1, mailbox_);
  if (!answers) return;
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd fd{mailbox_->fd(), POLLIN, 0};
      // The 10 ms limit bounds how long a stop request goes unnoticed.
      if (::poll(&fd, 1, 10) <= 0) continue;
      mailbox_->drain([this](const MailboxMessage& message, bool sent) {
        std::lock_guard lock(mutex_);
        seen_.push_back({message.code, sent});
      });
    }
  });
}

TestWindowThread::~TestWindowThread() {
  stop_.store(true);
  // With `answers` false no thread was started, and joining it would throw.
  if (thread_.joinable()) thread_.join();
  mailbox_->close();
}

std::vector<TestWindowThread::Seen> TestWindowThread::wait_for(std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mutex_);
      if (seen_.size() >= count) return seen_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Past the deadline the caller gets what has arrived, possibly fewer than `count`.
  std::lock_guard lock(mutex_);
  return seen_;
}

}  // namespace zorvel::test
