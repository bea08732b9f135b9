/*
 * Measures whether an H.265 encoder follows bitrate changes while its pipeline keeps playing. The
 * parent command starts one worker process per encoder, one after another, and judges it by exit
 * status within a time limit. The worker encodes a live test picture, decodes it again, and counts
 * buffers through pad probes on both sides while the bitrate steps through the phases. The probes
 * write to mutex-guarded FrameStats, and each phase is the difference between a mark and a later
 * snapshot on one shared clock. The judged report is printed as JSON, and a failed gate becomes
 * the worker's error.
 */
#include "app/encoder_characterization.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "app/gst/bus.h"
#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/launch.h"
#include "app/gst/properties.h"
#include "app/gst/state.h"
#include "app/pipeline.h"
#include "app/record.h"
#include "platform/console.h"
#include "signal/json.h"

namespace zorvel {
namespace {

using Clock = std::chrono::steady_clock;

// Output of the warm-up is not judged, but both sides must have delivered at least one frame by
// its end.
constexpr auto kWarmUp = std::chrono::seconds(2);
// The longest single wait on the bus; a shorter remainder before the deadline is used instead.
constexpr auto kPumpSlice = std::chrono::milliseconds(100);
// Inclusive: keyframes 499 ms apart form a burst, 500 ms apart they do not.
constexpr uint64_t kBurstWindowMs = 499;
constexpr uint64_t kMaxPropertySetMs = 250;
// Added to the time the property call took, so a slow setter widens the window in which a keyframe
// is blamed on the change.
constexpr uint64_t kKeyframeNearMs = 250;
constexpr uint64_t kMinPhaseFrames = 189;  // 90 % of the 210 frames of a phase
// The longest pause between two buffers; kMaxSilentMs covers the open pause after the last one,
// which no later buffer has closed yet.
constexpr uint64_t kMaxGapMs = 100;
constexpr uint64_t kMaxSilentMs = 100;
// Frames may still sit in the queue or decoder when a phase is cut, so the two sides need not
// match exactly.
constexpr uint64_t kMaxFrameDifference = 2;
constexpr auto kWorkerLimit = std::chrono::seconds(30);
constexpr auto kWorkerPoll = std::chrono::milliseconds(50);
constexpr auto kReapLimit = std::chrono::seconds(2);

// These element names are written into the launch text and looked up again afterwards, so both
// uses must share the constants.
constexpr std::string_view kEncoderName = "characterize-encoder";
constexpr std::string_view kEncodedOutput = "encoded-output";
constexpr std::string_view kReceiverOutput = "receiver-output";
constexpr std::string_view kPipelineName = "bitrate-characterization";
// The subcommand the parent passes to its own executable to start a worker.
constexpr std::string_view kWorkerCommand = "characterize-bitrate-worker";

// The test subtracts from the maximum instead of adding, so the check itself cannot wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}
uint64_t saturating_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// Rounds down to whole milliseconds; a start in the future gives 0 rather than a huge unsigned
// value.
uint64_t ms_since(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  return elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
}

// a·x ≤ b·y without overflow (128-bit products).
bool scaled_le(uint64_t a, uint64_t x, uint64_t b, uint64_t y) {
  return static_cast<unsigned __int128>(a) * x <= static_cast<unsigned __int128>(b) * y;
}

void write_snapshot(json::Writer& out, const FrameSnapshot& s) {
  out.begin_object();
  out.key("frames").number(s.frames);
  out.key("bytes").number(s.bytes);
  out.key("keyframes").number(s.keyframes);
  out.key("keyframe_bursts").number(s.keyframe_bursts);
  // The key is written even without a keyframe: null means none came in the phase, while 0 means
  // one came right at its start.
  out.key("first_keyframe_after_phase_start_ms");
  if (s.first_keyframe_after_phase_start_ms) {
    out.number(*s.first_keyframe_after_phase_start_ms);
  } else {
    out.null();
  }
  out.key("max_gap_ms").number(s.max_gap_ms);
  out.key("silent_ms").number(s.silent_ms);
  out.end_object();
}

// What one probe owns. The shared pointer keeps the counters alive for as long as the pad holds
// the probe.
struct ProbeState {
  std::shared_ptr<FrameStats> stats;
  Clock::time_point start;
  bool count_keyframes = false;
};

// Called by GStreamer on the thread that pushes the buffer, not on the one reading the counters,
// hence the lock inside FrameStats.
GstPadProbeReturn frame_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& state = gst::Box<ProbeState>::get(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer != nullptr) {
    // A buffer without the delta flag can be decoded on its own. Decoded pictures normally lack
    // that flag too, so the receiver probe turns keyframe counting off, or each picture would
    // count as one.
    const bool keyframe =
        state.count_keyframes && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    state.stats->record(ms_since(state.start), gst_buffer_get_size(buffer), keyframe);
  }
  return GST_PAD_PROBE_OK;
}

// Counts the state changes of the pipeline and the encoder; ends the run on an error or an end
// of stream.
Result<> characterization_bus_error(GstMessage* message, std::string_view pipeline,
                                    std::string_view encoder, StateChanges& changes) {
  switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_EOS:
      return fail("pipeline reached EOS during characterization");
    case GST_MESSAGE_ERROR:
      return fail(gst::bus_message_error(message));
    case GST_MESSAGE_STATE_CHANGED: {
      // State messages come from each element of the pipeline. Those without a source or name, and
      // those of elements other than the two watched, are passed over as success.
      if (GST_MESSAGE_SRC(message) == nullptr) return {};
      const char* name = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
      if (name == nullptr) return {};
      if (pipeline == name) {
        changes.pipeline = saturating_add(changes.pipeline, 1);
      } else if (encoder == name) {
        changes.encoder = saturating_add(changes.encoder, 1);
      }
      return {};
    }
    default:
      return {};
  }
}

