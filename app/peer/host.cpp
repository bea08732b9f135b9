#include "app/peer/host.h"

#include <fmt/format.h>
#include <gst/gst.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cmath>
#include <csignal>
#include <limits>
#include <unordered_map>
#include <variant>

#include "app/auth.h"
#include "app/gst/callbacks.h"
#include "app/gst/gate.h"
#include "app/gst/handles.h"
#include "app/gst/launch.h"
#include "app/gst/state.h"
#include "app/media_diagnostics/webrtc_monitor.h"
#include "app/media_diagnostics/writer.h"
#include "app/peer.h"
#include "app/peer/host_branch.h"
#include "app/pipeline.h"
#include "app/webrtc/bus.h"
#include "app/webrtc/negotiation.h"
#include "app/webrtc/warm_up.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/text.h"
#include "signal/client.h"
#include "signal/json.h"
#include "signal/rooms.h"

namespace zorvel::host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kGopTick = std::chrono::seconds(2);
constexpr std::string_view kAudioTemplate =
    "{} ! queue max-size-buffers=10 leaky=downstream ! audioconvert ! audioresample ! "
    "audio/x-raw,format=S16LE,rate=48000,channels=2,layout=interleaved ! "
    "opusenc bitrate=128000 frame-size=10 ! rtpopuspay";

// A viewer's media waits at the head of its branch until the peer connection is up. Before
// that webrtcbin holds one packet while the leaky queue behind it drops, so the viewer would
// start with a stale packet, a gap in sequence numbers and a burst: its jitter buffer then
// stamps the missing audio packets microseconds apart and playback falls a second behind.
// The startup keyframes follow the connection.
Result<> hold_until_connected(GstElement* queue, const gst::GateFlag& connected) {
  gst::Pad sink(gst_element_get_static_pad(queue, "sink"));
  return gst::install_gate(sink.get(), connected);
}

// Keyframes a newly connected viewer may have at once: its startup requests, and one more for
// a viewer still building its branch when the first arrived.
constexpr int kPromptKeyframes = 2;

std::string element_name(GstElement* element) {
  gst::GString name(gst_element_get_name(element));
  return name ? name.get() : "";
}

}  // namespace

// ---- Session state ----

std::uint64_t millis_since(Clock::time_point start, Clock::time_point now) {
  if (now <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return static_cast<std::uint64_t>(ns) / 1'000'000;
}

gulong install_capture_frame_probe(GstPad* tee_sink, const CaptureActivity& activity,
                                   Clock::time_point start) {
  struct Record {
    CaptureActivity activity;
    Clock::time_point start;
  };
  return gst_pad_add_probe(
      tee_sink, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        auto& record = gst::Box<Record>::get(data);
        record.activity.last_frame_ms->store(millis_since(record.start, Clock::now()),
                                             std::memory_order_relaxed);
        record.activity.frames->fetch_add(1, std::memory_order_relaxed);
        return GST_PAD_PROBE_OK;
      },
      gst::Box<Record>::make(Record{activity, start}), &gst::Box<Record>::release);
}

std::uint32_t active_gop(std::uint32_t fps) {
  const std::uint64_t doubled = 2ull * std::max<std::uint32_t>(fps, 1);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, 120));
}

std::uint32_t measured_gop(std::uint64_t frames, std::chrono::nanoseconds elapsed,
                           std::uint32_t fps) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  const double rate = std::round(static_cast<double>(frames) / seconds);
  const double clamped = std::clamp(rate, 0.0, 4294967295.0);
  const auto measured = static_cast<std::uint32_t>(clamped);
  const std::uint32_t limited =
      std::clamp<std::uint32_t>(measured, 1, std::max<std::uint32_t>(fps, 1));
  const std::uint64_t doubled = 2ull * limited;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(doubled, 2147483647ull));
}

// ---- Audio ----

std::optional<std::uint32_t> parse_ui_pid(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  const auto value = parse_decimal<std::uint32_t>(*text);
  if (!value) return std::nullopt;
  return *value;
}

