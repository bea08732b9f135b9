// The playback window under a real window manager, as on every desktop: the manager makes the
// resizes the window's edges start, so the aspect and the box the video is fitted into come
// through it.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "app/window.h"
#include "app/window/geometry.h"
#include "app/window/native.h"
#include "app/window/stages.h"
#include "tests/support/window_manager.h"
#include "tests/support/x_probe.h"
#include "tests/support/xvfb.h"

namespace zorvel::window {
namespace {

using namespace std::chrono_literals;

// Every wait for the window manager or the window thread to catch up.
constexpr auto kSettleLimit = 5s;
// How long one pointer move may take to reach the window before the drag moves again.
constexpr auto kFollowLimit = 300ms;
// The manager keeps the aspect by truncating where the window's own resize rounds, and then
// fits the dragged side back to the truncated one: either side may end a pixel short.
constexpr int kManagerRounding = 1;

test::Xvfb* server = nullptr;

class ManagedServer : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<test::Xvfb>();
    xvfb_->use_in_process();
    manager_ = std::make_unique<test::WindowManager>(*xvfb_);
    server = xvfb_.get();
  }
  void TearDown() override {
    manager_.reset();
    xvfb_.reset();
  }

 private:
  std::unique_ptr<test::Xvfb> xvfb_;
  std::unique_ptr<test::WindowManager> manager_;
};
const auto* const kServer = ::testing::AddGlobalTestEnvironment(new ManagedServer);

using Geometry = test::XProbe::Geometry;

struct Opened {
  std::unique_ptr<PlaybackWindow> window;
  uint64_t id = 0;
  Geometry at;  // once the window has taken the video's size
};

bool near(int actual, int expected) { return std::abs(actual - expected) <= kManagerRounding; }

// Opens a 640x360 window, shows it, gives it the video size (none for 0 x 0) and waits until
// the window has taken it.
Opened open_with_video(test::XProbe& probe, const std::string& title, uint32_t video_width,
                       uint32_t video_height) {
  auto window = open_playback_window(title, false, 0, 640, 360);
  EXPECT_TRUE(window) << (window ? "" : window.error().message());
  if (!window) return {};
  show_playback_window((*window)->shared());
  auto id = probe.wait_for_window(title, kSettleLimit);
  EXPECT_TRUE(id);
  if (!id) return {};
  Opened opened{std::move(*window), *id, {}};
  Size size{640, 360};
  if (video_width != 0) {
    opened.window->shared().post({WM_VIDEO_SIZE, video_width, video_height});
    size = fit_video(size, video_width, video_height);
  }
  // Answered only once the window thread has handled the video size.
  EXPECT_TRUE(opened.window->shared().send({WM_NULL}));
  EXPECT_TRUE(test::eventually(
      [&] {
        auto g = probe.geometry(opened.id);
        if (!g || !g->mapped || g->width != size.width || g->height != size.height) return false;
        opened.at = *g;
        return true;
      },
      kSettleLimit));
  return opened;
}

// Where a drag takes the pointer, and how the window shows it has followed.
struct Step {
  int x = 0, y = 0;
  std::function<bool(const Geometry&)> followed;
};

// Presses at (x, y) and moves the pointer through the steps, each once the window has followed
// the one before (the manager takes the drag over only after the window has handed it on, and a
// move before that is lost to it), then releases and waits for the manager to let go. The pointer
// goes back to where it was between tries, so that each try is a real move.
bool drag(test::XProbe& probe, uint64_t id, int x, int y, const std::vector<Step>& steps) {
  probe.move_to(x, y);
  probe.button(true);
  bool done = true;
  for (const auto& step : steps) {
    done = test::eventually(
        [&] {
          probe.move_to(x, y);
          probe.move_to(step.x, step.y);
          return test::eventually(
              [&] {
                auto g = probe.geometry(id);
                return g && step.followed(*g);
              },
              kFollowLimit);
        },
        kSettleLimit);
    if (!done) break;
    x = step.x;
    y = step.y;
  }
  probe.button(false);
  // Until the manager has seen the release it holds the keyboard too.
  return test::eventually([&] { return probe.input_free(); }, kSettleLimit) && done;
}

// Where a press lands for an edge or corner: 2 px inside the window's side, midway along it.
std::pair<int, int> grab_point(const Geometry& g, Edge edge) {
  const bool left = edge == Edge::Left || edge == Edge::TopLeft || edge == Edge::BottomLeft;
  const bool right = edge == Edge::Right || edge == Edge::TopRight || edge == Edge::BottomRight;
  const bool top = edge == Edge::Top || edge == Edge::TopLeft || edge == Edge::TopRight;
  const bool bottom = edge == Edge::Bottom || edge == Edge::BottomLeft || edge == Edge::BottomRight;
  return {left    ? g.x + 2
          : right ? g.x + g.width - 3
                  : g.x + g.width / 2,
          top      ? g.y + 2
          : bottom ? g.y + g.height - 3
                   : g.y + g.height / 2};
}

