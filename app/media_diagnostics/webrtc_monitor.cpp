/*
 * Samples one webrtcbin on a dedicated thread and turns what it finds into JSON events for the
 * media diagnostics log. Each tick first records playback progress, when there is any to read, and
 * then asks the element for statistics through a promise. The reply arrives in a callback, which
 * builds two events from the same structure: traffic totals per direction and media kind, and the
 * selected ICE route. One shared flag keeps a second request from starting while one is
 * outstanding; another silences replies that arrive after the monitor is gone. Structures found in
 * a reply are borrowed from it and must not outlive the callback.
 */
#include "app/media_diagnostics/webrtc_monitor.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <map>
#include <unordered_map>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/media_diagnostics/writer.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// The wait comes before the work in each round, so the first sample is taken one full tick after
// the start.
constexpr auto kTick = 2s;
constexpr auto kResponsiveLimit = 250ms;

// Travels with the promise and can outlive both the monitor and its thread, so it owns its role
// text and shares the two flags instead of pointing back at the monitor.
struct StatsRequest {
  std::string role;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<std::atomic<bool>> in_flight;
};

// No negative zero in the log (the writer turns what is not finite into null).
double real(double value) { return value + 0.0; }

// GStreamer getters succeed only on the exact field type, so both signed widths are tried. A
// missing field or one of another type reads as 0, which a caller cannot tell from a real zero.
std::int64_t read_stat_i64(const GstStructure* stats, const char* field) {
  gint64 wide = 0;
  if (gst_structure_get_int64(stats, field, &wide)) return wide;
  gint narrow = 0;
  if (gst_structure_get_int(stats, field, &narrow)) return narrow;
  return 0;
}

// Folds ASCII letters only, so the result does not depend on the process locale.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

struct Inbound {
  std::uint64_t packets = 0, bytes = 0, repaired = 0, discarded = 0, duplicated = 0, nack = 0,
                pli = 0, fir = 0, rtx_requested = 0, rtx_succeeded = 0, late = 0, pushed = 0,
                jb_lost = 0, jb_duplicates = 0;
  // Signed because RTP's cumulative loss can fall below zero when duplicates arrive.
  std::int64_t lost = 0;
  // These are momentary values, not counters: add() overwrites them while it sums the rest. Two
  // video streams with 100 and 40 packets give 140 packets, but the jitter of whichever was added
  // last.
  double jitter_ms = 0, avg_jitter_ms = 0, rtx_per_packet = 0, rtx_rtt_ms = 0;

  void write(json::Writer& w) const {
    w.begin_object();
    w.key("packets_received").number(packets);
    w.key("payload_bytes_received").number(bytes);
    w.key("packets_lost").number(lost);
    w.key("packets_repaired").number(repaired);
    w.key("packets_discarded").number(discarded);
    w.key("packets_duplicated").number(duplicated);
    w.key("jitter_ms").number(real(jitter_ms));
    w.key("nack_sent").number(nack);
    w.key("pli_sent").number(pli);
    w.key("fir_sent").number(fir);
    w.key("rtx_requested").number(rtx_requested);
    w.key("rtx_succeeded").number(rtx_succeeded);
    w.key("packets_late").number(late);
    w.key("jitterbuffer_packets_pushed").number(pushed);
    w.key("jitterbuffer_packets_lost").number(jb_lost);
    w.key("jitterbuffer_packets_duplicated").number(jb_duplicates);
    w.key("jitterbuffer_avg_jitter_ms").number(real(avg_jitter_ms));
    w.key("jitterbuffer_rtx_per_packet").number(real(rtx_per_packet));
    w.key("jitterbuffer_rtx_rtt_ms").number(real(rtx_rtt_ms));
    w.end_object();
  }
  void add(const GstStructure* s) {
    packets += read_stat_u64(s, "packets-received");
    bytes += read_stat_u64(s, "bytes-received");
    lost += read_stat_i64(s, "packets-lost");
    repaired += read_stat_u64(s, "packets-repaired");
    discarded += read_stat_u64(s, "packets-discarded");
    duplicated += read_stat_u64(s, "packets-duplicated");
    // The statistic is in seconds: 0.012 becomes 12 ms.
    jitter_ms = read_stat_f64(s, "jitter") * 1000.0;
    nack += read_stat_u64(s, "nack-count");
    pli += read_stat_u64(s, "pli-count");
    fir += read_stat_u64(s, "fir-count");
    const GstStructure* jb = nullptr;
    // Reading a nested structure this way yields a copy that the caller owns, hence the free at
    // the end of the block. Without this field the jitter buffer values keep what earlier streams
    // left there.
    if (gst_structure_get(s, "gst-rtpjitterbuffer-stats", GST_TYPE_STRUCTURE, &jb, nullptr) &&
        jb != nullptr) {
      rtx_requested += read_stat_u64(jb, "rtx-count");
      rtx_succeeded += read_stat_u64(jb, "rtx-success-count");
      late += read_stat_u64(jb, "num-late");
      pushed += read_stat_u64(jb, "num-pushed");
      jb_lost += read_stat_u64(jb, "num-lost");
      jb_duplicates += read_stat_u64(jb, "num-duplicates");
      // Nanoseconds to milliseconds: 3500000 becomes 3.5. The round trip time below is converted
      // the same way.
      avg_jitter_ms = static_cast<double>(read_stat_u64(jb, "avg-jitter")) / 1e6;
      rtx_per_packet = read_stat_f64(jb, "rtx-per-packet");
      rtx_rtt_ms = static_cast<double>(read_stat_u64(jb, "rtx-rtt")) / 1e6;
      gst_structure_free(const_cast<GstStructure*>(jb));
    }
  }
};

