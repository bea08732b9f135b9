#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/codec.h"
#include "platform/error.h"
#include "platform/x11.h"

namespace zorvel {

// The capture-quality options shared by record, loopback and host, as given.
struct QualityArgs {
  bool no_audio = false;
  std::string codec;
  std::optional<uint32_t> bitrate;
  std::optional<uint32_t> fps;
  std::optional<std::string> scale;
};

// What record, loopback and host capture and how they encode it: resolved once from the
// command's options and the display, then carried unchanged down to the encoder.
struct CaptureSettings {
  std::optional<uint32_t> audio;  // process whose sound is captured; 0 for the whole monitor
  const EncoderAdapter* encoder = nullptr;  // the chosen encoder's row
  int64_t hwnd = 0;                         // 0 = the primary monitor
  std::optional<std::pair<uint32_t, uint32_t>> scale;
  uint32_t bitrate_kbps = 0;
  uint32_t fps = 0;                     // 1 to 120
  VideoCodec codec = VideoCodec::H265;  // the encoder's codec
  // The part of the window or screen captured; none for all of it.
  std::optional<x11::Rect> area;
};

// "1920x1080" (either case of x, white space around each number) as width and height.
Result<std::pair<uint32_t, uint32_t>> parse_resolution(std::string_view text);

inline constexpr uint32_t kBitrateFloorKbps = 500;
inline constexpr uint32_t kBitrateCeilingKbps = 80000;

struct AutomaticBitrate {
  uint32_t kbps = 0;
  bool constrained = false;  // the ceiling cut the value
};
AutomaticBitrate automatic_bitrate(uint32_t width, uint32_t height, uint32_t fps);

// What the display says about the captured window or monitor; every field may be unknown.
struct CaptureFacts {
  std::optional<uint32_t> refresh_hz;
  std::optional<std::pair<int64_t, int64_t>> size;
  uint32_t pid = 0;                       // owning process of the window, 0 when unknown
  std::optional<x11::Rect> monitor_area;  // the primary monitor's area, for handle 0
  bool window_gone = false;               // the handle names no window
  std::optional<Error> unreachable;       // the X server could not be reached
};
// Asks the X server over one connection; a failure of any query only leaves its fact unknown.
CaptureFacts measure_capture(int64_t hwnd);

// The area to capture: the primary monitor's for handle 0; none (the whole window) for a window.
std::optional<x11::Rect> capture_area(int64_t hwnd, const CaptureFacts& facts);

// Turns the quality options into settings, printing the notices that the automatic choices
// call for. The encoder row is chosen here, once.
// The codec a lowered --codec text names; none for "auto" and for unknown names.
std::optional<VideoCodec> codec_from_text(std::string_view lowered);

Result<CaptureSettings> resolve_quality(const QualityArgs& args, int64_t hwnd);
Result<CaptureSettings> resolve_quality(const QualityArgs& args, int64_t hwnd,
                                        const CaptureFacts& facts);

// What is to be captured exists, checked before anything is printed or started: a negative
// handle is refused, a handle that names no window fails with "window {} does not exist", and
// without an X server the error says which display could not be opened.
Result<> check_capture_target(int64_t hwnd, const CaptureFacts& facts);

inline constexpr std::string_view kFpsZero = "fps must be greater than zero";

// "fps must be greater than zero" for --fps 0: the first check of every capture command, before
// the codec's elements and the captured window are looked at.
Result<> check_frame_rate(const QualityArgs& args);
inline constexpr std::string_view kScaleShape = "scale must look like 1920x1080";

std::string unknown_codec_text(std::string_view given);
std::string missing_window_text(int64_t hwnd);
std::string negative_hwnd_text(int64_t hwnd);
// A --scale the encoder cannot take, with the form and range it can.
std::string invalid_scale_text(std::string_view given, uint32_t smallest, uint32_t largest,
                               std::string_view encoder);
std::string auto_selected_line(VideoCodec codec, std::string_view encoder);
std::string automatic_bitrate_line(uint32_t kbps, uint32_t width, uint32_t height, uint32_t fps);
std::string quality_status_line(uint32_t kbps, uint32_t width, uint32_t height, uint32_t fps);
std::string quality_capped_line(uint32_t kbps, uint32_t width, uint32_t height, uint32_t fps);

// "Hosting hwnd {} as {} at {} kbps / {} fps", written before a host session starts.
std::string hosting_line(const CaptureSettings& settings);

}  // namespace zorvel