Result<> check_audio_elements(const std::string& source_factory) {
  std::vector<std::string> missing;
  for (const std::string& factory :
       {source_factory, std::string("audioconvert"), std::string("audioresample"),
        std::string("opusenc"), std::string("rtpopuspay")}) {
    if (!gst::factory_exists(factory.c_str())) missing.push_back(factory);
  }
  if (missing.empty()) return {};
  return fail(fmt::format("missing audio elements: {}", fmt::join(missing, ", ")));
}

std::string audio_source_description(const audio::AudioCapture& capture) {
  if (capture.server() == audio::SoundServer::PipeWire && gst::factory_exists("pipewiresrc")) {
    // A capture stream on the private sink's monitor. (A stream aimed at a program's own node
    // follows that one node only and hangs when it goes.)
    return fmt::format(
        "pipewiresrc target-object={} stream-properties=props,stream.capture.sink=true "
        "always-copy=true do-timestamp=true",
        capture.sink_name());
  }
  const std::string device = capture.server() == audio::SoundServer::PipeWire
                                 ? capture.sink_name() + ".monitor"
                                 : capture.sink_name();
  return fmt::format("pulsesrc device={} buffer-time=40000 latency-time=10000", device);
}

Result<HostAudio> build_host_audio_chain(GstElement* pipeline, std::uint32_t pid) {
  // Checked before the capture is opened, so that a host without them touches no sound server.
  // Which source is used depends on the server, known once the capture is open: either one
  // will do here, and pulsesrc, which serves both servers, is the one named when neither is there.
  if (auto present =
          check_audio_elements(gst::factory_exists("pipewiresrc") ? "pipewiresrc" : "pulsesrc");
      !present) {
    return fail(std::move(present.error()));
  }
  auto capture = audio::open_audio_capture(
      audio::capture_target(pid, parse_ui_pid(env_text("ZORVEL_UI_PID"))));
  if (!capture) return fail(std::move(capture.error()));
  const std::string source = audio_source_description(*capture);
  if (auto present = check_audio_elements(source.substr(0, source.find(' '))); !present)
    return fail(std::move(present.error()));

  const std::string description = fmt::format(fmt::runtime(kAudioTemplate), source);
  auto parsed = gst::parse_bin(description);
  if (!parsed) return fail(std::move(parsed.error()).context("failed to build audio chain"));
  gst::Element bin = std::move(*parsed);
  gst_object_set_name(GST_OBJECT(bin.get()), "audio-capture");
  auto caps_filter = gst::take_floating(gst_element_factory_make("capsfilter", "audio-rtp-caps"));
  auto tee = gst::take_floating(gst_element_factory_make("tee", "audio-tee"));
  if (!caps_filter || !tee) return fail("failed to create the audio caps filter or tee");
  gst::Caps caps(gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                     "encoding-name", G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT,
                                     kOpusPayloadType, "clock-rate", G_TYPE_INT, 48000,
                                     "encoding-params", G_TYPE_STRING, "2", nullptr));
  g_object_set(caps_filter.get(), "caps", caps.get(), nullptr);
  g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);

  std::vector<GstElement*> added;
  auto remove_added = [&] {
    for (auto it = added.rbegin(); it != added.rend(); ++it) {
      gst_element_set_state(*it, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline), *it);
    }
  };
  for (GstElement* element : {bin.get(), caps_filter.get(), tee.get()}) {
    if (!gst_bin_add(GST_BIN(pipeline), element)) {
      remove_added();
      return fail("Failed to add element");
    }
    added.push_back(element);
  }
  for (auto [from, to] :
       {std::pair{bin.get(), caps_filter.get()}, std::pair{caps_filter.get(), tee.get()}}) {
    if (!gst_element_link(from, to)) {
      remove_added();
      return fail(fmt::format("Failed to link elements '{}' and '{}'", element_name(from),
                              element_name(to)));
    }
  }
  return HostAudio{std::move(tee), std::move(*capture)};
}

// ---- Status lines ----

std::string host_status_line(std::string_view event, std::string_view peer, std::string_view label,
                             const std::optional<std::string>& id,
                             const std::optional<std::string>& avatar_url) {
  // Everything but the event comes from the relay: cut as on the console lines.
  const auto cut = [](const std::optional<std::string>& text) {
    return text ? std::optional(cut_foreign(*text)) : std::nullopt;
  };
  json::Writer writer;
  writer.begin_object()
      .key("event")
      .string(event)
      .key("peer")
      .string(cut_foreign(peer))
      .key("label")
      .string(cut_foreign(label))
      .key("id")
      .optional_string(cut(id))
      .key("avatar_url")
      .optional_string(cut(avatar_url))
      .end_object();
  return "[host-status] " + writer.take();
}

