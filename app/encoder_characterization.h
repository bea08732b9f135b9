#pragma once

#include <gst/gst.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gst/handles.h"
#include "platform/error.h"
#include "platform/process.h"

namespace zorvel {

inline constexpr uint32_t kCharacterizationWidth = 1920;
inline constexpr uint32_t kCharacterizationHeight = 1080;
inline constexpr uint32_t kCharacterizationFps = 60;
inline constexpr uint64_t kPhaseDurationMs = 3500;
inline constexpr std::array<uint32_t, 4> kPhaseBitratesKbps = {22800, 11400, 5700, 22800};

// What one probe point saw during a phase.
struct FrameSnapshot {
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t keyframes = 0;
  uint64_t keyframe_bursts = 0;
  std::optional<uint64_t> first_keyframe_after_phase_start_ms;
  uint64_t max_gap_ms = 0;
  uint64_t silent_ms = 0;
};

struct PhaseMark {
  uint64_t start_ms = 0;
  uint64_t frames = 0;
  uint64_t bytes = 0;
  uint64_t keyframes = 0;
  uint64_t keyframe_bursts = 0;
};

// Counters of one probe point; times are whole milliseconds since the worker started. Written
// by a streaming thread, read and reset by the phase loop.
class FrameStats {
 public:
  void record(uint64_t now_ms, uint64_t size, bool keyframe);
  // Clears the phase's max gap and first keyframe and marks the counters. The last buffer time
  // is kept, so a phase's first gap counts from the buffer before it.
  PhaseMark begin_phase(uint64_t start_ms);
  FrameSnapshot since(const PhaseMark& mark, uint64_t now_ms) const;
  uint64_t frames() const;

 private:
  mutable std::mutex mutex_;
  std::optional<uint64_t> last_buffer_ms_;
  std::optional<uint64_t> last_keyframe_ms_;
  std::optional<uint64_t> first_keyframe_ms_;
  uint64_t frames_ = 0;
  uint64_t bytes_ = 0;
  uint64_t max_gap_ms_ = 0;
  uint64_t keyframes_ = 0;
  uint64_t keyframe_bursts_ = 0;
};

struct StateChanges {
  uint64_t pipeline = 0;
  uint64_t encoder = 0;
};

struct CharacterizationPhase {
  uint32_t requested_bitrate_kbps = 0;
  uint32_t applied_bitrate_kbps = 0;
  uint64_t property_set_ms = 0;
  uint64_t observed_video_kbps = 0;
  FrameSnapshot encoded;
  FrameSnapshot receiver;
  StateChanges state_changes;
  bool keyframe_near_mutation = false;
  bool continuous = false;
};

struct CharacterizationReport {
  std::string encoder;
  bool bitrate_mutable_in_playing = false;
  std::vector<CharacterizationPhase> phases;
  bool bitrate_response_effective = false;
  bool safe_for_live_budgeting = false;
  std::string verdict;
};

// The rules of the measurement, on plain values.
bool keyframe_near_mutation(size_t phase_index, const FrameSnapshot& encoded,
                            uint64_t property_set_ms);
bool phase_continuous(const CharacterizationPhase& phase);
uint64_t observed_kbps(uint64_t bytes, uint64_t elapsed_ms);
bool bitrate_response_effective(const std::array<uint64_t, 4>& observed);
std::string_view characterization_verdict(bool mutable_in_playing, bool all_continuous,
                                          bool response_effective);
// Fills the verdict fields from the phases.
void judge(CharacterizationReport& report);
std::string report_json(const CharacterizationReport& report);

// The H.265 encoders that may be characterised, in order.
std::vector<std::string_view> characterization_encoders();
std::string unsupported_encoder_text(std::string_view name);

gst::Element new_characterization_pipeline();

// Bounded bus pump: counts state changes of the pipeline and the encoder; an error or an end of
// stream ends the run.
Result<StateChanges> pump_bus_until(GstBus* bus, std::chrono::steady_clock::time_point deadline,
                                    GstElement* pipeline, GstElement* encoder);

// The worker: measures one encoder and exits 0 only when it is safe.
Result<> run_characterization_worker(std::string_view encoder);
// The parent: one worker process per encoder, each bounded in time.
Result<> run_characterize_bitrate(const std::optional<std::string>& encoder);

Result<> stop_characterization_worker(process::Child& worker, std::string_view encoder);

inline constexpr std::string_view kReportPrefix = "[bitrate-characterization] ";
inline constexpr std::string_view kNotSafeAcross =
    "live bitrate mutation is not safe across the available H.265 encoders; host budgeting "
    "remains disabled";

}  // namespace zorvel
