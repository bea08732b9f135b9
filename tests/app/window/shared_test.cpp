/*
 * Exercises the mailbox that carries messages to a window thread, the guarded record that
 * remembers a failed holder, and the set of records a new window starts with. Some mailbox tests
 * run a small polling thread so that sends get an answer; others leave the queue undrained, so a
 * send must time out or be released by a close. The guarded tests throw while a lock is held, then
 * read the damage flag. The last test installs a mailbox in a window's records and expects posts
 * to fail before that and after the window is cleared.
 */
#include "app/window/shared.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// A window thread in miniature: polls the mailbox's descriptor and drains it until stopped.
class LoopThread {
 public:
  // The thread starts in the body, once the other members exist, because its lambda uses them
  // through this.
  explicit LoopThread(std::shared_ptr<Mailbox> mailbox) : mailbox_(std::move(mailbox)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd fd{mailbox_->fd(), POLLIN, 0};
        // The 20 ms timeout bounds how long a stop takes: with an endless wait and no further
        // message, the destructor's join would hang. A timeout and a poll error both lead back to
        // the stop check.
        if (::poll(&fd, 1, 20) <= 0) continue;
        mailbox_->drain([this](const MailboxMessage& message) {
          std::lock_guard lock(mutex_);
          seen_.push_back(message);
        });
      }
    });
  }
  // The flag must be set before the join, and the join must finish before the members the thread
  // uses are destroyed.
  ~LoopThread() {
    stop_.store(true);
    thread_.join();
  }
  // Returns a copy made under the lock, so a test can compare it while the loop keeps appending.
  std::vector<MailboxMessage> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::shared_ptr<Mailbox> mailbox_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<MailboxMessage> seen_;
  std::thread thread_;
};

TEST(MailboxTest, PostsInOrderAndSendsWaitForTheLoop) {
  auto mailbox = Mailbox::create().value();
  LoopThread loop(mailbox);
  EXPECT_TRUE(mailbox->post({WM_SHOW_PLAYBACK, 0, 0}));
  EXPECT_TRUE(mailbox->post({WM_VIDEO_SIZE, 1920, 1080}));
  // A send returns only once the loop has handled it, so everything before it is seen too.
  EXPECT_TRUE(mailbox->send({WM_STAGE_CHANGED, 0, 0}));
  const std::vector<MailboxMessage> expected{
      {WM_SHOW_PLAYBACK, 0, 0}, {WM_VIDEO_SIZE, 1920, 1080}, {WM_STAGE_CHANGED, 0, 0}};
  EXPECT_EQ(loop.seen(), expected);
}

TEST(MailboxTest, ASendToALoopThatNeverAnswersGivesUp) {
  auto mailbox = Mailbox::create().value();
  // Nothing drains this mailbox, so the send can only run out its 50 ms.
  EXPECT_FALSE(mailbox->send({WM_STAGE_CHANGED, 0, 0}, 50ms));
  // The message stays queued: a loop that wakes later still handles it.
  pollfd fd{mailbox->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&fd, 1, 0), 1);
  EXPECT_EQ(mailbox->drain([](const MailboxMessage&) {}), 1u);
  // Draining must also clear the descriptor; if it stayed readable, a polling loop would spin on
  // an empty queue.
  EXPECT_EQ(::poll(&fd, 1, 0), 0);
}

TEST(MailboxTest, ClosingReleasesWaitingSendersAndRefusesMore) {
  auto mailbox = Mailbox::create().value();
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    mailbox->close();
  });
  // The close comes after about 20 ms, far inside the 10 s limit, so it is the close that should
  // release this sender.
  EXPECT_FALSE(mailbox->send({WM_STAGE_CHANGED, 0, 0}, 10s));
  closer.join();
  EXPECT_FALSE(mailbox->post({WM_SHOW_PLAYBACK, 0, 0}));
  EXPECT_FALSE(mailbox->send({WM_STAGE_CHANGED, 0, 0}));
}