// The sending side has only counters, so every member is summed. The NACK, PLI and FIR counts are
// requests that came back from the receiver.
struct Outbound {
  std::uint64_t packets = 0, bytes = 0, nack = 0, pli = 0, fir = 0;
  void write(json::Writer& w) const {
    w.begin_object();
    w.key("packets_sent").number(packets);
    w.key("payload_bytes_sent").number(bytes);
    w.key("nack_received").number(nack);
    w.key("pli_received").number(pli);
    w.key("fir_received").number(fir);
    w.end_object();
  }
  void add(const GstStructure* s) {
    packets += read_stat_u64(s, "packets-sent");
    bytes += read_stat_u64(s, "bytes-sent");
    nack += read_stat_u64(s, "nack-count");
    pli += read_stat_u64(s, "pli-count");
    fir += read_stat_u64(s, "fir-count");
  }
};

// Calls fn(name, structure) for every field of the reply that holds a statistics structure.
template <class Fn>
void for_each_stats(const GstStructure* reply, Fn fn) {
  const int n = gst_structure_n_fields(reply);
  for (int i = 0; i < n; ++i) {
    const char* name = gst_structure_nth_field_name(reply, i);
    const GValue* value = gst_structure_get_value(reply, name);
    // The reply can also hold plain values, which are skipped here.
    if (value == nullptr || !GST_VALUE_HOLDS_STRUCTURE(value)) continue;
    fn(name, gst_value_get_structure(value));
  }
}

std::optional<GstWebRTCStatsType> stats_type(const GstStructure* s) {
  GstWebRTCStatsType type{};
  // An absent type gives no value, which compares unequal to every statistics type, so callers can
  // test the result directly without unwrapping it.
  if (!gst_structure_get_enum(s, "type", GST_TYPE_WEBRTC_STATS_TYPE,
                              reinterpret_cast<gint*>(&type))) {
    return std::nullopt;
  }
  return type;
}

// The media kind of a codec: its mime type's major type, else its clock rate (90 kHz is video,
// 48 kHz Opus audio).
std::optional<std::string> codec_kind(const GstStructure* codec) {
  if (const char* mime = gst_structure_get_string(codec, "mime-type")) {
    std::string text(mime);
    // "VIDEO/H264" gives "video". Without a slash, find() returns npos and the whole text is kept.
    // Once a mime type is present, the clock rate is not consulted.
    return lower(text.substr(0, text.find('/')));
  }
  guint clock_rate = 0;
  if (gst_structure_get_uint(codec, "clock-rate", &clock_rate)) {
    if (clock_rate == 90000) return "video";
    if (clock_rate == 48000) return "audio";
  }
  // Another rate, such as 8000, decides nothing here and leaves the stream's own label to settle
  // the kind.
  return std::nullopt;
}

