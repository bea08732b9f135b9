/*
 * Joins a stream through the relay as a viewer and measures what arrives instead of showing it. A
 * coroutine on the caller's runtime does the signalling: it joins by code, hands the offer and
 * remote candidates to the webrtcbin, and records admission or refusal. Source pads that the
 * webrtcbin adds get a small sink bin, and pad probes there record frames, gaps, samples and
 * sequence numbers. Probes and coroutine write to one ViewerStats under its mutex, and the
 * accessors read it the same way. leave() waits for the coroutine before it stops the pipeline, as
 * the coroutine uses the webrtcbin.
 */
#include "tests/support/test_viewer.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

#include "app/peer.h"
#include "app/webrtc/negotiation.h"
#include "signal/client.h"

namespace zorvel::test {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// How long leaving waits for the relay connection to close.
constexpr auto kLeaveLimit = 5s;

using Stats = std::shared_ptr<ViewerStats>;

// The pipeline pointer holds no reference: this context belongs to a signal handler on an element
// inside that pipeline, so a reference would keep the pipeline alive in a circle.
struct PadContext {
  GstElement* pipeline;
  Stats stats;
  bool decode;
};

GstPadProbeReturn on_audio(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    auto& stats = *gst::Box<Stats>::get(data);
    std::lock_guard lock(stats.mutex);
    const auto* samples = reinterpret_cast<const float*>(map.data);
    // The caps in on_pad_added make these interleaved stereo floats, so every second one is the
    // left channel: 24 bytes hold 6 floats, of which 0, 2 and 4 are kept.
    for (size_t i = 0; i + 1 < map.size / sizeof(float); i += 2) stats.audio.push_back(samples[i]);
    gst_buffer_unmap(buffer, &map);
  }
  return GST_PAD_PROBE_OK;
}

// How many sound packets' sequence numbers are kept: enough to see how a stream began.
constexpr std::size_t kSequenceKept = 64;

GstPadProbeReturn on_audio_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // A buffer that does not parse as RTP still flows on, only unrecorded.
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  const std::uint16_t sequence = gst_rtp_buffer_get_seq(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  auto& stats = *gst::Box<Stats>::get(data);
  std::lock_guard lock(stats.mutex);
  // Stops when full, so the first packets are kept and not the latest.
  if (stats.audio_sequence.size() < kSequenceKept) stats.audio_sequence.push_back(sequence);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_video(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  auto& stats = *gst::Box<Stats>::get(data);
  std::lock_guard lock(stats.mutex);
  ++stats.video_frames;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  if (GST_CLOCK_TIME_IS_VALID(pts)) {
    // Gaps are measured between timestamps, not arrival times: frames at 100, 140 and 240 ms give
    // a largest gap of 100 ms. A frame that is not later than the one before adds none.
    if (stats.measuring_gaps && stats.last_pts && pts > *stats.last_pts) {
      stats.max_gap = std::max(stats.max_gap, pts - *stats.last_pts);
    }
    // Kept up to date even while gaps are not measured, so the first frame after
    // start_measuring_gaps() is compared with the one before it.
    stats.last_pts = pts;
  }
  return GST_PAD_PROBE_OK;
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto& context = gst::Box<PadContext>::get(data);
  // A webrtcbin reports its sink pads through this signal too; only source pads carry received
  // media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  {
    std::lock_guard lock(context.stats->mutex);
    ++context.stats->streams;
  }
  const auto name = rtp_encoding_name(pad);
  const bool audio = name && *name == "OPUS";
  // Without decoding, video is still depayloaded and grouped into access units, so that one buffer
  // at the sink counts as one frame. With sync=false the sinks take buffers as they come and do
  // not hold them to the clock.
  const char* description =
      audio ? (context.decode ? "rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
                                "audio/x-raw,format=F32LE,rate=48000,channels=2 ! "
                                "fakesink name=sink sync=false"
                              : "fakesink name=sink sync=false")
            : (context.decode ? "rtph264depay ! h264parse ! avdec_h264 ! fakesink name=sink "
                                "sync=false"
                              : "rtph264depay ! video/x-h264,alignment=au ! fakesink name=sink "
                                "sync=false");
  GError* raw = nullptr;
  // TRUE exposes the chain's unlinked input as a ghost pad of the bin, which is the "sink" pad
  // linked at the end.
  GstElement* bin = gst_parse_bin_from_description(description, TRUE, &raw);
  gst::GErrorPtr error(raw);
  if (bin == nullptr) return;
  gst::Element sink(gst_bin_get_by_name(GST_BIN(bin), "sink"));
  gst::Pad sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
  // Sequence numbers are gone after the depayloader, so this probe sits on the webrtcbin's own
  // pad.
  if (audio) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_audio_rtp,
                      gst::Box<Stats>::make(context.stats), &gst::Box<Stats>::release);
  }
  // Undecoded audio reaches its sink as RTP, which on_audio would misread as floats.
  if (!audio || context.decode) {
    gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, audio ? on_audio : on_video,
                      gst::Box<Stats>::make(context.stats), &gst::Box<Stats>::release);
  }
  // Linking comes last, so the first buffer finds the probes in place and a bin that already
  // follows the pipeline's state.
  gst_bin_add(GST_BIN(context.pipeline), bin);
  gst_element_sync_state_with_parent(bin);
  gst::Pad bin_sink(gst_element_get_static_pad(bin, "sink"));
  gst_pad_link(pad, bin_sink.get());
}

}  // namespace

