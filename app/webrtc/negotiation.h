#pragma once

// The peer connection element of host and viewer, its state notifications, the trickled ICE
// candidates and the offer/answer promise chains.

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/gst/handles.h"
#include "app/ice_candidate.h"
#include "app/media_diagnostics/writer.h"
#include "app/webrtc/stage.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "signal/signal.h"

namespace zorvel {

// ---- Outbound signalling ----

// Where the peer code puts messages for the relay: a SignalClient's send queue. False when the
// queue is closed (the relay client has stopped); the message is then dropped. Copies keep the
// queue open as the sender they wrap does.
using SignalSink = std::function<bool(Signal)>;
class SignalSender;  // signal/client.h
SignalSink signal_sink(SignalSender sender);

// ---- The peer element ----

inline constexpr std::string_view kDefaultStunServer = "stun.l.google.com:19302";

// "stun://" + ZORVEL_STUN_SERVER (default kDefaultStunServer); none when it is set empty.
// The troubleshooting STUN check reads the same setting.
std::optional<std::string> stun_server_uri();
// The host:port of that setting, or none when it is set empty.
std::optional<std::string> stun_server_setting();

// A new webrtcbin named `name` with max-bundle and the STUN server; its ICE gathers only on
// ZORVEL_ICE_LOCAL_ADDRESSES when that is set, and paces its checks 5 ms apart. "webrtcbin
// missing" over GStreamer's reason.
Result<gst::Element> create_webrtcbin(std::string_view name);

// Gathers only on the addresses of ZORVEL_ICE_LOCAL_ADDRESSES, when it is set (tests set
// 127.0.0.1; libnice otherwise skips loopback). Nothing when it is unset.
void restrict_ice_addresses(GstElement* webrtcbin);

// The names GStreamer gives the three states ("Checking", "Connected", ...), or
// "__Unknown(n)" for a number outside the enumeration.
std::string ice_connection_state_name(int state);
std::string peer_connection_state_name(int state);
std::string ice_gathering_state_name(int state);

// Prints, records and reports every change of the three states. on_connected runs on each
// Connected peer state; on_failed with "peer connection entered Failed" / "... Closed". The
// element is used only during the call.
void watch_peer_states(GstElement* webrtcbin, std::string tag, std::string state_role,
                       const DiagnosticsRole& role, std::function<void()> on_connected,
                       std::function<void(std::string)> on_failed, StageHooksRef stage);

// "do-nack" = true: retransmissions are asked for on video.
void set_do_nack(GstWebRTCRTPTransceiver* transceiver);

// The viewer's "on-new-transceiver": NACK on video now, and on any transceiver whose kind
// becomes video later.
void on_new_transceiver_nack(GstElement* webrtcbin, GstWebRTCRTPTransceiver* transceiver,
                             gpointer data);

// ---- ICE candidate exchange ----

// Sends every local candidate as Signal::Ice {peer, mline, candidate} and records it.
void connect_ice_candidate_handler(GstElement* webrtcbin, SignalSink outbound, std::string peer,
                                   DiagnosticsRole role);

// Hands a candidate from the relay to the element; an invalid line is only recorded.
// GStreamer 1.22 answers "add-ice-candidate" with no outcome, so "submitted" is the last record.
void add_remote_ice_candidate(GstElement* webrtcbin, std::uint32_t mline, std::string candidate,
                              const DiagnosticsRole& role);

inline constexpr std::string_view kMalformedIceCallback =
    "[webrtc] malformed ICE candidate callback";

// ---- Negotiation ----

// A broken negotiation or connection, for the session loop. The viewer's peer text is empty.
struct ViewerFailure {
  std::string peer;
  std::string reason;
};
using FailureSender = Sender<ViewerFailure>;

// The promise's reply (possibly none), or "{step} promise failed: {result}" /
// "{step} failed: {message}". The structure belongs to the promise.
Result<const GstStructure*> promise_reply(GstPromise* promise, std::string_view step);

struct SessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* description) const {
    gst_webrtc_session_description_free(description);
  }
};
using SessionDescription = std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionFree>;

// "malformed SDP" (checked for "v=0" and an "m=" line before GStreamer's parser, which takes
// any text) or "unknown SDP type '{kind}'" for a kind other than "offer" and "answer".
Result<SessionDescription> parse_session_description(std::string_view sdp, std::string_view kind);
// The SDP text of a description, empty when it cannot be written.
std::string session_description_text(const GstWebRTCSessionDescription* description);

// Host, per viewer: create-offer -> set-local-description -> Sdp "offer" on the outbound queue.
// Failures go to `failures` with the viewer's peer id.
void start_offer(GstElement* webrtcbin, std::string peer, SignalSink outbound,
                 FailureSender failures);
// Host: installs the viewer's answer, then prints "[host] streaming to {peer}".
void install_remote_answer(GstElement* webrtcbin, SessionDescription answer, std::string peer,
                           FailureSender failures, std::int64_t hwnd);
// Viewer: installs the host's offer, creates and installs the answer and sends it as Sdp
// "answer" with an empty peer; stage events go to `stage` when there is one.
void install_remote_offer(GstElement* webrtcbin, SessionDescription offer, SignalSink outbound,
                          FailureSender failures, StageHooksRef stage);

std::string streaming_to_line(std::string_view peer);

// The host's peer-state callbacks for watch_peer_states.
std::function<void(std::string)> report_viewer_failure(std::string peer, FailureSender failures);
// Calls wake once, on the first call only, however often Connected is reported.
std::function<void()> notify_once(std::function<void()> wake);

// The troubleshooting ICE probe's set-local-description: the result goes to `done` once.
using ProbeResultSlot = std::function<void(Result<>)>;
GstPromise* probe_local_description_promise(ProbeResultSlot done);

}  // namespace zorvel
