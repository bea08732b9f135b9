/*
 * Paints the player's controls over the video as an overlay composition and records their hit
 * rectangles. paint_overlay holds the state's lock throughout: it derives visibility from the last
 * activity, hashes the inputs of the picture into a key, and returns the cached composition when
 * the key matches. Otherwise it sets the scales in a Frame, lets the paint functions add layers
 * and rectangles to it, and stores the results in the state. Layout is in units, which h turns
 * into video pixels and r into raster pixels. A new input to the painting must also go into the
 * key, or the old picture stays.
 */
#include "app/overlay.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/overlay/raster.h"
#include "app/text.h"
#include "app/window/card.h"
#include "platform/numeric.h"

namespace zorvel::overlay {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Colour kLight = {0.902, 0.878, 0.82, 1};
constexpr Colour kAccent = {1.0, 0.353, 0.122, 1};
constexpr Colour kDanger = {0.937, 0.267, 0.267, 1};

// The 200 ms between kFullFor and kAwakeFor are the fade-out; paint_overlay divides by the same
// 0.2 s, so these values must change together.
constexpr auto kAwakeFor = std::chrono::milliseconds(1000);
constexpr auto kFullFor = std::chrono::milliseconds(800);
constexpr double kPulsePeriod = 1.6;  // seconds

Colour with_alpha(Colour colour, double alpha) {
  colour.alpha = std::clamp(alpha, 0.0, 1.0);
  return colour;
}

// draw_text takes its colour in the raster's byte order, blue first.
TextColour text_colour(const Colour& colour, double alpha) {
  return {float(colour.blue), float(colour.green), float(colour.red),
          float(std::clamp(alpha, 0.0, 1.0))};
}

// FNV-1a over the cache key's inputs, in order.
class KeyHash {
 public:
  template <class T>
  void add(const T& value) {
    // Hashes the object's raw bytes, so it suits plain scalars and enums. A type with padding or
    // pointers could give different keys for equal values.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    for (size_t i = 0; i < sizeof(T); ++i) mix(bytes[i]);
  }
  void add(std::string_view text) {
    // The length goes first so that neighbouring texts cannot run together: "ab", "c" and "a",
    // "bc" give different input.
    add(text.size());
    for (unsigned char byte : text) mix(byte);
  }
  uint64_t value() const { return hash_; }

 private:
  void mix(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ull;
  }
  uint64_t hash_ = 0xcbf29ce484222325ull;
};

bool in_volume_group(std::optional<ControlKind> kind) {
  return kind == ControlKind::Mute || kind == ControlKind::VolumeHover ||
         kind == ControlKind::VolumeSlider;
}

Raster element_raster(double width_units, double height_units, double r) {
  const auto side = [&](double units) {
    return std::max<int32_t>(1, saturate_i32(std::ceil(units * r)));
  };
  return Raster::transparent(side(width_units), side(height_units));
}

// One repaint in progress. The scales h and r are separate because a layer's raster need not match
// the video's resolution: it is drawn at r and placed in the video at h.
struct Frame {
  double h = 1;  // video pixels per layout unit
  double r = 1;  // raster pixels per layout unit
  double u = 0;  // the video's width in layout units
  std::vector<OverlayLayer> layers;
  std::vector<ControlRect> controls;