TestViewer::TestViewer(Runtime& runtime, std::string url, std::string code, Options options)
    : stats_(std::make_shared<ViewerStats>()) {
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  auto webrtcbin = create_webrtcbin("test-viewer");
  // No session starts, and stop_ stays empty, which makes leave() return at once.
  if (!webrtcbin) return;
  webrtcbin_ = webrtcbin->get();
  gst_bin_add(GST_BIN(pipeline_.get()), webrtcbin_);
  g_signal_connect_data(
      webrtcbin_, "pad-added", G_CALLBACK(&on_pad_added),
      gst::Box<PadContext>::make(PadContext{pipeline_.get(), stats_, options.decode}),
      [](gpointer data, GClosure*) { gst::Box<PadContext>::release(data); }, GConnectFlags{});
  gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  auto [stop_sender, stop] = make_channel<Unit>(runtime.io().get_executor());
  stop_.emplace(std::move(stop_sender));
  finished_ = std::make_shared<std::promise<void>>();
  // The completion handler runs whether the session returns or throws, so leave() is released
  // either way. It shares the promise, which therefore lives until the handler has run.
  asio::co_spawn(runtime.io(),
                 session(std::move(url), std::move(code), std::move(options), std::move(stop)),
                 [done = finished_](std::exception_ptr) { done->set_value(); });
}

TestViewer::~TestViewer() { leave(); }

void TestViewer::leave() {
  // Also the way out for a second call, so get_future() is reached only once.
  if (!stop_) return;
  stop_.reset();  // ends the session coroutine, which closes its relay connection
  finished_->get_future().wait_for(kLeaveLimit);
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

std::uint64_t TestViewer::frames() const {
  std::lock_guard lock(stats_->mutex);
  return stats_->video_frames;
}

bool TestViewer::admitted() const {
  std::lock_guard lock(stats_->mutex);
  return stats_->admitted;
}

std::optional<std::string> TestViewer::refusal() const {
  std::lock_guard lock(stats_->mutex);
  return stats_->refusal;
}

bool TestViewer::wait_for_frames(std::uint64_t count, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (frames() < count && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Counts afresh, so a frame that came in during the last sleep is not missed.
  return frames() >= count;
}

void TestViewer::start_measuring_gaps() {
  std::lock_guard lock(stats_->mutex);
  stats_->measuring_gaps = true;
  stats_->max_gap = 0;
}

std::chrono::milliseconds TestViewer::max_gap() const {
  std::lock_guard lock(stats_->mutex);
  // Whole milliseconds, rounded down: 33,366,667 ns gives 33.
  return std::chrono::milliseconds(stats_->max_gap / GST_MSECOND);
}

// Works on the viewer's own members, so the viewer has to outlive it; that is what the wait in
// leave() is for.
asio::awaitable<void> TestViewer::session(std::string url, std::string code, Options options,
                                          Receiver<Unit> stop) {
  auto client = co_await SignalClient::connect(url);
  if (!client) co_return;
  // A signed-in viewer joins once the relay has taken its session, so the join carries it.
  (void)client->send(options.session ? Signal{Signal::Authenticate{*options.session}}
                                     : Signal{Signal::Join{code}});
  auto outbound = signal_sink(client->sender());
  auto [failure_sender, failures] = make_channel<ViewerFailure>(co_await asio::this_coro::executor);
  DiagnosticsRole role("test-viewer");
  connect_ice_candidate_handler(webrtcbin_, outbound, "", role);
  for (;;) {
    // leave() sends nothing: dropping its sender is enough to complete stop.receive().
    auto next = co_await (client->recv() || stop.receive());
    if (next.index() == 1) break;
    auto message = std::get<0>(std::move(next));
    if (!message) break;
    if (message->get<Signal::Authenticated>()) {
      (void)client->send(Signal::Join{code});
    } else if (message->get<Signal::StreamInfo>()) {
      std::lock_guard lock(stats_->mutex);
      stats_->admitted = true;
    } else if (auto* error = message->get<Signal::Error>()) {
      std::lock_guard lock(stats_->mutex);
      // A later error replaces an earlier one. The loop goes on until the relay closes the
      // connection or the test leaves.
      stats_->refusal = error->message;
    } else if (auto* sdp = message->get<Signal::Sdp>(); sdp && sdp->kind == "offer") {
      // The webrtcbin never sees the offer in this mode; the host gets text that cannot be parsed
      // as an answer.
      if (options.bad_answer) {
        (void)client->send(Signal::Sdp{"", "answer", "this is not a session description"});
        continue;
      }
      // An offer that does not parse is passed over, and the session carries on.
      auto offer = parse_session_description(sdp->sdp, "offer");
      if (offer)
        install_remote_offer(webrtcbin_, std::move(*offer), outbound, failure_sender, nullptr);
    } else if (auto* ice = message->get<Signal::Ice>()) {
      add_remote_ice_candidate(webrtcbin_, ice->mline, ice->candidate, role);
    }
  }
  co_await SignalClient::close(std::move(*client));
}

}  // namespace zorvel::test
