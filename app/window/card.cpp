/*
 * Turns a connection stage into three lines of text and paints them, with an accent bar and a
 * close button, on an opaque background. stage_copy picks the words, paint_card lays them out, and
 * card_close_hit tells whether a point lies on the button. Painting and hit test both take their
 * unit from card_scale, so they agree only when given the same size and dpi.
 */
#include "app/window/card.h"

#include <algorithm>

#include "app/overlay/raster.h"

namespace zorvel::window {
namespace {

// Card colours. Rasters are B,G,R,A, so draw_text takes its colours blue first.
constexpr overlay::Colour kBackground = {7 / 255.0, 7 / 255.0, 8 / 255.0, 1};
constexpr overlay::Colour kAccent = {1, 90 / 255.0, 31 / 255.0, 1};
constexpr TextColour kTextBright = {209 / 255.0f, 224 / 255.0f, 230 / 255.0f, 1};
constexpr TextColour kTextHint = {141 / 255.0f, 150 / 255.0f, 154 / 255.0f, 1};
constexpr overlay::Colour kCloseFill = {20 / 255.0, 20 / 255.0, 22 / 255.0, 247 / 255.0};
constexpr overlay::Colour kCloseOutline = {42 / 255.0, 42 / 255.0, 46 / 255.0, 235 / 255.0};
// The channels of kTextBright in reverse order, so a value can't be copied between the two colour
// types as it stands.
constexpr overlay::Colour kCloseCross = {230 / 255.0, 224 / 255.0, 209 / 255.0, 230 / 255.0};

void centred_line(Raster& raster, double cx, double t, double y, std::string_view text, double px,
                  bool bold, const TextColour& colour) {
  const double width = measure_text(text, float(px), bold);
  // A line too wide to centre starts at the left margin instead. With cx 240 and t 1, a width of
  // 300 starts at 90, while 500 would start at -10 and is moved to 12.
  const double x = std::max(cx - width / 2, 12 * t);
  draw_text(raster, float(x), float(y), text, float(px), bold, colour);
}

}  // namespace

StageCopy stage_copy(ConnectionStage stage) {
  using Step = ConnectionStage::Step;
  constexpr std::string_view kConnecting = "Connecting...";
  constexpr std::string_view kCouldNotConnect = "Couldn't connect";
  switch (stage.step) {
    case Step::JoiningRoom:
      return {kConnecting, "Joining room", "Contacting the room and waiting for the host"};
    case Step::ExchangingStreamDetails:
      return {kConnecting, "Exchanging stream details",
              "Zorvel is agreeing how to receive the stream"};
    case Step::FindingDirectRoute:
      return {kConnecting, "Finding a direct route", "ICE is checking available network paths"};
    case Step::SecuringConnection:
      return {kConnecting, "Securing connection",
              "The direct route is ready; encryption is finishing"};
    case Step::StartingVideoAndAudio:
      return {kConnecting, "Starting video and audio",
              "The secure connection is ready; media is starting"};
    case Step::Connected:
      return {};
    case Step::Failed:
      break;
  }
  // Of the steps listed above only Failed gets here, so failure is not read for the others.
  // Playback leaves this switch for the text at the end.
  switch (stage.failure) {
    case FailureKind::Signaling:
      return {kCouldNotConnect, "Zorvel couldn't reach the service",
              "Check your internet connection and try again"};
    case FailureKind::Room:
      return {kCouldNotConnect, "The room isn't available",
              "Check the code you entered or ask the host to start sharing"};
    case FailureKind::Negotiation:
      return {kCouldNotConnect, "Stream details couldn't be exchanged",
              "Ask the host to stop sharing, then try again"};
    case FailureKind::Network:
      return {kCouldNotConnect, "No direct route was found", "Check both networks and try again"};
    case FailureKind::Playback:
      break;
  }
  return {"Couldn't start playback", "Video or audio couldn't be started",
          "Try joining again; if it persists, restart Zorvel"};
}

double card_scale(double dpi, int32_t width, int32_t height) {
  // A dpi below 96, 0 included, counts as 96. The smallest of the three factors wins: 1280 x 720
  // at 192 dpi gives 2, 480 x 270 at 192 dpi gives 1, and 240 x 135 would give 0.5 but stops at
  // 0.65.
  const double by_dpi = std::clamp(std::max(dpi, 96.0) / 96.0, 0.75, 4.0);
  return std::min({by_dpi, std::max(width / 480.0, 0.65), std::max(height / 270.0, 0.65)});
}

Raster paint_card(int32_t width, int32_t height, double dpi, const StageCopy& copy) {
  Raster raster = Raster::transparent(width, height);
  if (raster.pixels.empty()) return raster;
  const double w = width, h = height;
  overlay::fill_path_solid(raster, *overlay::rounded_rect_path(0, 0, w, h, 0), kBackground);
  const double t = card_scale(dpi, width, height);
  // Vertical offsets count from the centre: at 480 x 270 and t 1 the bar covers y 59 to 62, and
  // the lines are placed at 109, 152 and 180.
  const double cx = w / 2, cy = h / 2;
  if (auto bar = overlay::rounded_rect_path(cx - 14 * t, cy - 76 * t, 28 * t, 3 * t, 0)) {
    overlay::fill_path_solid(raster, *bar, kAccent);
  }
  centred_line(raster, cx, t, cy - 26 * t, copy.title, 30 * t, true, kTextBright);
  centred_line(raster, cx, t, cy + 17 * t, copy.stage_line, 16 * t, true, kTextBright);
  centred_line(raster, cx, t, cy + 45 * t, copy.hint, 13 * t, false, kTextHint);
  // The button keeps 18 units from the top and right edges, and 58 is that margin plus its width
  // of 40. card_close_hit repeats these numbers, so change both together.
  const double bx = w - 58 * t, by = 18 * t;
  if (auto button = overlay::rounded_rect_path(bx, by, 40 * t, 40 * t, 12 * t)) {
    overlay::fill_path_solid(raster, *button, kCloseFill);
    overlay::stroke_path(raster, *button, t, overlay::LineCap::Butt, kCloseOutline);
  }
  using overlay::PathPoint;
  // Each arm starts with its own Move, so no line joins the two. Ends at 13 and 27 centre the
  // cross on 20, the middle of the button.
  const overlay::Path cross = {{PathPoint::Move, bx + 13 * t, by + 13 * t},
                               {PathPoint::Line, bx + 27 * t, by + 27 * t},
                               {PathPoint::Move, bx + 27 * t, by + 13 * t},
                               {PathPoint::Line, bx + 13 * t, by + 27 * t}};
  overlay::stroke_path(raster, cross, 2 * t, overlay::LineCap::Round, kCloseCross);
  return raster;
}

bool card_close_hit(int32_t width, int32_t height, double dpi, double x, double y) {
  const double w = std::max(width, 0), h = std::max(height, 0);
  const double t = card_scale(dpi, int32_t(w), int32_t(h));
  // Tests the full square, so its edges and the rounded-off corners count as hits. At 1280 x 720
  // and 192 dpi, t is 2 and the box spans x 1164 to 1244 and y 36 to 116.
  return w - 58 * t <= x && x <= w - 18 * t && 18 * t <= y && y <= 58 * t;
}

}  // namespace zorvel::window