  void place(Raster raster, double x, double y, double width, double height,
             std::optional<ControlKind> kind) {
    if (raster.pixels.empty()) return;  // left out with its rectangle
    layers.push_back({std::move(raster), float(x), float(y), float(width), float(height)});
    if (kind) controls.push_back({float(x), float(y), float(width), float(height), *kind});
  }
};

// Draws the panel with the pulsing dot. The monitor profile shows text without hovering, the other
// only while hovered, and details need hovering in both. Text is measured before drawing, since
// the panel's width depends on it.
void paint_badge(Frame& frame, const OverlayState& s, const std::optional<ConnectionStage>& stage,
                 double badge_alpha, double pulse) {
  const bool monitor = s.profile == PlaybackProfile::Monitor;
  const double o = monitor ? 28 : 34, radius = monitor ? 10 : 12;
  const double start = monitor ? 32 : 42, pad = monitor ? 10 : 13;
  const double r = frame.r, f = 13 * r;
  const bool hovered = s.hovered == ControlKind::Badge;
  const bool text = (monitor || hovered) && face_present(false);

  std::string title;
  std::optional<std::string> detail;
  if (text && hovered) {
    std::string base_title;
    std::optional<std::string> base_detail;
    if (stage) {
      const auto copy = window::stage_copy(*stage);
      base_title = copy.stage_line;
      base_detail = std::string(copy.hint);
    } else {
      base_title = quality_label(s.video_width, s.video_height, s.frame_rate);
      base_detail = stream_items(s.incoming_kbps, s.host_name, s.viewer_count);
    }
    title = monitor ? "LIVE" : base_title;
    if (!monitor) {
      detail = base_detail;
    } else {
      detail = base_detail ? fmt::format("{}{}{}", base_title, kItemSeparator, *base_detail)
                           : base_title;
    }
    // The badge starts at 18 units and may be u - 84 wide, ending at u - 66, 8 units before the
    // close button at u - 58. It never gets narrower than its own height.
    const double m = std::max({frame.u - 84, 0.0, o});
    double t = measure_badge_text(title, detail, f, r);
    // The monitor's detail shrinks in two steps: first to the quality or stage text alone, then to
    // nothing. The 32 and 10 are the monitor's start and pad.
    if (monitor && 32 + t + 10 > m) {
      detail = base_title;
      t = measure_badge_text(title, detail, f, r);
    }
    if (start + t + pad > m) detail.reset();
  } else if (text) {
    title = "LIVE";
  }
  double p = o;
  if (text) {
    const double m = std::max({frame.u - 84, 0.0, o});
    p = std::min(start + measure_badge_text(title, detail, f, r) + pad, m);
  }

  Raster raster = element_raster(p, o, r);
  if (!raster.pixels.empty()) {
    draw_panel(raster, p * r, o * r, radius * r, badge_alpha);
    fill_circle(raster, o / 2 * r, o / 2 * r, std::clamp(0.12 * o, 3.0, 5.0) * r,
                with_alpha(kAccent, pulse * badge_alpha));
    if (text && !title.empty()) {
      const float baseline = float(o * r / 2 + 0.71 * f / 2);
      const TextColour title_colour =
          monitor ? text_colour(kAccent, 1) : text_colour(kLight, badge_alpha);
      draw_text(raster, float(start * r), baseline, title, float(f), true, title_colour);
      if (detail) {
        const float after = float(start * r) + measure_text(title, float(f), true);
        draw_text(raster, after, baseline, fmt::format("{}{}", kItemSeparator, *detail), float(f),
                  false, text_colour(kLight, 0.62 * badge_alpha));
      }
    }
  }
  const double h = frame.h;
  frame.place(std::move(raster), 18 * h, (18 + (40 - o) / 2) * h, p * h, o * h, ControlKind::Badge);
}

void paint_close(Frame& frame, const OverlayState& s, double a) {
  const double r = frame.r, h = frame.h;
  Raster raster = element_raster(40, 40, r);
  if (!raster.pixels.empty()) {
    draw_panel(raster, 40 * r, 40 * r, 12 * r, a);
    Colour icon = with_alpha(kLight, a);
    if (s.hovered == ControlKind::Close) {
      fill_rounded_rect(raster, 0, 0, 40 * r, 40 * r, 12 * r, with_alpha(kDanger, 0.22 * a));
      icon = with_alpha(kDanger, a);
    }
    render_svg_icon(raster, 10.5 * r, 10.5 * r, 19 * r, 4, icon);
  }
  frame.place(std::move(raster), s.video_width - 58 * h, 18 * h, 40 * h, 40 * h,
              ControlKind::Close);
}

void paint_volume(Frame& frame, const OverlayState& s, double a) {
  const double r = frame.r, h = frame.h;
  // The open panel starts at 18 and is 65 + l wide, so l = u - 101 makes it end 18 units before
  // the right edge. At u = 200 the track is 99 long; with less than 36 the panel stays closed.
  const double l = std::clamp(frame.u - 101, 0.0, 110.0);
  const bool open = l >= 36 && (in_volume_group(s.hovered) || s.dragging);
  const double v_width = open ? 65 + l : 40;
  const double shown = s.muted ? 0 : s.volume;
  const double y0 = s.video_height - 58 * h;
  Raster raster = element_raster(v_width, 40, r);
  if (!raster.pixels.empty()) {
    draw_panel(raster, v_width * r, 40 * r, (open ? 14.4 : 12) * r, a);
    const float volume = float(s.volume);
    const uint8_t icon = s.muted ? 3 : volume == 0 ? 0 : volume < 0.5f ? 1 : 2;
    const double emphasis = s.hovered == ControlKind::Mute ? 1 : 0.85;
    render_svg_icon(raster, 10.5 * r, 10.5 * r, 19 * r, icon, with_alpha(kLight, a * emphasis));
    if (open) {
      fill_rounded_rect(raster, 52 * r, 17 * r, l * r, 6 * r, 3 * r, with_alpha(kLight, 0.28 * a));
      if (shown > 0) {
        fill_rounded_rect(raster, 52 * r, 17 * r, l * shown * r, 6 * r, 3 * r,
                          with_alpha(kAccent, a));
      }
      fill_circle(raster, (52 + l * shown) * r, 20 * r, 9 * r, with_alpha(kLight, a));
    }
  }
  if (raster.pixels.empty()) return;
  frame.layers.push_back(
      {std::move(raster), float(18 * h), float(y0), float(v_width * h), float(40 * h)});
  frame.controls.push_back(
      {float(18 * h), float(y0), float(40 * h), float(40 * h), ControlKind::Mute});
  if (open) {
    frame.controls.push_back(
        {float(70 * h), float(y0), float(l * h), float(40 * h), ControlKind::VolumeSlider});
  }
  // Open, the strip reaches the panel's right edge: 18 + 65 + l = 58 + l + 25. Closed, it runs up
  // to 36 units past the mute button and stops at u - 58 at the latest, where the fullscreen
  // button begins.
  const double hover = open ? l + 25 : std::clamp(frame.u - 116, 0.0, 36.0);
  if (hover > 0) {
    frame.controls.push_back(
        {float(58 * h), float(y0), float(hover * h), float(40 * h), ControlKind::VolumeHover});
  }
}

void paint_fullscreen(Frame& frame, const OverlayState& s, double a) {
  // At its full length the volume panel ends at 18 + 65 + 110 = 193, and the fullscreen button
  // begins at u - 58, so below 251 units the two would overlap and the button gives way.
  if (frame.u < 251 && (s.dragging || in_volume_group(s.hovered))) return;
  const double r = frame.r, h = frame.h;
  Raster raster = element_raster(40, 40, r);
  if (!raster.pixels.empty()) {
    draw_panel(raster, 40 * r, 40 * r, 12 * r, a);
    const bool hovered = s.hovered == ControlKind::Fullscreen;
    if (hovered) {
      fill_rounded_rect(raster, 0, 0, 40 * r, 40 * r, 12 * r, with_alpha(kLight, 0.1 * a));
    }
    render_svg_icon(raster, 10.5 * r, 10.5 * r, 19 * r, s.fullscreen ? 6 : 5,
                    with_alpha(kLight, a * (hovered ? 1 : 0.85)));
  }
  frame.place(std::move(raster), s.video_width - 58 * h, s.video_height - 58 * h, 40 * h, 40 * h,
              ControlKind::Fullscreen);
}

// Adds a reference for the caller, so the cached or fallback composition stays owned by its
// holder. Null stays null.
OverlayComposition share(GstVideoOverlayComposition* composition) {
  if (composition == nullptr) return nullptr;
  return OverlayComposition(gst_video_overlay_composition_ref(composition));
}

}  // namespace

