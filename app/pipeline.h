#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/gst/handles.h"
#include "app/quality.h"
#include "platform/error.h"
#include "platform/x11.h"

namespace zorvel {

// Every element factory the capture chain of these settings needs is registered.
Result<> check_capture_elements(const CaptureSettings& settings);
// The encoder accepts the bitrate (out-of-range values only warn and keep the default).
Result<> check_encoder_bitrate(const CaptureSettings& settings);

// The capture-and-encode chain as a launch description ending in the parser, capturing only the
// given area of the window or screen when there is one.
std::string capture_source_description(const CaptureSettings& settings,
                                       const std::optional<x11::Rect>& area);
std::string capture_source_description(const CaptureSettings& settings);

inline constexpr std::string_view kStreamEncoderName = "stream-encoder";

// The settings every sender shares: keyframe interval, keyframe-request limit, low latency.
// A null row (an element that is none of our encoders) gets only the generic settings.
void configure_encoder(GstElement* encoder, const EncoderAdapter* row, uint32_t fps);

// A receiver that has just connected needs a keyframe now, but the encoder grants a requested
// keyframe only a second after its last one, and the one it began with went out before anyone
// was connected. This lets requests through at once until `count` more keyframes have left
// the encoder (a receiver still building its branch may miss the first and ask again), then
// the interval is back.
void grant_prompt_keyframes(GstElement* encoder, int count);
// The maximal keyframe distance in frames, under the encoder's own property name.
void set_gop_size(GstElement* encoder, const EncoderAdapter* row, uint32_t value);

gst::Element find_stream_encoder(GstBin* bin);

inline constexpr std::string_view kCaptureSourceName = "capture-source";
inline constexpr std::string_view kCapturedWindowClosed = "captured window closed";

// What the capture of a window met off the screen, for its command to tell the user once. Set
// by the streaming thread; each stays set.
struct OffScreenCapture {
  // Frames went out with the part of the window off the screen black.
  std::atomic<bool> partly{false};
  // Frames were dropped: nothing of the captured window was on the screen.
  std::atomic<bool> wholly{false};
};

// ximagesrc keeps pushing the last image of a window that has closed and garbage for one that
// is not shown, and a black image for one that reaches off the screen (X refuses to read the
// whole of it). This drops the frames of a hidden window and posts an error on the bus once
// the window is gone; of a window partly off the screen it reads the part on the screen into
// the frame, black elsewhere, so that the picture keeps the window's size as the window moves;
// of a window wholly off it drops the frames. Nothing is watched for the monitor (handle 0).
std::shared_ptr<const OffScreenCapture> watch_captured_window(GstBin* capture, int64_t hwnd);

// Matroska takes a track's format once, with the file's header, and refuses every change after
// it: a window that changes size would end its recording. The track keeps its first format;
// the stream itself carries its parameter sets with each keyframe, from which decoders take
// the new size.
void keep_first_track_format(GstElement* muxer);

Error capture_chain_build_context(Error cause);
Error named_encoder_context();
Error file_sink_link_context(Error cause);

// The capture source and its encoder, parsed from the settings, the encoder configured and the
// captured window watched: what every sender (record, loopback, host) starts from.
struct CaptureBin {
  gst::Element bin;
  gst::Element encoder;
  std::shared_ptr<const OffScreenCapture> off_screen;  // never null
};
Result<CaptureBin> build_capture_bin(const CaptureSettings& settings);

// The record pipeline and the count of encoded frames that reached the muxer. The file is written
// through `fd` (open for reading and writing, and seekable, so that the muxer can finish it with
// its index), which stays the caller's.
struct RecordChain {
  gst::Pipeline pipeline;
  std::shared_ptr<std::atomic<uint64_t>> frames;
  std::shared_ptr<const OffScreenCapture> off_screen;  // never null
};
Result<RecordChain> build_record_chain(const CaptureSettings& settings, int fd);

}  // namespace zorvel
