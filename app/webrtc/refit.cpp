/*
 * Two pad probes, installed by one setup call, stand in front of the video sink. The one on the
 * scaler's input drops reconfigure events coming back up; the one on the queue's input takes
 * allocation queries and puts them to the sink's class method on the asking thread. Whatever the
 * second probe cannot have answered that way travels on through the queue as usual.
 */
#include "app/webrtc/refit.h"

#include <gst/base/gstbasesink.h>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"

namespace zorvel {
namespace {

GstPadProbeReturn stop_reconfigure(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_RECONFIGURE) {
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

struct SinkProposal {
  explicit SinkProposal(GstElement* element) : sink(element) {}
  // Weak, so that the probe on the queue's pad does not keep the sink alive.
  gst::WeakRef sink;
};

GstPadProbeReturn ask_the_sink(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION) return GST_PAD_PROBE_OK;
  auto sink = gst::Box<SinkProposal>::get(data).sink.lock();
  if (!sink) return GST_PAD_PROBE_OK;
  gst::Pad pad(gst_element_get_static_pad(sink.get(), "sink"));
  // A sink going down answers through the queue, which refuses it then.
  if (!pad || GST_PAD_IS_FLUSHING(pad.get())) return GST_PAD_PROBE_OK;
  // The call goes past the sink's pad, so the query never lines up behind queued pictures.
  GstBaseSinkClass* sink_class = GST_BASE_SINK_GET_CLASS(sink.get());
  if (sink_class->propose_allocation == nullptr) return GST_PAD_PROBE_OK;
  // Handled: the query returns what the sink proposed; dropped: it fails, as a refusal would.
  return sink_class->propose_allocation(GST_BASE_SINK(sink.get()), query) ? GST_PAD_PROBE_HANDLED
                                                                          : GST_PAD_PROBE_DROP;
}

}  // namespace

Result<> keep_refits_off_the_pictures(GstElement* scaler, GstElement* sink_queue,
                                      GstElement* sink) {
  // ask_the_sink casts to the base sink class unchecked and relies on this test.
  if (!GST_IS_BASE_SINK(sink)) return fail("video sink is not a clocked sink");
  gst::Pad scaled(gst_element_get_static_pad(scaler, "sink"));
  gst::Pad queued(gst_element_get_static_pad(sink_queue, "sink"));
  if (!scaled || !queued) return fail("video sink chain has no pad to refit through");
  // A probe id of 0 means failure. PUSH limits the second probe to queries on their way in;
  // without it, it could run again on their return.
  if (gst_pad_add_probe(scaled.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, stop_reconfigure, nullptr,
                        nullptr) == 0 ||
      gst::install_probe(queued.get(),
                         static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM |
                                                      GST_PAD_PROBE_TYPE_PUSH),
                         ask_the_sink, std::make_unique<SinkProposal>(sink)) == 0) {
    return fail("could not keep the window's resizes off the pictures");
  }
  return {};
}

}  // namespace zorvel
