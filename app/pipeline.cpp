/*
 * Turns capture settings into a GStreamer chain from an X11 window or screen to parsed encoded
 * video, and can end that chain in a Matroska file. The settings become a launch text whose
 * elements carry fixed names; after parsing, the source, crop and encoder are found again by those
 * names to be configured and probed. Pad probes then do the work at run time: they drop or repair
 * frames of a window that is not wholly visible, crop odd sizes, restore the keyframe limit and
 * count recorded frames. State of the window watch and the frame count is shared with the caller
 * through shared pointers, as the probes run on streaming threads.
 */
#include "app/pipeline.h"

#include <fmt/format.h>
#include <gst/video/video.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "app/gst/callbacks.h"
#include "app/gst/launch.h"
#include "app/gst/properties.h"

namespace zorvel {
namespace {

// Used both for the check of registered elements and for the launch text, so that the elements
// checked are the ones asked for.
constexpr std::string_view kCaptureSource = "ximagesrc";
constexpr std::string_view kConverter = "videoconvert";
constexpr std::string_view kScaler = "videoscale";
constexpr std::string_view kEvenCrop = "videocrop";
// The launch text gives the crop this name, and crop_captured_window_to_even finds it by the same
// name.
constexpr std::string_view kEvenCropName = "capture-even";

// A window captured at its own size: ximagesrc follows the window as it changes size, and the
// crop after it makes each size even.
bool crops_to_even(const CaptureSettings& settings) {
  // With a scale set, the caps after the scaler fix the size the encoder gets, whatever size the
  // window has.
  return settings.hwnd != 0 && !settings.scale;
}

// Owns one reference to a GObject class and gives it back at the end of the scope. It must not be
// copied, as both copies would release the same reference.
struct ClassRef {
  gpointer klass = nullptr;
  ~ClassRef() {
    if (klass != nullptr) g_type_class_unref(klass);
  }
};

// A registered factory's element class, loading its plugin when needed.
bool element_class(std::string_view factory_name, ClassRef& out) {
  // The type must come from the feature that the load returns: a factory known only from the
  // registry has no element type until its plugin is loaded.
  gst::Ptr<GstElementFactory> factory(gst_element_factory_find(std::string(factory_name).c_str()));
  if (!factory) return false;
  gst::Ptr<GstPluginFeature> loaded(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
  if (!loaded) return false;
  const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded.get()));
  if (type == G_TYPE_INVALID) return false;
  // Taking the class reference initialises the class, which installs its properties, so their
  // ranges can be read without creating an encoder.
  out.klass = g_type_class_ref(type);
  return out.klass != nullptr;
}

}  // namespace

// The conditions here mirror those of capture_source_description: an element added to the launch
// text under some setting has to be added here under the same one. All missing names are gathered
// first, so that one error lists them together. The settings must have an encoder.
Result<> check_capture_elements(const CaptureSettings& settings) {
  std::vector<std::string_view> needed{kCaptureSource, kConverter};
  if (settings.scale) needed.push_back(kScaler);
  if (crops_to_even(settings)) needed.push_back(kEvenCrop);
  needed.push_back(settings.encoder->factory);
  needed.push_back(parser_for(settings.codec));
  std::vector<std::string_view> missing;
  for (const auto name : needed) {
    if (!gst::factory_exists(std::string(name).c_str())) missing.push_back(name);
  }
  if (missing.empty()) return {};
  return fail(fmt::format(
      "missing GStreamer elements: {}. Are the GStreamer X11 plugin and a matching encoder "
      "installed?",
      fmt::join(missing, ", ")));
}

