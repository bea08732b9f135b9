/*
 * A pad probe checks when received buffers will be due at their sink and then passes them, shifts
 * playback later, or drops them. attach gives a sink the shared timestamp offset, lists it and
 * installs the probe, whose data carries the playout state back into on_buffer on the streaming
 * threads. There the buffer's running time, the sink's latency and the current offset are set
 * against the pipeline clock. A correction writes one new offset to every listed sink still alive,
 * so the offset, the sink list and the out-of-budget times are touched only under the mutex.
 */
#include "app/webrtc/playout.h"

#include <gst/base/gstbasesink.h>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/media_diagnostics/progress.h"
#include "app/media_diagnostics/writer.h"

namespace zorvel {
namespace {

using Wide = __int128;

// The sink is held weakly because this record hangs on a pad that belongs to it or to the queue
// before it, and a strong reference would keep the sink alive from inside. A GWeakRef is
// registered by address, so the record must not be copied.
struct ProbeData {
  ProbeData(GstElement* sink, std::shared_ptr<LivePlayout> state, bool is_audio, std::string text)
      : playout(std::move(state)), audio(is_audio), role(std::move(text)) {
    g_weak_ref_init(&weak_sink, sink);
  }
  ~ProbeData() { g_weak_ref_clear(&weak_sink); }
  ProbeData(const ProbeData&) = delete;
  ProbeData& operator=(const ProbeData&) = delete;

  GWeakRef weak_sink;
  std::shared_ptr<LivePlayout> playout;
  bool audio;
  std::string role;
};

std::int64_t sink_offset_of(Wide value) { return static_cast<std::int64_t>(value); }

}  // namespace

LivePlayout::~LivePlayout() = default;

std::shared_ptr<LivePlayout> LivePlayout::create(GstElement* pipeline) {
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
  gst_object_unref(clock);
  return std::make_shared<LivePlayout>(Key{});
}

std::int64_t LivePlayout::ts_offset() const {
  std::lock_guard lock(mutex_);
  return ts_offset_;
}

Result<> LivePlayout::attach(const std::shared_ptr<LivePlayout>& playout, GstElement* sink,
                             bool audio, std::string role, GstElement* arrival) {
  if (!GST_IS_BASE_SINK(sink)) return fail("playback output is not a clocked sink");
  {
    // Taking the offset and joining the list happen under one lock, so a correction on another
    // thread cannot fall between them and miss this sink.
    std::lock_guard lock(playout->mutex_);
    gst_base_sink_set_ts_offset(GST_BASE_SINK(sink), playout->ts_offset_);
    std::erase_if(playout->sinks_, [](const auto& weak) { return !weak->lock(); });
    playout->sinks_.push_back(std::make_unique<gst::WeakRef>(sink));
  }
  // The probe may sit on another element's pad, but its record still names the sink, whose latency
  // and clock the calculation needs.
  gst::Pad pad(gst_element_get_static_pad(arrival != nullptr ? arrival : sink, "sink"));
  if (!pad) return fail("playback output has no sink pad");
  const gulong probe =
      gst::install_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, on_buffer,
                         std::make_unique<ProbeData>(sink, playout, audio, std::move(role)));
  if (probe == 0) return fail("could not install playback timing probe");
  return {};
}

