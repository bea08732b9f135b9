#include "app/webrtc/transport.h"

#include <fmt/format.h>
#include <gst/video/video.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "app/gst/bus.h"
#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/state.h"
#include "app/media_diagnostics/progress.h"
#include "app/media_diagnostics/webrtc_monitor.h"
#include "app/media_diagnostics/writer.h"
#include "app/peer.h"
#include "app/pipeline.h"
#include "app/record.h"
#include "app/webrtc.h"
#include "app/webrtc/negotiation.h"
#include "app/webrtc/warm_up.h"
#include "platform/console.h"
#include "platform/x11.h"

namespace zorvel {

// How the in-process negotiation and connection went, for the run's verdict.
struct LoopbackNegotiation {
  std::mutex mutex;
  std::optional<std::string> failure;
  // The sending encoder, for the keyframe that starts the stream once the connection is up.
  std::unique_ptr<gst::WeakRef> encoder;
  std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
  // Set by the first captured picture: without one there is nothing to connect for, and the
  // missing picture is the reason to give.
  std::shared_ptr<std::atomic<bool>> captured = std::make_shared<std::atomic<bool>>(false);

  void failed(std::string reason) {
    std::lock_guard lock(mutex);
    if (!failure) failure = std::move(reason);
  }
  std::optional<std::string> take() {
    std::lock_guard lock(mutex);
    return failure;
  }
};

namespace {

using namespace std::chrono_literals;

constexpr auto kDrainLimit = 5s;

struct PeerPair {
  PeerPair(GstElement* s, GstElement* r, std::shared_ptr<LoopbackNegotiation> o)
      : sender(s), receiver(r), outcome(std::move(o)) {}
  gst::WeakRef sender;
  gst::WeakRef receiver;
  std::shared_ptr<LoopbackNegotiation> outcome;
};

void destroy_pair(gpointer data, GClosure*) { gst::Box<PeerPair>::release(data); }

PeerPair* copy_pair(PeerPair& from) {
  auto sender = from.sender.lock();
  auto receiver = from.receiver.lock();
  return std::make_unique<PeerPair>(sender.get(), receiver.get(), from.outcome).release();
}

void to_receiver(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (candidate == nullptr) return;
  if (auto receiver = static_cast<PeerPair*>(data)->receiver.lock()) {
    g_signal_emit_by_name(receiver.get(), "add-ice-candidate", mline, candidate);
  }
}

void to_sender(GstElement*, guint mline, gchar* candidate, gpointer data) {
  if (candidate == nullptr) return;
  if (auto sender = static_cast<PeerPair*>(data)->sender.lock()) {
    g_signal_emit_by_name(sender.get(), "add-ice-candidate", mline, candidate);
  }
}

// The description under `field` of a settled promise, or none.
SessionDescription reply_of(GstPromise* promise, const char* field) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return nullptr;
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr ||
      gst_structure_get_field_type(reply, field) != GST_TYPE_WEBRTC_SESSION_DESCRIPTION) {
    return nullptr;
  }
  GstWebRTCSessionDescription* description = nullptr;
  gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
  return SessionDescription(description);
}

void destroy_promise_pair(gpointer data) { gst::Box<PeerPair>::release(data); }

void on_loopback_answer_created(GstPromise* promise, gpointer data) {
  auto& pair = *static_cast<PeerPair*>(data);
  SessionDescription answer = reply_of(promise, "answer");
  auto sender = pair.sender.lock();
  auto receiver = pair.receiver.lock();
  if (!sender || !receiver) return;
  if (!answer) {
    console::err_line(kAnswerFailed);
    pair.outcome->failed("answer failed");
    return;
  }
  g_signal_emit_by_name(receiver.get(), "set-local-description", answer.get(), nullptr);
  g_signal_emit_by_name(sender.get(), "set-remote-description", answer.get(), nullptr);
  console::out_line(kNegotiationComplete);
}

