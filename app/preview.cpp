/*
 * Shows a test pattern or a still image through the same overlay and window sink that playback
 * uses. run_preview checks the sizes and the rate before it opens a window, fills in the overlay's
 * state, and only then has build_preview_source assemble the pipeline, because the sink needs a
 * window to draw into. run_preview_pipeline starts that pipeline and blocks until the watch on its
 * bus ends. The window's StageReporter is the link between the steps: it carries the overlay state
 * and the window handle, and has to outlive the pipeline.
 */
#include "app/preview.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "app/gst/bus.h"
#include "app/gst/launch.h"
#include "app/gst/properties.h"
#include "app/gst/state.h"
#include "app/overlay/gst.h"
#include "app/pipeline.h"
#include "app/quality.h"
#include "app/window.h"
#include "app/window/geometry.h"
#include "app/window/stages.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/text.h"

namespace zorvel {
namespace {

// Fixed figures for the overlay to show, as no host session supplies any here.
constexpr uint32_t kPreviewViewers = 3;
constexpr uint32_t kPreviewKbps = 29000;

// An error of the elements that read and decode the --image file is the file's: it is reported
// with the file's name and GStreamer's message, without the elements' internals.
std::function<Error(GstMessage*)> image_errors(GstElement* pipeline,
                                               const std::optional<std::string>& image) {
  // Without an image the result is an empty std::function, which throws if it is called, so a
  // receiver has to test it first.
  if (!image) return {};
  std::vector<gst::Element> readers;
  for (const char* name : {"preview-file", "preview-decoder", "preview-freeze"}) {
    // gst_bin_get_by_name gives null for a name that is not in the pipeline; such a name is
    // skipped, and errors are matched against the readers that were found.
    if (gst::Element element{gst_bin_get_by_name(GST_BIN(pipeline), name)}) {
      readers.push_back(std::move(element));
    }
  }
  // std::function needs a callable that can be copied. Sharing the vector lets copies of the
  // lambda use the same element handles, which are held until the last copy goes.
  auto shared = std::make_shared<std::vector<gst::Element>>(std::move(readers));
  return [shared, path = *image](GstMessage* message) {
    GstObject* source = GST_MESSAGE_SRC(message);
    // decodebin creates its parsers and decoders as children, so an error usually comes from
    // somewhere inside it and not from the named element. The ancestor test covers those children
    // as well as the element itself.
    const bool from_image =
        source != nullptr && std::ranges::any_of(*shared, [&](const gst::Element& reader) {
          return gst_object_has_as_ancestor(source, GST_OBJECT(reader.get()));
        });
    if (!from_image) return gst::bus_message_error(message);
    return Error(gst::message_text(message).message).context(unreadable_image_text(path));
  };
}

Result<> run_preview_pipeline(GstElement* pipeline, const std::optional<std::string>& image,
                              const StageReporter& reporter) {
  gst::Bus bus(gst_element_get_bus(pipeline));
  // Only an outright failure stops here. A sink that still waits for its first frame makes the
  // call return ASYNC, and errors after that arrive on the bus.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The element that refused has posted its reason on the bus; that is the cause to show.
    return gst::stop_pipeline(gst::refused_start_error(bus.get()), pipeline);
  }
  show_playback_window(*reporter.window);
  if (!bus) return fail("pipeline without bus");
  const auto open = [&] { return reporter.window->is_open(); };
  // The limit is the longest duration, roughly 292 years, so in practice the preview is not ended
  // by time but by the window closing or by what the bus reports.
  auto error = gst::watch_bus(bus.get(), std::chrono::nanoseconds::max(), open,
                              image_errors(pipeline, image));
  // An error while the window closes is part of the closing.
  if (!open()) error.reset();
  return gst::stop_pipeline(std::move(error), pipeline);
}

// videotestsrc takes a pattern by its name or, as gst-launch does, by its number; a number that
// names no pattern is refused like an unknown name.
bool set_pattern(GstElement* test, const std::string& pattern) {
  // The text is tried as it stands first; the numeric path is reached only when the property
  // refuses it.
  if (gst::set_property(test, "pattern", pattern)) return true;
  const auto number = parse_decimal<gint>(pattern);
  GParamSpec* spec = gst::find_property(test, "pattern");
  // The order of these tests matters: the spec may be read as an enum only after it is known to
  // exist and to be one. The lookup then refuses a number with no entry in the enum before it gets
  // to the property.
  if (!number || spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec) ||
      g_enum_get_value(G_PARAM_SPEC_ENUM(spec)->enum_class, *number) == nullptr) {
    return false;
  }
  return gst::set_property(test, "pattern", *number);
}

