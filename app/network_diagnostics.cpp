/*
 * Drives a throw-away webrtcbin through create-offer and set-local-description, the step that
 * starts ICE gathering, and tallies the local candidates it reports. The calling thread sleeps on
 * ProbeState's condition variable while GStreamer's threads run the callbacks: the offer callback
 * starts the local description, whose own callback records the result of the offer step, and the
 * signal handlers count candidates and note the end of gathering. Each callback owns its own
 * shared pointer to ProbeState, so one that runs late still finds live state. Signals must be
 * connected before the offer is requested, or early candidates go uncounted.
 */
#include "app/network_diagnostics.h"

#define GST_USE_UNSTABLE_API
#include <fmt/format.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/ice_candidate.h"
#include "app/webrtc.h"
#include "app/webrtc/negotiation.h"
#include "platform/error.h"

namespace zorvel::network_diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

void raise(uint32_t& count) {
  if (count != std::numeric_limits<uint32_t>::max()) ++count;
}

// What the probe shares with webrtcbin's callbacks, which run on GStreamer's threads. One lock;
// a callback holds it only for a few field updates.
struct ProbeState {
  std::mutex mutex;
  // Serves two separate conditions, offer and gathering_complete, so a waiter has to test its own
  // one after each wake-up.
  std::condition_variable changed;
  IceCandidateCounts counts;
  bool gathering_complete = false;
  // The offer step's one result: set once, by the first callback that has one.
  std::optional<Result<>> offer;

  // The first result wins: a later call returns without overwriting or notifying. The lock is
  // released before the notification so that the woken thread does not run straight into it.
  void finish_offer(Result<> result) {
    {
      std::lock_guard lock(mutex);
      if (offer) return;
      offer = std::move(result);
    }
    changed.notify_all();
  }
};
using SharedState = std::shared_ptr<ProbeState>;

// The offer callback holds webrtcbin only weakly, so that a late reply cannot keep it alive.
struct OfferCallback {
  OfferCallback(SharedState shared, GstElement* webrtcbin) : state(std::move(shared)) {
    g_weak_ref_init(&element, webrtcbin);
  }
  ~OfferCallback() { g_weak_ref_clear(&element); }
  // GLib keeps track of a GWeakRef by its address, so the object must stay where it was
  // initialised.
  OfferCallback(const OfferCallback&) = delete;
  OfferCallback& operator=(const OfferCallback&) = delete;

  SharedState state;
  GWeakRef element;
};

void count_ice_candidate(GstElement*, guint, gchar* candidate, gpointer data) {
  auto& state = **static_cast<SharedState*>(data);
  std::lock_guard lock(state.mutex);
  if (candidate == nullptr) return;
  count_ice_candidate_line(state.counts, candidate);
}

// The property notification carries no new value, so the state is read back from the element; only
// COMPLETE sets the flag and wakes the probe.
void signal_gathering_complete(GstElement* element, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState gathering = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(element, "ice-gathering-state", &gathering, nullptr);
  if (gathering != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto& state = **static_cast<SharedState*>(data);
  {
    std::lock_guard lock(state.mutex);
    if (state.gathering_complete) return;
    state.gathering_complete = true;
  }
  state.changed.notify_all();
}

// Gives nothing when the reply is null or has no error field. An error without a message gives an
// empty string, which still counts as an error for the callers.
std::optional<std::string> reply_error(const GstStructure* reply) {
  if (reply == nullptr || !gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
    return std::nullopt;
  }
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  gst::GErrorPtr owned(error);
  return std::string(error != nullptr && error->message != nullptr ? error->message : "");
}

void on_probe_local_description_set(GstPromise* promise, gpointer data) {
  auto& state = **static_cast<SharedState*>(data);
  // The promise is already settled when its change function runs, so this fetches the result and
  // does not block.
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    state.finish_offer(fail(fmt::format("set-local promise failed: {}", static_cast<int>(result))));
    return;
  }
  // A null reply counts as success here, unlike in the offer step, because this step has no
  // payload to deliver.
  if (auto error = reply_error(gst_promise_get_reply(promise))) {
    state.finish_offer(fail(fmt::format("set-local promise error: {}", *error)));
    return;
  }
  state.finish_offer({});
}

