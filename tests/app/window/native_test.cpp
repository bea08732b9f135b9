/*
 * Drives real playback windows on one virtual X server that the tests share, with no window
 * manager running, so the window itself carries out moves, resizes and fullscreen. A probe
 * connection sends the keys and pointer input and reads back geometry, pixels and cursor, while
 * the window's shared status and overlay are set and read under their locks. The window works on
 * its own thread, so results are mostly polled with a time limit. Locks must be released before
 * waiting, or the window thread cannot go on.
 */
#include "app/window/native.h"

#include <X11/keysym.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/window.h"
#include "app/window/card.h"
#include "app/window/stages.h"
#include "tests/support/fonts.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"

namespace zorvel::window {
namespace {

using namespace std::chrono_literals;

// Borrowed from the environment below: set in SetUp and valid until TearDown, so only test bodies
// may use it.
test::Xvfb* server = nullptr;

// Starts the server once for the whole run. Fonts are pinned first, before any card is painted,
// and the server is put in use before any test opens a window or a probe.
class SharedServer : public ::testing::Environment {
 public:
  void SetUp() override {
    test::pin_fixture_fonts();
    xvfb_ = std::make_unique<test::Xvfb>();
    xvfb_->use_in_process();
    server = xvfb_.get();
  }
  void TearDown() override { xvfb_.reset(); }

