#include "app/record.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "app/gst.h"
#include "app/pipeline.h"
#include "app/quality.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/x11.h"

namespace zorvel {
namespace {

constexpr auto kBusPoll = std::chrono::milliseconds(200);
constexpr auto kDrainLimit = std::chrono::seconds(5);
// A recording is an ordinary new file: readable by others unless the umask says otherwise.
constexpr mode_t kRecordingMode = 0666;

GstClockTime clock_time(std::chrono::nanoseconds duration) {
  return duration.count() <= 0 ? 0 : static_cast<GstClockTime>(duration.count());
}

gst::Message pop(GstBus* bus, std::chrono::nanoseconds wait) {
  // Messages of other types are dropped on the way.
  return gst::Message(gst_bus_timed_pop_filtered(
      bus, clock_time(wait), static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
}

}  // namespace

Error bus_message_error(GstMessage* message) {
  GError* raw = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &raw, &debug);
  gst::GErrorPtr error(raw);
  gst::GString debug_text(debug);
  return Error(
      fmt::format("{} ({})", gst::error_text(error.get()), debug_text ? debug_text.get() : ""));
}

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

std::string output_path_text(std::string_view path) {
  return fmt::format("cannot write the recording to '{}'", escape_foreign(path));
}

Result<> stop_pipeline(std::optional<Error> earlier, GstElement* pipeline) {
  if (gst_element_set_state(pipeline, GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE) {
    if (earlier) return fail(std::move(*earlier));
    return {};
  }
  Error refused{std::string(kStateChangeFailed)};
  if (!earlier) return fail(std::move(refused));
  return fail(join_errors(*earlier, refused));
}

Result<> start_pipeline(GstElement* pipeline) {
  auto started = set_state_and_wait(pipeline, GST_STATE_PLAYING);
  if (started) return {};
  auto stopped = set_state_and_wait(pipeline, GST_STATE_NULL);
  if (stopped) return started;
  return fail(join_errors(started.error(), stopped.error()));
}

Result<> run_recording(GstElement* pipeline, uint64_t seconds) {
  gst::Bus bus(gst_element_get_bus(pipeline));
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The element that refused has posted its reason on the bus; that is the cause to show.
    Error refused{std::string(kStateChangeFailed)};
    if (bus) {
      gst::Message reason(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
      if (reason)
        refused = bus_message_error(reason.get()).context(std::string(kStateChangeFailed));
    }
    return stop_pipeline(std::move(refused), pipeline);
  }
  if (!bus) return fail("pipeline without bus");

  std::optional<Error> failure;
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (static_cast<uint64_t>(elapsed.count()) >= seconds) break;
    auto message = pop(bus.get(), kBusPoll);
    if (!message) continue;
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS) break;
    failure = bus_message_error(message.get());
    break;
  }

  gst_element_send_event(pipeline, gst_event_new_eos());
  // Wait for the muxer to finish the file: the first end of stream or error ends the wait (an
  // error while finishing is not reported; the run's own result stands).
  pop(bus.get(), kDrainLimit);
  return stop_pipeline(std::move(failure), pipeline);
}

Result<uint64_t> recorded_size(const std::string& written, std::string_view shown,
                               uint64_t frames) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(written, ec);
  if (ec || size == 0) return fail(captured_nothing_text(shown));
  // matroskamux writes its header even when no frame ever came.
  if (frames == 0) return fail(no_frames_text(shown));
  return size;
}

Result<> report_recording(const std::string& path, uint64_t frames) {
  auto size = recorded_size(path, path, frames);
  if (!size) return fail(std::move(size.error()));
  console::out_line(wrote_line(path, *size));
  return {};
}

Result<> run_record(const RecordOptions& options) {
  const auto facts = measure_capture(options.hwnd);
  if (auto target = check_capture_target(options.hwnd, facts); !target) return target;
  auto settings = resolve_quality(options.quality, options.hwnd, facts);
  if (!settings) return fail(settings.error());
  // The recording is written beside the target and takes its place only once it holds
  // something: a failed run keeps an existing file and leaves no empty one.
  auto output = PendingFile::create(options.out, kRecordingMode);
  if (!output) return fail(std::move(output.error()).context(output_path_text(options.out)));
  console::out_line(recording_line(*settings, options.out));
  // A captured window that closes makes ximagesrc's X calls fail; that must end the
  // recording with an error, not the process.
  x11::install_error_handler();
  auto chain = build_record_chain(*settings, output->path().string());
  if (!chain) return fail(chain.error());
  auto ran = run_recording(chain->pipeline.get(), options.seconds);
  auto size = recorded_size(output->path().string(), options.out, chain->frames->load());
  if (!ran) {
    // The run failed after frames were recorded (the window closed): that finished part is
    // still the user's recording. The run's error is what the command reports.
    if (size) (void)output->commit();
    return ran;
  }
  if (!size) return fail(std::move(size.error()));
  if (auto placed = output->commit(); !placed) {
    return fail(std::move(placed.error()).context(output_path_text(options.out)));
  }
  console::out_line(wrote_line(options.out, *size));
  return {};
}

}  // namespace zorvel