std::string object_name(GstElement* element) {
  gst::GString name(gst_object_get_name(GST_OBJECT(element)));
  return name ? name.get() : "";
}

// Finds the element by name and counts the buffers leaving its "src" pad. The three trailing texts
// separate a missing element, a missing pad and a refused probe in the error.
Result<gst::Pad> attach_probe(GstBin* bin, std::string_view element_name, std::string_view missing,
                              std::string_view no_pad, std::string_view refused, ProbeState state) {
  gst::Element element(gst_bin_get_by_name(bin, std::string(element_name).c_str()));
  if (!element) return fail(std::string(missing));
  gst::Pad pad(gst_element_get_static_pad(element.get(), "src"));
  if (!pad) return fail(std::string(no_pad));
  // The probe takes its own boxed copy of the state, and release is registered as its destroy
  // callback, so the box lives until the probe is removed.
  const gulong id = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &frame_probe,
                                      gst::Box<ProbeState>::make(std::move(state)),
                                      &gst::Box<ProbeState>::release);
  if (id == 0) return fail(std::string(refused));
  return pad;
}

// Borrowed handles for one run; the worker keeps the owners alive. The start must be the same
// instant the probes use, since marks and buffer times are subtracted from each other.
struct PhaseContext {
  GstElement* pipeline;
  GstBus* bus;
  GstElement* encoder;
  std::string_view bitrate_property;
  FrameStats& encoded;
  FrameStats& receiver;
  Clock::time_point start;
};

// g_object_get writes through the pointer according to the property's own type, so the bitrate
// property must be a 32-bit unsigned integer.
uint32_t read_bitrate(GstElement* encoder, std::string_view property) {
  guint value = 0;
  g_object_get(encoder, std::string(property).c_str(), &value, nullptr);
  return value;
}