void print_host_status(std::string_view event, std::string_view peer, std::string_view label,
                       const std::optional<std::string>& id,
                       const std::optional<std::string>& avatar_url) {
  console::out_line(host_status_line(event, peer, label, id, avatar_url));
}

std::string format_malformed_answer(const Error& error) {
  return "malformed answer: " + error.outermost();
}

std::string viewer_not_connected(std::chrono::seconds limit) {
  return fmt::format("no connection within {} s", limit.count());
}

std::vector<std::string> share_code_lines(std::string_view code) {
  return {"", fmt::format("  Share this code:  {}", code), "",
          fmt::format("  Viewers run:  zorvel watch --code {}", code), ""};
}

// ---- The session ----

namespace {

// An admitted viewer whose peer connection has not come up yet.
struct Connecting {
  Clock::time_point deadline;
  gst::GateFlag connected;  // opened once the connection is up
};

struct HostSession {
  const CaptureSettings& settings;
  SignalClient relay;
  gst::Pipeline pipeline;
  gst::Element video_tee;
  Clock::time_point start;
  CaptureActivity activity;
  std::optional<HostAudio> audio;
  std::optional<BusChannel> bus;
  std::optional<Sender<ViewerFailure>> failure_sender;
  std::optional<Receiver<ViewerFailure>> failures;
  std::optional<ViewerTeardown> teardown;
  std::unordered_map<std::string, HostBranch> viewers;
  std::unordered_map<std::string, DiagnosticsRole> roles;
  // Viewers still connecting: a client that joins and never connects would otherwise hold its
  // place in the room for as long as the host runs.
  std::unordered_map<std::string, Connecting> connecting;
  std::chrono::seconds connect_limit = connect_time_limit(kViewerConnectLimit);
  Clock::time_point gop_sample_start;
  Clock::time_point next_gop;
  std::uint32_t gop = 0;
  bool playing = false;
  bool hosting = false;  // the relay has opened the room
  std::shared_ptr<const OffScreenCapture> off_screen;
  bool told_partly_off_screen = false;
  bool told_off_screen = false;
};

std::atomic<std::uint64_t> next_role{1};

// Admission of one viewer. Only a failed PLAYING ends the session (the error is returned);
// every other failure takes the partial viewer apart and is printed.
Result<> admit_viewer(HostSession& session, Signal::ViewerJoined joined) {
  const std::string& peer = joined.peer;
  if (session.viewers.contains(peer)) {
    console::err_line(
        fmt::format("[host] ignoring duplicate join from viewer {}", escape_foreign(peer)));
    return {};
  }
  // The relay lets no more into a room; a relay that does would have the host start a
  // webrtcbin, with its threads, for every join it invents.
  if (session.viewers.size() >= kMaxViewers) {
    console::err_line(fmt::format("[host] refusing viewer {}: {} are watching already",
                                  escape_foreign(peer), kMaxViewers));
    return {};
  }
  if (session.viewers.empty()) {
    session.activity.frames->store(0);
    session.gop_sample_start = Clock::now();
    session.next_gop = session.gop_sample_start + kGopTick;
  }
  const std::string label = joined.name ? *joined.name : fmt::format("viewer {}", peer);
  const std::uint64_t number = next_role.fetch_add(1);
  const std::string role_text = fmt::format("host-viewer-{}", number);
  DiagnosticsRole role(role_text);
  const std::string name = fmt::format("viewer-{}", peer);
  GstElement* pipeline = session.pipeline.get();

  auto report = [&](const Error& error) {
    console::err_line(fmt::format("[host] could not add viewer {}: {}", escape_foreign(peer),
                                  escape_foreign(error.outermost())));
    return Result<>{};
  };
  auto webrtcbin = create_webrtcbin(name);
  if (!webrtcbin) return report(webrtcbin.error());
  if (!gst_bin_add(GST_BIN(pipeline), webrtcbin->get()))
    return report(Error("Failed to add element"));

  HostBranch branch;
  branch.label = label;
  branch.webrtcbin = std::move(*webrtcbin);
  auto take_apart = [&](const Error& error) {
    remove_viewer_branch(pipeline, std::move(branch));
    return report(error);
  };

  std::shared_ptr<MediaProgress> progress;
  if (media_diagnostics_writer()) progress = std::make_shared<MediaProgress>();

  auto payloader = make_payloader(session.settings.codec);
  if (!payloader) return take_apart(payloader.error());
  gst_object_set_name(GST_OBJECT(payloader->get()), (name + "-pay").c_str());
  auto caps_filter =
      gst::take_floating(gst_element_factory_make("capsfilter", (name + "-caps").c_str()));
  if (!caps_filter) return take_apart(Error("failed to create element 'capsfilter'"));
  gst::Caps caps = rtp_caps_for_codec(session.settings.codec, session.settings.fps);
  g_object_set(caps_filter.get(), "caps", caps.get(), nullptr);

  std::vector<gst::Element> extra;
  extra.push_back(std::move(*payloader));
  extra.push_back(std::move(caps_filter));
  auto video = add_viewer_branch(pipeline, session.video_tee.get(), branch.webrtcbin.get(),
                                 kVideoQueueBuffers, true, progress, std::move(extra));
  if (!video) return take_apart(video.error());
  branch.branches.push_back(std::move(*video));
  if (session.audio) {
    auto audio = add_viewer_branch(pipeline, session.audio->tee.get(), branch.webrtcbin.get(),
                                   kAudioQueueBuffers, false, nullptr, {});
    if (!audio) return take_apart(audio.error());
    branch.branches.push_back(std::move(*audio));
  }

  if (!gst_element_sync_state_with_parent(branch.webrtcbin.get())) {
    return take_apart(Error("Failed to sync state with parent"));
  }
  const gst::GateFlag connected = gst::closed_gate();
  const auto encoder = std::make_shared<gst::WeakRef>(find_stream_encoder(GST_BIN(pipeline)).get());
  for (auto& sub : branch.branches) {
    if (auto gated = hold_until_connected(sub.elements.front().get(), connected); !gated) {
      return take_apart(gated.error());
    }
    for (auto& element : sub.elements) {
      if (!gst_element_sync_state_with_parent(element.get())) {
        return take_apart(Error("Failed to sync state with parent"));
      }
    }
    if (auto linked = link_tee_pad(sub); !linked) return take_apart(linked.error());
  }

  auto keyframes = StartupKeyframes::spawn(session.video_tee.get(), branch.webrtcbin.get());
  if (!keyframes) return take_apart(keyframes.error());
  WakeSender wake = keyframes->wake_sender();
  branch.keyframes.emplace(std::move(*keyframes));

  watch_peer_states(branch.webrtcbin.get(), fmt::format("host->{}", peer), role_text, role,
                    notify_once([wake, connected, encoder] {
                      gst::open_gate(connected);
                      if (auto element = encoder->lock()) {
                        grant_prompt_keyframes(element.get(), kPromptKeyframes);
                      }
                      wake.send(false);
                    }),
                    report_viewer_failure(peer, *session.failure_sender), nullptr);
  if (auto monitor = WebRtcMonitor::spawn(branch.webrtcbin.get(), role_text, progress, nullptr)) {
    branch.monitor = std::make_shared<WebRtcMonitor>(std::move(*monitor));
  }
  connect_ice_candidate_handler(branch.webrtcbin.get(), signal_sink(session.relay.sender()), peer,
                                role);
  start_offer(branch.webrtcbin.get(), peer, signal_sink(session.relay.sender()),
              *session.failure_sender);

  session.viewers.emplace(peer, std::move(branch));
  session.roles.emplace(peer, role);
  session.connecting.insert_or_assign(peer,
                                      Connecting{Clock::now() + session.connect_limit, connected});
  if (!session.playing) {
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return fail(std::string(gst::kStateChangeFailed));
    }
    session.playing = true;
  }
  console::out_line(
      fmt::format("[host] {} joined ({} watching)", escape_foreign(label), session.viewers.size()));
  print_host_status("joined", peer, label, joined.id, joined.avatar_url);
  return {};
}

