/*
 * Paints the overlay at chosen moments and checks the composition returned and the control
 * rectangles left in the shared state. A Painter holds that state together with a fixed start
 * time. Tests set the video size, hover and last activity first, then paint at an offset from the
 * start, so fading is tested without waiting. Painting also updates the list of controls, so they
 * are read after it.
 */
#include "app/overlay.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include "app/overlay/raster.h"
#include "tests/support/fonts.h"

namespace zorvel::overlay {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Setup : public ::testing::Environment {
 public:
  void SetUp() override {
    // Text widths depend on the fonts found, so these are fixed before any test measures or paints
    // text.
    test::pin_fixture_fonts();
    gst_init(nullptr, nullptr);
  }
};
// Initialising this constant registers the environment before the tests run. The test framework
// takes ownership of the object and deletes it.
const auto* const kSetup = ::testing::AddGlobalTestEnvironment(new Setup);

struct Painter {
  explicit Painter(PlaybackProfile profile = PlaybackProfile::Friend)
      : status(std::make_shared<Guarded<ConnectionStatus>>()),
        state(new_overlay_state(profile, 0, status, start)),
        fallback(fallback_composition()) {}

  // Video of w x h shown 1:1 (one layout unit is one video pixel).
  void video(uint32_t w, uint32_t h) {
    // The guard lives to the end of the function, so all four sizes change under one lock.
    auto s = state.lock();
    s->video_width = s->client_width = w;
    s->video_height = s->client_height = h;
  }
  OverlayComposition paint(Clock::duration after_start) {
    return paint_overlay(state, fallback.get(), start + after_start);
  }
  // The temporary guard is released at the end of the statement, so a copy is returned and not a
  // reference into the locked state.
  std::vector<ControlRect> controls() { return state.lock()->controls; }