void on_loopback_offer_created(GstPromise* promise, gpointer data) {
  auto& pair = *static_cast<PeerPair*>(data);
  SessionDescription offer = reply_of(promise, "offer");
  auto sender = pair.sender.lock();
  auto receiver = pair.receiver.lock();
  if (!sender || !receiver) return;
  if (!offer) {
    console::err_line(kOfferFailed);
    pair.outcome->failed("offer failed");
    return;
  }
  g_signal_emit_by_name(sender.get(), "set-local-description", offer.get(), nullptr);
  g_signal_emit_by_name(receiver.get(), "set-remote-description", offer.get(), nullptr);
  GstPromise* next = gst_promise_new_with_change_func(on_loopback_answer_created, copy_pair(pair),
                                                      destroy_promise_pair);
  g_signal_emit_by_name(receiver.get(), "create-answer", nullptr, next);
  gst_promise_unref(next);
}

void on_negotiation_needed(GstElement*, gpointer data) {
  auto& pair = *static_cast<PeerPair*>(data);
  auto sender = pair.sender.lock();
  auto receiver = pair.receiver.lock();
  if (!sender || !receiver) return;
  GstPromise* promise = gst_promise_new_with_change_func(on_loopback_offer_created, copy_pair(pair),
                                                         destroy_promise_pair);
  g_signal_emit_by_name(sender.get(), "create-offer", nullptr, promise);
  gst_promise_unref(promise);
}

// The keyframe the encoder began with went out before the connection was up and was lost, and
// the receiver's own request comes round only with its next RTCP report: once connected, the
// sender asks for one itself.
constexpr int kStartingKeyframes = 2;

void start_with_keyframe(GstElement* sender, gpointer data) {
  auto encoder = gst::Box<std::shared_ptr<LoopbackNegotiation>>::get(data)->encoder->lock();
  if (!encoder) return;
  grant_prompt_keyframes(encoder.get(), kStartingKeyframes);
  GstIterator* pads = gst_element_iterate_sink_pads(sender);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    gst_pad_push_event(GST_PAD(g_value_get_object(&item)),
                       gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
}

GstPadProbeReturn note_captured(GstPad*, GstPadProbeInfo*, gpointer data) {
  gst::Box<std::shared_ptr<std::atomic<bool>>>::get(data)->store(true, std::memory_order_release);
  return GST_PAD_PROBE_REMOVE;
}

void on_connection_state(GObject* object, GParamSpec*, gpointer data) {
  gint state = 0;
  g_object_get(object, "connection-state", &state, nullptr);
  auto& pair = *static_cast<PeerPair*>(data);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED) {
    pair.outcome->failed("peer connection entered Failed");
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    auto sender = pair.sender.lock();
    if (!sender || G_OBJECT(sender.get()) != object) return;
    pair.outcome->connected->store(true, std::memory_order_release);
    // Off the thread that reports the state, which must not wait on the stream.
    if (pair.outcome->encoder) {
      gst_element_call_async(sender.get(), start_with_keyframe,
                             gst::Box<std::shared_ptr<LoopbackNegotiation>>::make(pair.outcome),
                             gst::Box<std::shared_ptr<LoopbackNegotiation>>::release);
    }
  }
}

// Ends the stream where it starts. A bin hands an end of stream to its sources and also to its
// own sink pads; the sending webrtcbin's sink pad belongs to a streaming thread that waits inside
// the element, holding the pad's stream lock, until the connection is up, so the pipeline-wide
// event would wait with it (for ever when the connection never came up) while holding the
// pipeline's state lock. Elements without sink pads take the event without waiting.
void send_eos_to_sources(GstElement* pipeline) {
  GstIterator* sources = gst_bin_iterate_sources(GST_BIN(pipeline));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GST_OBJECT_LOCK(element);
    const bool pure_source = element->numsinkpads == 0;
    GST_OBJECT_UNLOCK(element);
    if (pure_source) gst_element_send_event(element, gst_event_new_eos());
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sources);
}

// The receiving side let go in order; the workers' error, if any.
std::optional<Error> release_receive_side(LoopbackCleanup& cleanup) {
  if (cleanup.receiver && cleanup.pad_added != 0) {
    g_signal_handler_disconnect(cleanup.receiver.get(), cleanup.pad_added);
  }
  std::optional<Error> failure;
  if (cleanup.workers) {
    if (auto joined = join_worker(*cleanup.workers); !joined) failure = joined.error();
  }
  cleanup.receiver.reset();
  cleanup.workers.reset();
  return failure;
}

}  // namespace