// Hands a removed viewer to the worker and, when it was the last, waits for the worker.
asio::awaitable<Result<>> retire(HostSession& session, HostBranch branch) {
  TeardownRequest request{TeardownRequest::Remove{std::move(branch)}};
  if (auto queued = co_await session.teardown->queue(std::move(request)); !queued) co_return queued;
  co_return co_await flush_teardown(*session.teardown, session.viewers.size());
}

asio::awaitable<Result<>> on_failure(HostSession& session, ViewerFailure failure) {
  const std::string failed_line =
      fmt::format("[host] viewer {} negotiation failed: {}", escape_foreign(failure.peer),
                  escape_foreign(failure.reason));
  auto entry = session.viewers.find(failure.peer);
  if (entry == session.viewers.end()) {
    console::err_line(failed_line);
    co_return Result<>{};
  }
  HostBranch branch = std::move(entry->second);
  session.viewers.erase(entry);
  session.roles.erase(failure.peer);
  session.connecting.erase(failure.peer);
  // The relay keeps the viewer's place in the room until its connection ends; a viewer the host
  // no longer serves is ended there too, or a client that never connects would hold its place.
  (void)session.relay.send(Signal::ViewerLeft{failure.peer});
  const std::string label = branch.label;
  if (auto retired = co_await retire(session, std::move(branch)); !retired) co_return retired;
  print_host_status("left", failure.peer, label, std::nullopt, std::nullopt);
  console::out_line(
      fmt::format("[host] {} left ({} remaining)", escape_foreign(label), session.viewers.size()));
  console::err_line(failed_line);
  co_return Result<>{};
}

