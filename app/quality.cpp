/*
 * Turns the quality options and what the X server reports into the settings of a capture.
 * measure_capture collects the facts, check_frame_rate and check_capture_target refuse what cannot
 * work, and resolve_quality makes the choices. Its order follows the dependencies: the encoder
 * decides which scales are valid, and the size and frame rate decide the automatic bitrate. The
 * text functions only build strings; the printing is done in resolve_quality.
 */
#include "app/quality.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/console.h"
#include "platform/text.h"
#include "platform/x11.h"
#include "signal/json.h"

namespace zorvel {
namespace {

constexpr uint32_t kDefaultFps = 60;
constexpr uint32_t kMaxFps = 120;
constexpr uint32_t kFallbackWidth = 1920;
constexpr uint32_t kFallbackHeight = 1080;

}  // namespace

// The comparison is exact, so "HEVC" gives none unless the caller lowers it first, as
// resolve_quality does.
std::optional<VideoCodec> codec_from_text(std::string_view lowered) {
  if (lowered == "av1") return VideoCodec::Av1;
  if (lowered == "h265" || lowered == "hevc") return VideoCodec::H265;
  if (lowered == "h264") return VideoCodec::H264;
  return std::nullopt;
}

Result<std::pair<uint32_t, uint32_t>> parse_resolution(std::string_view text) {
  // The first x splits the text, so "1920x1080x2" leaves "1080x2" to be parsed as the height. Only
  // the form is checked here: ranges and evenness are left to the callers, whose limits differ.
  const auto x = text.find_first_of("xX");
  if (x == std::string_view::npos) return fail(std::string(kScaleShape));
  auto width = parse_decimal<uint32_t>(trim_white_space(text.substr(0, x)));
  if (!width) return fail(width.error());
  auto height = parse_decimal<uint32_t>(trim_white_space(text.substr(x + 1)));
  if (!height) return fail(height.error());
  return std::pair{*width, *height};
}

// Scales from 18000 kbps at 1920x1080 (2073600 pixels) and 60 fps, in steps of 500. The exponent
// makes the rate grow more slowly than the picture: 1280x720 at 60 fps gives about 9409, rounded
// to 9500, and 3840x2160 at 60 fps gives 54500, about three times the rate for four times the
// pixels.
AutomaticBitrate automatic_bitrate(uint32_t width, uint32_t height, uint32_t fps) {
  // Multiplied as doubles because the product of two large sides would wrap in 32 bits.
  const double pixels = static_cast<double>(height) * static_cast<double>(width);
  const double x = std::pow(pixels / 2073600.0, 0.8) * 18000.0 * (static_cast<double>(fps) / 60.0);
  const double raw = std::round(x / 500.0) * 500.0;
  // Converting a double outside the range of uint32_t is undefined, so this clamp has to come
  // before the cast. The floor and the ceiling are applied afterwards.
  const double clamped = std::clamp(raw, 0.0, 4294967295.0);
  uint32_t value = static_cast<uint32_t>(clamped);
  value = std::clamp(value, kBitrateFloorKbps, kBitrateCeilingKbps);
  // Tests the value before clamping: 3840x2160 at 120 fps comes to 109000 and is marked as
  // constrained, while exactly 80000 is not. Being raised to the floor does not set the flag.
  return {value, raw > kBitrateCeilingKbps};
}

CaptureFacts measure_capture(int64_t hwnd) {
  CaptureFacts facts;
  auto connection = x11::connect();
  if (!connection) {
    facts.unreachable = std::move(connection.error());
    return facts;
  }
  // A negative handle names nothing to ask about; check_capture_target refuses it.
  if (hwnd < 0) return facts;
  const auto monitor =
      hwnd == 0 ? x11::primary_monitor(*connection) : x11::monitor_of_window(*connection, hwnd);
  if (monitor) facts.refresh_hz = monitor->refresh_hz;
  if (hwnd == 0) {
    // The monitor capture is cropped to the primary output.
    if (monitor) {
      facts.monitor_area = monitor->area;
      facts.size = std::pair<int64_t, int64_t>{monitor->area.width, monitor->area.height};
    } else {
      // With no primary monitor the size is the whole screen's and monitor_area stays empty, so
      // capture_area crops nothing and the two still agree.
      const auto [w, h] = x11::screen_size(*connection);
      facts.size = std::pair<int64_t, int64_t>{w, h};
    }
  } else {
    // Only an explicit Gone counts as a missing window. A failed size query just leaves the size
    // unknown.
    facts.window_gone = x11::window_state(*connection, hwnd) == x11::WindowState::Gone;
    if (auto size = x11::window_size(*connection, hwnd)) {
      facts.size = std::pair<int64_t, int64_t>{size->first, size->second};
    }
    facts.pid = x11::window_pid(*connection, hwnd);
  }
  return facts;
}

std::string unknown_codec_text(std::string_view given) {
  return fmt::format("unknown codec '{}' (expected auto, av1, h265 or h264)", given);
}

std::string missing_window_text(int64_t hwnd) {
  return fmt::format("window {} does not exist", hwnd);
}

std::string negative_hwnd_text(int64_t hwnd) {
  return fmt::format(
      "invalid --hwnd {}: use 0 for the primary monitor or a window id that `zorvel list` shows",
      hwnd);
}

std::string invalid_scale_text(std::string_view given, uint32_t smallest, uint32_t largest,
                               std::string_view encoder) {
  return fmt::format(
      "invalid --scale '{}' (expected WIDTHxHEIGHT such as 1920x1080, even numbers from {} to {} "
      "for {})",
      escape_foreign(given), smallest, largest, encoder);
}

std::optional<x11::Rect> capture_area(int64_t hwnd, const CaptureFacts& facts) {
  // A window is captured whole, at whatever size it takes; the chain evens its size out.
  if (hwnd == 0) return facts.monitor_area;
  return std::nullopt;
}

Result<> check_frame_rate(const QualityArgs& args) {
  // An absent --fps passes, because an empty optional never equals a value.
  if (args.fps == 0u) return fail(std::string(kFpsZero));
  return {};
}

Result<> check_capture_target(int64_t hwnd, const CaptureFacts& facts) {
  // The handle is tested first, so a negative one is reported as such even when the X server
  // cannot be reached. window_gone means something only after a connection, hence its place at the
  // end.
  if (hwnd < 0) return fail(negative_hwnd_text(hwnd));
  if (facts.unreachable) return fail(*facts.unreachable);
  if (hwnd != 0 && facts.window_gone) return fail(missing_window_text(hwnd));
  return {};
}

std::string auto_selected_line(VideoCodec codec, std::string_view encoder) {
  return fmt::format("Encoder auto-selected {} via {} zero-copy fallback.", codec_printed(codec),
                     encoder);
}

std::string automatic_bitrate_line(uint32_t kbps, uint32_t width, uint32_t height, uint32_t fps) {
  return fmt::format("Video bitrate set automatically to {} kbps for {}x{} at {} fps.", kbps, width,
                     height, fps);
}

std::string quality_status_line(uint32_t kbps, uint32_t width, uint32_t height, uint32_t fps) {
  json::Writer event;
  event.begin_object();
  event.key("event").string("automatic-bitrate-constrained");
  event.key("message").string(
      fmt::format("Automatic quality is limited to {} Mbps at {}x{} and {} fps", kbps / 1000, width,
                  height, fps));
  event.end_object();
  return "[quality-status] " + event.take();
}

std::string quality_capped_line(uint32_t kbps, uint32_t width, uint32_t height, uint32_t fps) {
  return fmt::format(
      "[quality] automatic video bitrate capped at {} kbps; {}x{} at {} fps is quality-constrained",
      kbps, width, height, fps);
}

std::string hosting_line(const CaptureSettings& settings) {
  return fmt::format("Hosting hwnd {} as {} at {} kbps / {} fps", settings.hwnd,
                     codec_printed(settings.codec), settings.bitrate_kbps, settings.fps);
}

Result<CaptureSettings> resolve_quality(const QualityArgs& args, int64_t hwnd) {
  // For callers without facts of their own. run_record measures first and passes its facts on, so
  // that its target check and the settings rest on the same measurement.
  return resolve_quality(args, hwnd, measure_capture(hwnd));
}

Result<CaptureSettings> resolve_quality(const QualityArgs& args, int64_t hwnd,
                                        const CaptureFacts& facts) {
  // An explicit rate wins, then the monitor's refresh rate, then 60. A reported refresh rate of 0
  // or 1 is ignored as unusable, and the cap applies to every source: both a 144 Hz monitor and
  // --fps 240 end at 120.
  uint32_t fps = kDefaultFps;
  if (args.fps) {
    if (*args.fps == 0) return fail(std::string(kFpsZero));
    fps = *args.fps;
  } else if (facts.refresh_hz && *facts.refresh_hz >= 2) {
    fps = *facts.refresh_hz;
  }
  fps = std::min(fps, kMaxFps);

  std::optional<VideoCodec> wanted;
  // An empty --codec is not automatic; it goes on to codec_from_text and is refused as unknown.
  const bool automatic = args.codec.size() == 4 && ascii_lower(args.codec) == "auto";
  if (!automatic) {
    wanted = codec_from_text(ascii_lower(args.codec));
    if (!wanted) return fail(unknown_codec_text(args.codec));
  }

  auto choice = select_zero_copy_encoder(wanted);
  if (!choice) return fail(choice.error());
  const EncoderAdapter& encoder = **choice;
  // Compares addresses, not contents, so both must refer to rows of the same table. The notice
  // appears only when the automatic choice had to pass over the preferred encoder.
  if (automatic && &encoder != &preferred_automatic_encoder()) {
    console::out_line(auto_selected_line(encoder.codec, encoder.factory));
  }

  std::optional<std::pair<uint32_t, uint32_t>> scale;
  // These two feed the automatic bitrate only. `scale` stays empty unless --scale was given, so a
  // size measured from the display does not cause any scaling.
  uint32_t width = kFallbackWidth, height = kFallbackHeight;
  if (args.scale) {
    // Sizes the encoder refuses would only fail once the pipeline runs, with the encoder's
    // own unhelpful message.
    const auto sizes = encoder_frame_sizes(encoder.factory);
    // Built before parsing because it serves both failures: as context for text that does not
    // parse, and alone for sides that do not fit.
    const auto invalid =
        invalid_scale_text(*args.scale, sizes.smallest, sizes.largest, encoder.factory);
    auto parsed = parse_resolution(*args.scale);
    if (!parsed) return fail(std::move(parsed.error()).context(invalid));
    const auto fits = [&](uint32_t side) {
      // An odd side is refused even within the range, so 1921x1080 fails.
      return side >= sizes.smallest && side <= sizes.largest && side % 2 == 0;
    };
    if (!fits(parsed->first) || !fits(parsed->second)) return fail(invalid);
    scale = *parsed;
    width = parsed->first;
    height = parsed->second;
  } else if (facts.size && facts.size->first > 0 && facts.size->second > 0 &&
             facts.size->first <= std::numeric_limits<uint32_t>::max() &&
             facts.size->second <= std::numeric_limits<uint32_t>::max()) {
    // The conditions above keep these casts exact. A size that is unknown, zero, negative or too
    // large leaves the fallback of 1920x1080.
    width = static_cast<uint32_t>(facts.size->first);
    height = static_cast<uint32_t>(facts.size->second);
  }

  uint32_t bitrate = 0;
  if (args.bitrate) {
    // A given bitrate is taken as it is, without the floor, the ceiling or a notice.
    bitrate = *args.bitrate;
  } else {
    const auto automatic_rate = automatic_bitrate(width, height, fps);
    bitrate = automatic_rate.kbps;
    console::out_line(automatic_bitrate_line(bitrate, width, height, fps));
    if (automatic_rate.constrained) {
      // The same limit is reported twice: as tagged JSON on standard output and as a plain
      // sentence on the error stream.
      console::out_line(quality_status_line(bitrate, width, height, fps));
      console::err_line(quality_capped_line(bitrate, width, height, fps));
    }
  }

  std::optional<uint32_t> audio;
  if (!args.no_audio) {
    if (hwnd == 0) {
      audio = 0;
    } else if (facts.pid != 0) {
      // An unknown process leaves `audio` empty. Passing its 0 on would mean the sound of the
      // whole monitor.
      audio = facts.pid;
    }
  }
  return CaptureSettings{.audio = audio,
                         .encoder = &encoder,
                         .hwnd = hwnd,
                         .scale = scale,
                         .bitrate_kbps = bitrate,
                         .fps = fps,
                         .codec = encoder.codec,
                         .area = capture_area(hwnd, facts)};
}

}  // namespace zorvel
