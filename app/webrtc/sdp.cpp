// Reading and writing session descriptions, apart from the negotiation callbacks so that the
// reader can be exercised on bytes alone.
#include <fmt/format.h>
#include <gst/sdp/sdp.h>

#include "app/gst/handles.h"
#include "app/webrtc/negotiation.h"

namespace zorvel {

namespace {
// GStreamer's SDP parser accepts any non-empty text (and asserts on an empty one): a session
// description starts with its version line and offers at least one media section.
bool looks_like_sdp(std::string_view sdp) {
  if (!sdp.starts_with("v=0")) return false;
  if (sdp.size() > 3 && sdp[3] != '\r' && sdp[3] != '\n') return false;
  return sdp.find("\nm=") != std::string_view::npos;
}
}  // namespace

Result<SessionDescription> parse_session_description(std::string_view sdp, std::string_view kind) {
  if (!looks_like_sdp(sdp)) return fail("malformed SDP");
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                   static_cast<guint>(sdp.size()), message) != GST_SDP_OK) {
    gst_sdp_message_free(message);
    return fail("malformed SDP");
  }
  GstWebRTCSDPType type;
  if (kind == "offer") {
    type = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (kind == "answer") {
    type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else {
    gst_sdp_message_free(message);
    return fail(fmt::format("unknown SDP type '{}'", kind));
  }
  return SessionDescription(gst_webrtc_session_description_new(type, message));
}

std::string session_description_text(const GstWebRTCSessionDescription* description) {
  if (description == nullptr || description->sdp == nullptr) return {};
  gst::GString text(gst_sdp_message_as_text(description->sdp));
  return text ? std::string(text.get()) : std::string();
}

}  // namespace zorvel