// Runs the phases back to back without stopping the pipeline. A bus error or end of stream in any
// of them abandons the run, and phases already measured are not returned.
Result<std::vector<CharacterizationPhase>> run_characterization_phases(const PhaseContext& c) {
  // The state changes counted here are dropped: this pump uses up the messages of starting the
  // pipeline, which would otherwise be charged to the first phase.
  if (auto warm = pump_bus_until(c.bus, Clock::now() + kWarmUp, c.pipeline, c.encoder); !warm) {
    return fail(warm.error());
  }
  if (c.encoded.frames() == 0 || c.receiver.frames() == 0) {
    return fail("pipeline made no encoded or receiver progress during warmup");
  }
  std::vector<CharacterizationPhase> phases;
  for (size_t index = 0; index < kPhaseBitratesKbps.size(); ++index) {
    // The deadline is fixed before the bitrate is set, so the time spent in the setter is part of
    // the phase and does not lengthen it.
    const auto phase_start = Clock::now();
    const auto deadline = phase_start + std::chrono::milliseconds(kPhaseDurationMs);
    const uint64_t start_ms = ms_since(c.start);
    // Both marks are taken before the change, so a keyframe provoked while the setter is still
    // running falls into this phase.
    const auto encoded_mark = c.encoded.begin_phase(start_ms);
    const auto receiver_mark = c.receiver.begin_phase(start_ms);

    CharacterizationPhase phase;
    phase.requested_bitrate_kbps = kPhaseBitratesKbps[index];
    // The launch text already carries the first bitrate, so phase 0 sets nothing and keeps
    // property_set_ms at its default.
    if (index > 0) {
      const auto before = Clock::now();
      gst::set_property(c.encoder, c.bitrate_property, guint{phase.requested_bitrate_kbps});
      phase.property_set_ms = ms_since(before);
    }
    // Read back because an encoder may clamp or ignore the request; phase_continuous demands that
    // both values are equal.
    phase.applied_bitrate_kbps = read_bitrate(c.encoder, c.bitrate_property);
    auto changes = pump_bus_until(c.bus, deadline, c.pipeline, c.encoder);
    if (!changes) return fail(changes.error());
    phase.state_changes = *changes;
    // One reading of the clock closes both sides, so their silent times are comparable.
    const uint64_t now_ms = ms_since(c.start);
    phase.encoded = c.encoded.since(encoded_mark, now_ms);
    phase.receiver = c.receiver.since(receiver_mark, now_ms);
    // Divides by the time really elapsed, since the pump can return a little after the deadline.
    phase.observed_video_kbps = observed_kbps(phase.encoded.bytes, ms_since(phase_start));
    phase.keyframe_near_mutation =
        keyframe_near_mutation(index, phase.encoded, phase.property_set_ms);
    phase.continuous = phase_continuous(phase);
    phases.push_back(phase);
  }
  return phases;
}

// Builds the chain from test source through encoder, parser and decoder to a sink that discards.
// The raw caps fix size, rate and the encoder's input format. The short leaky queue drops its
// oldest pictures when the encoder falls behind, so a slow encoder shows up as missing frames. The
// identity after the decoder gives the receiver probe its pad, and sync=false lets the sink take
// pictures without waiting for their timestamps.
std::string characterization_description(const EncoderAdapter& adapter) {
  // Prefers the VA hardware decoder and falls back to the libav software one, whose presence is
  // not tested here; without it the launch text fails to parse.
  const std::string_view decoder =
      gst::factory_exists("vah265dec") ? std::string_view("vah265dec") : "avdec_h265";
  return fmt::format(
      "videotestsrc is-live=true pattern=snow ! "
      "video/x-raw,format=BGRA,width={w},height={h},framerate={fps}/1 ! videoconvert ! "
      "video/x-raw,format={format},width={w},height={h},framerate={fps}/1 ! "
      "queue max-size-buffers=3 leaky=downstream ! {encoder} name={name} {property}={bitrate} ! "
      "h265parse name={encoded} ! queue max-size-buffers=200 ! {decoder} ! "
      "identity name={receiver} ! fakesink sync=false",
      fmt::arg("w", kCharacterizationWidth), fmt::arg("h", kCharacterizationHeight),
      fmt::arg("fps", kCharacterizationFps), fmt::arg("format", adapter.input_format),
      fmt::arg("encoder", adapter.factory), fmt::arg("name", kEncoderName),
      fmt::arg("property", adapter.bitrate_property), fmt::arg("bitrate", kPhaseBitratesKbps[0]),
      fmt::arg("encoded", kEncodedOutput), fmt::arg("decoder", decoder),
      fmt::arg("receiver", kReceiverOutput));
}