std::string loopback_line(const CaptureSettings& settings) {
  return fmt::format("Loopback hwnd {} as {} at {} kbps / {} fps", settings.hwnd,
                     codec_printed(settings.codec), settings.bitrate_kbps, settings.fps);
}

void connect_loopback_peers(GstElement* sender, GstElement* receiver,
                            std::shared_ptr<LoopbackNegotiation> outcome) {
  const PeerPair pair(sender, receiver, std::move(outcome));
  const auto connect = [&](GstElement* element, const char* signal, GCallback callback) {
    g_signal_connect_data(element, signal, callback, copy_pair(const_cast<PeerPair&>(pair)),
                          destroy_pair, GConnectFlags{});
  };
  connect(sender, "on-ice-candidate", G_CALLBACK(to_receiver));
  connect(receiver, "on-ice-candidate", G_CALLBACK(to_sender));
  connect(sender, "on-negotiation-needed", G_CALLBACK(on_negotiation_needed));
  connect(sender, "notify::connection-state", G_CALLBACK(on_connection_state));
  connect(receiver, "notify::connection-state", G_CALLBACK(on_connection_state));
}

Result<> run_pipeline_until(GstElement* pipeline, std::uint64_t seconds, StageHooksRef window,
                            LoopbackCleanup cleanup) {
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    auto failure =
        join_errors(Error(std::string(gst::kStateChangeFailed)), release_receive_side(cleanup));
    return gst::stop_pipeline(std::move(failure), pipeline);
  }
  gst::Bus bus(gst_element_get_bus(pipeline));
  if (!bus) return fail("pipeline without bus");

  std::function<bool()> window_open;
  if (window) window_open = [&window] { return window->window_open(); };
  auto failure = gst::watch_bus(bus.get(), gst::seconds_limit(seconds), window_open);

  // Until the sender is connected its streaming thread waits inside the webrtcbin and a live
  // source cannot take an end of stream; nothing was sent or received either, so the pipeline
  // just stops. A window has nothing to finish, and the receiving webrtcbin passes no end of
  // stream on to its sink: waiting for one would only hold the closing window for the whole
  // drain.
  if (cleanup.recording &&
      (!cleanup.connected || cleanup.connected->load(std::memory_order_acquire))) {
    send_eos_to_sources(pipeline);
    // The recording gets its own end of stream, so that the muxer finishes the file before the
    // pipeline stops.
    gst::Element head = cleanup.recording->branch_head();
    if (head) gst_element_send_event(head.get(), gst_event_new_eos());
    gst::drain_bus(bus.get(), kDrainLimit,
                   [&] { return head && cleanup.recording->wait_finished(0ms); });
  }
  failure = join_errors(std::move(failure), release_receive_side(cleanup));
  return gst::stop_pipeline(std::move(failure), pipeline);
}

