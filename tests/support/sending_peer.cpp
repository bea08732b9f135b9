/*
 * Sends live test video, and sound if asked, through one webrtcbin while the caller does the
 * signalling. The constructor builds the pipeline and connects the signals, create_offer starts it
 * and returns the SDP, and accept_answer installs the other side's reply. Candidates leave through
 * the sink given at construction and come in through add_ice. The negotiation signal may arrive on
 * a GStreamer thread, so its flag is shared under a mutex and a condition variable.
 */
#include "tests/support/sending_peer.h"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/webrtc_pair.h"

namespace zorvel::test {
namespace {

// The codec changes the encoder, the payloader and the RTP caps. Both encoders bear the name
// "encoder", by which the constructor finds whichever was built. At 30 frames a second,
// key-int-max=30 gives a keyframe at least once a second.
std::string launch_text(const SendingPeer::Options& options) {
  const bool h265 = options.codec == SendingPeer::Codec::H265;
  std::string text =
      "webrtcbin name=send bundle-policy=max-bundle "
      "videotestsrc is-live=true pattern=ball ! video/x-raw,width=" +
      std::to_string(options.width) + ",height=" + std::to_string(options.height) +
      ",framerate=30/1 ! videoconvert ! video/x-raw,format=I420 ! " +
      (h265 ? "x265enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
              "rtph265pay config-interval=-1 ! "
              "application/x-rtp,media=video,encoding-name=H265,payload=96,clock-rate=90000 ! "
            : "x264enc name=encoder tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
              "rtph264pay config-interval=-1 ! "
              "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! ") +
      "send. ";
  if (options.audio) {
    text +=
        "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! "
        "rtpopuspay ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
        "clock-rate=48000 ! send. ";
  }
  return text;
}

// Runs an action that answers through a promise and gives the reply's description.
GstWebRTCSessionDescription* promised_description(GstElement* webrtcbin, const char* action,
                                                  const char* field) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtcbin, action, nullptr, promise);
  GstWebRTCSessionDescription* description = nullptr;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    // gst_structure_get hands out a copy, so the description outlives the promise and the caller
    // must free it. It stays null when the promise was not answered or the reply lacks the field.
    gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &description, nullptr);
  }
  gst_promise_unref(promise);
  return description;
}

// Waiting on the promise makes the step synchronous, so webrtcbin has dealt with the description
// before the caller goes on. The caller still owns the description and frees it.
void install(GstElement* webrtcbin, const char* action, GstWebRTCSessionDescription* description) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtcbin, action, description, promise);
  gst_promise_wait(promise);
  gst_promise_unref(promise);
}

}  // namespace

SendingPeer::SendingPeer(Options options, IceSink on_ice) : on_ice_(std::move(on_ice)) {
  GError* error = nullptr;
  pipeline_ = gst_parse_launch(launch_text(options).c_str(), &error);
  if (pipeline_ == nullptr) {
    std::string text = error != nullptr ? error->message : "parse failed";
    if (error != nullptr) g_error_free(error);
    throw std::runtime_error("sending pipeline: " + text);
  }
  // The parsed pipeline comes with a floating reference. Sinking it makes this object an owner,
  // matched by the unref in the destructor.
  gst_object_ref_sink(pipeline_);
  if (!options.keyframes) {
    GstElement* encoder = gst_bin_get_by_name(GST_BIN(pipeline_), "encoder");
    GstPad* encoded = gst_element_get_static_pad(encoder, "src");
    gst_pad_add_probe(
        encoded, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
          // A buffer without the DELTA_UNIT flag is a keyframe. The probe sits ahead of the
          // payloader, so the RTP sequence numbers show no gap where a frame was dropped.
          return GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)
                     ? GST_PAD_PROBE_OK
                     : GST_PAD_PROBE_DROP;
        },
        nullptr, nullptr);
    gst_object_unref(encoded);
    gst_object_unref(encoder);
  }
  webrtcbin_ = gst_bin_get_by_name(GST_BIN(pipeline_), "send");
  restrict_ice_to(webrtcbin_, "127.0.0.1");
  g_signal_connect(webrtcbin_, "on-ice-candidate", G_CALLBACK(on_candidate), this);
  g_signal_connect(webrtcbin_, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed), this);
}

SendingPeer::~SendingPeer() {
  // Both handlers were connected with this object as their data, so one call removes them, and
  // signals emitted from here on no longer reach it. The pipeline must then be in the NULL state
  // before its last reference goes.
  g_signal_handlers_disconnect_by_data(webrtcbin_, this);
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(webrtcbin_);
  gst_object_unref(pipeline_);
}

void SendingPeer::on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
  static_cast<SendingPeer*>(self)->on_ice_(mline, candidate != nullptr ? candidate : "");
}

void SendingPeer::on_negotiation_needed(GstElement*, gpointer self) {
  auto* peer = static_cast<SendingPeer*>(self);
  std::lock_guard lock(peer->mutex_);
  peer->negotiation_needed_ = true;
  peer->changed_.notify_all();
}

Result<std::string> SendingPeer::create_offer() {
  if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("sending pipeline would not play");
  }
  {
    std::unique_lock lock(mutex_);
    // The flag stays set, so a signal that came before the wait is not lost. After five seconds
    // the offer is asked for anyway.
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return negotiation_needed_; });
  }
  GstWebRTCSessionDescription* offer = promised_description(webrtcbin_, "create-offer", "offer");
  if (offer == nullptr) return fail("create-offer gave no description");
  // Installing the local description starts ICE gathering, so the sink may get candidates before
  // the caller has the SDP text.
  install(webrtcbin_, "set-local-description", offer);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(offer);
  return sdp;
}

Result<> SendingPeer::accept_answer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
    return fail("answer does not parse");
  }
  // The new description takes over the parsed message, so freeing the answer frees both.
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  install(webrtcbin_, "set-remote-description", answer);
  gst_webrtc_session_description_free(answer);
  return {};
}

void SendingPeer::add_ice(std::uint32_t mline, const std::string& candidate) {
  g_signal_emit_by_name(webrtcbin_, "add-ice-candidate", mline, candidate.c_str());
}

}  // namespace zorvel::test
