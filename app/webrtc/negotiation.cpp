/*
 * Drives the offer and answer exchange of a webrtcbin element, reports its connection states and
 * carries ICE candidates both ways. Each negotiation step is a GstPromise whose callback starts
 * the next: a host creates an offer, installs it, sends it and later installs the answer, while a
 * viewer installs the offer, then creates, installs and sends its answer. What a step needs
 * travels in a state struct owned by its promise. A failure ends the chain and goes out on the
 * failure channel. create_webrtcbin makes the element and settles its ICE options before any of
 * this starts.
 */
#include "app/webrtc/negotiation.h"

#include <dlfcn.h>
#include <fmt/format.h>
#include <gst/sdp/sdp.h>
#include <nice/agent.h>

#include <mutex>
#include <utility>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/media_diagnostics/progress.h"
#include "app/webrtc.h"
#include "app/webrtc/certificate.h"
#include "platform/console.h"
#include "platform/env.h"
#include "signal/client.h"

namespace zorvel {
namespace {

// ---- Promise plumbing ----

// A promise whose change function runs `body` once with the promise; the state goes with the
// promise's destroy notification, also when the function never ran.
template <class State>
struct PromiseBox {
  State state;
  // A plain function pointer that captures nothing; what it needs is in `state`, which it may move
  // from.
  void (*body)(GstPromise*, State&);
};

// GStreamer calls this when the promise is replied to, interrupted or expired, in the thread that
// does so. `body` therefore has to look at the result before it uses a reply.
template <class State>
void promise_changed(GstPromise* promise, gpointer data) {
  auto& box = *static_cast<PromiseBox<State>*>(data);
  box.body(promise, box.state);
}

// Returns a promise with one reference for the caller. webrtcbin takes its own when the promise is
// passed to a signal, so the callers here drop theirs right after emitting.
template <class State>
GstPromise* make_promise(State state, void (*body)(GstPromise*, State&)) {
  auto box = std::make_unique<PromiseBox<State>>(PromiseBox<State>{std::move(state), body});
  return gst_promise_new_with_change_func(promise_changed<State>, box.release(),
                                          &gst::Box<PromiseBox<State>>::release);
}

std::string promise_result_name(GstPromiseResult result) {
  switch (result) {
    case GST_PROMISE_RESULT_INTERRUPTED:
      return "Interrupted";
    case GST_PROMISE_RESULT_EXPIRED:
      return "Expired";
    case GST_PROMISE_RESULT_PENDING:
      return "Other(Pending)";
    case GST_PROMISE_RESULT_REPLIED:
      return "Replied";
  }
  // Reached only by a value outside the enumeration.
  return fmt::format("Other({})", static_cast<int>(result));
}

// The description under `field` of a reply: none when there is no such field, an error text
// when it is not a usable description.
enum class DescriptionLookup { Missing, Invalid, Found };
// On Found, `out` owns a copy of the description, independent of the reply. Missing and Invalid
// leave `out` as it was.
DescriptionLookup reply_description(const GstStructure* reply, const char* field,
                                    SessionDescription& out) {
  if (reply == nullptr || !gst_structure_has_field(reply, field)) return DescriptionLookup::Missing;
  if (gst_structure_get_field_type(reply, field) != GST_TYPE_WEBRTC_SESSION_DESCRIPTION) {
    return DescriptionLookup::Invalid;
  }
  GstWebRTCSessionDescription* description = nullptr;
  gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  if (description == nullptr || description->sdp == nullptr) {
    // A description without SDP is still an allocated copy, and `out` has not taken it.
    if (description != nullptr) gst_webrtc_session_description_free(description);
    return DescriptionLookup::Invalid;
  }
  out.reset(description);
  return DescriptionLookup::Found;
}

void send_failure(const FailureSender& failures, std::string peer, std::string reason) {
  // Dropped silently once the session has stopped reading.
  (void)failures.push(ViewerFailure{std::move(peer), std::move(reason)});
}

// ---- Host chain ----

struct OfferCreated {
  std::string peer;
  FailureSender failures;
  SignalSink outbound;
  // Holds a reference, so that the element still exists when the callback goes on to install the
  // offer.
  gst::Element webrtcbin;
};
// The offer's text waits here until webrtcbin has installed the offer, and is sent only then.
struct LocalOfferInstalled {
  std::string peer;
  std::string sdp;
  SignalSink outbound;
  FailureSender failures;
};
struct RemoteAnswerInstalled {
  std::string peer;
  FailureSender failures;
  std::int64_t hwnd = 0;
};

// Sending waits for the installation, so that an answer cannot arrive before the element has the
// offer it belongs to.
void on_local_offer_installed(GstPromise* promise, LocalOfferInstalled& state) {
  if (auto reply = promise_reply(promise, "installing local offer"); !reply) {
    send_failure(state.failures, state.peer, reply.error().message());
    return;
  }
  state.outbound(Signal{Signal::Sdp{state.peer, "offer", std::move(state.sdp)}});
}

// Takes the offer out of the reply, keeps its text for sending and asks the element to install it;
// on_local_offer_installed goes on from there. Every early return has sent one failure, so the
// session always learns that the chain has ended.
void on_offer_created(GstPromise* promise, OfferCreated& state) {
  auto reply = promise_reply(promise, "creating offer");
  if (!reply) {
    send_failure(state.failures, state.peer, reply.error().message());
    return;
  }
  SessionDescription offer;
  switch (reply_description(*reply, "offer", offer)) {
    case DescriptionLookup::Missing:
      send_failure(state.failures, state.peer, "creating offer returned no description");
      return;
    case DescriptionLookup::Invalid:
      send_failure(state.failures, state.peer, "creating offer returned an invalid description");
      return;
    case DescriptionLookup::Found:
      break;
  }
  std::string sdp = session_description_text(offer.get());
  GstPromise* next =
      make_promise(LocalOfferInstalled{state.peer, std::move(sdp), state.outbound, state.failures},
                   on_local_offer_installed);
  // webrtcbin copies the description, so `offer` may be freed when this function returns, even if
  // the installation is still to come.
  g_signal_emit_by_name(state.webrtcbin.get(), "set-local-description", offer.get(), next);
  gst_promise_unref(next);
  // Let go now, not when the promise is destroyed, so that a promise that lives longer does not
  // hold the element.
  state.webrtcbin.reset();
}

// The end of the host chain: nothing follows but the console line. The failure text gets a second
// prefix, so a refused answer reads "could not install answer: installing remote answer failed:
// ...".
void on_remote_answer_installed(GstPromise* promise, RemoteAnswerInstalled& state) {
  if (auto reply = promise_reply(promise, "installing remote answer"); !reply) {
    send_failure(state.failures, state.peer,
                 fmt::format("could not install answer: {}", reply.error().message()));
    return;
  }
  // The captured window needs no redraw here: X11 capture polls the window's contents.
  console::out_line(streaming_to_line(state.peer));
}

// ---- Viewer chain ----

struct RemoteOfferInstalled {
  gst::Element webrtcbin;
  SignalSink outbound;
  FailureSender failures;
  StageHooksRef stage;
};
struct AnswerCreated {
  FailureSender failures;
  SignalSink outbound;
  gst::Element webrtcbin;
  StageHooksRef stage;
};
// The answer's text waits here until the answer is installed. No element is kept, as this step
// needs none.
struct LocalAnswerInstalled {
  std::string sdp;
  StageHooksRef stage;
  SignalSink outbound;
  FailureSender failures;
};

// For the viewer's steps, which report to the stage as well as to the session. The failure carries
// an empty peer, where the host chain names its viewer.
void negotiation_failed(const StageHooksRef& stage, const FailureSender& failures,
                        std::string reason) {
  report_stage(stage, StageEvent::NegotiationFailed);
  send_failure(failures, "", std::move(reason));
}

void on_local_answer_installed(GstPromise* promise, LocalAnswerInstalled& state) {
  if (auto reply = promise_reply(promise, "installing local answer"); !reply) {
    negotiation_failed(state.stage, state.failures, reply.error().message());
    return;
  }
  // Reported before sending, so a lost signalling connection shows as SignalingFailed after an
  // installed answer and not as a failed negotiation.
  report_stage(state.stage, StageEvent::SdpAnswerInstalled);
  if (!state.outbound(Signal{Signal::Sdp{"", "answer", std::move(state.sdp)}})) {
    report_stage(state.stage, StageEvent::SignalingFailed);
    send_failure(state.failures, "", "could not send viewer answer");
  }
}

void on_answer_created(GstPromise* promise, AnswerCreated& state) {
  auto reply = promise_reply(promise, "creating answer");
  if (!reply) {
    negotiation_failed(state.stage, state.failures, reply.error().message());
    return;
  }
  SessionDescription answer;
  switch (reply_description(*reply, "answer", answer)) {
    case DescriptionLookup::Missing:
      negotiation_failed(state.stage, state.failures, "creating answer returned no description");
      return;
    case DescriptionLookup::Invalid:
      negotiation_failed(state.stage, state.failures,
                         "creating answer returned an invalid description");
      return;
    case DescriptionLookup::Found:
      break;
  }
  // Has to come before the text is made and the answer installed, so that the host and the element
  // are given the same fingerprint. The element must have got its certificate from
  // use_dtls_certificate by now; one that has none keeps the fingerprint webrtcbin wrote.
  put_fingerprint(state.webrtcbin.get(), answer->sdp);
  std::string sdp = session_description_text(answer.get());
  GstPromise* next = make_promise(
      LocalAnswerInstalled{std::move(sdp), state.stage, state.outbound, state.failures},
      on_local_answer_installed);
  g_signal_emit_by_name(state.webrtcbin.get(), "set-local-description", answer.get(), next);
  gst_promise_unref(next);
  // As in on_offer_created, the element and the stage hooks are let go here, not when the promise
  // is destroyed.
  state.webrtcbin.reset();
  state.stage.reset();
}

void on_remote_offer_installed(GstPromise* promise, RemoteOfferInstalled& state) {
  if (auto reply = promise_reply(promise, "installing remote offer"); !reply) {
    negotiation_failed(state.stage, state.failures,
                       fmt::format("could not install host offer: {}", reply.error().message()));
    return;
  }
  report_stage(state.stage, StageEvent::SdpOfferInstalled);
  // The raw pointer is read first, because the reference moves into the next step's state, which
  // keeps the element alive for the emission.
  GstElement* element = state.webrtcbin.get();
  GstPromise* next = make_promise(
      AnswerCreated{state.failures, state.outbound, std::move(state.webrtcbin), state.stage},
      on_answer_created);
  g_signal_emit_by_name(element, "create-answer", nullptr, next);
  gst_promise_unref(next);
}

// ---- State notifications ----

struct StateWatch {
  std::string tag;
  std::string state_role;
  StageHooksRef stage;
  // Both callbacks are set only for the "connection-state" watch; the two ICE watches get null
  // ones, so that one change is not passed on several times.
  std::function<void()> on_connected;
  std::function<void(std::string)> on_failed;
};

int read_enum(GObject* object, const char* property) {
  // Starts at 0, since g_object_get leaves it untouched when the property cannot be read.
  gint value = 0;
  g_object_get(object, property, &value, nullptr);
  return value;
}

void on_ice_connection_state(GObject* object, GParamSpec* /*spec*/, gpointer data) {
  const auto& watch = gst::Box<StateWatch>::get(data);
  // The notification carries no value, so the state is read back from the element. If it has moved
  // on in the meantime, the newer state is the one reported.
  const int state = read_enum(object, "ice-connection-state");
  const std::string name = ice_connection_state_name(state);
  console::out_line(fmt::format("[{}] ice: {}", watch.tag, name));
  record_state_event("ice-state", watch.state_role, name);
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      report_stage(watch.stage, StageEvent::IceChecking);
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    // Completed follows Connected once the checks are over, so both mean a working path.
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      report_stage(watch.stage, StageEvent::IceConnected);
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      report_stage(watch.stage, StageEvent::NetworkFailed);
      break;
    // Disconnected lands here and reports nothing to the stage, as ICE can recover from it.
    default:
      break;
  }
}

void on_ice_gathering_state(GObject* object, GParamSpec* /*spec*/, gpointer data) {
  const auto& watch = gst::Box<StateWatch>::get(data);
  const int state = read_enum(object, "ice-gathering-state");
  const std::string name = ice_gathering_state_name(state);
  console::out_line(fmt::format("[{}] gathering: {}", watch.tag, name));
  record_state_event("ice-gathering-state", watch.state_role, name);
  // Complete reports the same stage, which covers a read that finds the gathering already
  // finished.
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ||
      state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    report_stage(watch.stage, StageEvent::IceGathering);
  }
}