// Reads the accepted range from the property's declaration on the encoder's class. When the
// factory, the property or an integer range cannot be found there is nothing to compare with, and
// the check passes. Both ends are inclusive: with a range of 1 to 100000, 100000 passes and 100001
// fails.
Result<> check_encoder_bitrate(const CaptureSettings& settings) {
  const EncoderAdapter& adapter = *settings.encoder;
  ClassRef klass;
  if (!element_class(adapter.factory, klass)) return {};
  GParamSpec* property = g_object_class_find_property(
      G_OBJECT_CLASS(klass.klass), std::string(adapter.bitrate_property).c_str());
  if (property == nullptr) return {};
  uint64_t minimum = 0, maximum = std::numeric_limits<uint64_t>::max();
  if (G_IS_PARAM_SPEC_UINT(property)) {
    minimum = G_PARAM_SPEC_UINT(property)->minimum;
    maximum = G_PARAM_SPEC_UINT(property)->maximum;
  } else if (G_IS_PARAM_SPEC_INT(property)) {
    // Negative limits become 0 before the cast to unsigned. A minimum of -1 would otherwise turn
    // into 18446744073709551615 and refuse practically any bitrate.
    minimum = static_cast<uint64_t>(std::max(0, G_PARAM_SPEC_INT(property)->minimum));
    maximum = static_cast<uint64_t>(std::max(0, G_PARAM_SPEC_INT(property)->maximum));
  } else {
    return {};
  }
  if (settings.bitrate_kbps >= minimum && settings.bitrate_kbps <= maximum) return {};
  return fail(fmt::format("bitrate {} kbps is outside what {} accepts ({} to {} kbps)",
                          settings.bitrate_kbps, adapter.factory, minimum, maximum));
}

// Builds the text from left to right: source, frame rate, optional crop, queue, conversion,
// encoder, parser. For the screen at 30 fps it begins "ximagesrc name=capture-source
// show-pointer=true use-damage=false ! video/x-raw,framerate=30/1 ! queue".
std::string capture_source_description(const CaptureSettings& settings,
                                       const std::optional<x11::Rect>& area) {
  std::string source;
  if (settings.hwnd != 0) {
    source = fmt::format("{} name={} xid={} show-pointer=false use-damage=false", kCaptureSource,
                         kCaptureSourceName, settings.hwnd);
  } else {
    // Without an xid, ximagesrc captures the screen.
    source = fmt::format("{} name={} show-pointer=true use-damage=false", kCaptureSource,
                         kCaptureSourceName);
  }
  // An empty area is ignored, since its inclusive end would lie before its start. For x 100 and
  // width 640 the text says startx=100 and endx=739; the sum is made in 64 bits so that it cannot
  // wrap.
  if (area && area->width > 0 && area->height > 0) {
    // ximagesrc's end coordinates are inclusive.
    source += fmt::format(" startx={} starty={} endx={} endy={}", area->x, area->y,
                          int64_t{area->x} + area->width - 1, int64_t{area->y} + area->height - 1);
  }
  const EncoderAdapter& encoder = *settings.encoder;
  const auto format = encoder.input_format;
  std::string convert;
  // The caps filter at the end makes the converter, and the scaler if there is one, deliver
  // exactly the encoder's input format and the wanted size.
  if (settings.scale) {
    convert = fmt::format("{} ! {} ! video/x-raw,format={},width={},height={}", kConverter, kScaler,
                          format, settings.scale->first, settings.scale->second);
  } else {
    convert = fmt::format("{} ! video/x-raw,format={}", kConverter, format);
  }
  // The crop sits ahead of the queue and the converter, so everything after it sees only the
  // cropped size.
  const std::string crop =
      crops_to_even(settings) ? fmt::format(" ! {} name={}", kEvenCrop, kEvenCropName) : "";
  // The queue puts conversion and encoding on a thread of their own. It holds at most three frames
  // and, when full, drops the oldest, so a slow encoder costs frames instead of stalling the
  // capture or building up delay.
  return fmt::format(
      "{} ! video/x-raw,framerate={}/1{} ! queue max-size-buffers=3 leaky=downstream ! {} ! {} "
      "name={} {}={} ! {}",
      source, settings.fps, crop, convert, encoder.factory, kStreamEncoderName,
      encoder.bitrate_property, settings.bitrate_kbps, parser_for(settings.codec));
}

std::string capture_source_description(const CaptureSettings& settings) {
  return capture_source_description(settings, settings.area);
}