asio::awaitable<Result<>> on_viewer_left(HostSession& session, const std::string& peer) {
  auto entry = session.viewers.find(peer);
  if (entry == session.viewers.end()) co_return Result<>{};
  HostBranch branch = std::move(entry->second);
  session.viewers.erase(entry);
  session.roles.erase(peer);
  session.connecting.erase(peer);
  const std::string label = branch.label;
  if (auto retired = co_await retire(session, std::move(branch)); !retired) co_return retired;
  console::out_line(
      fmt::format("[host] {} left ({} remaining)", escape_foreign(label), session.viewers.size()));
  print_host_status("left", peer, label, std::nullopt, std::nullopt);
  co_return Result<>{};
}

void on_answer(HostSession& session, Signal::Sdp& sdp) {
  if (sdp.kind != "answer") return;
  auto entry = session.viewers.find(sdp.peer);
  if (entry == session.viewers.end()) return;
  auto answer = parse_session_description(sdp.sdp, "answer");
  if (!answer) {
    (void)session.failure_sender->push(
        ViewerFailure{sdp.peer, format_malformed_answer(answer.error())});
    return;
  }
  install_remote_answer(entry->second.webrtcbin.get(), std::move(*answer), sdp.peer,
                        *session.failure_sender, session.settings.hwnd);
}

// One relay message; an error ends the loop.
asio::awaitable<Result<>> on_relay_message(HostSession& session, Signal message) {
  if (auto* hosting = std::get_if<Signal::Hosting>(&message.value)) {
    if (hosting->diagnostic_session) {
      record_media_event("diagnostic-session", "host",
                         diagnostic_session_payload(*hosting->diagnostic_session));
    }
    for (const auto& line : share_code_lines(escape_foreign(hosting->code)))
      console::out_line(line);
    session.hosting = true;
  } else if (auto* authenticated = std::get_if<Signal::Authenticated>(&message.value)) {
    console::out_line(fmt::format("[host] signed in as {}", escape_foreign(authenticated->name)));
  } else if (auto* error = std::get_if<Signal::Error>(&message.value)) {
    console::err_line(fmt::format("[host] server: {}", escape_foreign(error->message)));
    // Refused before the room exists: no code will come, and nobody can join.
    if (!session.hosting) co_return fail(escape_foreign(error->message));
  } else if (auto* joined = std::get_if<Signal::ViewerJoined>(&message.value)) {
    co_return admit_viewer(session, std::move(*joined));
  } else if (auto* left = std::get_if<Signal::ViewerLeft>(&message.value)) {
    co_return co_await on_viewer_left(session, left->peer);
  } else if (auto* sdp = std::get_if<Signal::Sdp>(&message.value)) {
    on_answer(session, *sdp);
  } else if (auto* ice = std::get_if<Signal::Ice>(&message.value)) {
    auto viewer = session.viewers.find(ice->peer);
    auto role = session.roles.find(ice->peer);
    if (viewer != session.viewers.end() && role != session.roles.end()) {
      add_remote_ice_candidate(viewer->second.webrtcbin.get(), ice->mline,
                               std::move(ice->candidate), role->second);
    }
  }
  co_return Result<>{};
}

