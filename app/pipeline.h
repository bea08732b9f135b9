#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/gst.h"
#include "app/quality.h"
#include "platform/error.h"
#include "platform/x11.h"

namespace zorvel {

// One property set from its text form (enumeration nicks, flags, numbers, booleans).
struct PropertySetting {
  std::string_view name;
  std::string_view value;
};

// How one encoder is driven. Every chain and the characterisation go through this table.
struct EncoderAdapter {
  std::string_view factory;
  VideoCodec codec;
  bool hardware = false;
  std::string_view bitrate_property;   // in kbit/s for every encoder here
  std::string_view keyframe_property;  // the maximal distance between keyframes, in frames
  std::string_view input_format;       // raw format the encoder is fed
  std::span<const PropertySetting> low_latency;
  bool bitrate_mutable_in_playing = false;
};

// In order of preference: hardware before software, H.265 before H.264, AV1 last.
std::span<const EncoderAdapter> encoder_table();
const EncoderAdapter* find_encoder(std::string_view factory);

std::string_view parser_for(VideoCodec codec);

struct EncoderChoice {
  VideoCodec codec;
  std::string_view encoder;
};

// An explicit codec takes its most preferred installed encoder (its software encoder when none
// is installed, so that the element check names it); no preference probes the H.265 and H.264
// encoders in table order and takes the first that builds. AV1 is never chosen automatically.
Result<EncoderChoice> select_zero_copy_encoder(std::optional<VideoCodec> codec);
// The encoder an automatic choice prefers; landing elsewhere is worth a notice.
std::string_view preferred_automatic_encoder();

// Every element factory the capture chain of these settings needs is registered.
Result<> check_capture_elements(const CaptureSettings& settings);
// The encoder accepts the bitrate (out-of-range values only warn and keep the default).
Result<> check_encoder_bitrate(const CaptureSettings& settings);

// The frame sizes an encoder takes: even widths and heights (4:2:0) from `smallest` to
// `largest`, each side alike.
struct FrameSizeRange {
  uint32_t smallest = 2;
  uint32_t largest = 16384;
};
FrameSizeRange encoder_frame_sizes(std::string_view factory);

// The capture-and-encode chain as a launch description ending in the parser, capturing only the
// given area of the window or screen when there is one.
std::string capture_source_description(const CaptureSettings& settings,
                                       const std::optional<x11::Rect>& area);
// The area to capture: the primary monitor's for handle 0; for a window of odd width or height
// (which the encoders refuse) its largest even-sized part, unless the chain scales anyway.
std::optional<x11::Rect> capture_area(const CaptureSettings& settings);
std::string capture_source_description(const CaptureSettings& settings);

inline constexpr std::string_view kStreamEncoderName = "stream-encoder";

// The settings every sender shares: keyframe interval, keyframe-request limit, low latency.
void configure_encoder(GstElement* encoder, std::string_view factory, VideoCodec codec,
                       uint32_t fps);
// The maximal keyframe distance in frames, under the encoder's own property name.
void set_gop_size(GstElement* encoder, uint32_t value);

gst::Element find_stream_encoder(GstBin* bin);

inline constexpr std::string_view kCaptureSourceName = "capture-source";
inline constexpr std::string_view kCapturedWindowClosed = "captured window closed";

// ximagesrc keeps pushing the last image of a window that has closed and garbage for one that
// is not shown. This drops the frames of a hidden window and posts an error on the bus once
// the window is gone. Nothing is watched for the monitor (handle 0).
void watch_captured_window(GstBin* capture, int64_t hwnd);

// Sets a property from text only when the element's class has it; reports whether it did.
bool set_property_text(GstElement* element, std::string_view name, std::string_view value);

Error capture_chain_build_context(Error cause);
Error named_encoder_context();
Error file_sink_link_context(Error cause);

// The capture source and its encoder, parsed from the settings, the encoder configured and the
// captured window watched: what every sender (record, loopback, host) starts from.
struct CaptureBin {
  gst::Element bin;
  gst::Element encoder;
};
Result<CaptureBin> build_capture_bin(const CaptureSettings& settings);

// The record pipeline and the count of encoded frames that reached the muxer.
struct RecordChain {
  gst::Pipeline pipeline;
  std::shared_ptr<std::atomic<uint64_t>> frames;
};
Result<RecordChain> build_record_chain(const CaptureSettings& settings, const std::string& path);

inline constexpr std::string_view kStateChangeFailed = "Element failed to change its state";

// Requests the state and waits up to 5 s for it.
Result<> set_state_and_wait(GstElement* element, GstState target);
std::string_view state_name(GstState state);

}  // namespace zorvel