bool is_supported(std::string_view name) {
  for (const auto supported : characterization_encoders()) {
    if (supported == name) return true;
  }
  return false;
}

}  // namespace

// Updates the totals for one buffer. With buffers at 1000, 1033 and 1150 ms the largest gap
// becomes 117; the first buffer ever has no predecessor and sets no gap.
void FrameStats::record(uint64_t now_ms, uint64_t size, bool keyframe) {
  std::lock_guard lock(mutex_);
  if (last_buffer_ms_)
    max_gap_ms_ = std::max(max_gap_ms_, saturating_sub(now_ms, *last_buffer_ms_));
  last_buffer_ms_ = now_ms;
  frames_ = saturating_add(frames_, 1);
  bytes_ = saturating_add(bytes_, size);
  if (keyframe) {
    if (!first_keyframe_ms_) first_keyframe_ms_ = now_ms;
    // Compares with the previous keyframe only, so keyframes at 1000, 1400 and 1800 ms count as
    // two bursts. The previous one may belong to an earlier phase.
    if (last_keyframe_ms_ && saturating_sub(now_ms, *last_keyframe_ms_) <= kBurstWindowMs) {
      keyframe_bursts_ = saturating_add(keyframe_bursts_, 1);
    }
    last_keyframe_ms_ = now_ms;
    keyframes_ = saturating_add(keyframes_, 1);
  }
}

// Resets only what cannot be obtained by subtraction, the largest gap and the first keyframe;
// totals run on and are copied into the mark. The last buffer time is kept on purpose of the gap
// rule: a pause across the boundary counts in the new phase.
PhaseMark FrameStats::begin_phase(uint64_t start_ms) {
  std::lock_guard lock(mutex_);
  max_gap_ms_ = 0;
  first_keyframe_ms_.reset();
  return {start_ms, frames_, bytes_, keyframes_, keyframe_bursts_};
}

// Subtracts the mark from the running totals: 310 frames now and 100 at the mark give 210. Gap and
// first keyframe are taken as they stand, so a mark is valid only until the next begin_phase.
FrameSnapshot FrameStats::since(const PhaseMark& mark, uint64_t now_ms) const {
  std::lock_guard lock(mutex_);
  FrameSnapshot snapshot;
  snapshot.frames = saturating_sub(frames_, mark.frames);
  snapshot.bytes = saturating_sub(bytes_, mark.bytes);
  snapshot.keyframes = saturating_sub(keyframes_, mark.keyframes);
  snapshot.keyframe_bursts = saturating_sub(keyframe_bursts_, mark.keyframe_bursts);
  if (first_keyframe_ms_) {
    snapshot.first_keyframe_after_phase_start_ms =
        saturating_sub(*first_keyframe_ms_, mark.start_ms);
  }
  snapshot.max_gap_ms = max_gap_ms_;
  // Without any buffer so far the whole time since the common start counts as silence.
  snapshot.silent_ms = last_buffer_ms_ ? saturating_sub(now_ms, *last_buffer_ms_) : now_ms;
  return snapshot;
}

uint64_t FrameStats::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

// Tells whether a bitrate change probably forced a keyframe. If setting took 40 ms, a first
// keyframe at 290 ms counts and one at 291 ms does not. Phase 0 is exempt because nothing was
// changed in it.
bool keyframe_near_mutation(size_t phase_index, const FrameSnapshot& encoded,
                            uint64_t property_set_ms) {
  return phase_index > 0 && encoded.first_keyframe_after_phase_start_ms &&
         *encoded.first_keyframe_after_phase_start_ms <=
             saturating_add(property_set_ms, kKeyframeNearMs);
}