TEST(GuardedTest, AnExceptionThroughAHolderMarksTheRecordDamaged) {
  Guarded<int> record(1);
  {
    auto lock = record.lock();
    *lock = 2;
  }
  EXPECT_FALSE(record.damaged());
  // The lock's destructor runs during unwinding, which sets the flag. The 3 already written is not
  // rolled back, as the check on the value below shows.
  EXPECT_THROW(
      {
        auto lock = record.lock();
        *lock = 3;
        throw std::runtime_error("holder failed");
      },
      std::runtime_error);
  EXPECT_TRUE(record.damaged());
  // Still usable, and the next holder learns of the damage.
  auto lock = record.lock();
  EXPECT_TRUE(lock.damaged());
  EXPECT_EQ(*lock, 3);
  // The lock above is still in scope, so try_lock comes back empty instead of blocking.
  EXPECT_FALSE(record.try_lock().has_value());
}

TEST(GuardedTest, AnExceptionEscapingAThreadBodyWhileHoldingMarksItDamaged) {
  Guarded<int> record(0);
  std::thread thread([&] {
    // Caught inside the body because an exception leaving a std::thread function ends the process.
    // The lock is already released when the handler runs.
    try {
      auto lock = record.lock();
      throw std::runtime_error("thread body failed");
    } catch (const std::runtime_error&) {
    }
  });
  thread.join();
  EXPECT_TRUE(record.damaged());
}

TEST(WindowRecordsTest, NewWindowsStartWithTheirInitialValues) {
  for (const auto profile : {PlaybackProfile::Friend, PlaybackProfile::Monitor}) {
    const auto before = std::chrono::steady_clock::now();
    auto records = new_window_records(profile, 2);
    auto overlay = records.overlay->lock();
    EXPECT_EQ(overlay->volume, 0.3);
    EXPECT_EQ(overlay->muted, profile == PlaybackProfile::Monitor);
    EXPECT_EQ(overlay->profile, profile);
    EXPECT_EQ(overlay->cascade, 2u);
    EXPECT_EQ(overlay->dpi_scale, 1.0f);
    EXPECT_EQ(overlay->video_width, 0u);
    EXPECT_FALSE(overlay->host_name || overlay->incoming_kbps || overlay->viewer_count ||
                 overlay->frame_rate || overlay->hovered || overlay->cache_key ||
                 overlay->cached_composition);
    EXPECT_FALSE(overlay->dragging || overlay->fullscreen || overlay->close_requested ||
                 overlay->fullscreen_requested || overlay->pinned);
    // The last activity is set 2 s before creation, so a new window does not begin as one just
    // used.
    EXPECT_EQ(overlay->created - overlay->last_activity, 2s);
    EXPECT_GE(overlay->created, before);
    EXPECT_EQ(overlay->status, records.status);
    auto status = records.status->lock();
    EXPECT_FALSE(status->enabled);
    EXPECT_EQ(status->stage, ConnectionStage::JoiningRoom);
    EXPECT_TRUE(records.window->is_open());
    EXPECT_EQ(records.window->context_cleanup_error.load(), 0u);
  }
}

TEST(WindowRecordsTest, WakesReachOnlyAnExistingWindow) {
  auto records = new_window_records(PlaybackProfile::Friend, 0);
  auto& window = *records.window;
  EXPECT_FALSE(window.post({WM_SHOW_PLAYBACK, 0, 0}));
  EXPECT_FALSE(window.send({WM_STAGE_CHANGED, 0, 0}, 10ms));

  auto mailbox = Mailbox::create().value();
  window.set_window(42, mailbox);
  {
    // The loop lives only for this block, since the send needs an answer and the checks after it
    // do not.
    LoopThread loop(mailbox);
    EXPECT_TRUE(window.post({WM_SHOW_PLAYBACK, 0, 0}));
    EXPECT_TRUE(window.send({WM_STAGE_CHANGED, 0, 0}));
  }
  // Closing hides the window: the flag reads false for good while the handle stays set.
  window.mark_closed();
  EXPECT_FALSE(window.is_open());
  EXPECT_TRUE(window.handle.lock()->window.has_value());
  // Clearing another window's id leaves this one's handle in place.
  window.clear_window(7);
  EXPECT_EQ(window.handle.lock()->window, 42);
  window.clear_window(42);
  EXPECT_FALSE(window.handle.lock()->window.has_value());
  EXPECT_FALSE(window.post({WM_SHOW_PLAYBACK, 0, 0}));
}

}  // namespace
}  // namespace zorvel
