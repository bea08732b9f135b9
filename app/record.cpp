#include "app/record.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "app/gst/bus.h"
#include "app/gst/handles.h"
#include "app/gst/state.h"
#include "app/pipeline.h"
#include "app/quality.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/text.h"
#include "platform/x11.h"

namespace zorvel {
namespace {

// A recording is an ordinary new file: readable by others unless the umask says otherwise.
constexpr mode_t kRecordingMode = 0666;
constexpr auto kDrainLimit = std::chrono::seconds(5);

}  // namespace

std::string recording_line(const CaptureSettings& settings, std::string_view out) {
  return fmt::format("Recording hwnd {} as {} at {} kbps / {} fps -> {}", settings.hwnd,
                     codec_printed(settings.codec), settings.bitrate_kbps, settings.fps, out);
}

std::string wrote_line(std::string_view path, uint64_t bytes) {
  return fmt::format("Wrote {} ({:.1f} MB)", path, static_cast<double>(bytes) / 1048576.0);
}

std::string captured_nothing_text(std::string_view path) {
  return fmt::format(
      "captured nothing ({} is empty or missing). X11 capture only produces frames when the "
      "window redraws - is it minimised or idle?",
      path);
}

std::string no_frames_text(std::string_view path) {
  return fmt::format(
      "captured nothing ({} holds no video frames). X11 capture only produces frames when the "
      "window redraws - is it minimised or idle?",
      path);
}

std::string off_screen_text(std::string_view path) {
  return fmt::format(
      "captured nothing ({} holds no video frames). The window was off the screen, where X keeps "
      "no pixels of it - move it onto the screen.",
      path);
}

std::string output_path_text(std::string_view path) {
  return fmt::format("cannot write the recording to '{}'", escape_foreign(path));
}

Result<PendingFile> prepare_output(const std::string& out) {
  auto output = PendingFile::create(out, kRecordingMode);
  if (!output) return fail(std::move(output.error()).context(output_path_text(out)));
  return output;
}

Result<> place_output(PendingFile& output, const std::string& out) {
  if (auto placed = output.commit(); !placed) {
    return fail(std::move(placed.error()).context(output_path_text(out)));
  }
  return {};
}

Result<> run_recording(GstElement* pipeline, uint64_t seconds,
                       const std::function<bool()>& keep_going) {
  gst::Bus bus(gst_element_get_bus(pipeline));
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The element that refused has posted its reason on the bus; that is the cause to show.
    return gst::stop_pipeline(gst::refused_start_error(bus.get()), pipeline);
  }
  if (!bus) return fail("pipeline without bus");
  auto failure = gst::watch_bus(bus.get(), gst::seconds_limit(seconds), keep_going);
  if (keep_going && !keep_going()) return gst::stop_pipeline(std::move(failure), pipeline);
  // The muxer finishes the file on the end of stream. When an error came before the pipeline
  // reached PLAYING, a sink may still wait for preroll and the end of stream would wait behind it
  // for ever; nothing was recorded then, so there is nothing to finish.
  if (!failure || gst::is_playing(pipeline)) {
    gst_element_send_event(pipeline, gst_event_new_eos());
    gst::drain_bus(bus.get(), kDrainLimit);
  }
  return gst::stop_pipeline(std::move(failure), pipeline);
}

namespace {

// A recording of `size` bytes (none: it could not be measured) and `frames` frames, as the user
// knows it by `shown`.
Result<uint64_t> checked_size(std::optional<uint64_t> size, std::string_view shown,
                              uint64_t frames) {
  if (!size || *size == 0) return fail(captured_nothing_text(shown));
  // matroskamux writes its header even when no frame ever came.
  if (frames == 0) return fail(no_frames_text(shown));
  return *size;
}

}  // namespace

Result<uint64_t> recorded_size(const PendingFile& output, std::string_view shown, uint64_t frames) {
  auto size = output.size();
  return checked_size(size ? std::optional(*size) : std::nullopt, shown, frames);
}

Result<> report_recording(const std::string& path, uint64_t frames) {
  std::error_code ec;
  const auto bytes = std::filesystem::file_size(path, ec);
  auto size = checked_size(ec ? std::nullopt : std::optional<uint64_t>(bytes), path, frames);
  if (!size) return fail(std::move(size.error()));
  console::out_line(wrote_line(path, *size));
  return {};
}

Result<> run_record(const RecordOptions& options) {
  // The frame rate is the first thing resolve_quality refuses; nothing about the target is
  // asked before it.
  if (auto rate = check_frame_rate(options.quality); !rate) return rate;
  const auto facts = measure_capture(options.hwnd);
  if (auto target = check_capture_target(options.hwnd, facts); !target) return target;
  auto settings = resolve_quality(options.quality, options.hwnd, facts);
  if (!settings) return fail(settings.error());
  // Ctrl-C abandons the recording: the new file goes before the process ends by the signal, and
  // an existing file stays as it was.
  HeldInterrupts interrupts;
  // The recording is written beside the target and takes its place only once it holds
  // something: a failed run keeps an existing file and leaves no empty one.
  auto output = prepare_output(options.out);
  if (!output) return fail(std::move(output.error()));
  console::out_line(recording_line(*settings, options.out));
  // A captured window that closes makes ximagesrc's X calls fail; that must end the
  // recording with an error, not the process.
  x11::install_error_handler();
  auto chain = build_record_chain(*settings, output->descriptor());
  if (!chain) return fail(chain.error());
  auto ran =
      run_recording(chain->pipeline.get(), options.seconds, [&] { return !interrupts.caught(); });
  if (interrupts.caught()) {
    output->discard();
    return ran;
  }
  auto size = recorded_size(*output, options.out, chain->frames->load());
  if (!ran) {
    // The run failed after frames were recorded (the window closed): that finished part is
    // still the user's recording. The run's error is what the command reports.
    if (size) (void)output->commit();
    return ran;
  }
  if (!size) {
    // Not an idle window: X never had a pixel of it to give.
    if (chain->off_screen->wholly && chain->frames->load() == 0) {
      return fail(off_screen_text(options.out));
    }
    return fail(std::move(size.error()));
  }
  if (auto placed = place_output(*output, options.out); !placed) return placed;
  console::out_line(wrote_line(options.out, *size));
  return {};
}

}  // namespace zorvel