// GStreamer 1.22 labels every stream of a bundled transport with the first media's kind, so a
// stream is classified by its codec (found through its SSRC or codec id) before its own label.
std::optional<std::string> stream_kind(const GstStructure* reply, const GstStructure* stream,
                                       const std::map<guint, std::string>& kind_by_ssrc) {
  guint ssrc = 0;
  if (gst_structure_get_uint(stream, "ssrc", &ssrc)) {
    if (auto found = kind_by_ssrc.find(ssrc); found != kind_by_ssrc.end()) return found->second;
  }
  if (const char* codec_id = gst_structure_get_string(stream, "codec-id")) {
    // A codec id is used as the name of a field in the same reply, so no separate index is needed.
    const GValue* value = gst_structure_get_value(reply, codec_id);
    if (value != nullptr && GST_VALUE_HOLDS_STRUCTURE(value)) {
      if (auto kind = codec_kind(gst_value_get_structure(value))) return kind;
    }
  }
  if (const char* kind = gst_structure_get_string(stream, "kind")) return std::string(kind);
  return std::nullopt;
}

void handle_webrtc_stats(const StatsRequest& request, const GstStructure* reply) {
  if (request.running->load() && reply != nullptr) {
    record_media_event("webrtc-stats", request.role, webrtc_stats_payload(reply));
    record_media_event("ice-route", request.role, ice_route_payload(reply));
  }
  // Cleared on the refused, empty and stopped paths too; otherwise the monitor would never ask
  // again. It comes after the recording, so the next request cannot overlap the handling of this
  // one.
  request.in_flight->store(false);
}

void on_stats_reply(GstPromise* promise, gpointer data) {
  const auto& request = gst::Box<StatsRequest>::get(data);
  const GstStructure* reply = nullptr;
  // The change function runs once the promise has left its pending state, so this wait only
  // fetches the result. An interrupted or expired promise leaves the reply null, and the handler
  // then just clears the flag. The reply still belongs to the promise.
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    reply = gst_promise_get_reply(promise);
  }
  handle_webrtc_stats(request, reply);
}

}  // namespace

std::uint64_t read_stat_u64(const GstStructure* stats, const char* field) {
  guint64 wide = 0;
  if (gst_structure_get_uint64(stats, field, &wide)) return wide;
  guint narrow = 0;
  if (gst_structure_get_uint(stats, field, &narrow)) return narrow;
  return 0;
}

double read_stat_f64(const GstStructure* stats, const char* field) {
  gdouble value = 0;
  if (gst_structure_get_double(stats, field, &value)) return value;
  return 0;
}

// Works in two passes because a stream may come before its codec in the reply: the SSRC table has
// to be complete before any stream is classified.
json::Fragment webrtc_stats_payload(const GstStructure* reply) {
  std::map<guint, std::string> kind_by_ssrc;
  for_each_stats(reply, [&](const char*, const GstStructure* s) {
    guint ssrc = 0;
    if (stats_type(s) == GST_WEBRTC_STATS_CODEC && gst_structure_get_uint(s, "ssrc", &ssrc)) {
      if (auto kind = codec_kind(s)) kind_by_ssrc[ssrc] = *kind;
    }
  });
  // Left empty until a first stream appears, so the log shows null for no such stream and an
  // object of zeros for a stream that has carried nothing yet.
  std::optional<Inbound> in_video, in_audio;
  std::optional<Outbound> out_video, out_audio;
  std::uint64_t unclassified = 0;
  for_each_stats(reply, [&](const char*, const GstStructure* s) {
    const auto type = stats_type(s);
    const bool inbound = type == GST_WEBRTC_STATS_INBOUND_RTP;
    // Structures without a readable type leave here too, as do codecs, candidates and transports.
    if (!inbound && type != GST_WEBRTC_STATS_OUTBOUND_RTP) return;
    const auto kind = stream_kind(reply, s, kind_by_ssrc);
    // Streams of unknown or other kinds are counted rather than dropped silently; the count is
    // written only when it is not zero.
    if (!kind || (*kind != "video" && *kind != "audio")) {
      ++unclassified;
      return;
    }
    const bool video = *kind == "video";
    if (inbound) {
      auto& total = video ? in_video : in_audio;
      if (!total) total.emplace();
      total->add(s);
    } else {
      auto& total = video ? out_video : out_audio;
      if (!total) total.emplace();
      total->add(s);
    }
  });
  json::Writer payload;
  const auto member = [&](std::string_view key, const auto& total) {
    payload.key(key);
    if (total) {
      total->write(payload);
    } else {
      payload.null();
    }
  };
  payload.begin_object();
  member("inbound_video", in_video);
  member("outbound_video", out_video);
  member("inbound_audio", in_audio);
  member("outbound_audio", out_audio);
  if (unclassified != 0) payload.key("unclassified_streams").number(unclassified);
  return json::Fragment{payload.end_object().take()};
}