// The window's sides as the window system takes them.
Result<std::pair<int32_t, int32_t>> window_sides(const std::pair<uint32_t, uint32_t>& size) {
  constexpr uint32_t kLargest = std::numeric_limits<int32_t>::max();
  // 2147483647 passes; 2147483648 would turn negative in the casts below.
  if (size.first > kLargest || size.second > kLargest) {
    return fail(std::string(kNumberTooLarge));
  }
  return std::pair{static_cast<int32_t>(size.first), static_cast<int32_t>(size.second)};
}

}  // namespace

// Used both by the check before the pipeline is built and by image_errors while it runs, so an
// unreadable image reads the same whenever it is noticed.
std::string unreadable_image_text(std::string_view path) {
  return fmt::format("cannot read the image '{}'", escape_foreign(path));
}

std::string invalid_size_text(std::string_view given) {
  return fmt::format(
      "invalid --size '{}' (expected WIDTHxHEIGHT such as 1920x1080, numbers from "
      "1 to {})",
      escape_foreign(given), kLargestStreamSide);
}

std::string small_window_text(std::string_view given, std::pair<uint32_t, uint32_t> stream,
                              std::pair<int32_t, int32_t> picture) {
  return fmt::format(
      "invalid --window '{}' (the {}x{} stream would be {}x{} pixels in it; at least {}x{} is "
      "needed)",
      escape_foreign(given), stream.first, stream.second, picture.first, picture.second,
      kThinnestPicture, kThinnestPicture);
}

// Nothing is started here; run_preview_pipeline does that. On a failed return the local handles
// release what was built so far.
Result<gst::Pipeline> build_preview_source(uint32_t width, uint32_t height, uint32_t fps,
                                           const std::string& pattern,
                                           const std::optional<std::string>& image,
                                           const StageReporter& reporter) {
  // The user's texts go in as property values, never into the description itself.
  const std::string source = image ? "filesrc name=preview-file ! decodebin name=preview-decoder ! "
                                     "imagefreeze name=preview-freeze"
                                   : "videotestsrc name=preview-pattern";
  // The caps set the rate as well as the size: the chain has no videorate, so videotestsrc or
  // imagefreeze has to produce frames at this rate. The 1/1 pixel aspect ratio keeps videoscale
  // from reaching the size with pixels that are not square.
  const std::string description = fmt::format(
      "{} ! videoconvert ! videoscale ! capsfilter "
      "caps=\"video/x-raw,width={},height={},framerate={}/1,pixel-aspect-ratio=1/1\"",
      source, width, height, fps);
  const auto build_error = [&](std::string cause) {
    return Error(std::move(cause))
        .context(fmt::format("failed to build the preview source: {}", description));
  };
  // filesrc would only say that an element failed to change its state.
  if (image) {
    if (auto readable = check_readable_file(*image); !readable) {
      return fail(std::move(readable.error()).context(unreadable_image_text(*image)));
    }
  }
  gst::Pipeline pipeline = gst::new_pipeline();
  // decodebin has no source pad until it has looked at the data, so the launch parser completes
  // its link to imagefreeze later, while the pipeline starts.
  auto parsed = gst::parse_source_bin(description);
  if (!parsed) return fail(build_error(parsed.error().message()));
  gst::Element source_bin = std::move(*parsed);
  GstElement* bin = source_bin.get();
  if (image) {
    gst::Element file(gst_bin_get_by_name(GST_BIN(bin), "preview-file"));
    g_object_set(file.get(), "location", image->c_str(), nullptr);
  } else {
    gst::Element test(gst_bin_get_by_name(GST_BIN(bin), "preview-pattern"));
    if (!set_pattern(test.get(), pattern)) {
      return fail(build_error(fmt::format("videotestsrc has no pattern '{}'", pattern)));
    }
  }
  // A factory hands out a floating reference, which gst_bin_add would otherwise take over. The
  // handle takes it here because the overlay is still used after it has been added.
  gst::Element overlay =
      gst::take_floating(gst_element_factory_make("overlaycomposition", nullptr));
  if (!overlay)
    return fail(Error("no element \"overlaycomposition\"").context("overlaycomposition missing"));
  // Connected before the pipeline can run, so the handlers are in place for the first frame.
  if (auto connected = overlay::connect_overlay_signals(overlay.get(), reporter); !connected) {
    return fail(std::move(connected.error()));
  }
  if (!gst_bin_add(GST_BIN(pipeline.get()), source_bin.get()) ||
      !gst_bin_add(GST_BIN(pipeline.get()), overlay.get())) {
    return fail("Failed to add elements");
  }
  // Linking needs both elements under a common parent, so it has to follow the two gst_bin_add
  // calls.
  if (!gst_element_link(source_bin.get(), overlay.get())) {
    return fail("Failed to link elements 'preview source' and 'overlaycomposition'");
  }
  if (auto sink =
          overlay::attach_window_sink(GST_BIN(pipeline.get()), overlay.get(), reporter, false);
      !sink) {
    return fail(std::move(sink.error()));
  }
  return pipeline;
}