// A step of an edge or corner drag by (dx, dy) from (x, y), followed once the dragged side is
// where the pointer took it.
Step edge_step(int x, int y, int dx, int dy, Size expected) {
  return {x + dx, y + dy, [=](const Geometry& g) {
            return dx != 0 ? g.width == expected.width : near(g.height, expected.height);
          }};
}

// Drags an edge or corner by (dx, dy); true once the dragged side is where the pointer took it.
bool drag_edge(test::XProbe& probe, const Opened& opened, Edge edge, int dx, int dy,
               Size expected) {
  const auto [x, y] = grab_point(opened.at, edge);
  return drag(probe, opened.id, x, y, {edge_step(x, y, dx, dy, expected)});
}

bool has_size(test::XProbe& probe, uint64_t id, int width, int height) {
  return test::eventually(
      [&] {
        auto g = probe.geometry(id);
        return g && g->width == width && g->height == height;
      },
      kSettleLimit);
}

TEST(ManagedWindow, EveryEdgeAndCornerKeepsTheVideoAspect) {
  struct Row {
    const char* name;
    uint32_t video_width, video_height;
    Edge edge;
    int dx, dy;
    // The window after the drag, rounded as the window's own resize rounds: how far its left and
    // top moved, and its size.
    int left, top, width, height;
  };
  const std::vector<Row> rows = {
      {"right edge", 1920, 1080, Edge::Right, 160, 0, 0, 0, 800, 450},
      // 484.9 high: the manager truncates to 484.
      {"right edge, height rounded", 1920, 1080, Edge::Right, 222, 0, 0, 0, 862, 485},
      {"right edge, smaller", 1920, 1080, Edge::Right, -160, 0, 0, 0, 480, 270},
      {"left edge", 1920, 1080, Edge::Left, -160, 0, -160, 0, 800, 450},
      {"bottom edge", 1920, 1080, Edge::Bottom, 0, 90, 0, 0, 800, 450},
      {"top edge", 1920, 1080, Edge::Top, 0, -90, 0, -90, 800, 450},
      {"top-left corner keeps the bottom", 1920, 1080, Edge::TopLeft, -160, -40, -160, -90, 800,
       450},
      {"top-right corner keeps the bottom", 1920, 1080, Edge::TopRight, 160, -40, 0, -90, 800, 450},
      {"bottom-left corner keeps the top", 1920, 1080, Edge::BottomLeft, -160, 40, -160, 0, 800,
       450},
      {"bottom-right corner keeps the top", 1920, 1080, Edge::BottomRight, 160, 40, 0, 0, 800, 450},
      // 253.1 wide; the manager then fits the height back to the truncated width: 449.
      {"portrait video, bottom edge", 1080, 1920, Edge::Bottom, 0, 90, 0, 0, 253, 450},
      {"no video size yet: free", 0, 0, Edge::BottomRight, 160, 40, 0, 0, 800, 400},
  };
  test::XProbe probe(server->display());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = open_with_video(probe, "aspect", row.video_width, row.video_height);
    ASSERT_TRUE(opened.window);
    const Geometry start = opened.at;
    ASSERT_TRUE(drag_edge(probe, opened, row.edge, row.dx, row.dy, {row.width, row.height}));
    Geometry end;
    EXPECT_TRUE(test::eventually(
        [&] {
          end = probe.geometry(opened.id).value_or(Geometry{});
          return near(end.x - start.x, row.left) && near(end.y - start.y, row.top) &&
                 near(end.width, row.width) && near(end.height, row.height);
        },
        kSettleLimit))
        << "moved by " << end.x - start.x << "," << end.y - start.y << " to " << end.width << "x"
        << end.height;
  }
}

TEST(ManagedWindow, ALaterVideoSizeFitsTheBoxTheUserMade) {
  test::XProbe probe(server->display());
  auto opened = open_with_video(probe, "box", 1920, 1080);
  ASSERT_TRUE(opened.window);
  ASSERT_TRUE(drag_edge(probe, opened, Edge::BottomRight, 160, 40, {800, 450}));
  ASSERT_TRUE(has_size(probe, opened.id, 800, 450));
  opened.window->shared().post({WM_VIDEO_SIZE, 1280, 640});
  EXPECT_TRUE(has_size(probe, opened.id, 800, 400));
  // The window's own fitting is no user resize: the box stays the one the user made.
  opened.window->shared().post({WM_VIDEO_SIZE, 1920, 1080});
  EXPECT_TRUE(has_size(probe, opened.id, 800, 450));
  EXPECT_EQ(probe.aspect(opened.id), (test::XProbe::Aspect{1920, 1080, 1920, 1080}));
}