IceCandidateInfo read_candidate_stats(const GstStructure* candidate) {
  const char* type = gst_structure_get_string(candidate, "candidate-type");
  const char* protocol = gst_structure_get_string(candidate, "protocol");
  const char* address = gst_structure_get_string(candidate, "address");
  // Some replies carry the address under "ip" instead. The text serves only for classification:
  // the route event writes family and scope, not the address itself.
  if (address == nullptr) address = gst_structure_get_string(candidate, "ip");
  const auto [family, scope] = classify_candidate_address(address != nullptr ? address : "");
  return IceCandidateInfo::candidate(
      protocol != nullptr ? parse_candidate_protocol(protocol) : IceTransport::Unknown, family,
      type != nullptr ? parse_candidate_type(type) : IceCandidateKind::Unknown, scope);
}

// Follows ids from a structure that names a selected pair, to that pair, to its two candidates.
// The index holds borrowed pointers and must not outlive the reply.
json::Fragment ice_route_payload(const GstStructure* reply) {
  std::unordered_map<std::string, const GstStructure*> by_id;
  for_each_stats(reply, [&](const char* name, const GstStructure* s) {
    const char* id = gst_structure_get_string(s, "id");
    // A structure without a usable id is filed under its field name, so references by that name
    // still resolve.
    by_id[id != nullptr && *id != '\0' ? id : name] = s;
  });
  const auto lookup = [&](const char* id) -> const GstStructure* {
    if (id == nullptr) return nullptr;
    auto found = by_id.find(id);
    return found == by_id.end() ? nullptr : found->second;
  };
  json::Writer payload;
  const auto candidate = [&](std::string_view key, const GstStructure* s) {
    const IceCandidateInfo info = read_candidate_stats(s);
    payload.key(key).begin_object();
    payload.key("kind").string(ice_kind_name(info.candidate_kind()));
    payload.key("transport").string(ice_transport_name(info.transport()));
    payload.key("family").string(ice_family_name(info.address_family()));
    payload.key("scope").string(ice_scope_name(info.address_scope()));
    payload.end_object();
  };
  payload.begin_object();
  for (const auto& [id, s] : by_id) {
    const char* pair_id = gst_structure_get_string(s, "selected-candidate-pair-id");
    if (pair_id == nullptr || *pair_id == '\0') continue;
    const GstStructure* pair = lookup(pair_id);
    const GstStructure* local =
        pair ? lookup(gst_structure_get_string(pair, "local-candidate-id")) : nullptr;
    const GstStructure* remote =
        pair ? lookup(gst_structure_get_string(pair, "remote-candidate-id")) : nullptr;
    // Nothing has been written into the object yet, so a broken chain can fall through to the
    // plain "selected": false result without a duplicate key.
    if (local == nullptr || remote == nullptr) break;
    payload.key("selected").boolean(true);
    candidate("local", local);
    candidate("remote", remote);
    return json::Fragment{payload.end_object().take()};
  }
  payload.key("selected").boolean(false);
  return json::Fragment{payload.end_object().take()};
}

