/*
 * Takes each message a pipeline posts at the moment it is posted, in the posting thread, and turns
 * it into console lines, diagnostics records, stage reports and errors on a channel.
 * install_bus_handler hangs a BusState on the bus, and bus_message_handler reads it for every
 * message and then drops the message. Latency work is handed to gst_element_call_async instead of
 * running in the posting thread. The mark that stop_latency_recalculation sets on the pipeline is
 * shared by these paths and makes later recalculations do nothing.
 */
#include "app/webrtc/bus.h"

#include <fmt/format.h>

#include "app/gst/bus.h"
#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/media_diagnostics/progress.h"
#include "app/media_diagnostics/writer.h"
#include "platform/console.h"

namespace zorvel {
namespace {

struct BusState {
  std::string tag;
  Sender<BusError> errors;
  // Weak, because the pipeline owns its bus and the bus owns this state: a strong reference would
  // close a cycle and keep the pipeline alive.
  gst::WeakRef pipeline;
  StageHooksRef stage;

  BusState(std::string t, Sender<BusError> e, GstElement* p, StageHooksRef s)
      : tag(std::move(t)), errors(std::move(e)), pipeline(p), stage(std::move(s)) {}
};

constexpr std::string_view kOutputWindowClosed = "Output window was closed";

struct LatencyCall {
  std::string tag;
  std::function<void()> then;
};

// Set on the pipeline (never cleared) once it is being shut down.
GQuark latency_stopped_quark() {
  static const GQuark quark = g_quark_from_static_string("zorvel-latency-recalculation-stopped");
  return quark;
}

bool latency_recalculation_stopped(GstElement* pipeline) {
  // Only whether the mark is there counts, not its value. GLib locks its object data, so any
  // thread may ask.
  return g_object_get_qdata(G_OBJECT(pipeline), latency_stopped_quark()) != nullptr;
}

void recalculate_latency_async(GstElement* pipeline, gpointer data) {
  const auto& call = *static_cast<LatencyCall*>(data);
  // Asked here and again after a failure, since the shutdown may begin while the recalculation
  // runs; a failure is then expected and stays quiet.
  if (!latency_recalculation_stopped(pipeline)) {
    if (gst_bin_recalculate_latency(GST_BIN(pipeline))) {
      record_media_event("pipeline-latency-recalculated", call.tag, json::Fragment{"{}"});
    } else if (!latency_recalculation_stopped(pipeline)) {
      console::err_line(fmt::format("[{}] warning: could not recalculate latency: {}", call.tag,
                                    "Failed to recalculate latency"));
    }
  }
  // Runs on each path, also after a failure or a shutdown, so that a caller waiting for it is not
  // left waiting.
  if (call.then) call.then();
}

void handle_error(const BusState& state, GstMessage* message) {
  // Once the window is gone, errors are neither printed nor sent. Without stage hooks there is no
  // window to ask, and the error is handled.
  if (state.stage && !state.stage->window_open()) return;
  const gst::MessageText text = gst::message_text(message, "");
  if (text.message.find(kOutputWindowClosed) != std::string::npos) return;
  std::string path;
  if (GST_MESSAGE_SRC(message) != nullptr) {
    gst::GString source(gst_object_get_path_string(GST_MESSAGE_SRC(message)));
    if (source) path = source.get();
  }
  std::string full = bus_error_text(path, text.message, text.debug);
  console::err_line(fmt::format("[{}] ERROR: {}", state.tag, full));
  report_stage(state.stage, StageEvent::PlaybackFailed);
  (void)state.errors.push(BusError{std::move(path), std::move(full)});
}

void handle_warning(const BusState& state, GstMessage* message) {
  const gst::MessageText text = gst::message_text(message, "");
  console::err_line(fmt::format("[{}] warning: {} ({})", state.tag, text.message, text.debug));
}

GstBusSyncReply bus_message_handler(GstBus* /*bus*/, GstMessage* message, gpointer data) {
  // Several threads may post at once, so the state is only read here.
  auto& state = *static_cast<BusState*>(data);
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      console::out_line(fmt::format("[{}] end of stream", state.tag));
      record_media_event("pipeline-eos", state.tag, json::Fragment{"{}"});
      break;
    case GST_MESSAGE_ERROR:
      handle_error(state, message);
      break;
    case GST_MESSAGE_WARNING:
      handle_warning(state, message);
      break;
    case GST_MESSAGE_LATENCY:
      // The lock gives nothing once the pipeline is being finalized; otherwise its reference lasts
      // until the call is queued.
      if (auto pipeline = state.pipeline.lock();
          pipeline && !latency_recalculation_stopped(pipeline.get())) {
        gst_element_call_async(pipeline.get(), recalculate_latency_async,
                               gst::Box<LatencyCall>::make(LatencyCall{state.tag, nullptr}),
                               gst::Box<LatencyCall>::release);
      }
      break;
    default:
      break;
  }
  // A sync handler that drops a message owns it and must release it; the bus does not. A
  // message kept holds its source, so every element that ever posted one (a viewer's webrtcbin
  // with its ICE agent, its sockets and its threads, through its state changes) stayed alive.
  gst_message_unref(message);
  return GST_BUS_DROP;
}

}  // namespace

std::string bus_error_text(std::string_view path, std::string_view message,
                           std::string_view debug) {
  return fmt::format("GStreamer error from {}: {} ({})", path, message, debug);
}

void recalculate_latency_then(GstElement* pipeline, std::string tag, std::function<void()> then) {
  // The mark is not checked here: recalculate_latency_async does that, and `then` has to run
  // either way.
  gst_element_call_async(pipeline, recalculate_latency_async,
                         gst::Box<LatencyCall>::make(LatencyCall{std::move(tag), std::move(then)}),
                         gst::Box<LatencyCall>::release);
}

void stop_latency_recalculation(GstElement* pipeline) {
  g_object_set_qdata(G_OBJECT(pipeline), latency_stopped_quark(), GINT_TO_POINTER(1));
}

Result<BusChannel> install_bus_handler(GstElement* pipeline, std::string_view tag,
                                       StageHooksRef stage,
                                       const boost::asio::any_io_executor& executor) {
  gst::Bus bus(gst_element_get_bus(pipeline));
  if (!bus) return fail("pipeline has no bus");
  auto [sender, receiver] = make_channel<BusError>(executor);
  // The bus owns the BusState from here on and frees it through the release function. The sender
  // is copied into it, because the caller gets one as well.
  gst_bus_set_sync_handler(
      bus.get(), bus_message_handler,
      std::make_unique<BusState>(std::string(tag), sender, pipeline, std::move(stage)).release(),
      &gst::Box<BusState>::release);
  return BusChannel{std::move(sender), std::move(receiver)};
}

}  // namespace zorvel