// A viewer whose connection is not up by its deadline fails like any other, through the
// failure queue; one whose connection came up is no longer watched.
void check_connections(HostSession& session, Clock::time_point now) {
  std::erase_if(session.connecting, [&](const auto& entry) {
    const auto& [peer, connecting] = entry;
    if (connecting.connected->load()) return true;
    if (now < connecting.deadline) return false;
    (void)session.failure_sender->push(
        ViewerFailure{peer, viewer_not_connected(session.connect_limit)});
    return true;
  });
}

void gop_sample(HostSession& session) {
  const auto now = Clock::now();
  const auto elapsed =
      now > session.gop_sample_start ? now - session.gop_sample_start : Clock::duration{};
  session.gop_sample_start = now;
  const std::uint64_t frames = session.activity.frames->exchange(0);
  if (frames > 0 && elapsed.count() > 0) {
    const auto measured = measured_gop(frames, elapsed, session.settings.fps);
    json::Writer payload;
    payload.begin_object().key("sampled_frames").number(frames);
    payload.key("sampled_ms")
        .number(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    payload.key("measured_gop_size").number(measured);
    payload.key("active_gop_size").number(session.gop);
    record_media_event("encoder-gop", "host", json::Fragment{payload.end_object().take()});
  }
  request_keyframe(session.video_tee.get());
}

// The capture only notes what it met; the loop tells it, once each.
void tell_off_screen(HostSession& session) {
  const OffScreenCapture& seen = *session.off_screen;
  if (!session.told_partly_off_screen && seen.partly.load(std::memory_order_relaxed)) {
    session.told_partly_off_screen = true;
    console::err_line(kPartlyOffScreenLine);
  }
  if (!session.told_off_screen && seen.wholly.load(std::memory_order_relaxed)) {
    session.told_off_screen = true;
    console::err_line(kOffScreenLine);
  }
}

// ---- The inbox ----

// Everything the loop reacts to, in the order it happened. Every source posts here and the loop
// alone pops, one event at a time: no wait is ever raced against another, so nothing is taken by
// a wait that loses. (Racing waits with `||` drops a message even on one strand: a relay receive
// that has already taken its message when another wait wins has its result thrown away; that is
// how viewers whose join was taken that way went missing.)
struct RelayEnded {};
struct StopRequested {};
struct Tick {};
using HostEvent = std::variant<Signal, RelayEnded, BusError, ViewerFailure, StopRequested, Tick>;

// How often the loop looks at its timers; the GOP sample measures its own interval.
constexpr auto kTickPeriod = std::chrono::milliseconds(100);

// The event for a value of one of the sources, or for its end: the relay's ends the session; the
// bus and failure queues never end while the session holds their senders, so theirs only wakes
// the loop.
template <class T>
HostEvent as_event(std::optional<T> value) {
  if (!value) return Tick{};
  return HostEvent(std::move(*value));
}
template <>
HostEvent as_event(std::optional<Signal> message) {
  if (!message) return RelayEnded{};
  return HostEvent(std::move(*message));
}

// Moves each value of a queue into the inbox until the queue ends or is closed, or the inbox is
// gone. The only wait of its coroutine.
template <class T>
asio::awaitable<void> forward(std::shared_ptr<Receiver<T>> from, Sender<HostEvent> inbox) {
  while (auto value = co_await from->receive()) {
    if (!inbox.push(as_event(std::move(value)))) co_return;
  }
  (void)inbox.push(as_event<T>(std::nullopt));
}

asio::awaitable<void> tick(Sender<HostEvent> inbox) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTickPeriod);
    co_await timer.async_wait(use_tuple);
    if (!inbox.push(Tick{})) co_return;
  }
}