json::Fragment media_progress_payload(const MediaProgress& progress, std::uint64_t now_ms,
                                      std::optional<bool> ui_responsive) {
  const auto pts_of = [&](ProgressStage stage) -> std::optional<std::uint64_t> {
    const std::uint64_t pts = progress.stage(stage).last_pts_ms.load();
    // Stored timestamps are shifted up by one so that 0 can mean none seen: 1 stands for a
    // timestamp of 0 ms, and 5001 for 5000.
    if (pts == 0) return std::nullopt;
    return pts - 1;
  };
  json::Writer payload;
  payload.begin_object().key("ui_responsive");
  if (ui_responsive) {
    payload.boolean(*ui_responsive);
  } else {
    payload.null();
  }
  payload.key("progress").begin_object();
  // Relies on the stage values running from 0 to kProgressStageCount - 1 without gaps.
  for (std::size_t i = 0; i < kProgressStageCount; ++i) {
    const auto stage = static_cast<ProgressStage>(i);
    const StageProgress& slot = progress.stage(stage);
    const std::uint64_t last = slot.last_buffer_ms.load();
    const auto pts = pts_of(stage);
    payload.key(progress_stage_name(stage)).begin_object();
    payload.key("buffers").number(slot.buffers.load());
    payload.key("bytes").number(slot.bytes.load());
    payload.key("silent_ms");
    if (last == 0) {
      payload.null();
    } else {
      // The arrival time carries the same shift by one: with now at 7000 and a stored 6501, the
      // silence is 500 ms. A buffer can arrive after now_ms was taken, so a later arrival gives 0
      // instead of wrapping around.
      payload.number(now_ms > last - 1 ? now_ms - (last - 1) : std::uint64_t{0});
    }
    payload.key("pts_ms");
    if (pts) {
      payload.number(*pts);
    } else {
      payload.null();
    }
    payload.end_object();
  }
  const auto video = pts_of(ProgressStage::VideoSinkInput);
  const auto audio = pts_of(ProgressStage::AudioSinkInput);
  payload.key("av_offset_ms");
  if (video && audio) {
    // Signed, since either side can lead: video at 1000 and audio at 1040 give -40. The timestamps
    // are loaded anew, so they may be slightly newer than the pts_ms values written above.
    payload.number(static_cast<std::int64_t>(*video) - static_cast<std::int64_t>(*audio));
  } else {
    payload.null();
  }
  payload.key("keyframes").number(progress.keyframes.load());
  payload.key("queue_overruns").number(progress.queue_overruns.load());
  // The first call closes "progress", which also holds the offset, keyframes and overruns; the
  // second closes the payload.
  return json::Fragment{payload.end_object().end_object().take()};
}

std::optional<WebRtcMonitor> WebRtcMonitor::spawn(GstElement* webrtcbin, std::string role,
                                                  std::shared_ptr<MediaProgress> progress,
                                                  UiResponsive ui_responsive) {
  // This lookup also starts the log writer on first use, so no thread is created when there is
  // nowhere to write.
  if (!media_diagnostics_writer()) return std::nullopt;
  WebRtcMonitor monitor;
  monitor.wake_ = std::make_shared<StopSignal>();
  monitor.running_ = std::make_shared<std::atomic<bool>>(true);
  // A weak reference, so monitoring does not keep the element alive; the thread ends by itself at
  // the first tick that finds it gone.
  auto element = std::make_shared<gst::WeakRef>(webrtcbin);
  try {
    // Captures the shared flags by value and never the monitor object, which can therefore be
    // moved while the thread runs.
    monitor.thread_ = std::thread([wake = monitor.wake_, running = monitor.running_, element,
                                   role = std::move(role), progress = std::move(progress),
                                   ui_responsive = std::move(ui_responsive)] {
      auto in_flight = std::make_shared<std::atomic<bool>>(false);
      while (!wake->wait_for(kTick)) {
        if (!running->load()) return;
        auto webrtc = element->lock();
        if (!webrtc) return;
        if (progress) {
          std::optional<bool> responsive;
          // Runs on this thread, so the time the probe takes is added to the tick. Without a probe
          // the event says null.
          if (ui_responsive) responsive = ui_responsive(kResponsiveLimit);
          const auto now = std::chrono::steady_clock::now() - progress->started;
          const auto now_ms =
              now.count() < 0
                  ? 0
                  : static_cast<std::uint64_t>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
          record_media_event("media-progress", role,
                             media_progress_payload(*progress, now_ms, responsive));
        }
        // Marks a request as outstanding and tells whether one already was. A slow reply thus
        // costs only statistics; progress events go on each tick.
        if (in_flight->exchange(true)) continue;
        // The promise owns the boxed request and releases it when the promise itself is freed.
        GstPromise* promise = gst_promise_new_with_change_func(
            on_stats_reply, gst::Box<StatsRequest>::make(StatsRequest{role, running, in_flight}),
            gst::Box<StatsRequest>::release);
        // A null pad asks for the statistics of the whole element.
        g_signal_emit_by_name(webrtc.get(), "get-stats", nullptr, promise);
        gst_promise_unref(promise);
      }
    });
  } catch (const std::system_error&) {
    // The local monitor has no joinable thread at this point, so its destructor returns at once.
    return std::nullopt;
  }
  return monitor;
}

WebRtcMonitor::~WebRtcMonitor() {
  // A moved-from monitor has no thread and its shared pointers are null, so this test must come
  // before they are used.
  if (!thread_.joinable()) return;
  // The flag is lowered before the wake-up, so late replies record nothing. The join then waits
  // for a tick in progress, UI probe included, but not for an outstanding reply, which keeps its
  // own share of the flags.
  running_->store(false);
  wake_->stop();
  thread_.join();
}

}  // namespace zorvel