GstPadProbeReturn LivePlayout::on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) return GST_PAD_PROBE_OK;
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_GAP)) {
    return GST_PAD_PROBE_OK;
  }
  auto& probe = *static_cast<ProbeData*>(data);
  gst::Element sink(static_cast<GstElement*>(g_weak_ref_get(&probe.weak_sink)));
  if (!sink) return GST_PAD_PROBE_OK;
  gst::Ptr<GstClock> clock(gst_element_get_clock(sink.get()));
  if (!clock) return GST_PAD_PROBE_OK;
  const GstClockTime clock_now = gst_clock_get_time(clock.get());
  const GstClockTime base_time = gst_element_get_base_time(sink.get());
  // Both times are unsigned, so a clock still before the base time would wrap to a huge running
  // time.
  if (!GST_CLOCK_TIME_IS_VALID(clock_now) || clock_now < base_time) return GST_PAD_PROBE_OK;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(pts)) return GST_PAD_PROBE_OK;
  GstEvent* segment_event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (segment_event == nullptr) return GST_PAD_PROBE_OK;
  const GstSegment* segment = nullptr;
  gst_event_parse_segment(segment_event, &segment);
  GstClockTime running_time = GST_CLOCK_TIME_NONE;
  if (segment->format == GST_FORMAT_TIME) {
    running_time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
  }
  gst_event_unref(segment_event);
  if (!GST_CLOCK_TIME_IS_VALID(running_time)) return GST_PAD_PROBE_OK;

  const std::uint64_t now = clock_now - base_time;
  const std::uint64_t running = running_time;
  LivePlayout& state = *probe.playout;
  GstBaseSink* base_sink = GST_BASE_SINK(sink.get());
  const std::size_t slot = probe.audio ? 1 : 0;

  std::unique_lock lock(state.mutex_);
  const Wide latency = gst_base_sink_get_latency(base_sink);
  const Wide render_delay = gst_base_sink_get_render_delay(base_sink);
  const Wide base = Wide(running) + latency - render_delay;
  const Wide expected = base + state.ts_offset_;
  const Wide margin = probe.audio ? kAudioMarginNs : kVideoMarginNs;
  if (expected < Wide(now) + margin) {
    // The offset is computed afresh, not added to the old one. Audio with running time 1000 ms,
    // latency 200 ms, no delay and offset 0 is due at 1200; at 1190 it misses the 20 ms margin, so
    // needed is 1190 - 1200 + 60 = 50 ms. Video in the same place passes, as it may be 40 ms late.
    const Wide needed = Wide(now) - base + kHeadroomNs;
    if (needed <= kBudgetNs) {
      state.ts_offset_ = sink_offset_of(needed);
      state.resync_pending_ = true;
      for (const auto& weak : state.sinks_) {
        if (auto other = weak->lock()) {
          gst_base_sink_set_ts_offset(GST_BASE_SINK(other.get()), state.ts_offset_);
        }
      }
      json::Writer payload;
      payload.begin_object().key("offset_ms").number(state.ts_offset_ / 1'000'000);
      payload.key("audio").boolean(probe.audio);
      payload.key("observed_running_ms").number(now / 1'000'000);
      payload.key("buffer_running_ms").number(running / 1'000'000);
      payload.key("sink_latency_ms").number(gst_base_sink_get_latency(base_sink) / 1'000'000);
      record_media_event("playout-correction", probe.role,
                         json::Fragment{payload.end_object().take()});
    } else {
      // The first buffer beyond the budget only starts this kind's timer; audio and video are
      // timed apart.
      auto& since = state.outside_since_[slot];
      if (!since) {
        since = now;
        return GST_PAD_PROBE_DROP;
      }
      const std::uint64_t outside = now > *since ? now - *since : 0;
      if (outside < static_cast<std::uint64_t>(kBudgetNs)) return GST_PAD_PROBE_DROP;
      const bool already = state.errored_;
      state.errored_ = true;
      // Posting can run bus handlers on this thread, so the mutex is released first; errored_ was
      // set under it, which keeps the error single.
      lock.unlock();
      if (!already) {
        gst::GString text(gst_error_get_message(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED));
        GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text.get());
        gst_element_post_message(
            sink.get(), gst_message_new_error(GST_OBJECT(sink.get()), error, kBudgetDebug));
        g_error_free(error);
      }
      return GST_PAD_PROBE_DROP;
    }
  }
  state.outside_since_[slot].reset();
  if (probe.audio && state.resync_pending_) {
    // Making the buffer writable can replace it, so the probe info must be given the new pointer.
    // The flag tells the audio sink to realign at the jump instead of smoothing it over.
    buffer = gst_buffer_make_writable(buffer);
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_RESYNC);
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    state.resync_pending_ = false;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace zorvel