// The sources of one loop: each coroutine holds a share of its queue and a sending end of the
// inbox, never the session, so none of them can outlive what it touches. Releasing this closes
// the queues that would never end by themselves; the relay's ends with its connection.
struct InboxSources {
  std::shared_ptr<Receiver<BusError>> bus;
  std::shared_ptr<Receiver<ViewerFailure>> failures;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<asio::signal_set> signals;

  ~InboxSources() {
    if (bus) bus->close();
    if (failures) failures->close();
  }
};

// The one control loop: relay messages, pipeline errors, viewer failures, the GOP tick and the
// stop signals all arrive through one inbox and are handled in the order they came; a stop is
// looked at before every event, so a flood of messages cannot hold it back.
asio::awaitable<Result<>> event_loop(HostSession& session) {
  auto executor = co_await asio::this_coro::executor;
  auto [inbox_sender, inbox] = make_channel<HostEvent>(executor);
  InboxSources sources;
  sources.bus = std::make_shared<Receiver<BusError>>(std::move(session.bus->receiver));
  sources.failures = std::make_shared<Receiver<ViewerFailure>>(std::move(*session.failures));
  session.failures.reset();
  asio::co_spawn(
      executor,
      forward(std::make_shared<Receiver<Signal>>(session.relay.take_inbound()), inbox_sender),
      asio::detached);
  asio::co_spawn(executor, forward(sources.bus, inbox_sender), asio::detached);
  asio::co_spawn(executor, forward(sources.failures, inbox_sender), asio::detached);
  asio::co_spawn(executor, tick(inbox_sender), asio::detached);
  // The handler may run on another of the runtime's threads while this frame ends for another
  // reason, so it touches nothing of the frame.
  sources.signals.emplace(executor, SIGINT, SIGTERM);
  sources.signals->async_wait(
      [stop = sources.stop, inbox = inbox_sender](const boost::system::error_code& ec, int) {
        if (ec) return;
        stop->store(true);
        (void)inbox.push(StopRequested{});
      });
  inbox_sender.release();

  for (;;) {
    auto event = co_await inbox.receive();
    if (sources.stop->load()) co_return Result<>{};
    if (!event) co_return fail(std::string(kRelayConnectionLost));
    if (auto* message = std::get_if<Signal>(&*event)) {
      if (auto result = co_await on_relay_message(session, std::move(*message)); !result)
        co_return result;
    } else if (std::holds_alternative<RelayEnded>(*event)) {
      co_return fail(std::string(kRelayConnectionLost));
    } else if (auto* error = std::get_if<BusError>(&*event)) {
      auto peer = viewer_of_error(error->path, session.viewers);
      if (!peer) co_return fail(error->text);
      (void)session.failure_sender->push(ViewerFailure{std::move(*peer), error->text});
    } else if (auto* failure = std::get_if<ViewerFailure>(&*event)) {
      if (auto result = co_await on_failure(session, std::move(*failure)); !result)
        co_return result;
    } else if (std::holds_alternative<Tick>(*event)) {
      const auto now = Clock::now();
      check_connections(session, now);
      tell_off_screen(session);
      if (!session.viewers.empty() && now >= session.next_gop) {
        session.next_gop = now + kGopTick;  // missed ticks are skipped
        gop_sample(session);
      }
    }
  }
}

}  // namespace