// A phase passes only if every condition holds. applied_bitrate_kbps, property_set_ms and
// keyframe_near_mutation must be filled in before the call, as the function trusts them as given.
bool phase_continuous(const CharacterizationPhase& phase) {
  // The limits are inclusive, and a single burst is enough to fail a side.
  const auto side_ok = [](const FrameSnapshot& s) {
    return s.frames >= kMinPhaseFrames && s.max_gap_ms <= kMaxGapMs &&
           s.silent_ms <= kMaxSilentMs && s.keyframe_bursts == 0;
  };
  // Subtracts the smaller from the larger, since an unsigned difference the other way would wrap.
  const uint64_t difference = phase.encoded.frames > phase.receiver.frames
                                  ? phase.encoded.frames - phase.receiver.frames
                                  : phase.receiver.frames - phase.encoded.frames;
  return phase.state_changes.pipeline == 0 && phase.state_changes.encoder == 0 &&
         phase.applied_bitrate_kbps == phase.requested_bitrate_kbps &&
         phase.property_set_ms <= kMaxPropertySetMs && !phase.keyframe_near_mutation &&
         side_ok(phase.encoded) && side_ok(phase.receiver) && difference <= kMaxFrameDifference;
}

// Bits per millisecond equal kbit/s: 8,750,000 bytes in 3500 ms are 70,000,000 bits, so 20,000.
// Zero elapsed time is treated as 1 ms, and a result too large for 64 bits is capped.
uint64_t observed_kbps(uint64_t bytes, uint64_t elapsed_ms) {
  const unsigned __int128 bits = static_cast<unsigned __int128>(bytes) * 8;
  const unsigned __int128 rate = bits / (elapsed_ms == 0 ? 1 : elapsed_ms);
  return rate > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(rate);
}

// Checks each rate against its own range and then the rates against each other, so an encoder that
// stays flat inside overlapping ranges still fails. The second must be at most 65 % of the first,
// the third at most 80 % of the second and 40 % of the first, and the last 80 to 140 % of the
// first. 20000, 10000, 5000, 20000 passes; with 14000 as second, 20·14000 = 280000 exceeds
// 13·20000 = 260000.
bool bitrate_response_effective(const std::array<uint64_t, 4>& p) {
  const auto within = [](uint64_t value, uint64_t low, uint64_t high) {
    return value >= low && value <= high;
  };
  return within(p[0], 11400, 31920) && within(p[3], 11400, 31920) && within(p[1], 5700, 15960) &&
         within(p[2], 2850, 7980) && scaled_le(20, p[1], 13, p[0]) && scaled_le(5, p[2], 4, p[1]) &&
         scaled_le(5, p[2], 2, p[0]) && scaled_le(4, p[0], 5, p[3]) && scaled_le(5, p[3], 7, p[0]);
}

// Names the first failed condition only, in order from the encoder's own claim to the measured
// output.
std::string_view characterization_verdict(bool mutable_in_playing, bool all_continuous,
                                          bool response_effective) {
  if (!mutable_in_playing) return "bitrate is not advertised mutable in PLAYING";
  if (!all_continuous) return "live mutation interrupted encoded or receiver continuity";
  if (!response_effective) return "encoded output did not follow the requested bitrate changes";
  return "live mutation passed the bounded characterization";
}

// Fills the three derived fields of the report from its phases and the mutable flag, so it must
// run after those are set and before the report is printed.
void judge(CharacterizationReport& report) {
  bool all_continuous = true;
  std::array<uint64_t, 4> observed{};
  for (size_t i = 0; i < report.phases.size(); ++i) {
    all_continuous = all_continuous && report.phases[i].continuous;
    if (i < observed.size()) observed[i] = report.phases[i].observed_video_kbps;
  }
  // The count is checked first: missing phases would leave zeros in the array, and an empty report
  // would pass the continuity loop untouched.
  report.bitrate_response_effective =
      report.phases.size() == observed.size() && bitrate_response_effective(observed);
  report.safe_for_live_budgeting =
      report.bitrate_mutable_in_playing && all_continuous && report.bitrate_response_effective;
  report.verdict = characterization_verdict(report.bitrate_mutable_in_playing, all_continuous,
                                            report.bitrate_response_effective);
}

