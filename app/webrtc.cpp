#include "app/webrtc.h"

#include <fmt/format.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/media_diagnostics/progress.h"
#include "app/peer.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/text.h"

namespace zorvel {

// ---- Receive jitter buffers ----

namespace {

// What a probe learnt about a stream: video (drop late packets), audio (keep them) or nothing.
enum class StreamMedia { Undecided, Video, Audio };

StreamMedia media_of_payload_type(int payload_type) {
  if (payload_type == kVideoPayloadType || payload_type == kVideoPayloadTypeAlt) {
    return StreamMedia::Video;
  }
  if (payload_type == kOpusPayloadType) return StreamMedia::Audio;
  return StreamMedia::Undecided;
}

StreamMedia media_of_buffer(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return StreamMedia::Undecided;
  StreamMedia media = StreamMedia::Undecided;
  // RTP version 2: the first byte is 0x80 to 0xBF, i.e. below -64 as a signed byte.
  if (map.size >= 2 && static_cast<std::int8_t>(map.data[0]) < -64) {
    media = media_of_payload_type(map.data[1] & 0x7F);
  }
  gst_buffer_unmap(buffer, &map);
  return media;
}

StreamMedia media_of_caps(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return StreamMedia::Undecided;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  std::optional<std::int64_t> payload;
  gint signed_value = 0;
  guint unsigned_value = 0;
  if (gst_structure_get_int(s, "payload", &signed_value)) {
    payload = signed_value;
  } else if (gst_structure_get_uint(s, "payload", &unsigned_value)) {
    payload = unsigned_value;
  }
  if (payload && *payload < 256) {
    const StreamMedia media = media_of_payload_type(static_cast<int>(*payload));
    if (media != StreamMedia::Undecided) return media;
  }
  const char* name = gst_structure_get_string(s, "encoding-name");
  if (name == nullptr) return StreamMedia::Undecided;
  const auto kind = stream_kind_of_encoding(std::string(name));
  if (!kind) return StreamMedia::Undecided;
  return *kind == StreamKind::Audio ? StreamMedia::Audio : StreamMedia::Video;
}

// Puts `probe` on the jitter buffer's sink pad, where it sees the buffers and events that tell
// video from audio before the jitter buffer does. Its data is a boxed weak reference to it.
void probe_media_ahead_of(GstElement* jitterbuffer, GstPadProbeCallback probe) {
  gst::Pad sink(gst_element_get_static_pad(jitterbuffer, "sink"));
  if (!sink) return;
  gst::install_probe(
      sink.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      probe, std::make_unique<gst::WeakRef>(jitterbuffer), &gst::Box<gst::WeakRef>::release);
}

// A jitter buffer queues the events that begin a stream (stream start, caps, segment) ahead of
// its first packet, and looks for packets in a row to start on only as a packet arrives, at what
// heads its queue. A first frame's packets come in one burst, often while those events still
// wait to be passed on: none of them then starts it, and the frame waits for the next frame's
// first packet, a frame interval later. So the stream's first packet waits until the
// jitter buffer has passed the segment on (well under a millisecond); a jitter buffer that passes
// nothing on holds it for at most the limit, once.
struct FirstPacketGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

GstPadProbeReturn segment_passed_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
  auto& gate = *static_cast<std::shared_ptr<FirstPacketGate>*>(data);
  {
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->opened.notify_all();
  return GST_PAD_PROBE_REMOVE;
}

GstPadProbeReturn first_packet_probe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  auto& gate = **static_cast<std::shared_ptr<FirstPacketGate>*>(data);
  std::unique_lock lock(gate.mutex);
  gate.opened.wait_for(lock, kFirstPacketWaitLimit, [&] { return gate.open; });
  return GST_PAD_PROBE_REMOVE;
}

// Installs the gate on the jitter buffer: its first packet waits until the segment has left.
void hold_first_packet(GstElement* jitterbuffer) {
  gst::Pad src(gst_element_get_static_pad(jitterbuffer, "src"));
  gst::Pad sink(gst_element_get_static_pad(jitterbuffer, "sink"));
  if (!src || !sink) return;
  auto gate = std::make_shared<FirstPacketGate>();
  gst::install_probe(src.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, segment_passed_probe,
                     std::make_unique<std::shared_ptr<FirstPacketGate>>(gate));
  gst::install_probe(
      sink.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      first_packet_probe, std::make_unique<std::shared_ptr<FirstPacketGate>>(std::move(gate)));
}

// rtcp-sync "never" came after GStreamer 1.22. There "rtp-info" is the nearest: WebRTC streams
// carry no RTP-Info, so RTCP is then not used to synchronise them either.
constexpr const char* kRtcpSyncNever = "never";
constexpr const char* kRtcpSyncFallback = "rtp-info";

void set_rtcp_sync_never(GstElement* rtpbin) {
  if (gst::set_property(rtpbin, "rtcp-sync", kRtcpSyncNever)) return;
  const bool fallback = gst::set_property(rtpbin, "rtcp-sync", kRtcpSyncFallback);
  static std::once_flag said;
  std::call_once(said, [&] {
    console::err_line(fallback ? fmt::format("[webrtc] rtpbin has no rtcp-sync mode \"{}\"; using "
                                             "\"{}\"",
                                             kRtcpSyncNever, kRtcpSyncFallback)
                               : fmt::format("[webrtc] rtpbin has no rtcp-sync mode \"{}\"; "
                                             "keeping its default",
                                             kRtcpSyncNever));
  });
}

}  // namespace