void set_gop_size(GstElement* encoder, const EncoderAdapter* row, uint32_t value) {
  const std::string_view name = row != nullptr ? row->keyframe_property : "gop-size";
  // Keeps the value within a signed 32-bit property: 3000000000 is set as 2147483647.
  const uint32_t limited = std::min<uint32_t>(value, std::numeric_limits<int32_t>::max());
  gst::set_property(encoder, name, guint{limited});
}

namespace {

// One second in nanoseconds, the unit of the encoder's min-force-key-unit-interval property.
constexpr guint64 kKeyframeRequestInterval = 1'000'000'000;

// State of the probe on the encoder's source pad. The encoder is held weakly because the probe
// hangs on the encoder's own pad: a strong reference would be a cycle that keeps the encoder
// alive.
struct PromptKeyframes {
  PromptKeyframes(GstElement* element, int count) : encoder(element), left(count) {}
  gst::WeakRef encoder;
  int left;
};

// Sees each encoded buffer and counts those without the delta flag, which are the keyframes. With
// a count of 2, the first keyframe leaves 1 and the probe stays; the second leaves 0, so the
// interval is restored and the probe removes itself. A count of 0 or less ends at the first
// keyframe, as 1 does.
GstPadProbeReturn restore_keyframe_interval(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) {
    return GST_PAD_PROBE_OK;
  }
  auto& prompt = gst::Box<PromptKeyframes>::get(data);
  if (--prompt.left > 0) return GST_PAD_PROBE_OK;
  if (auto encoder = prompt.encoder.lock()) {
    gst::set_property(encoder.get(), "min-force-key-unit-interval", kKeyframeRequestInterval);
  }
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

// Call this after configure_encoder, which sets the one-second interval and would undo the grant.
// An encoder without the property is left alone, as it has no such limit to lift.
void grant_prompt_keyframes(GstElement* encoder, int count) {
  if (encoder == nullptr ||
      gst::find_property(G_OBJECT(encoder), "min-force-key-unit-interval") == nullptr) {
    return;
  }
  gst::Pad src(gst_element_get_static_pad(encoder, "src"));
  if (!src) return;
  // The probe goes in before the limit is lifted, so that no keyframe let through by the grant
  // escapes the count.
  gst::install_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, restore_keyframe_interval,
                     std::make_unique<PromptKeyframes>(encoder, count));
  gst::set_property(encoder, "min-force-key-unit-interval", guint64{0});
}

void configure_encoder(GstElement* encoder, const EncoderAdapter* row, uint32_t fps) {
  // Two seconds of frames: 60 fps gives a keyframe at least every 120 frames. The product is made
  // in 64 bits, as doubling a large 32-bit rate could wrap to a small distance.
  const uint64_t interval = std::min<uint64_t>(uint64_t{fps} * 2, 2147483647);
  set_gop_size(encoder, row, static_cast<uint32_t>(interval));
  gst::set_property(encoder, "min-force-key-unit-interval", kKeyframeRequestInterval);
  if (row == nullptr) return;
  // The row's own settings come last, so an entry naming a property set above takes precedence.
  for (const auto& setting : row->low_latency) {
    gst::set_property(encoder, setting.name, setting.value);
  }
}

gst::Element find_stream_encoder(GstBin* bin) {
  return gst::Element(gst_bin_get_by_name(bin, std::string(kStreamEncoderName).c_str()));
}

