#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorvel {

// A point on a receive path (or, on the host, of a viewer's branch) where buffers are counted.
// The names are the keys of the "media-progress" event.
enum class ProgressStage : std::uint8_t {
  Rtp,
  Depay,
  Parsed,
  Decoded,
  VideoSinkInput,
  AudioRtp,
  AudioDepay,
  AudioDecoded,
  AudioSinkInput,
};
inline constexpr std::size_t kProgressStageCount = 9;
std::string_view progress_stage_name(ProgressStage stage);

struct StageProgress {
  std::atomic<std::uint64_t> buffers{0};
  std::atomic<std::uint64_t> bytes{0};
  // Milliseconds from MediaProgress::started to the latest buffer, plus one: 0 means none yet.
  std::atomic<std::uint64_t> last_buffer_ms{0};
  // The latest time-stamped buffer's presentation time in ms, plus one: 0 means none yet.
  std::atomic<std::uint64_t> last_pts_ms{0};
};

// How far media gets through a pipeline and when it last moved at each stage. Shared between
// the probes, the pipeline's owner and the monitor; every field is read and written without a
// lock, so a snapshot is not atomic across fields.
struct MediaProgress {
  std::array<StageProgress, kProgressStageCount> stages;
  std::atomic<std::uint64_t> keyframes{0};  // at the parsed stage
  std::atomic<std::uint64_t> queue_overruns{0};
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  StageProgress& stage(ProgressStage which) { return stages[static_cast<std::size_t>(which)]; }
  const StageProgress& stage(ProgressStage which) const {
    return stages[static_cast<std::size_t>(which)];
  }
};

// The record of one progress probe.
struct ProgressProbe {
  std::shared_ptr<MediaProgress> progress;
  ProgressStage stage;
};

// Counts every buffer that passes the pad into the stage. Returns the probe id, 0 on failure.
gulong install_progress_probe(GstPad* pad, ProgressStage stage,
                              std::shared_ptr<MediaProgress> progress);

// Counts one buffer at the stage as the probe does.
void count_progress(MediaProgress& progress, ProgressStage stage, GstBuffer* buffer);

GstPadProbeReturn progress_stage_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);

}  // namespace zorvel
