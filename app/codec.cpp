#include "app/codec.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "app/gst/handles.h"
#include "app/gst/launch.h"

namespace zorvel {
namespace {

constexpr PropertySetting kX265LowLatency[] = {{"tune", "zerolatency"},
                                               {"speed-preset", "ultrafast"}};
// superfast rather than veryfast: at 1080p30 veryfast alone takes most of a core, and a host must
// leave room for its viewers' connections and the shared program itself.
constexpr PropertySetting kX264LowLatency[] = {
    {"tune", "zerolatency"}, {"speed-preset", "superfast"}, {"pass", "cbr"}};
constexpr PropertySetting kAv1LowLatency[] = {
    {"usage-profile", "realtime"},
    {"end-usage", "cbr"},
    {"cpu-used", "8"},
    // libaom asserts in CBR with its default max-quantizer of 0.
    {"max-quantizer", "63"},
    {"lag-in-frames", "0"},
    {"row-mt", "true"}};
// A recording's software encoder works at the stream's full size and at 25 Mbit/s, where the
// default presets take several cores at 1080p30 (x264's "medium" more than six) and hold dozens
// of pictures for look-ahead and B-frames. The fastest preset, without look-ahead or B-frames and
// threaded by slices, takes x264 under a core there (x265 about two and a half: its own
// low-latency settings are already these); at that bitrate the picture loses little.
constexpr PropertySetting kX264Recording[] = {{"tune", "zerolatency"},
                                              {"speed-preset", "ultrafast"}};
constexpr PropertySetting kVaLowLatency[] = {{"rate-control", "cbr"}, {"b-frames", "0"}};
constexpr PropertySetting kNvLowLatency[] = {
    {"preset", "low-latency-hq"}, {"rc-mode", "cbr"}, {"zerolatency", "true"}, {"bframes", "0"}};

// x265enc refuses NV12: the software encoders take I420.
constexpr std::array kH265Encoders = {
    EncoderAdapter{"vah265enc", VideoCodec::H265, true, "bitrate", "key-int-max", "NV12",
                   kVaLowLatency, true},
    EncoderAdapter{"nvh265enc", VideoCodec::H265, true, "bitrate", "gop-size", "NV12",
                   kNvLowLatency, true},
    EncoderAdapter{"x265enc", VideoCodec::H265, false, "bitrate", "key-int-max", "I420",
                   kX265LowLatency, true, kX265LowLatency},
};
constexpr std::array kH264Encoders = {
    EncoderAdapter{"vah264enc", VideoCodec::H264, true, "bitrate", "key-int-max", "NV12",
                   kVaLowLatency, true},
    EncoderAdapter{"nvh264enc", VideoCodec::H264, true, "bitrate", "gop-size", "NV12",
                   kNvLowLatency, true},
    EncoderAdapter{"x264enc", VideoCodec::H264, false, "bitrate", "key-int-max", "I420",
                   kX264LowLatency, true, kX264Recording},
};
constexpr std::array kAv1Encoders = {
    EncoderAdapter{"vaav1enc", VideoCodec::Av1, true, "bitrate", "key-int-max", "NV12",
                   kVaLowLatency, true},
    EncoderAdapter{"av1enc", VideoCodec::Av1, false, "target-bitrate", "keyframe-max-dist", "I420",
                   kAv1LowLatency, false, kAv1LowLatency},
};

constexpr std::array<const EncoderAdapter*, 8> kPreference = {
    &kH265Encoders[0], &kH265Encoders[1], &kH264Encoders[0], &kH264Encoders[1],
    &kH265Encoders[2], &kH264Encoders[2], &kAv1Encoders[0],  &kAv1Encoders[1]};

// Indexed by VideoCodec.
constexpr std::array kCodecs = {
    VideoCodecRow{VideoCodec::Av1, "Av1", "AV1", "av1parse", "rtpav1pay", "rtpav1depay", "vaav1dec",
                  "av1dec", false, false, kAv1Encoders},
    VideoCodecRow{VideoCodec::H265, "H265", "H265", "h265parse", "rtph265pay", "rtph265depay",
                  "vah265dec", "avdec_h265", true, false, kH265Encoders},
    VideoCodecRow{VideoCodec::H264, "H264", "H264", "h264parse", "rtph264pay", "rtph264depay",
                  "vah264dec", "avdec_h264", true, true, kH264Encoders},
};

constexpr std::string_view kConverter = "videoconvert";

}  // namespace

const VideoCodecRow& codec_row(VideoCodec codec) { return kCodecs[static_cast<size_t>(codec)]; }

std::optional<VideoCodec> codec_of_encoding(std::string_view encoding_name) {
  for (const auto& row : kCodecs) {
    if (row.encoding_name == encoding_name) return row.codec;
  }
  return std::nullopt;
}

std::string_view codec_printed(VideoCodec codec) { return codec_row(codec).printed; }

std::string_view parser_for(VideoCodec codec) { return codec_row(codec).parser; }

std::span<const EncoderAdapter* const> encoder_preference() { return kPreference; }

const EncoderAdapter* find_encoder(std::string_view factory) {
  for (const auto* adapter : kPreference) {
    if (adapter->factory == factory) return adapter;
  }
  return nullptr;
}

const EncoderAdapter& preferred_automatic_encoder() {
  return **std::ranges::find_if(
      kPreference, [](const EncoderAdapter* a) { return a->codec != VideoCodec::Av1; });
}

Result<const EncoderAdapter*> select_zero_copy_encoder(std::optional<VideoCodec> codec) {
  if (codec) {
    const auto encoders = codec_row(*codec).encoders;
    for (const auto& adapter : encoders) {
      if (gst::factory_exists(std::string(adapter.factory).c_str())) return &adapter;
    }
    return &encoders.back();
  }
  std::vector<std::string> attempted;
  for (const auto* adapter : kPreference) {
    if (adapter->codec == VideoCodec::Av1) continue;
    attempted.emplace_back(adapter->factory);
    // Building the bin proves that the element can be made and that it takes raw frames of
    // its input format; the bin is never started.
    const std::string test = fmt::format("{} ! video/x-raw,format={},width=1280,height=720 ! {}",
                                         kConverter, adapter->input_format, adapter->factory);
    if (gst::parse_bin(test)) return adapter;
  }
  return fail(fmt::format(
      "no compatible video encoder found; attempted {}. Update the graphics driver or install a "
      "GStreamer hardware encoder plugin",
      fmt::join(attempted, ", ")));
}

FrameSizeRange encoder_frame_sizes(std::string_view factory_name) {
  FrameSizeRange range;
  gst::Ptr<GstElementFactory> factory(gst_element_factory_find(std::string(factory_name).c_str()));
  if (!factory) return range;
  // The sink template's lower bound is the encoder's own; the upper bounds there are nominal
  // (x264 refuses anything past 16384).
  for (const GList* item = gst_element_factory_get_static_pad_templates(factory.get());
       item != nullptr; item = item->next) {
    auto* pad = static_cast<GstStaticPadTemplate*>(item->data);
    if (pad->direction != GST_PAD_SINK) continue;
    gst::Caps caps(gst_static_caps_get(&pad->static_caps));
    if (!caps || gst_caps_is_any(caps.get())) continue;
    for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
      const GstStructure* structure = gst_caps_get_structure(caps.get(), i);
      for (const char* field : {"width", "height"}) {
        const GValue* value = gst_structure_get_value(structure, field);
        if (value == nullptr || !GST_VALUE_HOLDS_INT_RANGE(value)) continue;
        const int lowest = gst_value_get_int_range_min(value);
        if (lowest > 0) range.smallest = std::max(range.smallest, static_cast<uint32_t>(lowest));
      }
    }
  }
  range.smallest += range.smallest % 2;
  return range;
}

}  // namespace zorvel
