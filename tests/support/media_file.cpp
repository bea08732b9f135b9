#include "tests/support/media_file.h"

#include <gst/gst.h>
#include <gst/video/video.h>

#include <algorithm>
#include <mutex>

#include "app/gst/handles.h"

namespace zorvel::test {
namespace {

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
      if (!GST_CLOCK_TIME_IS_VALID(seen.first) || pts < seen.first) seen.first = pts;
      const double span = double(pts - seen.first) / double(GST_SECOND);
      if (span > seen.info.seconds) seen.info.seconds = span;
    }
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(probe);
             event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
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
  gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GstElement* source = gst_element_factory_make("filesrc", nullptr);
  GstElement* demux = gst_element_factory_make("matroskademux", nullptr);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(source, "location", path.c_str(), nullptr);
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), source, demux, sink, nullptr);
  gst_element_link(source, demux);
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
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  std::lock_guard lock(seen.mutex);
  VideoFileInfo info = seen.info;
  // Encoders that reorder frames write them in decoding order.
  std::sort(info.times.begin(), info.times.end());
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
  const auto offset = (static_cast<size_t>(y) * static_cast<size_t>(width) + x) * 4;
  return {bgrx[offset], bgrx[offset + 1], bgrx[offset + 2]};
}

std::vector<Picture> decode_pictures(const std::string& path) {
  struct Decoded {
    std::mutex mutex;
    std::vector<Picture> pictures;
  } decoded;
  GError* raw_error = nullptr;
  GstElement* parsed = gst_parse_launch(
      "filesrc name=file ! decodebin ! videoconvert ! video/x-raw,format=BGRx ! "
      "fakesink name=sink sync=false",
      &raw_error);
  gst::Pipeline pipeline(parsed != nullptr ? GST_ELEMENT(gst_object_ref_sink(parsed)) : nullptr);
  gst::GErrorPtr parse_error(raw_error);
  if (!pipeline || parse_error) return {};
  gst::Element file(gst_bin_get_by_name(GST_BIN(pipeline.get()), "file"));
  gst::Element sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
  g_object_set(file.get(), "location", path.c_str(), nullptr);
  gst::Pad sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
  gst_pad_add_probe(
      sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad* pad, GstPadProbeInfo* probe, gpointer data) {
        auto& decoded = *static_cast<Decoded*>(data);
        gst::Caps caps(gst_pad_get_current_caps(pad));
        const GstStructure* shape = gst_caps_get_structure(caps.get(), 0);
        Picture picture;
        gst_structure_get_int(shape, "width", &picture.width);
        gst_structure_get_int(shape, "height", &picture.height);
        GstMapInfo map;
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(probe);
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
        // BGRx rows are 4 bytes a pixel with no padding.
        const size_t size = static_cast<size_t>(picture.width) * picture.height * 4;
        if (map.size >= size) picture.bgrx.assign(map.data, map.data + size);
        gst_buffer_unmap(buffer, &map);
        std::lock_guard lock(decoded.mutex);
        decoded.pictures.push_back(std::move(picture));
        return GST_PAD_PROBE_OK;
      },
      &decoded, nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  gst::Message message(
      gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  std::lock_guard lock(decoded.mutex);
  if (!message || GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) return {};
  return std::move(decoded.pictures);
}

namespace {

GstPadProbeReturn keep_picture(GstPad* pad, GstPadProbeInfo* probe, gpointer data) {
  auto& [mutex, decoded] = *static_cast<std::pair<std::mutex, DecodedVideo>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(probe);
  gst::Caps caps(gst_pad_get_current_caps(pad));
  GstVideoInfo info;
  if (buffer == nullptr || !caps || !gst_video_info_from_caps(&info, caps.get())) {
    return GST_PAD_PROBE_OK;
  }
  GstVideoFrame frame;
  if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const int width = GST_VIDEO_INFO_WIDTH(&info), height = GST_VIDEO_INFO_HEIGHT(&info);
  std::vector<uint8_t> rows(static_cast<size_t>(width) * height * 3);
  const auto* plane = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
  const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
  for (int y = 0; y < height; ++y) {
    std::copy_n(plane + static_cast<ptrdiff_t>(y) * stride, width * 3,
                rows.begin() + static_cast<ptrdiff_t>(y) * width * 3);
  }
  gst_video_frame_unmap(&frame);
  std::lock_guard lock(mutex);
  decoded.sizes.push_back({width, height});
  decoded.last = std::move(rows);
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::array<uint8_t, 3> DecodedVideo::pixel(int x, int y) const {
  if (sizes.empty()) return {0, 0, 0};
  const auto [width, height] = sizes.back();
  if (x < 0 || y < 0 || x >= width || y >= height) return {0, 0, 0};
  const size_t at = (static_cast<size_t>(y) * width + x) * 3;
  return {last[at], last[at + 1], last[at + 2]};
}

DecodedVideo decode_matroska(const std::string& path) {
  gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  GError* raw = nullptr;
  // The decoder finds each picture's size in the stream itself, as a player does.
  GstElement* made = gst_parse_bin_from_description(
      "filesrc name=file ! matroskademux ! decodebin ! videoconvert ! video/x-raw,format=RGB ! "
      "fakesink name=pictures sync=false",
      FALSE, &raw);
  gst::GErrorPtr parse_error(raw);
  if (made == nullptr || parse_error) {
    if (made != nullptr) gst_object_unref(gst_object_ref_sink(made));
    DecodedVideo failed;
    failed.error = gst::error_text(parse_error.get());
    return failed;
  }
  gst::Element bin(GST_ELEMENT(gst_object_ref_sink(made)));
  gst::Element file(gst_bin_get_by_name(GST_BIN(bin.get()), "file"));
  gst::Element sink(gst_bin_get_by_name(GST_BIN(bin.get()), "pictures"));
  g_object_set(file.get(), "location", path.c_str(), nullptr);
  gst_bin_add(GST_BIN(pipeline.get()), bin.get());
  std::pair<std::mutex, DecodedVideo> seen;
  gst::Pad sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
  gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &keep_picture, &seen, nullptr);
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  gst::Message message(
      gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  std::lock_guard lock(seen.first);
  DecodedVideo decoded = std::move(seen.second);
  if (!message) {
    decoded.error = "timed out";
  } else if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_ERROR) {
    GError* error_raw = nullptr;
    gst_message_parse_error(message.get(), &error_raw, nullptr);
    gst::GErrorPtr error(error_raw);
    decoded.error = gst::error_text(error.get());
  }
  return decoded;
}

}  // namespace zorvel::test