// The only watch that calls back into the session. State 4, for example, is named "Failed" and
// passes on "peer connection entered Failed". A connection may go through Failed and then Closed,
// so on_failed has to bear a second call.
void on_peer_connection_state(GObject* object, GParamSpec* /*spec*/, gpointer data) {
  const auto& watch = gst::Box<StateWatch>::get(data);
  const int state = read_enum(object, "connection-state");
  const std::string name = peer_connection_state_name(state);
  console::out_line(fmt::format("[{}] peer connection: {}", watch.tag, name));
  record_state_event("peer-connection-state", watch.state_role, name);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    report_stage(watch.stage, StageEvent::PeerConnected);
    if (watch.on_connected) watch.on_connected();
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
             state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    report_stage(watch.stage, StageEvent::NetworkFailed);
    if (watch.on_failed) watch.on_failed(fmt::format("peer connection entered {}", name));
  }
}

// "connection-state" becomes the detailed signal "notify::connection-state", which fires for that
// property alone. Each connection gets a box of its own, released with the handler's closure, so
// the handlers share no state that one could free under another.
void connect_notify(GstElement* element, const char* property, GCallback callback,
                    StateWatch state) {
  const std::string signal = fmt::format("notify::{}", property);
  g_signal_connect_data(element, signal.c_str(), callback, gst::Box<StateWatch>::make(state),
                        reinterpret_cast<GClosureNotify>(+&gst::Box<StateWatch>::release_closure),
                        GConnectFlags{});
}

