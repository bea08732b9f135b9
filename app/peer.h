#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/codec.h"
#include "app/gst/handles.h"
#include "platform/error.h"

namespace zorvel {

inline constexpr int kVideoPayloadType = 96;
inline constexpr int kVideoPayloadTypeAlt = 97;  // also video on the receiving side
inline constexpr int kVideoClockRate = 90000;
inline constexpr int kOpusPayloadType = 111;

// "AV1", "H265", "H264".
std::string_view codec_encoding_name(VideoCodec codec);
// "rtpav1pay", "rtph265pay", "rtph264pay".
std::string_view payloader_factory(VideoCodec codec);

// The codec's RTP payloader with its properties set; "{factory} missing" when the factory is not
// installed (rtpav1pay is not in Debian 12).
Result<gst::Element> make_payloader(VideoCodec codec);
// Refuses a codec given by name whose payloader is not installed, with make_payloader's error,
// before a command that streams it prints or connects anything; "auto" and unknown names pass.
Result<> check_streamable_codec(std::string_view codec_text);

// The caps every sender puts in a capsfilter in front of webrtcbin: media, encoding-name,
// payload, clock-rate, a-framerate (a string: an integer fails negotiation) and, for H264,
// packetization-mode, in that order.
gst::Caps rtp_caps_for_codec(VideoCodec codec, std::uint32_t fps);

// A requested webrtcbin sink pad and the element it belongs to; give it back with
// release_request_pad.
struct SinkPadLink {
  gst::Element webrtcbin;
  gst::Pad pad;
};

// Requests a "sink_%u" pad and links the source pad to it. On failure no requested pad stays
// behind.
Result<SinkPadLink> link_to_webrtcbin_sink(GstElement* webrtcbin, GstPad* source);
// Unlinks the pad's peer, releases the pad to webrtcbin and drops both references.
void release_request_pad(SinkPadLink link);

// "bundle-policy" = "max-bundle", for the webrtcbins the loopback transport builds.
void add_max_bundle_policy(GstElement* webrtcbin);

// The "encoding-name" of the first caps structure of the pad: its current caps, else its
// allowed caps; nothing when there is none.
std::optional<std::string> rtp_encoding_name(GstPad* pad);

// ---- Incoming streams ----

enum class StreamKind : std::uint8_t { Audio = 0, Video = 1 };
enum class IncomingKind : std::uint8_t { Audio, Video, Unexpected };

// "OPUS" is audio; "AV1", "H264" and "H265" are video; anything else, compared exactly, and
// no name at all, is neither.
std::optional<StreamKind> stream_kind_of_encoding(const std::optional<std::string>& name);

// An incoming webrtcbin pad sorted: audio or video with the receive workers' claim, or
// unexpected.
template <class Claim>
struct IncomingStream {
  IncomingKind kind = IncomingKind::Unexpected;
  std::optional<Claim> claim;
};

// Sorts a new webrtcbin source pad. claim(StreamKind) is the receive workers' claim_stream:
// it gives a claim, or nothing when that kind was claimed before or the workers are closed, so
// a session takes at most one audio and one video stream. Never fails: every problem is
// Unexpected.
template <class ClaimStream>
auto classify_incoming_stream(GstPad* pad, ClaimStream&& claim_stream) {
  using Claim = typename std::invoke_result_t<ClaimStream&, StreamKind>::value_type;
  IncomingStream<Claim> result;
  const auto kind = stream_kind_of_encoding(rtp_encoding_name(pad));
  if (!kind) return result;
  auto claim = claim_stream(*kind);
  if (!claim) return result;
  result.kind = *kind == StreamKind::Audio ? IncomingKind::Audio : IncomingKind::Video;
  result.claim.emplace(std::move(*claim));
  return result;
}

// ---- Connection bounds ----

// A bound on how long one side waits for the other's connection to come up: `standard`, or the
// whole seconds (above 0) of ZORVEL_CONNECT_TIME_LIMIT, which tests set to keep their waits
// short.
std::chrono::seconds connect_time_limit(std::chrono::seconds standard);

}  // namespace zorvel
