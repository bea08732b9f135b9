/*
 * Counts buffers at named points of a GStreamer pipeline. A pad probe passes each buffer to the
 * counting function, which updates the atomic slot of its stage in the shared progress record.
 */
#include "app/media_diagnostics/progress.h"

#include <limits>

#include "app/gst/callbacks.h"

namespace zorvel {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Stopping at the maximum keeps the result from wrapping to 0, which would read as "none yet".
std::uint64_t saturating_plus_one(std::uint64_t value) { return value == kMax ? kMax : value + 1; }

// A negative span gives 0, since the cast to unsigned would turn it into a huge number.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto elapsed = std::chrono::steady_clock::now() - since;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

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
  // Reached only for a value outside the enum.
  return "unknown";
}

void count_progress(MediaProgress& progress, ProgressStage stage, GstBuffer* buffer) {
  const std::uint64_t size = gst_buffer_get_size(buffer);
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  // A buffer without the delta-unit flag can be decoded on its own. Only the parsed stage is
  // asked, so one keyframe is not counted again at other stages.
  const bool keyframe =
      stage == ProgressStage::Parsed && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  StageProgress& slot = progress.stage(stage);
  // Relaxed order is enough because each counter stands alone and no other data is published
  // through it.
  slot.buffers.fetch_add(1, std::memory_order_relaxed);
  slot.bytes.fetch_add(size, std::memory_order_relaxed);
  // A buffer 1500.7 ms after the start is stored as 1501: whole milliseconds plus one.
  slot.last_buffer_ms.store(saturating_plus_one(elapsed_ms(progress.started)),
                            std::memory_order_relaxed);
  // A buffer without a timestamp leaves the last one in place. A PTS of 2 s is stored as 2001.
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    slot.last_pts_ms.store(pts / GST_MSECOND + 1, std::memory_order_relaxed);
  }
  if (keyframe) progress.keyframes.fetch_add(1, std::memory_order_relaxed);
}

GstPadProbeReturn progress_stage_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  const auto* probe = static_cast<const ProgressProbe*>(data);
  // The macro only casts the probe's data pointer, so the type bits must confirm that it is a
  // buffer before it is used.
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      buffer != nullptr && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    count_progress(*probe->progress, probe->stage, buffer);
  }
  // The probe only observes: whatever arrives is passed on.
  return GST_PAD_PROBE_OK;
}

gulong install_progress_probe(GstPad* pad, ProgressStage stage,
                              std::shared_ptr<MediaProgress> progress) {
  // The record is handed over with its own shared reference, so the progress data lives at least
  // as long as the record.
  return gst::install_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER, progress_stage_probe,
      std::make_unique<ProgressProbe>(ProgressProbe{std::move(progress), stage}));
}

}  // namespace zorvel