// Four heights have names whatever the width: 1080 at 59.94 gives 1080p60, while 1920 by 800 at 30
// gives 1920x800@30. A rate that is missing, infinite or not above zero is left off.
std::string quality_label(uint32_t width, uint32_t height, std::optional<double> frame_rate) {
  std::optional<long long> rate;
  if (frame_rate && *frame_rate > 0 && std::isfinite(*frame_rate)) rate = std::llround(*frame_rate);
  const char* named = height == 720    ? "720p"
                      : height == 1080 ? "1080p"
                      : height == 1440 ? "1440p"
                      : height == 2160 ? "4K"
                                       : nullptr;
  if (named != nullptr) return rate ? fmt::format("{}{}", named, *rate) : std::string(named);
  return rate ? fmt::format("{}x{}@{}", width, height, *rate) : fmt::format("{}x{}", width, height);
}

std::optional<std::string> stream_items(std::optional<uint32_t> incoming_kbps,
                                        const std::optional<std::string>& host_name,
                                        std::optional<uint64_t> viewer_count) {
  std::vector<std::string> items;
  // Halves to even: 2500 kbit/s reads "2 Mbps".
  if (incoming_kbps)
    items.push_back(fmt::format("{} Mbps", std::nearbyint(*incoming_kbps / 1000.0)));
  if (host_name) items.push_back(*host_name);
  if (viewer_count) items.push_back(fmt::format("{} watching", *viewer_count));
  if (items.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(items, kItemSeparator));
}