asio::awaitable<Result<>> run(std::vector<std::string> visible_to, CaptureSettings settings,
                              std::string server) {
  if (auto ready = check_capture_elements(settings); !ready) co_return fail(ready.error());
  auto relay = co_await SignalClient::connect(server);
  if (!relay) co_return fail(relay.error());
  // Before the first viewer joins, so that its connection does not wait for it.
  const auto warming = warm_up_webrtc(false);
  auto stored = read_session();
  if (!stored) co_return fail(stored.error());
  if (*stored) {
    if (!relay->send(Signal::Authenticate{(*stored)->token}))
      co_return fail(std::string(SendFailure::kText));
  }
  if (!relay->send(Signal::Host{std::move(visible_to)}))
    co_return fail(std::string(SendFailure::kText));

  HostSession session{settings, std::move(*relay), gst::new_pipeline()};
  GstElement* pipeline = session.pipeline.get();
  auto built = build_capture_bin(settings);
  if (!built) co_return fail(std::move(built.error()));
  auto capture = std::move(built->bin);
  auto encoder = std::move(built->encoder);
  session.off_screen = std::move(built->off_screen);
  session.gop = active_gop(settings.fps);
  set_gop_size(encoder.get(), settings.encoder, session.gop);

  session.video_tee = gst::take_floating(gst_element_factory_make("tee", "video-tee"));
  if (!session.video_tee) co_return fail("failed to create element 'tee'");
  g_object_set(session.video_tee.get(), "allow-not-linked", TRUE, nullptr);
  if (!gst_bin_add(GST_BIN(pipeline), capture.get()) ||
      !gst_bin_add(GST_BIN(pipeline), session.video_tee.get())) {
    co_return fail("Failed to add elements");
  }
  if (!gst_element_link(capture.get(), session.video_tee.get())) {
    co_return fail(fmt::format("Failed to link elements '{}' and '{}'", element_name(capture.get()),
                               element_name(session.video_tee.get())));
  }
  session.start = Clock::now();
  gst::Pad tee_sink(gst_element_get_static_pad(session.video_tee.get(), "sink"));
  if (!tee_sink) co_return fail("video tee has no sink pad");
  install_capture_frame_probe(tee_sink.get(), session.activity, session.start);

  if (settings.audio) {
    auto audio = build_host_audio_chain(pipeline, *settings.audio);
    if (audio) {
      if (audio->capture.server() == audio::SoundServer::PulseAudio) {
        console::err_line(
            "[host] capturing the whole output mix: this sound server cannot capture one program");
      } else {
        console::out_line(fmt::format("[host] capturing audio from pid {}", *settings.audio));
      }
      session.audio.emplace(std::move(*audio));
    } else {
      console::err_line(fmt::format("[host] audio disabled: {}", audio.error().outermost()));
    }
  }

  auto executor = co_await asio::this_coro::executor;
  auto bus = install_bus_handler(pipeline, "host", nullptr, executor);
  if (!bus) co_return fail(bus.error());
  session.bus.emplace(std::move(*bus));
  auto [failure_sender, failures] = make_channel<ViewerFailure>(executor);
  session.failure_sender.emplace(std::move(failure_sender));
  session.failures.emplace(std::move(failures));
  auto teardown = ViewerTeardown::spawn(pipeline);
  if (!teardown) co_return fail(teardown.error());
  session.teardown.emplace(std::move(*teardown));
  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    (void)co_await session.teardown->shutdown();
    co_return fail(std::string(gst::kStateChangeFailed));
  }
  session.gop_sample_start = Clock::now();
  session.next_gop = session.gop_sample_start;

  auto loop = co_await event_loop(session);

  // Shutdown: every viewer to the worker, the worker joined, then the pipeline stopped.
  std::optional<Error> queue_error;
  std::vector<std::string> peers;
  for (const auto& [peer, branch] : session.viewers) peers.push_back(peer);
  for (const auto& peer : peers) {
    TeardownRequest request{TeardownRequest::Remove{std::move(session.viewers.at(peer))}};
    session.viewers.erase(peer);
    auto queued = co_await session.teardown->queue(std::move(request));
    if (!queued && !queue_error) queue_error = queued.error();
  }
  session.roles.clear();
  std::optional<Error> join_error;
  if (auto joined_worker = co_await session.teardown->shutdown(); !joined_worker) {
    join_error = joined_worker.error();
  }
  session.teardown.reset();
  std::optional<Error> null_error;
  if (gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
    null_error = Error(std::string(gst::kStateChangeFailed));
  }
  co_await SignalClient::close(std::move(session.relay));

  auto stop = join_errors(join_errors(std::move(queue_error), std::move(join_error)),
                          std::move(null_error));
  auto result =
      join_errors(loop ? std::nullopt : std::optional<Error>(loop.error()), std::move(stop));
  if (result) co_return fail(std::move(*result));
  co_return Result<>{};
}

}  // namespace zorvel::host