  // Members are initialised in the order of declaration. start and status must stay above state,
  // whose initialiser uses both.
  Clock::time_point start = Clock::now();
  std::shared_ptr<Guarded<ConnectionStatus>> status;
  Guarded<OverlayState> state;
  OverlayComposition fallback;
};

// Keeps order and repeats, so comparing the result also checks the sequence of the controls.
std::vector<ControlKind> kinds(const std::vector<ControlRect>& controls) {
  std::vector<ControlKind> out;
  for (const auto& control : controls) out.push_back(control.kind);
  return out;
}

TEST(OverlayPaint, NoVideoSizeGivesATransparentOverlayAndNoControls) {
  Painter painter;
  // A leftover entry, so that the empty list below proves that painting cleared it.
  painter.state.lock()->controls.push_back({});
  auto composition = painter.paint(0s);
  ASSERT_NE(composition, nullptr);
  EXPECT_EQ(gst_video_overlay_composition_n_rectangles(composition.get()), 1u);
  EXPECT_TRUE(painter.controls().empty());
}

TEST(OverlayPaint, ControlRectanglesPerProfileAndWidth) {
  using K = ControlKind;
  struct Case {
    const char* name;
    PlaybackProfile profile;
    uint32_t width;
    std::optional<ControlKind> hovered;
    std::vector<ControlKind> expected;
  };
  const auto friend_ = PlaybackProfile::Friend;
  // Shown 1:1, the video width equals U, and the widths sit on both sides of a limit: 136 and 137
  // for the slider, 250 and 251 for fullscreen beside an open slider. At 116 the mute button ends
  // at 18 + 40 = 58 and fullscreen starts at 116 - 58 = 58, which leaves no gap for the hover
  // area.
  const Case cases[] = {
      {"wide, idle",
       friend_,
       1920,
       {},
       {K::Badge, K::Close, K::Mute, K::VolumeHover, K::Fullscreen}},
      {"wide, volume open",
       friend_,
       1920,
       K::Mute,
       {K::Badge, K::Close, K::Mute, K::VolumeSlider, K::VolumeHover, K::Fullscreen}},
      {"U 137 opens",
       friend_,
       137,
       K::Mute,
       {K::Badge, K::Close, K::Mute, K::VolumeSlider, K::VolumeHover}},
      {"U 136 stays shut", friend_, 136, K::Mute, {K::Badge, K::Close, K::Mute, K::VolumeHover}},
      {"U 116: no hover area", friend_, 116, {}, {K::Badge, K::Close, K::Mute, K::Fullscreen}},
      {"U 250 open: no fullscreen",
       friend_,
       250,
       K::VolumeHover,
       {K::Badge, K::Close, K::Mute, K::VolumeSlider, K::VolumeHover}},
      {"U 251 open keeps fullscreen",
       friend_,
       251,
       K::VolumeHover,
       {K::Badge, K::Close, K::Mute, K::VolumeSlider, K::VolumeHover, K::Fullscreen}},
  };
  for (const auto& c : cases) {
    Painter painter(c.profile);
    painter.video(c.width, 720);
    painter.state.lock()->hovered = c.hovered;
    painter.state.lock()->last_activity = painter.start;
    ASSERT_NE(painter.paint(100ms), nullptr);
    EXPECT_EQ(kinds(painter.controls()), c.expected) << c.name;
  }

  Painter wide;
  wide.video(1920, 1080);
  wide.state.lock()->last_activity = wide.start;
  wide.paint(0s);
  const auto controls = wide.controls();
  EXPECT_EQ(controls[0], (ControlRect{18, 21, 34, 34, K::Badge}));  // a dot-only square
  // Buttons are 40 wide and 18 from the edge: 1920 - 18 - 40 = 1862 across and 1080 - 18 - 40 =
  // 1022 down. The hover area starts where the mute button ends, at 58.
  EXPECT_EQ(controls[1], (ControlRect{1862, 18, 40, 40, K::Close}));
  EXPECT_EQ(controls[2], (ControlRect{18, 1022, 40, 40, K::Mute}));
  EXPECT_EQ(controls[3], (ControlRect{58, 1022, 36, 40, K::VolumeHover}));
  EXPECT_EQ(controls[4], (ControlRect{1862, 1022, 40, 40, K::Fullscreen}));

  // Shown at half size, the controls keep their size on screen: twice as many video pixels.
  Painter scaled;
  scaled.video(1920, 1080);
  {
    // The inner scope releases the lock before paint, which has to lock the same state itself.
    auto s = scaled.state.lock();
    s->client_width = 960;
    s->client_height = 540;
    s->last_activity = scaled.start;
  }
  scaled.paint(0s);
  // The scale is 1920 / 960 = 2, so the button is 80 wide with a margin of 36, and 36 + 80 = 116.
  EXPECT_EQ(scaled.controls()[1], (ControlRect{1920 - 116, 36, 80, 80, K::Close}));
}

TEST(OverlayPaint, FadesSleepsAndCaches) {
  Painter painter;
  painter.video(1280, 720);
  painter.state.lock()->last_activity = painter.start;
  auto awake = painter.paint(100ms);
  // Four drawn layers stand against five control rectangles, so the two counts must not be mixed
  // up.
  EXPECT_EQ(gst_video_overlay_composition_n_rectangles(awake.get()), 4u);
  // Unchanged state: the same composition object again.
  EXPECT_EQ(painter.paint(100ms).get(), awake.get());
  auto fading = painter.paint(900ms);
  EXPECT_NE(fading.get(), awake.get());
  auto asleep = painter.paint(1500ms);
  EXPECT_EQ(gst_video_overlay_composition_n_rectangles(asleep.get()), 1u);
  EXPECT_EQ(painter.controls().size(), 5u);  // the last drawn rectangles stay

  // A minute is far beyond the fade, so only the pin can keep all four layers visible.
  painter.state.lock()->pinned = true;
  EXPECT_EQ(gst_video_overlay_composition_n_rectangles(painter.paint(60s).get()), 4u);

  // Monitor, asleep: the badge stays and the invisible buttons can still be pressed.
  Painter monitor(PlaybackProfile::Monitor);
  monitor.video(1280, 720);
  monitor.state.lock()->last_activity = monitor.start;
  monitor.paint(0s);
  auto late = monitor.paint(5s);
  EXPECT_EQ(gst_video_overlay_composition_n_rectangles(late.get()), 1u);
  EXPECT_EQ(kinds(monitor.controls()),
            (std::vector<ControlKind>{ControlKind::Badge, ControlKind::Close, ControlKind::Mute,
                                      ControlKind::VolumeHover, ControlKind::Fullscreen}));

  Guarded<OverlayState> damaged;
  try {
    auto lock = damaged.lock();
    // The exception destroys the guard while the stack unwinds. Painting from the state left
    // behind must return the caller's fallback, the very same object.
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(paint_overlay(damaged, painter.fallback.get()).get(), painter.fallback.get());
}

TEST(OverlayPaint, LabelsAndBadgeText) {
  EXPECT_EQ(quality_label(1280, 720, {}), "720p");
  // The rate is rounded, so 59.94 shows as 60. A rate of 0 counts as unknown and adds nothing, and
  // a height without a short name, such as 1200, gives both dimensions.
  EXPECT_EQ(quality_label(1920, 1080, 59.94), "1080p60");
  EXPECT_EQ(quality_label(2560, 1440, 0.0), "1440p");
  EXPECT_EQ(quality_label(3840, 2160, 30.0), "4K30");
  EXPECT_EQ(quality_label(1920, 1200, {}), "1920x1200");
  // 2500 kbps shows as 2, not 3. Missing items leave no separator behind, and with none known the
  // result is nullopt rather than an empty text.
  EXPECT_EQ(stream_items(2500, {}, {}), "2 Mbps");
  EXPECT_EQ(stream_items(29000, "tavrik", 3), "29 Mbps  \u00b7  tavrik  \u00b7  3 watching");
  EXPECT_EQ(stream_items({}, {}, {}), std::nullopt);
  EXPECT_GT(measure_badge_text("LIVE", std::string("1080p60"), 13, 1),
            measure_badge_text("LIVE", std::nullopt, 13, 1));
  // Doubling both of the last two arguments leaves the width unchanged, apart from a tiny
  // tolerance.
  EXPECT_NEAR(measure_badge_text("LIVE", std::nullopt, 26, 2),
              measure_badge_text("LIVE", std::nullopt, 13, 1), 1e-3);

  // A hovered friend badge fits the quality and the stream items; a narrow video drops the
  // detail and keeps the title.
  const auto badge_width = [](uint32_t video_width, PlaybackProfile profile) {
    // A new painter for each call, so no cached composition or earlier state affects the width.
    Painter painter(profile);
    painter.video(video_width, 720);
    {
      auto s = painter.state.lock();
      s->hovered = ControlKind::Badge;
      s->last_activity = painter.start;
      s->host_name = "tavrik";
      s->incoming_kbps = 29000;
      s->viewer_count = 3;
      s->frame_rate = 60;
    }
    painter.paint(0s);
    // The badge is the first control in the list, as the table of cases above also expects.
    return painter.controls().front().width;
  };
  // The width of a badge with its title alone: the measured text plus a fixed 42 and 13. A height
  // of 720 at rate 60 makes the title 720p60. At 1920 the details must add more than 100 to this,
  // and at 260 nothing.
  const float title = float(42 + measure_badge_text("720p60", std::nullopt, 13, 1) + 13);
  EXPECT_GT(badge_width(1920, PlaybackProfile::Friend), title + 100);
  EXPECT_FLOAT_EQ(badge_width(260, PlaybackProfile::Friend), title);
  EXPECT_GT(badge_width(1920, PlaybackProfile::Monitor),
            badge_width(300, PlaybackProfile::Monitor));
}

}  // namespace
}  // namespace zorvel::overlay