// Writes the report as one JSON object; keys appear in the order of the calls, and each begin
// needs its matching end.
std::string report_json(const CharacterizationReport& report) {
  json::Writer out;
  out.begin_object();
  out.key("encoder").string(report.encoder);
  out.key("bitrate_mutable_in_playing").boolean(report.bitrate_mutable_in_playing);
  out.key("resolution")
      .string(fmt::format("{}x{}", kCharacterizationWidth, kCharacterizationHeight));
  out.key("frame_rate").number(kCharacterizationFps);
  out.key("phase_duration_ms").number(kPhaseDurationMs);
  out.key("phases").begin_array();
  for (const auto& phase : report.phases) {
    out.begin_object();
    out.key("requested_bitrate_kbps").number(phase.requested_bitrate_kbps);
    out.key("applied_bitrate_kbps").number(phase.applied_bitrate_kbps);
    out.key("property_set_ms").number(phase.property_set_ms);
    out.key("observed_video_kbps").number(phase.observed_video_kbps);
    out.key("encoded");
    write_snapshot(out, phase.encoded);
    out.key("receiver");
    write_snapshot(out, phase.receiver);
    out.key("state_changes").begin_object();
    out.key("pipeline").number(phase.state_changes.pipeline);
    out.key("encoder").number(phase.state_changes.encoder);
    out.end_object();
    out.key("keyframe_near_mutation").boolean(phase.keyframe_near_mutation);
    out.key("continuous").boolean(phase.continuous);
    out.end_object();
  }
  out.end_array();
  out.key("bitrate_response_effective").boolean(report.bitrate_response_effective);
  out.key("safe_for_live_budgeting").boolean(report.safe_for_live_budgeting);
  out.key("verdict").string(report.verdict);
  out.end_object();
  return out.take();
}

// The list follows the H.265 rows of the codec table, so a new row becomes a valid argument here
// too. The returned views refer to the strings of that table.
std::vector<std::string_view> characterization_encoders() {
  std::vector<std::string_view> names;
  for (const auto& adapter : codec_row(VideoCodec::H265).encoders) names.push_back(adapter.factory);
  return names;
}

std::string unsupported_encoder_text(std::string_view name) {
  return fmt::format("unsupported characterization encoder '{}' (expected {})", name,
                     fmt::join(characterization_encoders(), " or "));
}

// A new GStreamer element starts with a floating reference, which is taken here so that the handle
// owns it.
gst::Element new_characterization_pipeline() {
  return gst::take_floating(gst_pipeline_new(std::string(kPipelineName).c_str()));
}

// Handles bus messages until the deadline and returns how often the pipeline and the encoder
// changed state meanwhile. It returns early only on an error or end of stream, so it also serves
// as the timer of a phase.
Result<StateChanges> pump_bus_until(GstBus* bus, Clock::time_point deadline, GstElement* pipeline,
                                    GstElement* encoder) {
  StateChanges changes;
  const std::string pipeline_name = object_name(pipeline);
  const std::string encoder_name = object_name(encoder);
  // The wrapper takes over the popped message and releases it on both the success and the error
  // path.
  const auto handle = [&](GstMessage* raw) -> Result<> {
    gst::Message message(raw);
    return characterization_bus_error(message.get(), pipeline_name, encoder_name, changes);
  };
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto wait = std::min<Clock::duration>(deadline - now, kPumpSlice);
    GstMessage* message =
        gst_bus_timed_pop(bus, static_cast<GstClockTime>(std::chrono::nanoseconds(wait).count()));
    if (message != nullptr) {
      if (auto handled = handle(message); !handled) return fail(handled.error());
    }
  }
  // Empties the queue without waiting, so messages posted before the deadline count in this phase
  // and do not leak into the next one.
  while (GstMessage* message = gst_bus_pop(bus)) {
    if (auto handled = handle(message); !handled) return fail(handled.error());
  }
  return changes;
}