Result<> configure_jitterbuffer(GstElement* webrtcbin, bool live) {
  if (!live) return {};
  gst::set_property(webrtcbin, "latency", kLiveLatencyMs);
  if (!GST_IS_BIN(webrtcbin)) return fail("webrtcbin is not a GstBin");
  gst::Element rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin"));
  if (!rtpbin) return fail("webrtcbin has no internal rtpbin");
  gst::set_property(rtpbin.get(), "latency", kLiveLatencyMs);
  gst::set_property(rtpbin.get(), "drop-on-latency", false);
  // The handler lives as long as the rtpbin and holds nothing.
  g_signal_connect(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), nullptr);
  if (env_text("ZORVEL_RTP_BUFFER_MODE") == "none") {
    gst::set_property(rtpbin.get(), "buffer-mode", "none");
    set_rtcp_sync_never(rtpbin.get());
  }
  return {};
}

void on_new_jitterbuffer(GstElement* /*rtpbin*/, GstElement* jitterbuffer, guint /*session*/,
                         guint /*ssrc*/, gpointer /*user_data*/) {
  if (jitterbuffer == nullptr || !GST_IS_ELEMENT(jitterbuffer)) return;
  gst::set_property(jitterbuffer, "latency", kLiveLatencyMs);
  gst::set_property(jitterbuffer, "do-lost", true);
  gst::set_property(jitterbuffer, "drop-on-latency", false);
  // By default a jitter buffer holds a stream's first packet for its whole latency in case an
  // earlier one is still on its way; a live start then reaches the sinks that much late, and the
  // playout keeps the lateness as its offset for the rest of the session, the sound's included.
  gst::set_property(jitterbuffer, "faststart-min-packets", kFastStartPackets);
  hold_first_packet(jitterbuffer);
  probe_media_ahead_of(jitterbuffer, jitterbuffer_caps_probe);
}

namespace {

// The media of the first RTP buffer or caps event that tells video from audio.
StreamMedia media_of_probe_info(GstPadProbeInfo* info) {
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) return media_of_buffer(buffer);
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
             event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    return media_of_caps(caps);
  }
  return StreamMedia::Undecided;
}

}  // namespace

GstPadProbeReturn jitterbuffer_caps_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto jitterbuffer = static_cast<gst::WeakRef*>(data)->lock();
  if (!jitterbuffer) return GST_PAD_PROBE_OK;
  const StreamMedia media = media_of_probe_info(info);
  if (media == StreamMedia::Undecided) return GST_PAD_PROBE_OK;
  gst::set_property(jitterbuffer.get(), "drop-on-latency", media == StreamMedia::Video);
  if (media == StreamMedia::Audio) {
    gst::set_property(jitterbuffer.get(), "faststart-min-packets", kSoundFastStartPackets);
  }
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace zorvel