namespace {

// State of the probe on the capture source's pad, with an X connection of its own for the
// streaming thread. watch_captured_window fills it by position, so the order of the fields
// matters.
struct WindowWatch {
  x11::Connection connection;
  int64_t window = 0;
  bool reported = false;
  std::shared_ptr<OffScreenCapture> off_screen;
};

// Posts the error in the name of the capture source, at most once per watch, although the probe
// may find the window gone for many frames in a row.
void report_window_closed(GstPad* pad, WindowWatch& watch) {
  if (watch.reported) return;
  watch.reported = true;
  gst::Element source(gst_pad_get_parent_element(pad));
  if (!source) return;
  GError* error = g_error_new_literal(GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
                                      std::string(kCapturedWindowClosed).c_str());
  const std::string debug = fmt::format("window {} no longer exists", watch.window);
  gst_element_post_message(source.get(),
                           gst_message_new_error(GST_OBJECT(source.get()), error, debug.c_str()));
  // The message holds its own copy of the error, so this one has to be freed here.
  g_error_free(error);
}

// The frame being pushed: the window from its top-left corner at the negotiated size (a window
// is captured whole; the size can lag a resize by a frame), and its layout.
struct CapturedFrame {
  x11::Rect area;
  GstVideoInfo layout;
};

std::optional<CapturedFrame> captured_frame(GstPad* pad) {
  // The size comes from the pad's caps and not from the X server, because the caps describe how
  // the buffer's bytes are laid out.
  gst::Caps caps(gst_pad_get_current_caps(pad));
  CapturedFrame frame;
  if (!caps || !gst_video_info_from_caps(&frame.layout, caps.get())) return std::nullopt;
  frame.area = {0, 0, static_cast<uint32_t>(GST_VIDEO_INFO_WIDTH(&frame.layout)),
                static_cast<uint32_t>(GST_VIDEO_INFO_HEIGHT(&frame.layout))};
  return frame;
}

// Replaces the frame's pixels by the window's part on the screen, black elsewhere. False when
// that part could not be read (the window moved or closed meanwhile): the frame is not sent.
bool fill_with_on_screen_part(GstPadProbeInfo* info, WindowWatch& watch, const CapturedFrame& frame,
                              const x11::Rect& visible) {
  const GstVideoInfo& layout = frame.layout;
  // The offset below and the row-by-row read assume one plane with four bytes per pixel; a frame
  // of another layout is given up.
  if (GST_VIDEO_INFO_N_PLANES(&layout) != 1 || GST_VIDEO_INFO_COMP_PSTRIDE(&layout, 0) != 4) {
    return false;
  }
  // Making the buffer writable may replace it by a copy and consumes the old reference. The probe
  // info must get the result at once, even if a later step fails, or the pad would go on with a
  // buffer it no longer owns.
  GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) return false;
  const auto stride = static_cast<size_t>(GST_VIDEO_INFO_PLANE_STRIDE(&layout, 0));
  bool read = false;
  // Checked before writing, so that the rows of the frame are known to fit the mapped memory.
  if (map.size >= stride * frame.area.height) {
    std::memset(map.data, 0, map.size);
    // The first visible pixel's place in the frame. An 800 by 600 window hanging 200 pixels off
    // the left edge has its visible part at x 200, y 0; with a stride of 3200 the offset is 0 *
    // 3200 + 200 * 4 = 800 bytes.
    const size_t offset = static_cast<size_t>(visible.y - frame.area.y) * stride +
                          static_cast<size_t>(visible.x - frame.area.x) * 4;
    read =
        x11::read_window_part(watch.connection, watch.window, visible, map.data + offset, stride);
  }
  gst_buffer_unmap(buffer, &map);
  return read;
}

// Runs for each raw frame as it leaves the source, before crop and encoder. It asks the X server
// for the window's present state, then passes the frame, drops it or rewrites it in place.
GstPadProbeReturn check_captured_window(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& watch = gst::Box<WindowWatch>::get(data);
  const auto placement = x11::window_placement(watch.connection, watch.window);
  switch (placement.state) {
    case x11::WindowState::Shown:
      break;
    case x11::WindowState::Hidden:
      return GST_PAD_PROBE_DROP;
    case x11::WindowState::Gone:
      report_window_closed(pad, watch);
      // Frames go on being dropped after the error is posted, until the pipeline is stopped.
      return GST_PAD_PROBE_DROP;
  }
  const auto& shown = placement.on_screen;
  // The visible part is in the window's own coordinates: starting at 0, 0 with the full size means
  // nothing is cut off, the common case, which needs no look at the frame.
  if (shown.x == 0 && shown.y == 0 && int64_t{shown.width} == placement.width &&
      int64_t{shown.height} == placement.height) {
    return GST_PAD_PROBE_OK;
  }
  const auto frame = captured_frame(pad);
  // Without a known layout the pixels cannot be rewritten, so the frame passes unchanged.
  if (!frame) return GST_PAD_PROBE_OK;
  const auto visible = x11::intersection(frame->area, shown);
  // For example, a window has just grown from 800 to 1000 wide with 900 on the screen: a frame
  // still 800 wide is complete.
  if (visible.width == frame->area.width && visible.height == frame->area.height) {
    return GST_PAD_PROBE_OK;  // only a part the frame does not hold yet is off the screen
  }
  if (visible.width == 0) {
    // Relaxed order is enough, as the flag publishes no other data.
    watch.off_screen->wholly.store(true, std::memory_order_relaxed);
    return GST_PAD_PROBE_DROP;
  }
  watch.off_screen->partly.store(true, std::memory_order_relaxed);
  return fill_with_on_screen_part(info, watch, *frame, visible) ? GST_PAD_PROBE_OK
                                                                : GST_PAD_PROBE_DROP;
}

