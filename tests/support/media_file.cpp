/*
 * Reads recordings back through GStreamer in two ways: by demuxing alone, which counts and times
 * the encoded frames, and by decoding to BGRx pictures. Both hang a probe on a fakesink's pad, run
 * the pipeline until it ends, fails or times out, and set it to NULL before using the results. The
 * probes run on streaming threads, so what they gather is guarded by a mutex and must outlive the
 * pipeline's run. The two public decoders share decode_video and differ in what they keep of each
 * picture.
 */
#include "tests/support/media_file.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "app/gst/handles.h"

namespace zorvel::test {
namespace {

// Lives on the stack of inspect_matroska and is filled by watch on the streaming thread, hence the
// mutex. The first timestamp stays NONE until a timed frame arrives.
struct Seen {
  std::mutex mutex;
  VideoFileInfo info;
  GstClockTime first = GST_CLOCK_TIME_NONE;
};

GstPadProbeReturn watch(GstPad*, GstPadProbeInfo* probe, gpointer data) {
  auto& seen = *static_cast<Seen*>(data);
  std::lock_guard lock(seen.mutex);
  if ((GST_PAD_PROBE_INFO_TYPE(probe) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    ++seen.info.frames;
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(probe));
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
      seen.info.times.push_back(double(pts) / double(GST_SECOND));
      // Lowered before the subtraction below, which is unsigned and would wrap for an earlier
      // timestamp. Frames at 0, 120 and 40 ms give spans of 0, 0.12 and 0.04, so seconds stays at
      // 0.12.
      if (!GST_CLOCK_TIME_IS_VALID(seen.first) || pts < seen.first) seen.first = pts;
      const double span = double(pts - seen.first) / double(GST_SECOND);
      if (span > seen.info.seconds) seen.info.seconds = span;
    }
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(probe);
             event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    // The caps still belong to the event, so they are not released here; the media type is copied
    // out as a string.
    gst_event_parse_caps(event, &caps);
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    seen.info.media_type = gst_structure_get_name(s);
    gst_structure_get_int(s, "width", &seen.info.width);
    gst_structure_get_int(s, "height", &seen.info.height);
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

VideoFileInfo inspect_matroska(const std::string& path) {
  Seen seen;
  // A new pipeline has a floating reference; sinking it gives the handle a reference of its own to
  // release. The three elements below stay raw pointers because the bin takes them over.
  gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* source = gst_element_factory_make("filesrc", nullptr);
  GstElement* demux = gst_element_factory_make("matroskademux", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(source, "location", path.c_str(), nullptr);
  // Without this the sink would wait for each frame's time, and reading would take as long as the
  // recording plays.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, demux, sink, nullptr);
  gst_element_link(source, demux);
  // The demuxer has no source pads until it has read the file's headers, so the link is made when
  // one appears. Once the sink is linked, later pads are left alone.
  g_signal_connect(demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer data) {
                     auto* target = static_cast<GstElement*>(data);
                     gst::Pad sink_pad(gst_element_get_static_pad(target, "sink"));
                     if (!gst_pad_is_linked(sink_pad.get())) gst_pad_link(pad, sink_pad.get());
                   }),
                   sink);
  gst::Pad sink_pad(gst_element_get_static_pad(sink, "sink"));
  gst_pad_add_probe(
      sink_pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      &watch, &seen, nullptr);
  // Pausing brings a first buffer to the sink, by which time the demuxer has read the headers and
  // can be asked for the duration. The change is asynchronous, so get_state waits for it, up to 20
  // seconds; on failure the duration stays 0.
  gst_element_set_state(pipeline.get(), GST_STATE_PAUSED);
  gint64 declared = -1;
  if (gst_element_get_state(pipeline.get(), nullptr, nullptr, 20 * GST_SECOND) ==
          GST_STATE_CHANGE_SUCCESS &&
      gst_element_query_duration(pipeline.get(), GST_FORMAT_TIME, &declared) && declared > 0) {
    std::lock_guard lock(seen.mutex);
    seen.info.duration = double(declared) / double(GST_SECOND);
  }
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  gst::Message message(
      gst_bus_timed_pop_filtered(bus.get(), 20 * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  // Ends the streaming thread, so the probe can no longer touch `seen` when it goes out of scope.
  // The message popped before this is kept by its handle.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  std::lock_guard lock(seen.mutex);
  VideoFileInfo info = seen.info;
  // Encoders that reorder frames write them in decoding order.
  std::sort(info.times.begin(), info.times.end());
  // A null message means that neither the end nor an error came within the 20 seconds; what was
  // counted so far is still returned.
  if (!message) {
    info.error = "timed out";
  } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    GError* raw = nullptr;
    gst_message_parse_error(message.get(), &raw, nullptr);
    gst::GErrorPtr error(raw);
    info.error = gst::error_text(error.get());
  }
  return info;
}

std::array<uint8_t, 3> Picture::at(int x, int y) const {
  // Four bytes a pixel, row after row: in a picture 4 wide, pixel (1, 2) starts at (2 * 4 + 1) * 4
  // = 36. Nothing is checked here, so the caller must keep x and y inside.
  const auto offset = (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4;
  return {bgrx[offset], bgrx[offset + 1], bgrx[offset + 2]};
}

namespace {

using KeepPicture = std::function<void(Picture)>;

// Copies a buffer's pixels into a Picture and passes it to the KeepPicture behind `data`. A buffer
// that has no usable caps or cannot be mapped is passed over, and the pipeline goes on.
GstPadProbeReturn hand_on_picture(GstPad* pad, GstPadProbeInfo* probe, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(probe);
  gst::Caps caps(gst_pad_get_current_caps(pad));
  GstVideoInfo info;
  if (buffer == nullptr || !caps || !gst_video_info_from_caps(&info, caps.get())) {
    return GST_PAD_PROBE_OK;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  Picture picture;
  picture.width = GST_VIDEO_INFO_WIDTH(&info);
  picture.height = GST_VIDEO_INFO_HEIGHT(&info);
  const size_t row = static_cast<size_t>(picture.width) * 4;
  picture.bgrx.resize(row * picture.height);
  const auto* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  for (int y = 0; y < picture.height; ++y) {
    // A row in the buffer may be padded, so the source steps by the stride and the copy by the
    // row. With rows of 12 bytes and a stride of 16, row 1 is read at 16 and written at 12.
    std::copy_n(plane + static_cast<ptrdiff_t>(y) * stride, row, picture.bgrx.begin() + y * row);
  }
  gst_video_frame_unmap(&frame);
  (*static_cast<KeepPicture*>(data))(std::move(picture));
  return GST_PAD_PROBE_OK;
}

// Decodes a recording's video as a player does (each picture's size from the stream itself),
// handing every picture to `keep` on the streaming thread; the pipeline's error, empty when the
// file decoded to its end.
std::string decode_video(const std::string& path, KeepPicture keep) {
  GError* raw = nullptr;
  GstElement* parsed = gst_parse_launch(
      "filesrc name=file ! decodebin ! videoconvert ! video/x-raw,format=BGRx ! "
      "fakesink name=sink sync=false",
      &raw);
  // The parser can return an element and an error together. Both are owned from here on, so the
  // early return below releases either of them.
  gst::Pipeline pipeline(parsed != nullptr ? GST_ELEMENT(gst_object_ref_sink(parsed)) : nullptr);
  gst::GErrorPtr parse_error(raw);
  if (!pipeline || parse_error)
    return "cannot build the decoder: " + gst::error_text(parse_error.get());
  gst::Element file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
  gst::Element sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  g_object_set(file.get(), "location", path.c_str(), nullptr);
  gst::Pad sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
  // The probe gets the address of this function's own parameter, valid only until it returns.
  gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &hand_on_picture, &keep, nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  gst::Message message(
      gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  // Stopped before `keep` goes: no picture is handed on after this.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  if (!message) return "timed out";
  if (GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_ERROR) return "";
  GError* error_raw = nullptr;
  gst_message_parse_error(message.get(), &error_raw, nullptr);
  gst::GErrorPtr error(error_raw);
  return gst::error_text(error.get());
}

}  // namespace

std::vector<Picture> decode_pictures(const std::string& path) {
  std::mutex mutex;
  std::vector<Picture> pictures;
  const auto error = decode_video(path, [&](Picture picture) {
    std::lock_guard lock(mutex);
    pictures.push_back(std::move(picture));
  });
  std::lock_guard lock(mutex);
  // A file that fails part of the way gives no pictures at all, so a caller cannot take the start
  // of a recording for the whole.
  if (!error.empty()) return {};
  return pictures;
}

std::array<uint8_t, 3> DecodedVideo::pixel(int x, int y) const {
  // Also covers a video without a decoded picture: its width and height are 0, so any x and y fall
  // outside.
  if (x < 0 || y < 0 || x >= last.width || y >= last.height) return {0, 0, 0};
  const auto [blue, green, red] = last.at(x, y);
  return {red, green, blue};
}

DecodedVideo decode_matroska(const std::string& path) {
  std::mutex mutex;
  DecodedVideo decoded;
  auto error = decode_video(path, [&](Picture picture) {
    std::lock_guard lock(mutex);
    decoded.sizes.push_back({picture.width, picture.height});
    // Replaces the picture before it, so one whole picture is held however long the recording is;
    // only the list of sizes grows.
    decoded.last = std::move(picture);
  });
  std::lock_guard lock(mutex);
  // Unlike decode_pictures, keeps the sizes and the last picture from before the error beside it.
  decoded.error = std::move(error);
  return decoded;
}

}  // namespace zorvel::test