// px is in raster pixels but the result is in layout units, so that it can be compared with the
// badge's limits.
double measure_badge_text(std::string_view title, const std::optional<std::string>& detail,
                          double px, double raster_scale) {
  double width = measure_text(title, float(px), true);
  if (detail) {
    width += measure_text(fmt::format("{}{}", kItemSeparator, *detail), float(px), false);
  }
  return width / raster_scale;
}

OverlayComposition paint_overlay(Guarded<OverlayState>& state, GstVideoOverlayComposition* fallback,
                                 Clock::time_point now) {
  auto lock = state.lock();
  if (lock.damaged()) return share(fallback);
  OverlayState& s = *lock;
  if (s.video_width == 0 || s.video_height == 0) {
    s.controls.clear();
    auto fresh = fallback_composition();
    return fresh ? std::move(fresh) : share(fallback);
  }

  std::optional<ConnectionStage> stage;
  if (s.status) {
    auto status = s.status->lock();
    if (status->enabled && status->stage != ConnectionStage::Connected) stage = status->stage;
  }

  const bool monitor = s.profile == PlaybackProfile::Monitor;
  const bool always = s.pinned || s.dragging;
  const auto elapsed = s.last_activity > now ? Clock::duration::zero() : now - s.last_activity;
  const bool awake = always || elapsed < kAwakeFor;
  double a = 0;
  if (always || elapsed < kFullFor) {
    a = 1;
  } else if (elapsed < kAwakeFor) {
    a = 1 - std::chrono::duration<double>(elapsed - kFullFor).count() / 0.2;
  }
  const double badge_alpha = monitor ? 1 : a;
  const double t = std::chrono::duration<double>(now - s.created).count();
  // Runs from 0.45 at t = 0 up to 1 at 0.8 s and back within kPulsePeriod.
  const double pulse =
      0.45 + 0.55 * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / kPulsePeriod));

  KeyHash key;
  key.add(s.video_width);
  key.add(s.video_height);
  key.add(s.client_width);
  key.add(s.client_height);
  key.add(s.dpi_scale);
  key.add(always ? true : awake);
  // The fade counts in 24ths, so alphas of 0.53 and 0.51 share step 12 and one picture.
  key.add(always ? uint32_t(24) : uint32_t(std::floor(a * 24)));
  key.add(round_u32(std::trunc(s.volume * 100)));
  key.add(s.muted);
  key.add(s.dragging);
  key.add(s.fullscreen);
  key.add(s.profile);
  if (!monitor) key.add(s.cascade);
  key.add(s.hovered.has_value());
  if (s.hovered) key.add(*s.hovered);
  if (stage) {
    const auto copy = window::stage_copy(*stage);
    key.add(copy.stage_line);
    key.add(copy.hint);
  } else {
    const bool rate = s.frame_rate && *s.frame_rate > 0;
    key.add(rate);
    if (rate) key.add(std::llround(*s.frame_rate));
    key.add(s.incoming_kbps.has_value());
    // Hashed as displayed: 4900 and 5200 kbit/s both read 5 Mbps and need no repaint.
    if (s.incoming_kbps) key.add(std::nearbyint(*s.incoming_kbps / 1000.0));
    // A std::string would pick the template and hash the object's own bytes, hence the
    // string_view. The flag after it tells an empty name from a missing one.
    key.add(std::string_view(s.host_name.value_or("")));
    key.add(s.host_name.has_value());
    key.add(s.viewer_count.value_or(0));
    key.add(s.viewer_count.has_value());
  }
  // The pulse falls between 9 and 20 here, so the dot repaints in steps. Once the overlay is
  // asleep outside the monitor profile the dot is invisible, and leaving the pulse out lets the
  // cached picture last.
  if (awake || monitor) key.add(uint32_t(std::floor(pulse * 20)));

  if (s.cached_composition && s.cache_key == key.value()) return share(s.cached_composition.get());

  if (!always && elapsed >= kAwakeFor && !monitor) {
    auto fresh = fallback_composition();
    if (!fresh) return share(fallback);
    s.cached_composition = std::move(fresh);
    s.cache_key = key.value();
    return share(s.cached_composition.get());
  }

  Frame frame;
  const double dpi = s.dpi_scale > 0 ? s.dpi_scale : 1;
  if (s.client_width > 0 && s.client_height > 0) {
    // fit is client pixels per video pixel. A 1920x1080 video in a 960x540 client area gives 0.5,
    // so at dpi 1 a unit is 2 video pixels and shows as 1 client pixel.
    const double fit =
        std::min(double(s.client_width) / s.video_width, double(s.client_height) / s.video_height);
    frame.h = fit > 0 ? dpi / fit : dpi;
  } else {
    frame.h = dpi * std::max(s.video_height / 1080.0, 1.0);
  }
  frame.r = std::max<double>(s.dpi_scale, 1);
  frame.u = s.video_width / frame.h;

  paint_badge(frame, s, stage, badge_alpha, pulse);
  if (a > 0) {
    paint_close(frame, s, a);
    paint_volume(frame, s, a);
    paint_fullscreen(frame, s, a);
  }
  // In the sleeping monitor profile only the badge was painted, so the other controls' previous
  // rectangles are carried over. The old badge rectangle is skipped because paint_badge places a
  // new one.
  if (!s.pinned && !s.dragging && elapsed >= kAwakeFor && monitor) {
    for (const auto& control : s.controls) {
      if (control.kind != ControlKind::Badge) frame.controls.push_back(control);
    }
  }
  s.controls = std::move(frame.controls);
  auto composition = composition_from_raster(std::move(frame.layers));
  // The cache keeps its old key, so a later call with this state tries to paint again.
  if (!composition) return share(fallback);
  s.cached_composition = std::move(composition);
  s.cache_key = key.value();
  return share(s.cached_composition.get());
}

}  // namespace zorvel::overlay