Result<> run_loopback(const CaptureSettings& settings, LoopbackOutput output,
                      std::uint64_t seconds) {
  if (auto ready = check_capture_elements(settings); !ready) return fail(ready.error());
  // The decoders load while the two ends negotiate, not when the first picture has arrived.
  const auto warming = warm_up_webrtc(true);
  gst::Pipeline pipeline = gst::new_pipeline();
  auto playout = LivePlayout::create(pipeline.get());

  auto built = build_capture_bin(settings);
  if (!built) return fail(std::move(built.error()));
  auto capture = std::move(built->bin);
  auto encoder = std::move(built->encoder);

  auto payloader = make_payloader(settings.codec);
  if (!payloader) return fail(payloader.error());
  auto caps_filter = gst::take_floating(gst_element_factory_make("capsfilter", nullptr));
  if (!caps_filter) {
    return fail(Error("no element factory named \"capsfilter\"").context("capsfilter missing"));
  }
  auto caps = rtp_caps_for_codec(settings.codec, settings.fps);
  g_object_set(caps_filter.get(), "caps", caps.get(), nullptr);

  // Neither end gets a STUN server: the two meet on this machine.
  auto sender = gst::take_floating(gst_element_factory_make("webrtcbin", "sender"));
  if (!sender)
    return fail(Error("no element factory named \"webrtcbin\"").context("webrtcbin missing"));
  add_max_bundle_policy(sender.get());
  auto receiver = gst::take_floating(gst_element_factory_make("webrtcbin", "receiver"));
  if (!receiver) return fail("no element factory named \"webrtcbin\"");
  add_max_bundle_policy(receiver.get());
  restrict_ice_addresses(sender.get());
  restrict_ice_addresses(receiver.get());
  const bool live = std::holds_alternative<WindowTarget>(output);
  if (auto configured = configure_jitterbuffer(receiver.get(), live); !configured) {
    return fail(configured.error());
  }

  for (GstElement* element :
       {capture.get(), payloader->get(), caps_filter.get(), sender.get(), receiver.get()}) {
    if (!gst_bin_add(GST_BIN(pipeline.get()), element)) return fail("Failed to add elements");
  }
  if (!gst_element_link_many(capture.get(), payloader->get(), caps_filter.get(), nullptr)) {
    return fail("failed to link capture chain to payloader");
  }
  gst::Pad caps_src(gst_element_get_static_pad(caps_filter.get(), "src"));
  auto sink_link = link_to_webrtcbin_sink(sender.get(), caps_src.get());
  if (!sink_link) return fail(sink_link.error());

  auto workers = ReceiveWorkers::create();
  auto context = std::make_unique<LoopbackReceiveContext>();
  context->pipeline = std::make_unique<gst::WeakRef>(pipeline.get());
  context->workers = workers;
  context->playout = playout;
  context->target_mutex = std::make_shared<std::mutex>();
  if (media_diagnostics_enabled()) context->progress = std::make_shared<MediaProgress>();
  auto progress = context->progress;
  std::shared_ptr<RecordingProgress> recording;
  StageHooksRef window;
  if (auto* file = std::get_if<LoopbackFile>(&output)) {
    recording = std::make_shared<RecordingProgress>();
    context->target = std::make_shared<std::optional<VideoTarget>>(
        FileTarget{file->path, settings.encoder, recording});
  } else {
    auto& target = std::get<WindowTarget>(output);
    window = target.stage;
    context->overlay = target.overlay;
    context->stage = target.stage;
    context->target = std::make_shared<std::optional<VideoTarget>>(target);
  }
  const gulong pad_added = g_signal_connect_data(
      receiver.get(), "pad-added", G_CALLBACK(receive::on_loopback_pad_added), context.release(),
      &gst::Box<LoopbackReceiveContext>::release_closure, GConnectFlags{});

  auto negotiation = std::make_shared<LoopbackNegotiation>();
  negotiation->encoder = std::make_unique<gst::WeakRef>(encoder.get());
  if (gst::Pad encoder_sink{gst_element_get_static_pad(encoder.get(), "sink")}) {
    gst::install_probe(encoder_sink.get(), GST_PAD_PROBE_TYPE_BUFFER, note_captured,
                       std::make_unique<std::shared_ptr<std::atomic<bool>>>(negotiation->captured));
  }
  connect_loopback_peers(sender.get(), receiver.get(), negotiation);

  // A captured window that closes makes ximagesrc's X calls fail; that must end the run with
  // an error, not the process.
  x11::install_error_handler();
  // Both ends are watched, so that the log shows what was sent and what arrived.
  auto receiving =
      WebRtcMonitor::spawn(receiver.get(), "loopback", progress, window_responsiveness(window));
  auto sending = WebRtcMonitor::spawn(sender.get(), "loopback-sender", nullptr, nullptr);
  auto ran = run_pipeline_until(pipeline.get(), seconds, window,
                                LoopbackCleanup{gst::ref(receiver.get()), pad_added, workers,
                                                recording, negotiation->connected});
  release_request_pad(std::move(*sink_link));
  if (!ran) return ran;
  if (auto failure = negotiation->take()) {
    return fail(Error(*failure).context("loopback connection failed"));
  }
  if (negotiation->captured->load(std::memory_order_acquire) &&
      !negotiation->connected->load(std::memory_order_acquire)) {
    return fail(
        Error("peer connection never reached Connected").context("loopback connection failed"));
  }
  if (auto* file = std::get_if<LoopbackFile>(&output)) {
    return report_recording(file->path, recording->frames.load());
  }
  return {};
}

}  // namespace zorvel