// Runs inside the child process: checks the encoder, builds and measures the pipeline, stops it,
// then judges and prints. An error before the report means nothing was measured to the end.
Result<> run_characterization_worker(std::string_view encoder_name) {
  if (!is_supported(encoder_name)) return fail(unsupported_encoder_text(encoder_name));
  const auto* adapter = find_encoder(encoder_name);
  // Being in the table does not mean being installed, so the factory is looked up as well.
  if (adapter == nullptr || !gst::factory_exists(std::string(encoder_name).c_str())) {
    return fail(fmt::format("encoder '{}' is unavailable", encoder_name));
  }
  const std::string description = characterization_description(*adapter);
  auto pipeline = new_characterization_pipeline();
  auto parsed = gst::parse_bin(description);
  if (!parsed) {
    return fail(
        std::move(parsed.error())
            .context(fmt::format("could not build {} characterization pipeline", encoder_name)));
  }
  gst::Element bin = std::move(*parsed);
  if (!gst_bin_add(GST_BIN(pipeline.get()), bin.get())) return fail("Failed to add element");

  gst::Element encoder(gst_bin_get_by_name(GST_BIN(bin.get()), std::string(kEncoderName).c_str()));
  if (!encoder) return fail("characterization pipeline has no encoder");
  // Settings and probes are put in place before the pipeline starts, so counting covers the first
  // buffer.
  configure_encoder(encoder.get(), adapter, kCharacterizationFps);
  GParamSpec* bitrate = gst::find_property(encoder.get(), adapter->bitrate_property);
  if (bitrate == nullptr) return fail("encoder has no bitrate property");
  // The flag is only what the encoder advertises; the phases run even without it, and judge
  // combines both.
  const bool mutable_in_playing = (bitrate->flags & GST_PARAM_MUTABLE_PLAYING) != 0;

  auto encoded = std::make_shared<FrameStats>();
  auto receiver = std::make_shared<FrameStats>();
  // One origin for both probes and the phase loop; separate ones would shift marks against buffer
  // times.
  const auto start = Clock::now();
  auto encoded_pad = attach_probe(GST_BIN(bin.get()), kEncodedOutput,
                                  "characterization pipeline has no encoded output",
                                  "encoded output has no source pad",
                                  "could not attach encoded-frame probe", {encoded, start, true});
  if (!encoded_pad) return fail(encoded_pad.error());
  auto receiver_pad = attach_probe(
      GST_BIN(bin.get()), kReceiverOutput, "characterization pipeline has no receiver output",
      "receiver output has no source pad", "could not attach receiver-frame probe",
      {receiver, start, false});
  if (!receiver_pad) return fail(receiver_pad.error());
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  if (!bus) return fail("characterization pipeline has no bus");

  if (auto started = gst::start_pipeline(pipeline.get()); !started) return started;
  auto phases =
      run_characterization_phases({pipeline.get(), bus.get(), encoder.get(),
                                   adapter->bitrate_property, *encoded, *receiver, start});
  // Stops the pipeline before looking at the result, because GStreamer elements must be in the
  // NULL state before they are released. If measuring and stopping both fail, the message keeps
  // both reasons.
  auto stopped = gst::set_state_and_wait(pipeline.get(), GST_STATE_NULL);
  if (!phases && !stopped) {
    return fail(Error(phases.error().message() + "; cleanup failed: " + stopped.error().message()));
  }
  if (!phases) return fail(phases.error());
  if (!stopped) return stopped;

  CharacterizationReport report;
  report.encoder = std::string(encoder_name);
  report.bitrate_mutable_in_playing = mutable_in_playing;
  report.phases = std::move(*phases);
  judge(report);
  // Printed before the gate, so a failed encoder still leaves its full figures.
  console::out_line(std::string(kReportPrefix) + report_json(report));
  if (!report.safe_for_live_budgeting) {
    return fail(fmt::format("'{}' is not safe for live bitrate budgeting", encoder_name));
  }
  return {};
}