// The 4:2:0 encoders refuse odd sizes: an odd window loses its last column or row, at each size
// the window takes, set as the size arrives and before the crop works out the size it passes
// on. (ximagesrc's own crop cannot do this: it stays at the window's first size, and once the
// window is smaller than that, ximagesrc announces the window's new size while it still
// captures pictures of the old one, which every viewer then reads with the wrong row length.)
GstPadProbeReturn crop_to_even(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  gint width = 0, height = 0;
  if (!gst_structure_get_int(structure, "width", &width) ||
      !gst_structure_get_int(structure, "height", &height)) {
    return GST_PAD_PROBE_OK;
  }
  gst::Element crop(gst_pad_get_parent_element(pad));
  if (!crop) return GST_PAD_PROBE_OK;
  // 1281 by 721 gets right=1 and bottom=1 and becomes 1280 by 720; even sizes reset both to 0. A
  // side of one pixel is kept, since cropping it would leave nothing.
  g_object_set(crop.get(), "right", width > 1 ? width % 2 : 0, "bottom",
               height > 1 ? height % 2 : 0, nullptr);
  return GST_PAD_PROBE_OK;
}

// Does nothing when the chain has no such crop, which is the case for the screen and for scaled
// captures. The probe needs no data of its own, because the result is kept in the crop's
// properties.
void crop_captured_window_to_even(GstBin* capture) {
  gst::Element crop(gst_bin_get_by_name(capture, std::string(kEvenCropName).c_str()));
  if (!crop) return;
  gst::Pad pad(gst_element_get_static_pad(crop.get(), "sink"));
  if (!pad) return;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, crop_to_even, nullptr, nullptr);
}

// Drops every format after a pad's first one (see keep_first_track_format).
GstPadProbeReturn drop_later_formats(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  // The pad has current caps only once it has accepted a format, so the first caps event passes
  // and later ones stop here, before the muxer can refuse them.
  return gst_pad_has_current_caps(pad) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void on_muxer_pad_added(GstElement*, GstPad* pad, gpointer) {
  // Only the muxer's inputs carry tracks; its output pad must keep its caps events.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SINK) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, drop_later_formats, nullptr, nullptr);
}

}  // namespace

// Call this before linking anything to the muxer: its track pads are created on request while
// linking, and a pad made earlier would go without the probe.
void keep_first_track_format(GstElement* muxer) {
  g_signal_connect(muxer, "pad-added", G_CALLBACK(on_muxer_pad_added), nullptr);
}

// The returned record is never null. It also comes back, with both flags staying false, when there
// is no window to watch or when the source, its pad or the X connection cannot be had; frames then
// pass unchecked.
std::shared_ptr<const OffScreenCapture> watch_captured_window(GstBin* capture, int64_t hwnd) {
  auto off_screen = std::make_shared<OffScreenCapture>();
  if (hwnd == 0) return off_screen;
  gst::Element source(gst_bin_get_by_name(capture, std::string(kCaptureSourceName).c_str()));
  if (!source) return off_screen;
  gst::Pad pad(gst_element_get_static_pad(source.get(), "src"));
  auto connection = x11::connect();
  if (!pad || !connection) return off_screen;
  // The box belongs to the probe and is released with it. It shares the record with the caller, so
  // either may outlive the other.
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &check_captured_window,
                    gst::Box<WindowWatch>::make({std::move(*connection), hwnd, false, off_screen}),
                    &gst::Box<WindowWatch>::release);
  return off_screen;
}