Result<> run_preview(const PreviewOptions& options) {
  auto stream = parse_resolution(options.size);
  if (!stream) return fail(std::move(stream.error()));
  // parse_resolution checks the form but not the range, so "0x1080" gets this far and is refused
  // here.
  const auto scalable = [](uint32_t side) { return side >= 1 && side <= kLargestStreamSide; };
  if (!scalable(stream->first) || !scalable(stream->second)) {
    return fail(invalid_size_text(options.size));
  }
  auto window_size = parse_resolution(options.window);
  if (!window_size) return fail(std::move(window_size.error()));
  auto sides = window_sides(*window_size);
  if (!sides) return fail(std::move(sides.error()));
  // The window letterboxes the picture as its sink does.
  const auto picture =
      window::fit_video({sides->first, sides->second}, stream->first, stream->second);
  // A 1000x1 stream in a 500x500 window would be scaled by half, to less than one pixel high, and
  // is refused although both sizes are valid by themselves.
  if (picture.width < kThinnestPicture || picture.height < kThinnestPicture) {
    return fail(small_window_text(options.window, *stream, {picture.width, picture.height}));
  }
  // In caps a rate of 0/1 means a variable rate, so a zero has to be caught before the description
  // is built.
  if (options.fps == 0) return fail(std::string(kFpsZero));
  auto window =
      window::open_playback_window("zorvel - preview", false, 0, sides->first, sides->second);
  if (!window) return fail(std::move(window.error()));
  const StageReporter reporter = (*window)->reporter();
  {
    // The block releases the lock before the pipeline starts; overlay code that takes the same
    // lock while frames flow would otherwise wait for as long as the preview runs.
    auto overlay = reporter.overlay->lock();
    overlay->pinned = options.pin;
    overlay->host_name = std::string(kPreviewHostName);
    overlay->viewer_count = kPreviewViewers;
    overlay->incoming_kbps = kPreviewKbps;
  }
  console::out_line(fmt::format("Preview: {}x{} at {} fps in a {}x{} window.", stream->first,
                                stream->second, options.fps, window_size->first,
                                window_size->second));
  console::out_line(fmt::format("Move the mouse to wake the controls{}. Esc or the X closes.",
                                options.pin ? " (pinned open)" : ""));
  auto pipeline = build_preview_source(stream->first, stream->second, options.fps, options.pattern,
                                       options.image, reporter);
  if (!pipeline) return fail(std::move(pipeline.error()));
  auto result = run_preview_pipeline(pipeline->get(), options.image, reporter);
  // The pipeline has to go before `reporter` and `window`, since its sink draws into that window.
  // Keep this order if the declarations are moved.
  pipeline->reset();
  return result;
}

}  // namespace zorvel