// Catches a transceiver whose kind becomes video only after on_new_transceiver_nack has looked at
// it.
void on_transceiver_kind(GObject* object, GParamSpec* /*spec*/, gpointer /*data*/) {
  if (read_enum(object, "kind") == GST_WEBRTC_KIND_VIDEO) {
    set_do_nack(GST_WEBRTC_RTP_TRANSCEIVER(object));
  }
}

// ---- ICE ----

struct LocalCandidates {
  std::string peer;
  DiagnosticsRole role;
  SignalSink outbound;
};

// Chooses only what the diagnostics record; on_local_ice_candidate passes the line on whatever the
// answer is.
IceCandidateAction local_action(IceCandidateInfo info) {
  if (info.is_candidate()) return IceCandidateAction::Gathered;
  if (info.line == IceCandidateInfo::kEndOfCandidates) return IceCandidateAction::EndOfCandidates;
  return IceCandidateAction::Invalid;
}

// "on-ice-candidate" hands its arguments through a marshaller, so a malformed emission can only
// show as a null candidate text.
void on_local_ice_candidate(GstElement* /*webrtcbin*/, guint mline, gchar* candidate,
                            gpointer data) {
  if (candidate == nullptr) {
    console::err_line(kMalformedIceCallback);
    return;
  }
  auto& state = gst::Box<LocalCandidates>::get(data);
  const IceCandidateInfo info = classify_ice_candidate(candidate);
  // Each candidate is recorded twice, first as gathered and then by whether signalling took it, so
  // that one lost to a closed connection can be told from one never found.
  record_ice_candidate(state.role, IceDirection::Local, local_action(info), mline, info);
  const bool sent = state.outbound(Signal{Signal::Ice{state.peer, mline, candidate}});
  record_ice_candidate(state.role, IceDirection::Local,
                       sent ? IceCandidateAction::Signalled : IceCandidateAction::SignallingClosed,
                       mline, info);
}