Error capture_chain_build_context(Error cause) {
  return std::move(cause).context("failed to build capture chain");
}
Error named_encoder_context() { return Error("capture chain has no named encoder"); }
Error file_sink_link_context(Error cause) {
  return std::move(cause).context("failed to link capture chain to file sink");
}

// Does not check elements or bitrate itself; build_record_chain does that first. The encoder is
// handed out beside the bin so that callers can reach it without another search by name.
Result<CaptureBin> build_capture_bin(const CaptureSettings& settings) {
  auto parsed = gst::parse_bin(capture_source_description(settings));
  if (!parsed) return fail(capture_chain_build_context(std::move(parsed.error())));
  gst::Element capture = std::move(*parsed);
  auto encoder = find_stream_encoder(GST_BIN(capture.get()));
  if (!encoder) return fail(named_encoder_context());
  configure_encoder(encoder.get(), settings.encoder, settings.fps);
  crop_captured_window_to_even(GST_BIN(capture.get()));
  auto off_screen = watch_captured_window(GST_BIN(capture.get()), settings.hwnd);
  return CaptureBin{std::move(capture), std::move(encoder), std::move(off_screen)};
}

Result<RecordChain> build_record_chain(const CaptureSettings& settings, int fd) {
  // Both checks come before anything is built, so the user reads which element or bitrate is at
  // fault and not a parse error.
  if (auto ready = check_capture_elements(settings); !ready) return fail(ready.error());
  if (auto ready = check_encoder_bitrate(settings); !ready) return fail(ready.error());
  gst::Pipeline pipeline = gst::new_pipeline();
  auto built = build_capture_bin(settings);
  if (!built) return fail(std::move(built.error()));
  auto capture = std::move(built->bin);
  auto encoder = std::move(built->encoder);
  auto off_screen = std::move(built->off_screen);

  auto muxer = gst::take_floating(gst_element_factory_make("matroskamux", nullptr));
  if (!muxer)
    return fail(Error("no such element factory \"matroskamux\"").context("matroskamux missing"));
  auto sink = gst::take_floating(gst_element_factory_make("fdsink", nullptr));
  if (!sink) return fail(Error("no such element factory \"fdsink\"").context("fdsink missing"));
  g_object_set(sink.get(), "fd", fd, nullptr);
  // Has to come before the link below, which makes the muxer create its track pad.
  keep_first_track_format(muxer.get());

  // The bin takes a reference of its own to each; ours go when this scope ends.
  for (GstElement* element : {capture.get(), muxer.get(), sink.get()}) {
    // All three must be in the same pipeline before they are linked, as GStreamer refuses to link
    // elements without a common parent.
    if (!gst_bin_add(GST_BIN(pipeline.get()), element)) return fail("Failed to add elements");
  }
  if (!gst_element_link(capture.get(), muxer.get())) {
    return fail(file_sink_link_context(Error("capture chain and matroskamux could not be linked")));
  }
  if (!gst_element_link(muxer.get(), sink.get())) {
    return fail(file_sink_link_context(Error("matroskamux and fdsink could not be linked")));
  }

  // Shared by the probe and the returned chain, so the count can still be read after the pipeline
  // is gone.
  auto frames = std::make_shared<std::atomic<uint64_t>>(0);
  gst::Pad src(gst_element_get_static_pad(capture.get(), "src"));
  if (src) {
    using Counter = std::shared_ptr<std::atomic<uint64_t>>;
    gst_pad_add_probe(
        src.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
          // Buffers flagged as headers still reach the muxer but are not counted, so the count can
          // be lower than the number of buffers passed on.
          if (buffer != nullptr && !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_HEADER)) {
            gst::Box<Counter>::get(data)->fetch_add(1, std::memory_order_relaxed);
          }
          return GST_PAD_PROBE_OK;
        },
        gst::Box<Counter>::make(frames), &gst::Box<Counter>::release);
  }
  return RecordChain{std::move(pipeline), std::move(frames), std::move(off_screen)};
}

}  // namespace zorvel
