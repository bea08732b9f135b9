/*
 * Supplies the pieces that carry encoded video into webrtcbin and recognises streams by their RTP
 * encoding name. The codec's table row decides the payloader, its settings and the matching caps,
 * so these agree with one another. A linked request pad is handed out as a SinkPadLink, which has
 * to come back through release_request_pad for webrtcbin to give the pad up.
 */
#include "app/peer.h"

#include <fmt/format.h>

#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/quality.h"
#include "platform/env.h"
#include "platform/text.h"

namespace zorvel {

std::string_view codec_encoding_name(VideoCodec codec) { return codec_row(codec).encoding_name; }

std::string_view payloader_factory(VideoCodec codec) { return codec_row(codec).payloader; }

namespace {
// Shared by the early check and the actual creation, so both report a missing plugin in the same
// words.
Error missing_payloader(const std::string& factory) {
  return Error(fmt::format("no element factory named \"{}\"", factory))
      .context(fmt::format("{} missing", factory));
}
}  // namespace

Result<> check_streamable_codec(std::string_view codec_text) {
  // Lowercased first, so the spelling's case does not matter.
  const auto codec = codec_from_text(ascii_lower(codec_text));
  if (!codec) return {};  // automatic, or refused later as unknown
  const std::string factory(payloader_factory(*codec));
  if (!gst::factory_exists(factory.c_str())) return fail(missing_payloader(factory));
  return {};
}

Result<gst::Element> make_payloader(VideoCodec codec) {
  const std::string factory(payloader_factory(codec));
  auto payloader = gst::take_floating(gst_element_factory_make(factory.c_str(), nullptr));
  if (!payloader) return fail(missing_payloader(factory));
  const auto& row = codec_row(codec);
  if (row.parameter_sets_in_band) {
    // Parameter sets with every keyframe, so a viewer that joins late can start at the next one.
    gst::set_property(payloader.get(), "config-interval", -1);
  }
  if (row.h264_packetization) {
    gst::set_property(payloader.get(), "aggregate-mode", "zero-latency");
  }
  return payloader;
}

gst::Caps rtp_caps_for_codec(VideoCodec codec, std::uint32_t fps) {
  // Named locals keep the text alive while the variadic call below reads the raw pointers.
  const std::string encoding(codec_encoding_name(codec));
  const std::string framerate = std::to_string(fps);
  // GStreamer's SDP code turns caps fields that start with "a-" into media attributes, so 60
  // becomes a=framerate:60. The value must therefore be text.
  gst::Caps caps(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
      encoding.c_str(), "payload", G_TYPE_INT, kVideoPayloadType, "clock-rate", G_TYPE_INT,
      kVideoClockRate, "a-framerate", G_TYPE_STRING, framerate.c_str(), nullptr));
  if (codec_row(codec).h264_packetization) {
    // A string, not a number, because format parameters are kept as text in RTP caps.
    gst_caps_set_simple(caps.get(), "packetization-mode", G_TYPE_STRING, "1", nullptr);
  }
  return caps;
}

namespace {

void unlink_and_release(GstElement* webrtcbin, GstPad* pad) {
  // A pad whose link failed has no peer, so this step is skipped for it and the pad is just
  // released.
  if (gst::Pad peer{gst_pad_get_peer(pad)}) gst_pad_unlink(peer.get(), pad);
  gst_element_release_request_pad(webrtcbin, pad);
}

// Gives GStreamer's own wording for the listed causes and one fixed text for the rest, including a
// plain refusal.
std::string link_failure_text(GstPadLinkReturn result) {
  switch (result) {
    case GST_PAD_LINK_WRONG_HIERARCHY:
    case GST_PAD_LINK_WAS_LINKED:
    case GST_PAD_LINK_WRONG_DIRECTION:
    case GST_PAD_LINK_NOFORMAT:
    case GST_PAD_LINK_NOSCHED:
      return fmt::format("pad link failed: {}", gst_pad_link_get_name(result));
    default:
      return "pad link failed: refused";
  }
}

}  // namespace

Result<SinkPadLink> link_to_webrtcbin_sink(GstElement* webrtcbin, GstPad* source) {
  gst::Pad pad(gst_element_request_pad_simple(webrtcbin, "sink_%u"));
  if (!pad) return fail("webrtcbin refused a sink pad");
  if (const GstPadLinkReturn linked = gst_pad_link(source, pad.get());
      GST_PAD_LINK_FAILED(linked)) {
    // Given back before returning, so a failed attempt leaves no unused sink pad on webrtcbin.
    unlink_and_release(webrtcbin, pad.get());
    return fail(link_failure_text(linked));
  }
  // The link holds its own reference to webrtcbin, so the pad can still be released after the
  // caller drops its own.
  return SinkPadLink{gst::ref(webrtcbin), std::move(pad)};
}

void release_request_pad(SinkPadLink link) {
  // An empty link is ignored. Taking it by value drops both references on return.
  if (!link.webrtcbin || !link.pad) return;
  unlink_and_release(link.webrtcbin.get(), link.pad.get());
}

void add_max_bundle_policy(GstElement* webrtcbin) {
  gst::set_property(webrtcbin, "bundle-policy", "max-bundle");
}

std::optional<std::string> rtp_encoding_name(GstPad* pad) {
  gst::Caps caps(gst_pad_get_current_caps(pad));
  // Before negotiation there are no current caps, so what the pad and its peer could agree on is
  // used instead.
  if (!caps) caps.reset(gst_pad_get_allowed_caps(pad));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return std::nullopt;
  const char* name =
      gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "encoding-name");
  if (name == nullptr) return std::nullopt;
  // Copied because the text belongs to the caps, which are freed on return.
  return std::string(name);
}

std::optional<StreamKind> stream_kind_of_encoding(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // An exact, uppercase comparison; a name that is neither this nor a known video encoding gives
  // no kind.
  if (*name == "OPUS") return StreamKind::Audio;
  if (codec_of_encoding(*name)) return StreamKind::Video;
  return std::nullopt;
}

std::chrono::seconds connect_time_limit(std::chrono::seconds standard) {
  const auto seconds =
      parse_decimal<std::uint32_t>(env_text("ZORVEL_CONNECT_TIME_LIMIT").value_or(""));
  // A setting of 20 gives 20 seconds; 0 or text that does not parse falls back to the standard
  // limit.
  if (seconds && *seconds > 0) return std::chrono::seconds(*seconds);
  return standard;
}

}  // namespace zorvel
