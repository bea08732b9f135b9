#include "app/peer/watch.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <utility>
#include <variant>

#include "app/auth.h"
#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/media_diagnostics/progress.h"
#include "app/media_diagnostics/webrtc_monitor.h"
#include "app/media_diagnostics/writer.h"
#include "app/peer.h"
#include "app/record.h"
#include "app/webrtc.h"
#include "app/webrtc/audio_output.h"
#include "app/webrtc/bus.h"
#include "app/webrtc/certificate.h"
#include "app/webrtc/negotiation.h"
#include "app/webrtc/playout.h"
#include "app/webrtc/receive.h"
#include "app/webrtc/warm_up.h"
#include "app/webrtc/workers.h"
#include "app/window/stages.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "platform/task_scope.h"
#include "platform/text.h"
#include "platform/x11.h"
#include "signal/client.h"
#include "signal/json.h"

namespace zorvel::watch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// While connecting, the window's open flag is read this often; afterwards the loop reads it
// whenever this long passed without a relay message.
constexpr auto kConnectWindowPoll = 25ms;
constexpr auto kLoopWindowPoll = 100ms;
// How long the end of a recording may take to reach the file before the pipeline stops.
constexpr auto kRecordingFinishLimit = 5s;

asio::awaitable<void> sleep_for(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::string signed_in_line(std::string_view name) {
  return "[watch] signed in as " + escape_foreign(name);
}

std::string stream_line(std::string_view host_name) {
  return "[watch] " + escape_foreign(host_name) + "'s stream";
}

std::string host_line(const Signal::StreamInfo& info) {
  // The relay's texts, cut as on the console lines.
  const auto cut = [](const std::optional<std::string>& text) {
    return text ? std::optional(cut_foreign(*text)) : std::nullopt;
  };
  json::Writer object;
  object.begin_object();
  object.key("id").optional_string(cut(info.host_id));
  object.key("name").optional_string(cut(info.host_name));
  object.key("avatar_url").optional_string(cut(info.host_avatar));
  object.end_object();
  return "[watch-host] " + object.take();
}

std::string no_offer_text(std::chrono::seconds limit) {
  return fmt::format("the host sent no offer within {} s", limit.count());
}

std::string not_started_text(std::chrono::seconds limit) {
  return fmt::format("the stream did not start within {} s", limit.count());
}

bool offers_playable_stream(std::string_view sdp) {
  constexpr std::string_view kRtpmap = "a=rtpmap:";
  while (!sdp.empty()) {
    const size_t end = sdp.find('\n');
    std::string_view line = sdp.substr(0, end);
    sdp = end == std::string_view::npos ? std::string_view() : sdp.substr(end + 1);
    if (!line.starts_with(kRtpmap)) continue;
    // "a=rtpmap:<payload type> <encoding name>/<clock rate>[/<parameters>]"
    line.remove_prefix(kRtpmap.size());
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    line.remove_prefix(space + 1);
    std::string name(line.substr(0, line.find('/')));
    for (char& ch : name) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    if (stream_kind_of_encoding(name)) return true;
  }
  return false;
}

// ---- Incoming pads ----

namespace {

// What the viewer's "pad-added" handler owns; released with the signal connection.
struct ReceiveContext {
  std::unique_ptr<gst::WeakRef> pipeline;
  std::shared_ptr<ReceiveWorkers> workers;
  std::shared_ptr<LivePlayout> playout;
  std::shared_ptr<std::mutex> target_mutex;
  std::shared_ptr<std::optional<VideoTarget>> target;  // taken by the first video pad
  FailureSender failures;
  std::optional<StageReporter> reporter;
  std::shared_ptr<MediaProgress> progress;  // only while media diagnostics are on
  OverlayControlsRef audio_overlay;
  OverlayControlsRef bitrate_overlay;
  std::shared_ptr<PreparedAudioOutput> audio_output;  // taken by the audio pad
  std::shared_ptr<std::atomic<bool>> started;         // set once a stream is taken
};

json::Fragment encoding_payload(const std::string& name) {
  return json::Fragment{
      json::Writer().begin_object().key("encoding").string(name).end_object().take()};
}

// A branch that could not be built: its line, a playback failure, and the session told.
void branch_failed(const ReceiveContext& context, const std::string& name, const Error& error) {
  console::err_line(fmt::format(kBranchFailedLine, name, error.outermost()));
  report_connection_stage(context.reporter, WatchEvent::failed(FailureKind::Playback));
  (void)context.failures.push(
      ViewerFailure{"", fmt::format(kBranchFailure, name, error.outermost())});
}

void branch_ready(const ReceiveContext& context, const std::string& name) {
  context.started->store(true);
  report_connection_stage(context.reporter, WatchEvent::of(WatchEvent::Kind::ReceiveBranchReady));
  record_media_event("receive-branch-ready", "watch", encoding_payload(name));
}

}  // namespace

void on_pad_added(GstElement* /*webrtcbin*/, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto& context = gst::Box<ReceiveContext>::get(data);
  auto pipeline = context.pipeline->lock();
  if (!pipeline) return;
  const std::string name = rtp_encoding_name(pad).value_or("");
  report_connection_stage(context.reporter, WatchEvent::of(WatchEvent::Kind::PadAdded));
  record_media_event("pad-added", "watch", encoding_payload(name));

  auto incoming = classify_incoming_stream(
      pad, [&](StreamKind kind) { return context.workers->claim_stream(kind); });
  if (incoming.kind == IncomingKind::Unexpected) {
    console::err_line(fmt::format(kIgnoringStream, escape_foreign(name)));
    // An unlinked pad on the bundled transport would stop every stream.
    terminate_pad(pipeline.get(), pad);
    return;
  }
  StreamClaim claim = std::move(*incoming.claim);
  const bool audio = incoming.kind == IncomingKind::Audio;
  if (context.progress) {
    install_progress_probe(pad, audio ? ProgressStage::AudioRtp : ProgressStage::Rtp,
                           context.progress);
  }
  if (audio) {
    auto built =
        build_audio_receive_chain(pipeline.get(), pad, context.audio_overlay, context.progress,
                                  context.playout, "watch", context.audio_output->take());
    if (!built) {
      terminate_pad(pipeline.get(), pad);
      branch_failed(context, name, built.error());
      return;  // the claim ends uncompleted: the audio slot is free again
    }
    context.workers->store_audio_control(std::move(claim), std::move(*built));
    branch_ready(context, name);
    return;
  }

  std::unique_lock target_lock(*context.target_mutex);
  std::optional<VideoTarget> target = std::exchange(*context.target, std::nullopt);
  if (!target) {
    // An earlier video pad took the target: the slot stays taken, without a branch.
    context.workers->store_incoming_bitrate(std::move(claim), std::nullopt);
    context.started->store(true);
    terminate_pad(pipeline.get(), pad);
    return;
  }
  auto built = build_video_receive_chain(pipeline.get(), pad, std::move(*target), context.progress,
                                         context.playout, "watch");
  if (!built) {
    target_lock.unlock();
    terminate_pad(pipeline.get(), pad);
    branch_failed(context, name, built.error());
    return;
  }
  std::optional<IncomingBitrateWorker> worker;
  if (context.bitrate_overlay) {
    if (auto spawned = spawn_incoming_bitrate_worker(pad, context.bitrate_overlay)) {
      worker = std::move(*spawned);
    } else {
      console::err_line(fmt::format(kBitrateDisabled, spawned.error().message()));
    }
  }
  context.workers->store_incoming_bitrate(std::move(claim), std::move(worker));
  target_lock.unlock();
  branch_ready(context, name);
}

void on_new_transceiver(GstElement* webrtcbin, GstWebRTCRTPTransceiver* transceiver,
                        gpointer data) {
  on_new_transceiver_nack(webrtcbin, transceiver, data);
}

void connect_new_transceiver(GstElement* webrtcbin) {
  g_signal_connect(webrtcbin, "on-new-transceiver", G_CALLBACK(on_new_transceiver), nullptr);
}

// ---- The receiving side ----

namespace {

// What the session waits for. Every source posts into the session's one inbox and only the
// session takes from it, so nothing a source delivered is lost to a wait that gave up.
struct RelayEvent {
  std::optional<Signal> message;  // none: the relay connection ended
};
struct FailureEvent {
  std::string text;
};
struct WindowClosed {};
struct StopRequested {};  // SIGINT or SIGTERM
struct Connected {
  Result<SignalClient> client;
};
// The bounds on the host, counted from the join.
struct OfferOverdue {};
struct StartOverdue {};
using SessionEvent = std::variant<RelayEvent, FailureEvent, WindowClosed, StopRequested, Connected,
                                  OfferOverdue, StartOverdue>;
using Inbox = Sender<SessionEvent>;

// Posts every value of the queue to the inbox as a failure until the queue ends.
template <class T, class Text>
asio::awaitable<void> forward_failures(Receiver<T>& failures, Inbox inbox, Text text) {
  while (auto failure = co_await failures.receive()) {
    if (!inbox.push(FailureEvent{text(*failure)})) co_return;
  }
}

// The viewer's own webrtcbin, which only receives, and everything hung on it. Released in the
// order of the members below, after teardown().
class ReceiveSide {
 public:
  struct Setup {
    std::optional<StageReporter> reporter;
    std::shared_ptr<const WindowOutput> window_video;
    std::optional<File> file;
    SignalSender outbound;
    asio::any_io_executor executor;
  };

  // Builds the pipeline and sets it PLAYING. A step that fails reports a playback failure;
  // after the PLAYING step has failed the side is torn down before the error is returned.
  static asio::awaitable<Result<std::unique_ptr<ReceiveSide>>> start(Setup setup);

  // Installs the host's offer; the answer continues on GStreamer's threads.
  Result<> install_offer(std::string_view sdp);
  void add_ice(std::uint32_t mline, std::string candidate);
  // Whether a stream of the host's has arrived and been taken.
  bool started() const { return started_->load(); }
  // The video frames written to the recording so far.
  std::uint64_t recorded_frames() const { return recording_ ? recording_->frames.load() : 0; }

  // Posts every pipeline failure to the inbox, from tasks of the scope.
  void forward_failures_to(TaskScope& tasks, const Inbox& inbox);

  // Stops the receive chains and the pipeline on the blocking pool.
  asio::awaitable<Result<>> teardown();

 private:
  ReceiveSide() = default;

  std::optional<StageReporter> reporter_;
  StageHooksRef hooks_;
  std::optional<SignalSender> outbound_;
  std::optional<FailureSender> failures_;
  gst::Pipeline pipeline_;
  gst::Element webrtcbin_;
  std::optional<Receiver<BusError>> bus_errors_;
  std::optional<Receiver<ViewerFailure>> peer_failures_;
  DiagnosticsRole role_{"watch"};
  gulong pad_added_handler_ = 0;
  std::shared_ptr<ReceiveWorkers> workers_;
  std::shared_ptr<LivePlayout> playout_;
  std::shared_ptr<RecordingProgress> recording_;  // file mode
  std::optional<WebRtcMonitor> monitor_;
  std::shared_ptr<PreparedAudioOutput> audio_output_;
  std::shared_ptr<std::atomic<bool>> started_ = std::make_shared<std::atomic<bool>>(false);
};

asio::awaitable<Result<std::unique_ptr<ReceiveSide>>> ReceiveSide::start(Setup setup) {
  std::unique_ptr<ReceiveSide> side(new ReceiveSide());
  const auto& reporter = setup.reporter;
  side->reporter_ = reporter;
  side->hooks_ = reporter ? stage_hooks(*reporter) : nullptr;
  side->outbound_.emplace(setup.outbound);
  const StageHooksRef& hooks = side->hooks_;

  side->pipeline_ = gst::new_pipeline();
  side->playout_ = LivePlayout::create(side->pipeline_.get());

  auto webrtcbin = fail_playback_on_err(create_webrtcbin("viewer"), reporter);
  if (!webrtcbin) co_return fail(std::move(webrtcbin.error()));
  side->webrtcbin_ = std::move(*webrtcbin);
  GstElement* bin = side->webrtcbin_.get();
  auto certificate = fail_playback_on_err(make_dtls_certificate(), reporter);
  if (!certificate) co_return fail(std::move(certificate.error()));
  use_dtls_certificate(bin, *certificate);
  if (auto live = fail_playback_on_err(configure_jitterbuffer(bin, reporter.has_value()), reporter);
      !live) {
    co_return fail(std::move(live.error()));
  }
  Result<> added =
      gst_bin_add(GST_BIN(side->pipeline_.get()), bin) ? Result<>{} : fail("Failed to add element");
  if (auto checked = fail_playback_on_err(std::move(added), reporter); !checked) {
    co_return fail(std::move(checked.error()));
  }
  auto bus = fail_playback_on_err(
      install_bus_handler(side->pipeline_.get(), "watch", hooks, setup.executor), reporter);
  if (!bus) co_return fail(std::move(bus.error()));
  side->bus_errors_.emplace(std::move(bus->receiver));

  auto [failure_sender, failure_receiver] = make_channel<ViewerFailure>(setup.executor);
  side->peer_failures_.emplace(std::move(failure_receiver));
  side->failures_.emplace(failure_sender);
  watch_peer_states(
      bin, "watch", "watch", side->role_, nullptr,
      [failures = failure_sender](std::string text) {
        (void)failures.push(ViewerFailure{"", std::move(text)});
      },
      hooks);
  connect_new_transceiver(bin);
  connect_ice_candidate_handler(bin, signal_sink(setup.outbound), "", side->role_);

  auto progress = media_diagnostics_enabled() ? std::make_shared<MediaProgress>() : nullptr;
  std::optional<VideoTarget> target;
  if (reporter) {
    if (setup.window_video) {
      target = WindowTarget{hooks, overlay_controls(*reporter), setup.window_video};
    }
  } else {
    side->recording_ = std::make_shared<RecordingProgress>();
    target = FileTarget{{}, nullptr, side->recording_, setup.file->output->descriptor()};
  }
  side->workers_ = ReceiveWorkers::create();
  side->audio_output_ = std::make_shared<PreparedAudioOutput>();
  ReceiveContext context{
      .pipeline = std::make_unique<gst::WeakRef>(side->pipeline_.get()),
      .workers = side->workers_,
      .playout = side->playout_,
      .target_mutex = std::make_shared<std::mutex>(),
      .target = std::make_shared<std::optional<VideoTarget>>(std::move(target)),
      .failures = failure_sender,
      .reporter = reporter,
      .progress = progress,
      .audio_overlay = reporter ? overlay_controls(*reporter) : nullptr,
      .bitrate_overlay = reporter ? overlay_controls(*reporter) : nullptr,
      .audio_output = side->audio_output_,
      .started = side->started_,
  };
  side->pad_added_handler_ =
      g_signal_connect_data(bin, "pad-added", G_CALLBACK(on_pad_added),
                            gst::Box<ReceiveContext>::make(std::move(context)),
                            &gst::Box<ReceiveContext>::release_closure, GConnectFlags{});

  if (gst_element_set_state(side->pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    report_connection_stage(reporter, WatchEvent::failed(FailureKind::Playback));
    Error failure("Element failed to change its state");
    auto torn_down = co_await side->teardown();
    if (!torn_down) failure = join_errors(failure, torn_down.error());
    co_return fail(std::move(failure));
  }
  side->monitor_ = WebRtcMonitor::spawn(bin, "watch", progress, window_responsiveness(hooks));
  // While the host builds its offer: the sound server's connection is ready when the stream
  // arrives. After this session's own elements, since loading a plugin holds up every other
  // element creation of the process.
  side->audio_output_->start_opening("watch");
  co_return side;
}

Result<> ReceiveSide::install_offer(std::string_view sdp) {
  auto offer = parse_session_description(sdp, "offer");
  if (!offer) return fail(std::move(offer.error()));
  // Nothing in it would ever arrive as a stream: waiting would wait for ever.
  if (!offers_playable_stream(sdp)) return fail(std::string(kNothingPlayable));
  install_remote_offer(webrtcbin_.get(), std::move(*offer), signal_sink(*outbound_), *failures_,
                       hooks_);
  return {};
}

void ReceiveSide::add_ice(std::uint32_t mline, std::string candidate) {
  add_remote_ice_candidate(webrtcbin_.get(), mline, std::move(candidate), role_);
}

void ReceiveSide::forward_failures_to(TaskScope& tasks, const Inbox& inbox) {
  if (bus_errors_) {
    tasks.spawn(
        forward_failures(*bus_errors_, inbox, [](BusError& e) { return std::move(e.text); }));
  }
  if (peer_failures_) {
    tasks.spawn(forward_failures(*peer_failures_, inbox,
                                 [](ViewerFailure& f) { return std::move(f.reason); }));
  }
}

asio::awaitable<Result<>> ReceiveSide::teardown() {
  GstElement* bin = webrtcbin_.get();
  stop_latency_recalculation(pipeline_.get());
  // No receive chain starts after this.
  if (pad_added_handler_ != 0) {
    g_signal_handler_disconnect(bin, std::exchange(pad_added_handler_, 0));
  }
  // Plain pointers only: this side outlives the job, and GCC 12 may destroy a coroutine
  // argument's captures twice.
  ReceiveWorkers* workers = workers_.get();
  GstElement* pipeline = pipeline_.get();
  RecordingProgress* recording = recording_.get();
  std::optional<WebRtcMonitor>* monitor = &monitor_;
  PreparedAudioOutput* audio_output = audio_output_.get();
  auto job = [workers, pipeline, recording, monitor, audio_output]() -> Result<> {
    try {
      Result<> joined_workers = workers ? join_worker(*workers) : Result<>{};
      // A session that never received sound leaves the server's connection here.
      if (audio_output != nullptr) audio_output->close();
      monitor->reset();
      // The receiving webrtcbin passes no end of stream on: the recording gets its own, so
      // that the muxer finishes the file before the pipeline stops.
      if (recording != nullptr) {
        if (auto head = recording->branch_head()) {
          gst_element_send_event(head.get(), gst_event_new_eos());
          recording->wait_finished(kRecordingFinishLimit);
        }
      }
      Result<> stopped = gst_element_set_state(pipeline, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE
                             ? fail("Element failed to change its state")
                             : Result<>{};
      if (!joined_workers && !stopped)
        return fail(join_errors(joined_workers.error(), stopped.error()));
      if (!joined_workers) return joined_workers;
      return stopped;
    } catch (...) {
      return fail(fmt::format(kTeardownTaskFailed,
                              unexpected_exception(std::current_exception()).message()));
    }
  };
  Result<> result = co_await run_blocking(job);
  co_return result;
}

}  // namespace

// ---- The session ----

namespace {

void report(const std::optional<StageReporter>& reporter, WatchEvent event) {
  report_connection_stage(reporter, event);
}
constexpr WatchEvent kSignalingFailed = WatchEvent::failed(FailureKind::Signaling);

// How one pass of the loop ended the session, if it did.
struct LoopEnd {
  Result<> result;
};

// The relay side of the session once joined: handles one relay message. Returns the end of
// the session when the message ends it.
struct RelayHandler {
  const std::optional<StageReporter>& reporter;
  ReceiveSide& receiver;
  bool stream_info_seen = false;
  bool offer_seen = false;

  std::optional<LoopEnd> handle(Signal message) {
    if (auto* signed_in = message.get<Signal::Authenticated>()) {
      console::out_line(signed_in_line(signed_in->name));
    } else if (auto* info = message.get<Signal::StreamInfo>()) {
      on_stream_info(*info);
    } else if (auto* sdp = message.get<Signal::Sdp>()) {
      // Only an offer is answered; the kind is compared exactly.
      if (sdp->kind != "offer") return std::nullopt;
      offer_seen = true;
      report(reporter, WatchEvent::of(WatchEvent::Kind::SdpOfferReceived));
      if (auto installed = receiver.install_offer(sdp->sdp); !installed) {
        report(reporter, WatchEvent::failed(FailureKind::Negotiation));
        return LoopEnd{fail(std::move(installed.error()))};
      }
    } else if (auto* ice = message.get<Signal::Ice>()) {
      receiver.add_ice(ice->mline, std::move(ice->candidate));
    } else if (auto* error = message.get<Signal::Error>()) {
      if (stream_info_seen) {
        console::out_line(kEndedLine);
        return LoopEnd{};
      }
      report(reporter, WatchEvent::failed(FailureKind::Room));
      // The relay's own words, made safe to print.
      return LoopEnd{fail(escape_foreign(error->message))};
    }
    return std::nullopt;
  }

  void on_stream_info(const Signal::StreamInfo& info) {
    if (info.diagnostic_session) {
      record_media_event("diagnostic-session", "watch",
                         diagnostic_session_payload(*info.diagnostic_session));
    }
    stream_info_seen = true;
    report(reporter, WatchEvent::of(WatchEvent::Kind::StreamInfo));
    if (reporter) {
      auto overlay = reporter->overlay->lock();
      if (!overlay.damaged()) overlay->host_name = info.host_name;
    }
    if (info.host_id) console::out_line(host_line(info));
    if (info.host_name) console::out_line(stream_line(*info.host_name));
  }
};

}  // namespace

namespace {

// How the session ends once the window is no longer open: the user's close ends it well, the
// X server going away under the window ends it on a failure.
Result<> window_end(const WindowShared& window) {
  if (window.lost_display()) return fail(std::string(kDisplayLost));
  return {};
}

// Posts WindowClosed (or the failure of a lost display) once the window's open flag reads
// false, reading it every `period` (read before the first wait). The session's own strand may
// change `period` between reads.
asio::awaitable<void> watch_window(std::shared_ptr<WindowShared> window,
                                   const Clock::duration& period, Inbox inbox) {
  while (window->is_open()) co_await sleep_for(period);
  if (auto ended = window_end(*window); !ended) {
    (void)inbox.push(FailureEvent{ended.error().message()});
  } else {
    (void)inbox.push(WindowClosed{});
  }
}

// Posts StopRequested on the first SIGINT or SIGTERM: the user's stop ends the session as the
// end of the stream does, so that a recording is finished before the process exits.
asio::awaitable<void> watch_stop_signals(asio::signal_set& signals, Inbox inbox) {
  co_await signals.async_wait(asio::use_awaitable);
  (void)inbox.push(StopRequested{});
}

asio::awaitable<void> connect_relay(std::string server, Inbox inbox) {
  // Awaited on a statement of its own: GCC 12 may destroy a temporary twice when the await
  // sits inside a larger expression.
  Result<SignalClient> connected = co_await SignalClient::connect(std::move(server));
  (void)inbox.push(Connected{std::move(connected)});
}

// Posts every relay message, then the end of the connection.
asio::awaitable<void> forward_relay(SignalClient& client, Inbox inbox) {
  for (;;) {
    auto message = co_await client.recv();
    const bool ended = !message;
    if (!inbox.push(RelayEvent{std::move(message)}) || ended) co_return;
  }
}

// Posts the event once the time has passed.
asio::awaitable<void> post_after(Clock::duration delay, SessionEvent event, Inbox inbox) {
  co_await sleep_for(delay);
  (void)inbox.push(std::move(event));
}

// The end of a session whose host missed a bound, if it did: an offer that never came (also
// when the stream's bound passes first), or a stream that never arrived.
std::optional<LoopEnd> host_overdue(const RelayHandler& relay, bool offer_bound,
                                    const std::optional<StageReporter>& reporter) {
  if (!relay.offer_seen) {
    report(reporter, WatchEvent::failed(FailureKind::Negotiation));
    return LoopEnd{fail(no_offer_text(connect_time_limit(kOfferLimit)))};
  }
  if (offer_bound || relay.receiver.started()) return std::nullopt;
  report(reporter, WatchEvent::failed(FailureKind::Network));
  return LoopEnd{fail(not_started_text(connect_time_limit(kStartLimit)))};
}

// The session once the receiving side plays: relay messages, pipeline failures, the window
// closing, a stop request and the host's bounds, in the order they were posted, until one of
// them ends it.
asio::awaitable<Result<>> run_loop(Receiver<SessionEvent>& events, ReceiveSide& receiver,
                                   const std::optional<StageReporter>& reporter) {
  RelayHandler relay{reporter, receiver};
  for (;;) {
    auto event = co_await events.receive();
    // Read on every event: a relay that keeps sending must not keep a closed window's session,
    // and a failure after the user closed the window is part of the window going away.
    if (reporter && !reporter->window->is_open()) co_return window_end(*reporter->window);
    if (!event || std::holds_alternative<StopRequested>(*event)) co_return Result<>{};
    if (auto* failure = std::get_if<FailureEvent>(&*event)) {
      co_return fail(std::move(failure->text));
    }
    if (auto* relayed = std::get_if<RelayEvent>(&*event)) {
      if (!relayed->message) {
        // The relay went away before the stream ended.
        report(reporter, kSignalingFailed);
        co_return fail(std::string(kRelayLost));
      }
      if (auto end = relay.handle(std::move(*relayed->message))) co_return std::move(end->result);
    }
    const bool offer_bound = std::holds_alternative<OfferOverdue>(*event);
    if (offer_bound || std::holds_alternative<StartOverdue>(*event)) {
      if (auto end = host_overdue(relay, offer_bound, reporter)) co_return std::move(end->result);
    }
  }
}

// What the session's tasks refer to: released only once they have all ended.
struct SessionState {
  std::optional<SignalClient> client;
  std::unique_ptr<ReceiveSide> receiver;
  Clock::duration window_poll = kConnectWindowPoll;
};

// The session up to the end of its loop. Returns the loop's result once the loop was entered
// (`state.receiver` is then set), or the end of the session before it.
asio::awaitable<Result<>> run_until_loop_end(SessionState& state, TaskScope& tasks,
                                             const Inbox& inbox, Receiver<SessionEvent>& events,
                                             asio::signal_set& stop_signals,
                                             const std::optional<StageReporter>& reporter,
                                             std::shared_ptr<const WindowOutput> window_video,
                                             std::optional<File> file, std::string code,
                                             std::string server) {
  if (reporter) {
    start_connection_stages(*reporter);
    show_playback_window(*reporter->window);
    tasks.spawn(watch_window(reporter->window, state.window_poll, inbox));
  }
  tasks.spawn(watch_stop_signals(stop_signals, inbox));

  // Closed or stopped while connecting: the attempt is abandoned, nothing was sent.
  tasks.spawn(connect_relay(std::move(server), inbox));
  std::optional<Result<SignalClient>> connected;
  while (!connected) {
    auto event = co_await events.receive();
    if (!event || std::holds_alternative<StopRequested>(*event)) co_return Result<>{};
    if (std::holds_alternative<WindowClosed>(*event)) co_return Result<>{};
    if (auto* failure = std::get_if<FailureEvent>(&*event))
      co_return fail(std::move(failure->text));
    if (auto* done = std::get_if<Connected>(&*event)) connected.emplace(std::move(done->client));
  }
  if (!*connected) {
    report(reporter, kSignalingFailed);
    co_return fail(std::move(connected->error()));
  }
  state.client.emplace(std::move(**connected));
  connected.reset();
  SignalClient& client = *state.client;
  state.window_poll = kLoopWindowPoll;
  tasks.spawn(forward_relay(client, inbox));

  auto stored = read_session();
  if (!stored) {
    report(reporter, kSignalingFailed);
    co_return fail(std::move(stored.error()));
  }
  const bool queued = (!*stored || client.send(Signal::Authenticate{(*stored)->token})) &&
                      client.send(Signal::Join{code});
  if (!queued) {
    report(reporter, kSignalingFailed);
    co_return fail(std::string(SendFailure::kText));
  }
  console::out_line(kJoiningLine);
  tasks.spawn(post_after(connect_time_limit(kOfferLimit), OfferOverdue{}, inbox));
  tasks.spawn(post_after(connect_time_limit(kStartLimit), StartOverdue{}, inbox));

  auto executor = co_await asio::this_coro::executor;
  ReceiveSide::Setup setup{reporter, std::move(window_video), std::move(file), client.sender(),
                           executor};
  auto started = co_await ReceiveSide::start(std::move(setup));
  if (!started) co_return fail(std::move(started.error()));
  state.receiver = std::move(*started);
  // While the host builds its offer; after this session's own elements, since loading a plugin
  // holds up every other element creation of the process.
  const auto warming = warm_up_webrtc(true);
  state.receiver->forward_failures_to(tasks, inbox);

  co_return co_await run_loop(events, *state.receiver, reporter);
}

// A recording takes the place of its target once it holds a frame: a session that recorded none
// (matroskamux still writes its header) leaves an existing file as it was.
Result<> keep_recording(const File& file, std::uint64_t frames) {
  if (frames == 0) {
    file.output->discard();
    return {};
  }
  return place_output(*file.output, file.out);
}

// Runs on one strand with every task it starts, so that their cancellation is never emitted
// while one of them runs elsewhere.
asio::awaitable<Result<>> run_session(const std::optional<StageReporter>& reporter,
                                      std::shared_ptr<const WindowOutput> window_video,
                                      std::optional<File> file, std::string code,
                                      std::string server) {
  const auto executor = co_await asio::this_coro::executor;
  auto [inbox, events] = make_channel<SessionEvent>(executor);
  // Taken before anything else and held past the loop while a recording is finished and put in
  // place: a second Ctrl-C then is caught here and changes nothing, where the signal's default
  // action would end the process with the recording unfinished and not in its place.
  asio::signal_set stop_signals(executor, SIGINT, SIGTERM);
  SessionState state;
  TaskScope tasks(executor);
  Result<> loop = co_await run_until_loop_end(state, tasks, inbox, events, stop_signals, reporter,
                                              std::move(window_video), file, std::move(code),
                                              std::move(server));
  co_await tasks.stop();
  // With nothing to finish, a further signal ends the process as it always does.
  if (!file || !state.receiver) stop_signals.clear();
  // Set-up failures end here: the relay client is dropped without a close.
  if (!state.receiver) co_return loop;

  if (!loop) report(reporter, kSignalingFailed);
  Result<> torn_down = co_await state.receiver->teardown();
  // A session that ends on an error keeps what it recorded too.
  Result<> placed = file ? keep_recording(*file, state.receiver->recorded_frames()) : Result<>{};
  stop_signals.clear();
  co_await SignalClient::close(std::move(*state.client));
  if (!loop && !torn_down) co_return fail(join_errors(loop.error(), torn_down.error()));
  if (!loop) co_return loop;
  if (!torn_down) co_return torn_down;
  co_return placed;
}

}  // namespace

asio::awaitable<Result<>> run(WatchOutput output, std::string code, std::string server) {
  std::optional<StageReporter> reporter;
  std::optional<File> file;
  std::shared_ptr<const WindowOutput> window_video;
  if (auto* window = std::get_if<Window>(&output)) {
    // The X server going away under the window ends the session on a failure, with the
    // pipeline stopped and the relay connection closed, not the process.
    x11::survive_server_loss();
    reporter = window->records;
    window_video = window->video;
  } else {
    file = std::get<File>(output);
  }
  Result<> result = co_await on_one_strand(
      run_session(reporter, window_video, std::move(file), std::move(code), std::move(server)));
  // The window goes last, after every other handle of the session.
  reporter.reset();
  window_video.reset();
  output = File{};
  co_return result;
}

}  // namespace zorvel::watch