TEST(ManagedWindow, AResizeBackToItsStartLeavesTheBox) {
  test::XProbe probe(server->display());
  auto opened = open_with_video(probe, "undone", 1920, 1080);
  ASSERT_TRUE(opened.window);
  // A wider video leaves the box taller than the window.
  opened.window->shared().post({WM_VIDEO_SIZE, 1280, 640});
  ASSERT_TRUE(has_size(probe, opened.id, 640, 320));
  opened.at = *probe.geometry(opened.id);
  const auto [x, y] = grab_point(opened.at, Edge::Bottom);
  ASSERT_TRUE(drag(probe, opened.id, x, y,
                   {edge_step(x, y, 0, 40, {720, 360}), edge_step(x, y, 0, 0, {640, 320})}));
  opened.window->shared().post({WM_VIDEO_SIZE, 1920, 1080});
  EXPECT_TRUE(has_size(probe, opened.id, 640, 360));
}

TEST(ManagedWindow, LeavingFullscreenFitsTheBoxTheUserMade) {
  test::XProbe probe(server->display());
  auto opened = open_with_video(probe, "fullscreen", 0, 0);
  ASSERT_TRUE(opened.window);
  EXPECT_FALSE(probe.aspect(opened.id));  // nothing to keep before the video size is known
  opened.window->shared().post({WM_VIDEO_SIZE, 1920, 1080});
  EXPECT_TRUE(opened.window->shared().send({WM_NULL}));
  EXPECT_EQ(probe.aspect(opened.id), (test::XProbe::Aspect{1920, 1080, 1920, 1080}));
  ASSERT_TRUE(drag_edge(probe, opened, Edge::Right, 160, 0, {800, 450}));
  ASSERT_TRUE(has_size(probe, opened.id, 800, 450));
  probe.key(XK_F11);
  ASSERT_TRUE(has_size(probe, opened.id, 1920, 1080));
  EXPECT_FALSE(probe.aspect(opened.id));
  // A video size met in fullscreen is fitted on leaving it.
  opened.window->shared().post({WM_VIDEO_SIZE, 1280, 640});
  EXPECT_TRUE(opened.window->shared().send({WM_NULL}));
  EXPECT_FALSE(probe.aspect(opened.id));
  probe.key(XK_F11);
  EXPECT_TRUE(has_size(probe, opened.id, 800, 400));
  EXPECT_EQ(probe.aspect(opened.id), (test::XProbe::Aspect{1280, 640, 1280, 640}));
  probe.key(XK_F11);
  ASSERT_TRUE(has_size(probe, opened.id, 1920, 1080));
  opened.window->shared().post({WM_VIDEO_SIZE, 1920, 1080});
  probe.key(XK_Escape);  // leaves fullscreen only
  EXPECT_TRUE(has_size(probe, opened.id, 800, 450));
}

// A size another client gives the window (a tiling manager's layout, a manager's Alt+drag,
// `xdotool windowsize`) is the user's box as much as an edge drag is: leaving fullscreen comes
// back to it where the window was, and a later video size is fitted into it.
TEST(ManagedWindow, ASizeAnotherClientGivesIsTheBoxFullscreenReturnsTo) {
  struct Row {
    const char* name;
    uint32_t video_width, video_height;  // 0 x 0: the video size comes after the resize
    int width, height;                   // the size given
    int box_width, box_height;           // the window once the video is fitted
  };
  const std::vector<Row> rows = {
      {"larger", 1920, 1080, 960, 540, 960, 540},
      {"smaller", 1920, 1080, 480, 270, 480, 270},
      {"before the video size: the video is fitted into it", 0, 0, 960, 600, 960, 540},
  };
  test::XProbe probe(server->display());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto opened = open_with_video(probe, "given", row.video_width, row.video_height);
    ASSERT_TRUE(opened.window);
    probe.resize(opened.id, row.width, row.height);
    ASSERT_TRUE(has_size(probe, opened.id, row.width, row.height));
    if (row.video_width == 0) {
      opened.window->shared().post({WM_VIDEO_SIZE, 1920, 1080});
      ASSERT_TRUE(has_size(probe, opened.id, row.box_width, row.box_height));
    }
    const Geometry given = *probe.geometry(opened.id);
    probe.key(XK_F11);
    ASSERT_TRUE(has_size(probe, opened.id, 1920, 1080));
    probe.key(XK_F11);
    EXPECT_TRUE(has_size(probe, opened.id, row.box_width, row.box_height));
    const Geometry back = probe.geometry(opened.id).value_or(Geometry{});
    EXPECT_EQ(back.x, given.x);
    EXPECT_EQ(back.y, given.y);
    EXPECT_GE(back.x, 0);
    EXPECT_GE(back.y, 0);
  }
}

}  // namespace
}  // namespace zorvel::window