 private:
  std::unique_ptr<test::Xvfb> xvfb_;
};
// Registered during static initialisation, ahead of the test run; GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto* const kServer = ::testing::AddGlobalTestEnvironment(new SharedServer);

// Linux lists one directory per thread under /proc/self/task, named by thread id. Skipping names
// that start with a dot leaves out the "." and ".." entries; the calling thread is counted.
size_t thread_count() {
  size_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// Owns the window for the length of a test. The id is the probe's handle for it and stays 0 if the
// window did not open or did not appear in time.
struct Opened {
  std::unique_ptr<PlaybackWindow> window;
  uint64_t id = 0;
};

// Opens and shows a window, then waits for it to appear under its title. Failures are recorded
// with EXPECT because ASSERT returns void and cannot be used in a function with a result; callers
// notice when the geometry lookup for the id fails.
Opened open_shown(test::XProbe& probe, const std::string& title, int32_t width, int32_t height) {
  auto window = open_playback_window(title, false, 0, width, height);
  EXPECT_TRUE(window) << (window ? "" : window.error().message());
  if (!window) return {};
  show_playback_window((*window)->shared());
  auto id = probe.wait_for_window(title, 5s);
  EXPECT_TRUE(id);
  return {std::move(*window), id.value_or(0)};
}

TEST(PlaybackWindow, TheCardIsItsOffscreenRenderAndItsCloseButtonCloses) {
  test::XProbe probe(server->display());
  auto status = std::make_shared<Guarded<ConnectionStatus>>();
  auto window = open_playback_window("card test", false, 0, 640, 360);
  ASSERT_TRUE(window);
  const auto stage = ConnectionStage::failed(FailureKind::Network);
  {
    // The stage is in place before the window is shown, and the lock ends with this block so that
    // the window thread can read it.
    auto s = (*window)->reporter().status->lock();
    s->enabled = true;
    s->stage = stage;
  }
  show_playback_window((*window)->shared());
  auto id = probe.wait_for_window("card test", 5s);
  ASSERT_TRUE(id);
  const Raster expected = paint_card(640, 360, 96, stage_copy(stage));
  int width = 0, height = 0;
  std::vector<uint8_t> shown;
  EXPECT_TRUE(test::eventually(
      [&] {
        shown = probe.pixels(*id, &width, &height);
        // A grab of another size cannot be compared byte by byte, so it counts as not painted yet
        // and is tried again.
        if (shown.size() != expected.pixels.size()) return false;
        for (size_t i = 0; i < shown.size(); i += 4) {
          // Four bytes make a pixel; the fourth is left out of the comparison because only the
          // three colour bytes matter on screen.
          if (shown[i] != expected.pixels[i] || shown[i + 1] != expected.pixels[i + 1] ||
              shown[i + 2] != expected.pixels[i + 2]) {
            return false;
          }
        }
        return true;
      },
      5s));
  EXPECT_EQ(width, 640);
  auto g = probe.geometry(*id);
  ASSERT_TRUE(g);
  // The button spans 640 - 18 - 40 = 582 to 622 across and 18 to 58 down, so this is its centre.
  probe.click(g->x + 640 - 38, g->y + 38);  // the card's close button, before any video
  EXPECT_TRUE(test::eventually([&] { return !(*window)->shared().is_open(); }, 3s));
  // Closing hides the window but does not destroy it: it is still owned here, so its geometry can
  // be read.
  EXPECT_TRUE(test::eventually([&] { return !probe.geometry(*id)->mapped; }, 3s));
}

TEST(PlaybackWindow, KeysCloseRequestsAndFullscreen) {
  test::XProbe probe(server->display());
  {
    auto opened = open_shown(probe, "keys", 640, 360);
    auto g = probe.geometry(opened.id);
    ASSERT_TRUE(g);
    // No window manager hands out the keyboard focus, so the pointer is put over the window before
    // keys are sent.
    probe.move_to(g->x + 320, g->y + 180);
    probe.key(XK_F11);
    EXPECT_TRUE(test::eventually([&] { return probe.geometry(opened.id)->width == 1920; }, 3s));
    EXPECT_TRUE(opened.window->overlay().lock()->fullscreen);
    probe.key(XK_Escape);  // leaves fullscreen only
    EXPECT_TRUE(test::eventually([&] { return probe.geometry(opened.id)->width == 640; }, 3s));
    EXPECT_TRUE(opened.window->shared().is_open());
    // A double-click on a caption spot toggles too.
    probe.click(g->x + 320, g->y + 180);
    // The position read before fullscreen is still good here, as the window has come back to where
    // it was.
    probe.click(g->x + 320, g->y + 180);
    EXPECT_TRUE(test::eventually([&] { return probe.geometry(opened.id)->width == 1920; }, 3s));
    probe.key(XK_F11);
    EXPECT_TRUE(test::eventually([&] { return probe.geometry(opened.id)->width == 640; }, 3s));
    // The same key that left fullscreen above closes the window once it is at its normal size.
    probe.key(XK_Escape);
    EXPECT_TRUE(test::eventually([&] { return !opened.window->shared().is_open(); }, 3s));
  }
  {
    auto opened = open_shown(probe, "delete", 640, 360);
    probe.request_close(opened.id);
    EXPECT_TRUE(test::eventually([&] { return !opened.window->shared().is_open(); }, 3s));
  }
}

TEST(PlaybackWindow, AnEdgeDragKeepsTheVideoAspect) {
  test::XProbe probe(server->display());
  auto opened = open_shown(probe, "resize", 640, 360);
  opened.window->shared().post({WM_VIDEO_SIZE, 1920, 1080});
  auto g = probe.geometry(opened.id);
  ASSERT_TRUE(g);
  EXPECT_TRUE(test::eventually([&] { return probe.geometry(opened.id)->height == 360; }, 3s));
  g = probe.geometry(opened.id);
  // A person's drag has gaps between its steps; without them the press, the motion and the
  // release can all be queued before the window has taken the pointer for the drag.
  const auto step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  // Two pixels inside the right edge, halfway down, is where a press starts a resize instead of
  // reaching the picture.
  probe.move_to(g->x + g->width - 2, g->y + g->height / 2);
  step();
  probe.button(true);
  step();
  // The right edge decides the width, 640 + 160 = 800, and the height follows as 800 * 9 / 16 =
  // 450. The 50 px of downward movement must have no effect.
  probe.move_to(g->x + g->width - 2 + 160, g->y + g->height / 2 + 50);
  step();
  probe.button(false);
  EXPECT_TRUE(test::eventually([&] { return probe.geometry(opened.id)->width == 800; }, 5s));
  EXPECT_EQ(probe.geometry(opened.id)->height, 450);
}

// Another client's resize (`xdotool windowsize`, a script) is the user's box: leaving
// fullscreen comes back to it where the window was.
TEST(PlaybackWindow, LeavingFullscreenReturnsToASizeAnotherClientGave) {
  test::XProbe probe(server->display());
  auto opened = open_shown(probe, "given", 640, 360);
  opened.window->shared().post({WM_VIDEO_SIZE, 1920, 1080});
  // The window thread answers this only after the video size posted before it, so the resize below
  // comes from another client and meets a window that already knows its video.
  EXPECT_TRUE(opened.window->shared().send({WM_NULL}));
  // 960x540 is 16:9 like the video, so fitting the video leaves the size as given.
  probe.resize(opened.id, 960, 540);
  const auto sized = [&](int width, int height) {
    return test::eventually(
        [&] {
          auto g = probe.geometry(opened.id);
          return g && g->width == width && g->height == height;
        },
        3s);
  };
  ASSERT_TRUE(sized(960, 540));
  const auto given = *probe.geometry(opened.id);
  probe.move_to(given.x + 480, given.y + 270);
  probe.key(XK_F11);
  ASSERT_TRUE(sized(1920, 1080));
  probe.key(XK_F11);
  EXPECT_TRUE(sized(960, 540));
  const auto back = probe.geometry(opened.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->x, given.x);
  EXPECT_EQ(back->y, given.y);
}

TEST(PlaybackWindow, ControlsPressAndTheSliderDragClampsOutsideTheWindow) {
  test::XProbe probe(server->display());
  auto opened = open_shown(probe, "controls", 640, 360);
  auto g = probe.geometry(opened.id);
  ASSERT_TRUE(g);
  {
    // The controls are laid out by hand, as x, y, width and height in the client area, so the
    // clicks below have known targets. The lock ends with the block, before the first click.
    auto s = opened.window->overlay().lock();
    s->video_width = 640;
    s->video_height = 360;
    s->controls = {{18, 302, 40, 40, ControlKind::Mute},
                   {70, 302, 100, 40, ControlKind::VolumeSlider},
                   {582, 302, 40, 40, ControlKind::Fullscreen}};
  }
  // The returned lock is a temporary that lasts for one expression. Keeping it across a wait would
  // stop the window thread from updating the overlay.
  const auto overlay = [&] { return opened.window->overlay().lock(); };
  probe.click(g->x + 38, g->y + 322);
  EXPECT_TRUE(test::eventually([&] { return overlay()->muted; }, 2s));
  // The slider runs from 70 to 170, so x = 120 is its middle: (120 - 70) / 100 = 0.5. Pressing it
  // also undoes the mute from the click before.
  probe.move_to(g->x + 120, g->y + 322);
  probe.button(true);
  EXPECT_TRUE(test::eventually(
      [&] {
        auto s = overlay();
        return s->dragging && !s->muted;
      },
      2s));
  EXPECT_NEAR(overlay()->volume, 0.5, 0.02);
  probe.move_to(g->x + 900, g->y + 500);  // outside the window: the pointer is held
  EXPECT_TRUE(test::eventually([&] { return overlay()->volume == 1.0; }, 2s));
  probe.move_to(g->x - 200, g->y + 322);
  EXPECT_TRUE(test::eventually([&] { return overlay()->volume == 0.0; }, 2s));
  probe.button(false);
  EXPECT_TRUE(test::eventually([&] { return !overlay()->dragging; }, 2s));
  // A double-click on a control is two presses, not a fullscreen toggle.
  probe.click(g->x + 38, g->y + 322);
  probe.click(g->x + 38, g->y + 322);
  // Nothing should happen here, so there is no change to poll for; the pause gives a wrong
  // fullscreen toggle time to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe.geometry(opened.id)->width, 640);
  EXPECT_FALSE(overlay()->muted);       // both presses counted: muted and unmuted
  probe.click(g->x + 600, g->y + 322);  // the fullscreen control
  EXPECT_TRUE(test::eventually([&] { return probe.geometry(opened.id)->width == 1920; }, 3s));
}

TEST(PlaybackWindow, TwentyWindowsLeaveNoThreadOrClientBehind) {
  test::XProbe probe(server->display());
  // Both baselines are read after the probe has connected, so its own connection is already
  // counted.
  const size_t before = thread_count();
  const auto clients = probe.client_count();
  ASSERT_TRUE(clients);
  for (int i = 0; i < 20; ++i) {
    auto window = open_playback_window("churn", false, uint32_t(i), 320, 180);
    ASSERT_TRUE(window);
    show_playback_window((*window)->shared());
    // The window speaks to the server over one connection of its own.
    EXPECT_EQ(probe.client_count(), *clients + 1);
  }
  // Fewer threads than before is fine, since one from an earlier test may have ended meanwhile.
  EXPECT_TRUE(test::eventually([&] { return thread_count() <= before; }, 2s));
  EXPECT_TRUE(test::eventually([&] { return probe.client_count() == *clients; }, 2s));
}

TEST(PlaybackWindow, TheCursorHidesWhileTheControlsSleepButNeverPinnedOrOverTheCard) {
  struct Row {
    const char* name;
    bool card;
    bool pinned;
    bool hides;
  };
  const std::vector<Row> rows = {
      {"video playing", false, false, true},
      {"pinned", false, true, false},
      {"card showing", true, false, false},
  };
  test::XProbe probe(server->display());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto window = open_playback_window("cursor", false, 0, 640, 360);
    ASSERT_TRUE(window);
    {
      auto s = (*window)->reporter().status->lock();
      s->enabled = row.card;
      s->stage = ConnectionStage::ExchangingStreamDetails;
    }
    {
      auto overlay = (*window)->overlay().lock();
      // A video size without a card is what the window sees while a video plays; pinned controls
      // do not go to sleep.
      overlay->pinned = row.pinned;
      overlay->video_width = 640;
      overlay->video_height = 360;
    }
    show_playback_window((*window)->shared());
    auto id = probe.wait_for_window("cursor", 5s);
    ASSERT_TRUE(id);
    auto g = probe.geometry(*id);
    ASSERT_TRUE(g);
    probe.move_to(g->x + 320, g->y + 180);
    if (row.hides) {
      EXPECT_TRUE(test::eventually([&] { return probe.cursor_hidden(); }, 3s));
      // Moving wakes the controls and shows the pointer again; outside the window it shows
      // at once.
      probe.move_to(g->x + 330, g->y + 190);
      EXPECT_TRUE(test::eventually([&] { return !probe.cursor_hidden(); }, 1s));
      EXPECT_TRUE(test::eventually([&] { return probe.cursor_hidden(); }, 3s));
      probe.move_to(g->x + 700, g->y + 400);
      EXPECT_FALSE(probe.cursor_hidden());
    } else {
      // Well past the second after which sleeping controls hide it.
      std::this_thread::sleep_for(2s);
      EXPECT_FALSE(probe.cursor_hidden());
    }
    // Moves the pointer off the window, so that the next row begins with a fresh entry.
    probe.move_to(0, 0);
  }
}

TEST(PlaybackWindow, ASendToABlockedWindowThreadGivesUp) {
  auto window = open_playback_window("blocked", false, 0, 320, 180);
  ASSERT_TRUE(window);
  // Holding the status lock blocks the window thread in its next stage repaint.
  auto status = (*window)->reporter().status;
  {
    auto s = status->lock();
    s->enabled = true;
  }
  // The optional allows the lock to be released at a chosen point instead of at the end of the
  // scope.
  std::optional<Guarded<ConnectionStatus>::Lock> held(status->lock());
  (*window)->shared().post({WM_STAGE_CHANGED});
  // Gives the window thread time to take the message and stop at the lock.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  // A send waits for the window thread's answer, but only for a limited time: it must report
  // failure within a second instead of hanging its caller.
  EXPECT_FALSE((*window)->shared().send({WM_NULL}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Lets the window thread finish its repaint before the window is destroyed.
  held.reset();
}

}  // namespace
}  // namespace zorvel::window