// Kills the worker and then polls until its exit is collected, for about two seconds. Success
// therefore means the process is gone, not merely that it was signalled.
Result<> stop_characterization_worker(process::Child& worker, std::string_view encoder) {
  if (auto killed = worker.kill(); !killed) {
    return fail(std::move(killed.error())
                    .context(fmt::format("could not stop {} characterization worker", encoder)));
  }
  const auto limit = Clock::now() + kReapLimit;
  while (true) {
    auto status = worker.try_wait();
    if (!status) {
      return fail(std::move(status.error())
                      .context(fmt::format("could not reap {} characterization worker", encoder)));
    }
    if (*status) return {};
    // Checked after try_wait, so an exit during the last sleep is still noticed.
    if (Clock::now() >= limit) break;
    std::this_thread::sleep_for(kWorkerPoll);
  }
  return fail(
      fmt::format("{} characterization worker did not exit within {} seconds of termination",
                  encoder, kReapLimit.count()));
}

namespace {

// One worker, start to end. Failures other than the safety gate carry the encoder's name.
std::optional<std::string> characterize_one(std::string_view encoder) {
  // Prefixes the encoder's name, since the parent prints the failures of several encoders
  // together.
  const auto recorded = [&](const Error& error) {
    return fmt::format("{}: {}", encoder, error.message());
  };
  auto program = process::own_executable();
  if (!program) return recorded(program.error().context("could not locate the Zorvel executable"));
  // Its own process lets the parent end an encoder that hangs, which a call within the same
  // process could not.
  auto worker =
      process::spawn(*program, {std::string(kWorkerCommand), "--encoder", std::string(encoder)});
  if (!worker) {
    return recorded(
        worker.error().context(fmt::format("could not start {} characterization worker", encoder)));
  }
  const auto started = Clock::now();
  while (true) {
    auto status = worker->try_wait();
    if (!status) {
      // An unreadable status leaves the worker possibly running, so it is stopped before the error
      // is returned.
      auto stopped = stop_characterization_worker(*worker, encoder);
      if (!stopped) {
        return recorded(Error(
            fmt::format("could not inspect {} characterization worker: {}; cleanup failed: {}",
                        encoder, status.error().message(), stopped.error().message())));
      }
      return recorded(status.error().context(
          fmt::format("could not inspect {} characterization worker", encoder)));
    }
    // The outer value says that the worker has ended, the inner one is its exit status. Zero is
    // the only pass, and no text means no failure.
    if (*status) {
      if (**status == 0) return std::nullopt;
      return fmt::format("{}: failed the safety gate", encoder);
    }
    // Tested after the exit status, so a worker that ends just at the limit is judged by its
    // result.
    if (Clock::now() - started >= kWorkerLimit) {
      if (auto stopped = stop_characterization_worker(*worker, encoder); !stopped) {
        return recorded(stopped.error());
      }
      return recorded(Error(fmt::format("characterization exceeded its {} second limit",
                                        std::chrono::seconds(kWorkerLimit).count())));
    }
    std::this_thread::sleep_for(kWorkerPoll);
  }
}

}  // namespace

// A named encoder is checked only against the table, and its worker reports if it is not
// installed. Without a name the installed ones are taken, and finding none is an error rather than
// an empty success.
Result<> run_characterize_bitrate(const std::optional<std::string>& encoder) {
  std::vector<std::string_view> encoders;
  if (encoder) {
    if (!is_supported(*encoder)) return fail(unsupported_encoder_text(*encoder));
    encoders.push_back(*encoder);
  } else {
    for (const auto name : characterization_encoders()) {
      if (gst::factory_exists(std::string(name).c_str())) encoders.push_back(name);
    }
    if (encoders.empty())
      return fail("no H.265 hardware encoder is available for characterization");
  }
  std::vector<std::string> failures;
  // Workers run one at a time, so encoders do not compete for the hardware, and a failure does not
  // keep the rest from running.
  for (const auto name : encoders) {
    if (auto failure = characterize_one(name)) failures.push_back(std::move(*failure));
  }
  // The details go to the error console; the returned error is one fixed text however many
  // encoders failed.
  for (const auto& failure : failures) console::err_line(std::string(kReportPrefix) + failure);
  if (!failures.empty()) return fail(std::string(kNotSafeAcross));
  return {};
}

}  // namespace zorvel
