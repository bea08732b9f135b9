#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace zorvel {

// Always in this order.
enum class VideoCodec { Av1, H265, H264 };

// One property set from its text form (enumeration nicks, flags, numbers, booleans).
struct PropertySetting {
  std::string_view name;
  std::string_view value;
};

// How one encoder is driven. Every chain and the characterisation go through these rows.
struct EncoderAdapter {
  std::string_view factory;
  VideoCodec codec;
  bool hardware = false;
  std::string_view bitrate_property;   // in kbit/s for every encoder here
  std::string_view keyframe_property;  // the maximal distance between keyframes, in frames
  std::string_view input_format;       // raw format the encoder is fed
  std::span<const PropertySetting> low_latency;
  bool bitrate_mutable_in_playing = false;
  // What a recording of received video sets on it besides its bitrate: a recording re-encodes
  // every decoded picture and must keep up with the stream on a machine busy with other work.
  std::span<const PropertySetting> recording = {};
};

// Everything the program knows of one codec: its names, how it is parsed, packed into RTP and
// decoded, and its encoders.
struct VideoCodecRow {
  VideoCodec codec;
  std::string_view printed;        // the form console lines use: "Av1", "H265", "H264"
  std::string_view encoding_name;  // RTP "encoding-name": "AV1", "H265", "H264"
  std::string_view parser;
  std::string_view payloader;
  std::string_view depayloader;
  std::string_view hardware_decoder;
  std::string_view software_decoder;
  // Parameter sets with every keyframe ("config-interval" -1), so a late viewer can start.
  bool parameter_sets_in_band = false;
  // H.264's payloader aggregates with "zero-latency" and its caps carry packetization-mode 1.
  bool h264_packetization = false;
  std::span<const EncoderAdapter> encoders;  // in order of preference
};

const VideoCodecRow& codec_row(VideoCodec codec);
// The codec of an RTP encoding name, compared exactly.
std::optional<VideoCodec> codec_of_encoding(std::string_view encoding_name);

std::string_view codec_printed(VideoCodec codec);
std::string_view parser_for(VideoCodec codec);

// Every encoder in order of preference: hardware before software, H.265 before H.264, AV1 last.
std::span<const EncoderAdapter* const> encoder_preference();
// The row of an encoder factory; null for a factory that is none of ours.
const EncoderAdapter* find_encoder(std::string_view factory);

// An explicit codec takes its most preferred installed encoder (its software encoder when none
// is installed, so that the element check names it); no preference probes the H.265 and H.264
// encoders in order of preference and takes the first that builds. AV1 is never chosen
// automatically.
Result<const EncoderAdapter*> select_zero_copy_encoder(std::optional<VideoCodec> codec);
// The encoder an automatic choice prefers; landing elsewhere is worth a notice.
const EncoderAdapter& preferred_automatic_encoder();

// The frame sizes an encoder takes: even widths and heights (4:2:0) from `smallest` to
// `largest`, each side alike.
struct FrameSizeRange {
  uint32_t smallest = 2;
  uint32_t largest = 16384;
};
FrameSizeRange encoder_frame_sizes(std::string_view factory);

}  // namespace zorvel