// Takes the offer out of the promise and starts set-local-description with it. Success means only
// that the request was sent; on_probe_local_description_set reports how it ended. A failure is
// returned for on_probe_offer_created to record, since no further callback will come.
Result<> set_local_offer(GstPromise* promise, OfferCallback& callback) {
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    return fail(fmt::format("offer promise failed: {}", static_cast<int>(result)));
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr) return fail("offer promise returned no payload");
  if (auto error = reply_error(reply)) return fail(fmt::format("offer promise error: {}", *error));
  if (!gst_structure_has_field(reply, "offer"))
    return fail("offer promise did not include an offer");
  GstWebRTCSessionDescription* offer = nullptr;
  if (!gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr) ||
      offer == nullptr || offer->sdp == nullptr) {
    if (offer != nullptr) gst_webrtc_session_description_free(offer);
    return fail("offer promise returned an invalid offer");
  }
  std::unique_ptr<GstWebRTCSessionDescription, void (*)(GstWebRTCSessionDescription*)> owned(
      offer, gst_webrtc_session_description_free);
  // Turns the weak reference into a strong one for the length of the emission, or null if
  // webrtcbin is already gone.
  gst::Element element(static_cast<GstElement*>(g_weak_ref_get(&callback.element)));
  if (!element) return fail("webrtcbin dropped before set-local-description");
  GstPromise* next = gst_promise_new_with_change_func(on_probe_local_description_set,
                                                      gst::Box<SharedState>::make(callback.state),
                                                      gst::Box<SharedState>::release);
  g_signal_emit_by_name(element.get(), "set-local-description", offer, next);
  gst_promise_unref(next);
  return {};
}

void on_probe_offer_created(GstPromise* promise, gpointer data) {
  auto& callback = *static_cast<OfferCallback*>(data);
  // Success is reported by the local-description callback.
  if (auto set = set_local_offer(promise, callback); !set) callback.state->finish_offer(set);
}

// Waits until `ready` holds or the deadline passes; false at the deadline.
template <class Ready>
bool wait_until(ProbeState& state, Clock::time_point deadline, Ready ready) {
  std::unique_lock lock(state.mutex);
  // The condition is tested under the lock before sleeping, so an event that arrived before the
  // wait began is not missed.
  return state.changed.wait_until(lock, deadline, [&] { return ready(); });
}

}  // namespace

std::string_view outcome_text(IceProbeOutcome outcome) {
  switch (outcome) {
    case IceProbeOutcome::Complete:
      return "Complete";
    case IceProbeOutcome::TimedOut:
      return "TimedOut";
    case IceProbeOutcome::Failed:
      break;
  }
  return "Failed";
}

// Raises at most one counter in each of the three groups: a UDP candidate with an IPv4 address and
// kind host raises udp, ipv4 and host. An unknown property skips just its own group, so the
// groups' totals can differ.
void count_ice_candidate_line(IceCandidateCounts& counts, std::string_view line) {
  const IceCandidateInfo info = classify_ice_candidate(line);
  if (!info.is_candidate()) return;
  switch (info.transport()) {
    case IceTransport::Udp:
      raise(counts.udp);
      break;
    case IceTransport::Tcp:
      raise(counts.tcp);
      break;
    case IceTransport::Unknown:
      break;
  }
  switch (info.address_family()) {
    case IceAddressFamily::Ipv4:
      raise(counts.ipv4);
      break;
    case IceAddressFamily::Ipv6:
      raise(counts.ipv6);
      break;
    default:
      break;
  }
  switch (info.candidate_kind()) {
    case IceCandidateKind::Host:
      raise(counts.host);
      break;
    case IceCandidateKind::Srflx:
      raise(counts.srflx);
      break;
    case IceCandidateKind::Prflx:
      raise(counts.prflx);
      break;
    case IceCandidateKind::Relay:
      raise(counts.relay);
      break;
    case IceCandidateKind::Unknown:
      break;
  }
}

