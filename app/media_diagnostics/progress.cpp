#include "app/media_diagnostics/progress.h"

#include <limits>

#include "app/gst.h"

namespace zorvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_plus_one(std::uint64_t value) { return value == kMax ? kMax : value + 1; }

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

void weak_ref_destroy(gpointer data) { destroy_record<gst::WeakRef>(data); }

std::string_view progress_stage_name(ProgressStage stage) {
  switch (stage) {
    case ProgressStage::Rtp:
      return "rtp";
    case ProgressStage::Depay:
      return "depay";
    case ProgressStage::Parsed:
      return "parsed";
    case ProgressStage::Decoded:
      return "decoded";
    case ProgressStage::VideoSinkInput:
      return "video_sink_input";
    case ProgressStage::AudioRtp:
      return "audio_rtp";
    case ProgressStage::AudioDepay:
      return "audio_depay";
    case ProgressStage::AudioDecoded:
      return "audio_decoded";
    case ProgressStage::AudioSinkInput:
      return "audio_sink_input";
  }
  return "unknown";
}

void count_progress(MediaProgress& progress, ProgressStage stage, GstBuffer* buffer) {
  const std::uint64_t size = gst_buffer_get_size(buffer);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  const bool keyframe =
      stage == ProgressStage::Parsed && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  StageProgress& slot = progress.stage(stage);
  slot.buffers.fetch_add(1, std::memory_order_relaxed);
  slot.bytes.fetch_add(size, std::memory_order_relaxed);
  slot.last_buffer_ms.store(saturating_plus_one(elapsed_ms(progress.started)),
                            std::memory_order_relaxed);
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    slot.last_pts_ms.store(pts / GST_MSECOND + 1, std::memory_order_relaxed);
  }
  if (keyframe) progress.keyframes.fetch_add(1, std::memory_order_relaxed);
}

GstPadProbeReturn progress_stage_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  const auto* probe = static_cast<const ProgressProbe*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      buffer != nullptr && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    count_progress(*probe->progress, probe->stage, buffer);
  }
  return GST_PAD_PROBE_OK;
}

gulong install_progress_probe(GstPad* pad, ProgressStage stage,
                              std::shared_ptr<MediaProgress> progress) {
  return install_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, progress_stage_probe,
                       std::make_unique<ProgressProbe>(ProgressProbe{std::move(progress), stage}));
}

GstPadProbeReturn first_video_frame_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) == 0) return GST_PAD_PROBE_OK;
  auto* probe = static_cast<FirstFrameProbe*>(data);
  if (!probe->fired.exchange(true) && probe->report) {
    try {
      probe->report();
    } catch (...) {
      // Nothing may escape into the streaming thread; the report is best effort.
    }
  }
  return GST_PAD_PROBE_REMOVE;
}

void first_frame_probe_destroy(gpointer data) { destroy_record<FirstFrameProbe>(data); }

gulong install_first_video_frame_probe(GstPad* pad, std::function<void()> report) {
  auto record = std::make_unique<FirstFrameProbe>();
  record->report = std::move(report);
  return install_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, first_video_frame_probe, std::move(record),
                       first_frame_probe_destroy);
}

GstPadProbeReturn branch_blocked_probe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  const auto* probe = static_cast<const BranchBlockedProbe*>(data);
  if (probe->wake) {
    try {
      probe->wake();
    } catch (...) {
      // A wake-up that cannot be sent is like one sent to a closed channel.
    }
  }
  return GST_PAD_PROBE_OK;
}

void branch_block_probe_destroy(gpointer data) { destroy_record<BranchBlockedProbe>(data); }

gulong install_branch_blocked_probe(GstPad* pad, std::function<void()> wake) {
  return install_probe(pad, GST_PAD_PROBE_TYPE_IDLE, branch_blocked_probe,
                       std::make_unique<BranchBlockedProbe>(BranchBlockedProbe{std::move(wake)}),
                       branch_block_probe_destroy);
}

GstPadProbeReturn incoming_video_block_probe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/,
                                             gpointer /*data*/) {
  return GST_PAD_PROBE_OK;
}

gulong install_incoming_video_block_probe(GstPad* pad) {
  return gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, incoming_video_block_probe,
                           nullptr, nullptr);
}

GstPadProbeReturn incoming_bitrate_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  const auto& bytes = *static_cast<const std::shared_ptr<std::atomic<std::uint64_t>>*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      buffer != nullptr && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    bytes->fetch_add(gst_buffer_get_size(buffer), std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

gulong install_incoming_bitrate_probe(GstPad* pad,
                                      std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  using Record = std::shared_ptr<std::atomic<std::uint64_t>>;
  return install_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, incoming_bitrate_probe,
                       std::make_unique<Record>(std::move(bytes)),
                       probe_destroy_arc<std::atomic<std::uint64_t>>);
}

void bus_handler_destroy(gpointer data) { destroy_record<BusHandler>(data); }

}  // namespace zorvel
