/*
 * Stands in for signalling between two webrtcbins with direct calls: each side's candidates go
 * straight into the other, and the offer and answer steps block on a GstPromise, so they run one
 * after another on the calling thread. restrict_ice_to must come before negotiate, because setting
 * a local description starts candidate gathering.
 */
#include "tests/support/webrtc_pair.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <string>

namespace zorvel::test {
namespace {

void forward_candidate(GstElement* /*self*/, guint mline, gchar* candidate, gpointer peer) {
  g_signal_emit_by_name(peer, "add-ice-candidate", mline, candidate);
}

// Runs an action signal that answers through a promise and waits for the reply.
Result<GstWebRTCSessionDescription*> create(GstElement* webrtcbin, const char* action,
                                            const char* field) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtcbin, action, nullptr, promise);
  const GstPromiseResult result = gst_promise_wait(promise);
  GstWebRTCSessionDescription* description = nullptr;
  if (result == GST_PROMISE_RESULT_REPLIED) {
    // The description read from the reply is a copy, so it outlives the promise and the caller
    // must free it.
    gst_structure_get(gst_promise_get_reply(promise), field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &description, nullptr);
  }
  gst_promise_unref(promise);
  if (description == nullptr) return fail(std::string(action) + " gave no description");
  return description;
}

void set_description(GstElement* webrtcbin, const char* action,
                     GstWebRTCSessionDescription* description) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(webrtcbin, action, description, promise);
  // The wait keeps the order: create-answer needs the remote offer already applied.
  gst_promise_wait(promise);
  gst_promise_unref(promise);
}

}  // namespace

void restrict_ice_to(GstElement* webrtcbin, const char* address) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  NiceAgent* agent = nullptr;
  // Each g_object_get that yields an object adds a reference, which the unrefs below give back.
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    NiceAddress local;
    nice_address_init(&local);
    // Text that is not an IP address adds nothing, and the agent keeps its default choice of
    // addresses.
    if (nice_address_set_from_string(&local, address)) nice_agent_add_local_address(agent, &local);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

Result<> negotiate(GstElement* offerer, GstElement* answerer) {
  // Connected before any description is set, or early candidates would be lost. The handlers hold
  // bare pointers, so each element must outlive the other's signals.
  g_signal_connect(offerer, "on-ice-candidate", G_CALLBACK(forward_candidate), answerer);
  g_signal_connect(answerer, "on-ice-candidate", G_CALLBACK(forward_candidate), offerer);
  auto offer = create(offerer, "create-offer", "offer");
  if (!offer) return fail(offer.error());
  set_description(offerer, "set-local-description", *offer);
  set_description(answerer, "set-remote-description", *offer);
  gst_webrtc_session_description_free(*offer);
  auto answer = create(answerer, "create-answer", "answer");
  if (!answer) return fail(answer.error());
  set_description(answerer, "set-local-description", *answer);
  set_description(offerer, "set-remote-description", *answer);
  gst_webrtc_session_description_free(*answer);
  return {};
}

}  // namespace zorvel::test