IceProbeResult probe_ice_gathering(const std::string& stun_url,
                                   std::chrono::milliseconds deadline) {
  // Starts as Failed with zero counts, which is what the early returns below give back.
  IceProbeResult result;
  GError* init_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_error)) {
    if (init_error != nullptr) g_error_free(init_error);
    return result;
  }
  gst::Pipeline pipeline = gst::new_pipeline();
  auto made = create_webrtcbin("ice-probe");
  if (!made) return result;
  gst::Element element = std::move(*made);
  if (!stun_url.empty()) g_object_set(element.get(), "stun-server", stun_url.c_str(), nullptr);
  if (!gst_bin_add(GST_BIN(pipeline.get()), element.get())) {
    return result;
  }

  // Without a transceiver the offer would have no media section and so nothing to gather
  // candidates for.
  gst::Caps caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                     "encoding-name", G_TYPE_STRING, "OPUS", "clock-rate",
                                     G_TYPE_INT, 48000, "payload", G_TYPE_INT, 96, nullptr));
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(element.get(), "add-transceiver",
                        GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &transceiver);
  if (transceiver != nullptr) gst_object_unref(transceiver);

  auto state = std::make_shared<ProbeState>();
  const gulong candidate_handler = g_signal_connect_data(
      element.get(), "on-ice-candidate", G_CALLBACK(count_ice_candidate),
      gst::Box<SharedState>::make(state), &gst::Box<SharedState>::release_closure, GConnectFlags{});
  const gulong gathering_handler = g_signal_connect_data(
      element.get(), "notify::ice-gathering-state", G_CALLBACK(signal_gathering_complete),
      gst::Box<SharedState>::make(state), &gst::Box<SharedState>::release_closure, GConnectFlags{});

  IceProbeOutcome outcome = IceProbeOutcome::Failed;
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    // One deadline covers both waits: if the offer takes 2 of 5 seconds, gathering has 3 left.
    const auto until = Clock::now() + deadline;
    auto callback = std::make_unique<OfferCallback>(state, element.get());
    // The promise owns the callback from here on and deletes it through the destroy function,
    // which may happen after this function has returned.
    GstPromise* promise = gst_promise_new_with_change_func(
        on_probe_offer_created, callback.release(),
        [](gpointer data) { std::unique_ptr<OfferCallback>(static_cast<OfferCallback*>(data)); });
    g_signal_emit_by_name(element.get(), "create-offer", nullptr, promise);
    const bool offered = wait_until(*state, until, [&] { return state->offer.has_value(); });
    gst_promise_unref(promise);
    std::optional<Result<>> offer;
    {
      std::lock_guard lock(state->mutex);
      // Copied under the lock because after a timeout a callback may still be storing its result.
      // The value of offered decides the outcome, so a result arriving that late is ignored.
      offer = state->offer;
    }
    if (!offered) {
      outcome = IceProbeOutcome::TimedOut;
    } else if (*offer) {
      // Error texts of the offer step never leave the probe.
      outcome = wait_until(*state, until, [&] { return state->gathering_complete; })
                    ? IceProbeOutcome::Complete
                    : IceProbeOutcome::TimedOut;
    }
  }
  g_signal_handler_disconnect(element.get(), candidate_handler);
  g_signal_handler_disconnect(element.get(), gathering_handler);
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  {
    // A handler already running on another thread may outlast the disconnect, so the lock is still
    // needed. Counts gathered before a timeout or failure are returned too.
    std::lock_guard lock(state->mutex);
    result.counts = state->counts;
  }
  result.outcome = outcome;
  return result;
}

}  // namespace zorvel::network_diagnostics