template <class T>
GClosureNotify box_closure_notify() {
  return reinterpret_cast<GClosureNotify>(+&gst::Box<T>::release_closure);
}

// ---- ICE address restriction ----

std::vector<std::string> split_addresses(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // `<=` lets `start` equal the size, as it does after a trailing comma: "a," then gives an empty
  // last item, which is dropped. "a, ,b" gives "a" and "b", and an empty text gives nothing.
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    std::string_view item =
        text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// Reduces the sender's result to yes or no: true means the message was taken for sending, and the
// error's text is dropped.
SignalSink signal_sink(SignalSender sender) {
  return [sender = std::move(sender)](Signal message) {
    return sender.send(std::move(message)).has_value();
  };
}

// Three cases: an unset variable gives the default server, one set to an empty text turns STUN
// off, and any other text is used as it stands.
std::optional<std::string> stun_server_setting() {
  auto value = env_text("ZORVEL_STUN_SERVER");
  if (!value) return std::string(kDefaultStunServer);
  if (value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> stun_server_uri() {
  auto server = stun_server_setting();
  if (!server) return std::nullopt;
  return "stun://" + *server;
}

namespace {

// libnice's address calls, from the copy webrtcbin's ICE plugin has already loaded. Linking it
// into the media module would load it, with its UPnP, HTTP and Kerberos chain, on the way to
// the DTLS certificate that a first answer waits for; the ICE plugin loads it on a thread of
// its own instead.
struct NiceCalls {
  decltype(&nice_address_init) init = nullptr;
  decltype(&nice_address_set_from_string) parse = nullptr;
  decltype(&nice_agent_add_local_address) add_local = nullptr;
};

// Looked up on first use and then kept, a failure included: without the library all three pointers
// stay null and no later call tries again. The static's initialization is guarded, so threads may
// get here together.
const NiceCalls& nice_calls() {
  static const NiceCalls calls = [] {
    NiceCalls found;
    // The handle is never closed: the library stays loaded with the ICE plugin.
    void* library = ::dlopen("libnice.so.10", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return found;
    found.init = reinterpret_cast<decltype(found.init)>(::dlsym(library, "nice_address_init"));
    found.parse =
        reinterpret_cast<decltype(found.parse)>(::dlsym(library, "nice_address_set_from_string"));
    found.add_local = reinterpret_cast<decltype(found.add_local)>(
        ::dlsym(library, "nice_agent_add_local_address"));
    return found;
  }();
  return calls;
}

// The libnice agent under webrtcbin's ICE object, with a reference for the caller; null when
// the ICE object has none.
GObject* nice_agent_of(GstElement* webrtcbin) {
  // Both reads hand out references. The ICE object's is dropped as soon as the agent is read; the
  // agent's goes to the caller, who has to release it.
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return nullptr;
  GObject* agent = nullptr;
  // Looked up first, because an ICE object of another kind may lack the property, and GObject
  // would print a warning when asked for it.
  if (gst::find_property(ice, "agent") != nullptr) g_object_get(ice, "agent", &agent, nullptr);
  g_object_unref(ice);
  return agent;
}

// libnice sends one connectivity check each 20 ms; ICE allows one each 5 ms, and a join waits
// for every pair checked before the working one.
constexpr guint kIceCheckPacingMs = 5;

// With ten pairs to try, the last check starts after about 50 ms instead of 200 ms. Without an
// agent or the property the pacing stays as it is. The constant is a guint because g_object_set
// takes its values as untyped variadic arguments, which must match the property's type.
void pace_ice_checks(GstElement* webrtcbin) {
  GObject* agent = nice_agent_of(webrtcbin);
  if (agent == nullptr) return;
  if (gst::find_property(agent, "stun-pacing-timer") != nullptr) {
    g_object_set(agent, "stun-pacing-timer", kIceCheckPacingMs, nullptr);
  }
  g_object_unref(agent);
}

}  // namespace

// Has to run before gathering starts, since addresses added later would miss it. Without the
// variable the agent is left to find the local addresses by itself.
void restrict_ice_addresses(GstElement* webrtcbin) {
  auto setting = env_text("ZORVEL_ICE_LOCAL_ADDRESSES");
  if (!setting) return;
  const NiceCalls& nice = nice_calls();
  // All three functions are used together, so a partly filled set is treated like a missing
  // library.
  if (nice.init == nullptr || nice.parse == nullptr || nice.add_local == nullptr) return;
  GObject* agent = nice_agent_of(webrtcbin);
  if (agent == nullptr) return;
  // Gathering held to the given addresses wants no router mapping either, and the UPnP stack
  // would bind a listener of its own on one of them, racing other programs for the port.
  g_object_set(agent, "upnp", FALSE, nullptr);
  for (const auto& address : split_addresses(*setting)) {
    NiceAddress local;
    nice.init(&local);
    // Text that does not parse as an address is skipped. libnice copies the address it is given,
    // so a local variable is enough. If no item parses, none is added and the agent goes on
    // finding addresses by itself.
    if (nice.parse(&local, address.c_str())) {
      nice.add_local(reinterpret_cast<NiceAgent*>(agent), &local);
    }
  }
  g_object_unref(agent);
}

Result<gst::Element> create_webrtcbin(std::string_view name) {
  // A string_view need not end in a zero byte, which the C function relies on.
  const std::string element_name(name);
  auto element = gst::take_floating(gst_element_factory_make("webrtcbin", element_name.c_str()));
  if (!element) {
    return fail(Error("no element factory named \"webrtcbin\"").context("webrtcbin missing"));
  }
  // Puts all media on one transport, so a peer needs one ICE and one DTLS connection instead of
  // one for each stream.
  if (!gst::set_property(element.get(), "bundle-policy", "max-bundle")) {
    return fail(Error("bundle-policy \"max-bundle\" refused").context("webrtcbin missing"));
  }
  if (auto uri = stun_server_uri())
    g_object_set(element.get(), "stun-server", uri->c_str(), nullptr);
  // Both calls come before the element is handed out, and so before it can start to gather or
  // check anything.
  restrict_ice_addresses(element.get());
  pace_ice_checks(element.get());
  return element;
}

namespace {
// The names stand in the order of GStreamer's enumeration, so the state is the index: 2 gives
// "Connected" for an ICE connection. A negative value or one past the end, such as 9, gives
// "__Unknown(9)" rather than a read outside the list.
std::string enum_name(int state, std::initializer_list<const char*> names) {
  if (state >= 0 && static_cast<std::size_t>(state) < names.size()) {
    return names.begin()[state];
  }
  return fmt::format("__Unknown({})", state);
}
}  // namespace

std::string ice_connection_state_name(int state) {
  return enum_name(
      state, {"New", "Checking", "Connected", "Completed", "Failed", "Disconnected", "Closed"});
}
std::string peer_connection_state_name(int state) {
  return enum_name(state, {"New", "Connecting", "Connected", "Disconnected", "Failed", "Closed"});
}
std::string ice_gathering_state_name(int state) {
  return enum_name(state, {"New", "Gathering", "Complete"});
}

// To be called before negotiation starts, since only changes from now on are seen.
void watch_peer_states(GstElement* webrtcbin, std::string tag, std::string state_role,
                       const DiagnosticsRole& role, std::function<void()> on_connected,
                       std::function<void(std::string)> on_failed, StageHooksRef stage) {
  guint major = 0, minor = 0, micro = 0, nano = 0;
  gst_version(&major, &minor, &micro, &nano);
  json::Writer versions;
  versions.begin_object().key("gst_major").number(major).key("gst_minor").number(minor);
  versions.key("gst_micro").number(micro).key("gst_nano").number(nano).end_object();
  record_media_event("ice-runtime", *role.text, json::Fragment{versions.take()});
  // Copied before the last connection below moves the originals away; that one has to stay last.
  const StateWatch copy{tag, state_role, stage, nullptr, nullptr};
  connect_notify(webrtcbin, "ice-connection-state", G_CALLBACK(on_ice_connection_state), copy);
  connect_notify(webrtcbin, "ice-gathering-state", G_CALLBACK(on_ice_gathering_state), copy);
  connect_notify(webrtcbin, "connection-state", G_CALLBACK(on_peer_connection_state),
                 StateWatch{std::move(tag), std::move(state_role), std::move(stage),
                            std::move(on_connected), std::move(on_failed)});
}

void set_do_nack(GstWebRTCRTPTransceiver* transceiver) {
  gst::set_property(transceiver, "do-nack", true);
}

void on_new_transceiver_nack(GstElement* /*webrtcbin*/, GstWebRTCRTPTransceiver* transceiver,
                             gpointer /*data*/) {
  // The kind may already be known or still be unset when the transceiver is announced, so it is
  // checked now and watched from here on. Setting the property twice does no harm.
  if (read_enum(G_OBJECT(transceiver), "kind") == GST_WEBRTC_KIND_VIDEO) set_do_nack(transceiver);
  g_signal_connect(transceiver, "notify::kind", G_CALLBACK(on_transceiver_kind), nullptr);
}

void connect_ice_candidate_handler(GstElement* webrtcbin, SignalSink outbound, std::string peer,
                                   DiagnosticsRole role) {
  g_signal_connect_data(webrtcbin, "on-ice-candidate", G_CALLBACK(on_local_ice_candidate),
                        gst::Box<LocalCandidates>::make(
                            LocalCandidates{std::move(peer), std::move(role), std::move(outbound)}),
                        box_closure_notify<LocalCandidates>(), GConnectFlags{});
}

// Text that is neither a candidate nor the end marker is recorded as invalid and never reaches
// webrtcbin.
void add_remote_ice_candidate(GstElement* webrtcbin, std::uint32_t mline, std::string candidate,
                              const DiagnosticsRole& role) {
  const IceCandidateInfo info = classify_ice_candidate(candidate);
  if (!info.is_candidate() && info.line != IceCandidateInfo::kEndOfCandidates) {
    record_ice_candidate(role, IceDirection::Remote, IceCandidateAction::Invalid, mline, info);
    return;
  }
  record_ice_candidate(
      role, IceDirection::Remote,
      info.is_candidate() ? IceCandidateAction::Signalled : IceCandidateAction::EndOfCandidates,
      mline, info);
  // Written before the emission, which returns nothing, so it says that the candidate was handed
  // over and not that it was accepted.
  record_ice_candidate(role, IceDirection::Remote, IceCandidateAction::Submitted, mline, info);
  g_signal_emit_by_name(webrtcbin, "add-ice-candidate", static_cast<guint>(mline),
                        candidate.c_str());
}

// In a promise's change function the promise is already settled, so the wait returns at once;
// elsewhere it blocks. The reply belongs to the promise and is valid only as long as that is. A
// null reply is a success: the installing steps accept it, while reply_description calls it
// Missing.
Result<const GstStructure*> promise_reply(GstPromise* promise, std::string_view step) {
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    return fail(fmt::format("{} promise failed: {}", step, promise_result_name(result)));
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr) return nullptr;
  // webrtcbin reports a refused step as a normal reply with an "error" field, so the promise's
  // result alone does not show it.
  if (gst_structure_get_field_type(reply, "error") == G_TYPE_ERROR) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    if (error != nullptr) {
      // gst_structure_get made a copy of the error, which is freed here once its text has been
      // taken.
      gst::GErrorPtr owned(error);
      return fail(fmt::format("{} failed: {}", step, gst::error_text(error)));
    }
  }
  return reply;
}

std::string streaming_to_line(std::string_view peer) {
  return fmt::format("[host] streaming to {}", peer);
}

// The start of the host chain. Returns without waiting for the offer; what comes of it arrives
// later through `outbound` or `failures`, on a GStreamer thread.
void start_offer(GstElement* webrtcbin, std::string peer, SignalSink outbound,
                 FailureSender failures) {
  GstPromise* promise = make_promise(
      OfferCreated{std::move(peer), std::move(failures), std::move(outbound), gst::ref(webrtcbin)},
      on_offer_created);
  // The null stands for the options, of which none are given.
  g_signal_emit_by_name(webrtcbin, "create-offer", nullptr, promise);
  gst_promise_unref(promise);
}

void install_remote_answer(GstElement* webrtcbin, SessionDescription answer, std::string peer,
                           FailureSender failures, std::int64_t hwnd) {
  GstPromise* promise =
      make_promise(RemoteAnswerInstalled{std::move(peer), std::move(failures), hwnd},
                   on_remote_answer_installed);
  g_signal_emit_by_name(webrtcbin, "set-remote-description", answer.get(), promise);
  gst_promise_unref(promise);
}

// The start of the viewer chain, which runs on through on_remote_offer_installed and
// on_answer_created to on_local_answer_installed. The state takes its own reference to the
// element, so the caller may drop its reference meanwhile.
void install_remote_offer(GstElement* webrtcbin, SessionDescription offer, SignalSink outbound,
                          FailureSender failures, StageHooksRef stage) {
  GstPromise* promise = make_promise(RemoteOfferInstalled{gst::ref(webrtcbin), std::move(outbound),
                                                          std::move(failures), std::move(stage)},
                                     on_remote_offer_installed);
  g_signal_emit_by_name(webrtcbin, "set-remote-description", offer.get(), promise);
  gst_promise_unref(promise);
}

// Fits the on_failed callback of watch_peer_states. It keeps its own peer name and sender, so it
// can be called after the caller has gone, and each call sends one failure.
std::function<void(std::string)> report_viewer_failure(std::string peer, FailureSender failures) {
  return [peer = std::move(peer), failures = std::move(failures)](std::string reason) {
    send_failure(failures, peer, std::move(reason));
  };
}

std::function<void()> notify_once(std::function<void()> wake) {
  // Shared, because copying a std::function copies what it holds: with a flag in each copy, every
  // copy could fire once. The exchange lets exactly one caller through when several threads call
  // together.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [fired, wake = std::move(wake)] {
    if (!fired->exchange(true) && wake) wake();
  };
}

// Makes a promise that reports to `done` how setting a local description went, for a caller
// outside the two chains. An interrupted or expired promise is reported as a failure too.
GstPromise* probe_local_description_promise(ProbeResultSlot done) {
  struct Slot {
    std::mutex mutex;
    ProbeResultSlot done;
  };
  auto slot = std::make_shared<Slot>();
  slot->done = std::move(done);
  return make_promise(
      std::move(slot), +[](GstPromise* promise, std::shared_ptr<Slot>& state) {
        // Starts as a success; a reply without an error, or no reply structure at all, leaves it
        // so.
        Result<> result;
        const GstPromiseResult outcome = gst_promise_wait(promise);
        if (outcome != GST_PROMISE_RESULT_REPLIED) {
          result = fail(fmt::format("set-local promise failed: {}", promise_result_name(outcome)));
        } else if (const GstStructure* reply = gst_promise_get_reply(promise);
                   reply != nullptr &&
                   gst_structure_get_field_type(reply, "error") == G_TYPE_ERROR) {
          GError* error = nullptr;
          gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
          if (error != nullptr) {
            gst::GErrorPtr owned(error);
            result = fail(fmt::format("set-local promise error: {}", gst::error_text(error)));
          }
        }
        ProbeResultSlot done;
        {
          // Moved out under the lock and cleared, so that `done` runs once at most. It is called
          // after the lock is released, and so may take its time without holding the mutex.
          std::lock_guard lock(state->mutex);
          done = std::move(state->done);
          state->done = nullptr;
        }
        if (done) done(std::move(result));
      });
}

}  // namespace zorvel
