/*
 * Runs WebRTC negotiation inside one process, with an in-memory queue as the relay. The main test
 * sends video and Opus from a host webrtcbin to a viewer webrtcbin: element callbacks queue
 * signals, the test thread takes them off and applies them to the other side, and stages, failures
 * and received pads are gathered under locks or in a channel. Handlers are connected before the
 * pipeline plays, and it is stopped before the state they point to goes away. The other tests take
 * single pieces: promise results, description checks, refusals, settings, state names and the bus
 * handler.
 */
#include "app/webrtc/negotiation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/media_commands.h"
#include "app/peer.h"
#include "app/pipeline.h"
#include "app/webrtc/bus.h"
#include "app/webrtc/certificate.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// Stage events as a viewer's window records would receive them.
class RecordedStages : public StageHooks {
 public:
  void report(StageEvent event) const override {
    // Stages can arrive from GStreamer's threads while the test thread reads them, so both sides
    // go through the mutex. The hook is const, which is why the members behind it are mutable.
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  bool window_open() const override { return open.load(); }
  bool window_responsive(std::chrono::milliseconds) const override { return true; }
  void show_window() const override {}

  bool wait_for(StageEvent event, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate searches the whole history, so an event that came before the call counts as
    // well. With a limit of 0 ms this is a plain poll, which is how the connection loop uses it.
    return changed_.wait_for(lock, limit, [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  std::vector<StageEvent> events() const {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can search it without the lock while later events are still
    // being added.
    return events_;
  }

  // Atomic because the test clears it on its own thread while a hook may be asked from another.
  std::atomic<bool> open{true};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<StageEvent> events_;
};

// The relay's part in-process: messages from either side, delivered by the test's own thread as
// the session loops would.
struct Relay {
  struct Item {
    bool from_host;
    Signal message;
  };
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Item> items;
  bool open = true;

  SignalSink sink(bool from_host) {
    // The closure points at this relay, so the relay has to outlive every use of the sink. Its
    // result tells the sender whether the message was taken.
    return [this, from_host](Signal message) {
      std::lock_guard lock(mutex);
      if (!open) return false;
      items.push_back({from_host, std::move(message)});
      changed.notify_all();
      return true;
    };
  }
  std::optional<Item> pop(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    // Waiting on the queue's content rather than on the signal alone covers spurious wake-ups and
    // messages queued before the call. A timeout gives no item, which lets the caller check its
    // other conditions.
    if (!changed.wait_for(lock, wait, [&] { return !items.empty(); })) return std::nullopt;
    Item item = std::move(items.front());
    items.pop_front();
    return item;
  }
};

// Sets the address and STUN variables anew for each test, since one of the tests changes the STUN
// setting for the whole process.
class Negotiation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(init_gstreamer());
    ::setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
    ::setenv("ZORVEL_STUN_SERVER", "", 1);
  }
  // Only lends its executor to the channels. No test runs this context: results are taken with
  // try_pop, in a polling loop where they arrive later.
  boost::asio::io_context io;
};

struct ReceivedPads {
  std::mutex mutex;
  std::set<std::string> encodings;
};

// Ends each incoming stream of the viewer in a fakesink and notes its encoding. It runs as a
// signal callback, possibly on a streaming thread, so the set is locked; the lock is released
// before the pipeline is changed.
void on_pad_to_fakesink(GstElement* webrtcbin, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* received = static_cast<ReceivedPads*>(data);
  {
    std::lock_guard lock(received->mutex);
    received->encodings.insert(rtp_encoding_name(pad).value_or(""));
  }
  // The parent comes back with a reference of its own, which the handle drops on return. Without a
  // parent there is no bin to put the sink in.
  gst::Element parent(GST_ELEMENT(gst_element_get_parent(webrtcbin)));
  if (!parent) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  // With async off the sink does not wait for a first buffer to change state, so adding it to a
  // playing pipeline does not hold the pipeline back. With sync off it takes buffers as they come.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(parent.get()), sink);
  // An element added to a running bin stays in its old state until told otherwise. Raising it
  // before the link means its pad can accept the first buffer.
  gst_element_sync_state_with_parent(sink);
  gst::Pad sink_pad(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sink_pad.get());
}

std::string source_description(VideoCodec codec) {
  // Both encoders are set for low delay and place key frames at most 30 frames apart, which is one
  // second at the 30 frames per second of the source.
  const std::string encoder =
      codec == VideoCodec::H264 ? "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30"
                                : "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30";
  return "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! "
         "videoconvert ! video/x-raw,format=I420 ! " +
         encoder + " ! " + std::string(parser_for(codec)) + " name=video-out";
}

// "sha-256 " and the colon-separated digest of the first certificate of a PEM text.
std::string fingerprint_of(const std::string& pem) {
  // The BIO reads straight from the caller's text without copying it, so the string must stay
  // alive until the certificate is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!certificate) return "unreadable certificate";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  X509_digest(certificate.get(), EVP_sha256(), digest, &size);
  std::string text = "sha-256";
  for (unsigned int i = 0; i < size; ++i) {
    // The first byte follows a space and the later ones a colon: bytes 0A and FF give "sha-256
    // 0A:FF". Upper-case hex and this spacing matter, as the result is compared as text.
    text += fmt::format("{}{:02X}", i == 0 ? ' ' : ':', digest[i]);
  }
  return text;
}

// What the DTLS decoders inside `bin` received from their peer in the handshake.
std::vector<std::string> peer_certificates(GstElement* bin) {
  std::vector<std::string> found;
  // The DTLS decoders sit in bins nested inside webrtcbin, so a walk over its direct children
  // would miss them.
  GstIterator* iterator = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(iterator, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "dtlsdec") {
      gchar* pem = nullptr;
      // The property read returns a string the caller owns, hence the g_free below. It is null
      // while no peer certificate has been received, and such a decoder is left out.
      g_object_get(element, "peer-pem", &pem, nullptr);
      if (pem != nullptr) found.emplace_back(pem);
      g_free(pem);
    }
    // Drops the reference to this element and empties the value, which the iterator needs before
    // it can store the next one.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
  return found;
}

std::vector<std::string> fingerprint_lines(const std::string& sdp) {
  std::vector<std::string> values;
  constexpr std::string_view kKey = "a=fingerprint:";
  for (std::size_t at = sdp.find(kKey); at != std::string::npos; at = sdp.find(kKey, at + 1)) {
    const std::size_t end = sdp.find_first_of("\r\n", at);
    // Takes what lies between the key and the line end: "a=fingerprint:sha-256 0A:FF" gives
    // "sha-256 0A:FF". If the last line has no line end, the length becomes larger than what is
    // left and substr stops at the end of the text.
    values.push_back(sdp.substr(at + kKey.size(), end - at - kKey.size()));
  }
  return values;
}

// The viewer's side answers with a certificate of its own: the handshake completes on it, and
// the answer names it by the digest the host received.
TEST_F(Negotiation, TwoPeersOnLoopbackReachConnected) {
  for (const VideoCodec codec : {VideoCodec::H264, VideoCodec::H265}) {
    SCOPED_TRACE(std::string(codec_encoding_name(codec)));
    gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
    GError* error = nullptr;
    // The TRUE argument exposes the unlinked end of the description as a pad of the bin. That is
    // the "src" pad fetched below for linking.
    auto video = gst::take_floating(gst_parse_bin_from_description(
        (source_description(codec) + " ! " + std::string(payloader_factory(codec)) +
         " config-interval=-1")
            .c_str(),
        TRUE, &error));
    ASSERT_TRUE(video) << gst::error_text(error);
    auto audio = gst::take_floating(gst_parse_bin_from_description(
        "audiotestsrc is-live=true wave=ticks ! audioconvert ! audioresample ! opusenc ! "
        "rtpopuspay pt=111 ! capsfilter caps=\"application/x-rtp,media=audio,"
        "encoding-name=OPUS,payload=111,clock-rate=48000\"",
        TRUE, &error));
    ASSERT_TRUE(audio) << gst::error_text(error);
    auto caps = gst::take_floating(gst_element_factory_make("capsfilter", nullptr));
    auto rtp_caps = rtp_caps_for_codec(codec, 30);
    // The caps on a sink pad of webrtcbin tell it what media to offer, so the RTP format is fixed
    // here, before the link and the offer.
    g_object_set(caps.get(), "caps", rtp_caps.get(), nullptr);

    auto host = create_webrtcbin("viewer-0000abcd");
    ASSERT_TRUE(host) << host.error().message();
    auto viewer = create_webrtcbin("viewer");
    ASSERT_TRUE(viewer);
    auto certificate = make_dtls_certificate();
    ASSERT_TRUE(certificate) << certificate.error().message();
    // Set while the viewer is still idle, so that its answer and its handshake both use this
    // certificate. The checks at the end compare the two with it.
    use_dtls_certificate(viewer->get(), *certificate);
    std::vector<std::string> announced;
    for (GstElement* element : {video.get(), audio.get(), caps.get(), host->get(), viewer->get()}) {
      ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), element));
    }
    ASSERT_TRUE(gst_element_link(video.get(), caps.get()));
    gst::Pad caps_src(gst_element_get_static_pad(caps.get(), "src"));
    auto video_link = link_to_webrtcbin_sink(host->get(), caps_src.get());
    ASSERT_TRUE(video_link);
    gst::Pad audio_src(gst_element_get_static_pad(audio.get(), "src"));
    auto audio_link = link_to_webrtcbin_sink(host->get(), audio_src.get());
    ASSERT_TRUE(audio_link);

    ReceivedPads received;
    // Connected before the pipeline plays: a pad that appeared earlier would get no sink and be
    // missing from the set.
    g_signal_connect(viewer->get(), "pad-added", G_CALLBACK(on_pad_to_fakesink), &received);
    g_signal_connect(viewer->get(), "on-new-transceiver", G_CALLBACK(on_new_transceiver_nack),
                     nullptr);

    Relay relay;
    auto [failures, failure_queue] = make_channel<ViewerFailure>(io.get_executor());
    DiagnosticsRole host_role("host-viewer-1"), viewer_role("watch");
    auto stages = std::make_shared<RecordedStages>();
    // Raised from a callback and read by the test thread, hence atomic. The notify_once wrapper
    // keeps it at 1 even if the connected state is reported again.
    std::atomic<int> connected{0};
    watch_peer_states(host->get(), "host->0000abcd", "host-viewer-1", host_role,
                      notify_once([&] { ++connected; }),
                      report_viewer_failure("0000abcd", failures), nullptr);
    watch_peer_states(viewer->get(), "watch", "watch", viewer_role, nullptr, nullptr, stages);
    connect_ice_candidate_handler(host->get(), relay.sink(true), "0000abcd", host_role);
    connect_ice_candidate_handler(viewer->get(), relay.sink(false), "", viewer_role);

    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    start_offer(host->get(), "0000abcd", relay.sink(true), failures);

    std::vector<Signal::Ice> host_candidates;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      // The short wait keeps the loop turning when no signal is left, because connection and pads
      // are still to come after the last message. The deadline of 20 seconds bounds the whole
      // exchange.
      if (auto item = relay.pop(100ms)) {
        if (auto* sdp = std::get_if<Signal::Sdp>(&item->message.value)) {
          auto description = parse_session_description(sdp->sdp, sdp->kind);
          ASSERT_TRUE(description) << description.error().message();
          if (item->from_host) {
            EXPECT_EQ(sdp->peer, "0000abcd");
            // Installing the offer is also what leads to the viewer's answer, which comes back
            // through the same relay as an item not from the host.
            install_remote_offer(viewer->get(), std::move(*description), relay.sink(false),
                                 failures, stages);
          } else {
            EXPECT_EQ(sdp->peer, "");
            announced = fingerprint_lines(sdp->sdp);
            install_remote_answer(host->get(), std::move(*description), "0000abcd", failures, 0);
          }
        } else if (auto* ice = std::get_if<Signal::Ice>(&item->message.value)) {
          EXPECT_EQ(ice->peer, item->from_host ? "0000abcd" : "");
          // A candidate goes to the side that did not send it and is logged under the receiver's
          // role.
          add_remote_ice_candidate(item->from_host ? viewer->get() : host->get(), ice->mline,
                                   ice->candidate, item->from_host ? viewer_role : host_role);
        }
      }
      std::lock_guard lock(received.mutex);
      // Three things must hold at once: the host's callback has run, the viewer has reported its
      // connection, and both streams have a pad. Stopping at the first would leave the later
      // checks to chance.
      done = connected.load() > 0 && stages->wait_for(StageEvent::PeerConnected, 0ms) &&
             received.encodings.size() == 2;
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(connected.load(), 1);
    {
      std::lock_guard lock(received.mutex);
      EXPECT_EQ(received.encodings,
                (std::set<std::string>{"OPUS", std::string(codec_encoding_name(codec))}));
    }
    const auto events = stages->events();
    const auto position = [&](StageEvent event) {
      // A stage that never came gets the index one past the end. It then fails as the left side of
      // a comparison, and the check against the size proves that gathering was reported at all.
      return std::find(events.begin(), events.end(), event) - events.begin();
    };
    EXPECT_LT(position(StageEvent::SdpOfferInstalled), position(StageEvent::SdpAnswerInstalled));
    EXPECT_LT(position(StageEvent::SdpAnswerInstalled), position(StageEvent::PeerConnected));
    EXPECT_LT(position(StageEvent::IceGathering), static_cast<long>(events.size()));
    EXPECT_FALSE(failure_queue.try_pop().has_value());
    ASSERT_FALSE(announced.empty());
    // The answer may carry the fingerprint more than once, for the session or per media section,
    // so every copy has to match.
    for (const auto& fingerprint : announced) EXPECT_EQ(fingerprint, certificate->fingerprint);
    const auto received_by_host = peer_certificates(host->get());
    // Bundling puts audio and video on one transport, so one decoder is expected to hold a peer
    // certificate.
    ASSERT_EQ(received_by_host.size(), 1u);
    EXPECT_EQ(fingerprint_of(received_by_host.front()), certificate->fingerprint);

    // Stopping first ends the streaming threads, so no callback touches the received pads or the
    // relay while the request pads are released and the locals are destroyed.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    release_request_pad(std::move(*video_link));
    release_request_pad(std::move(*audio_link));
  }
}

// A promise in every way it can end, through the host's and the viewer's texts.
TEST_F(Negotiation, PromiseOutcomes) {
  struct Case {
    const char* name;
    std::function<void(GstPromise*)> settle;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"interrupted", [](GstPromise* p) { gst_promise_interrupt(p); },
       "creating offer promise failed: Interrupted"},
      {"expired", [](GstPromise* p) { gst_promise_expire(p); },
       "creating offer promise failed: Expired"},
      {"empty reply", [](GstPromise* p) { gst_promise_reply(p, nullptr); }, std::nullopt},
      {"error reply",
       [](GstPromise* p) {
         GError* error = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, "no luck");
         // The structure takes its own copy of the error and the promise takes over the structure,
         // so only the local error is left to free.
         gst_promise_reply(p, gst_structure_new("reply", "error", G_TYPE_ERROR, error, nullptr));
         g_error_free(error);
       },
       "creating offer failed: no luck"},
      {"error of another type",
       [](GstPromise* p) {
         // A field named "error" counts as a failure only when it holds a GError; with a string in
         // it the reply passes as a success.
         gst_promise_reply(p, gst_structure_new("reply", "error", G_TYPE_STRING, "x", nullptr));
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstPromise* promise = gst_promise_new();
    // Each promise is settled before its reply is asked for, so the outcome is fixed and no other
    // thread takes part.
    c.settle(promise);
    auto reply = promise_reply(promise, "creating offer");
    if (c.error) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), *c.error);
    } else {
      EXPECT_TRUE(reply);
    }
    gst_promise_unref(promise);
  }
}

TEST_F(Negotiation, SessionDescriptionsAreCheckedBeforeParsing) {
  const std::string valid =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\na=rtpmap:96 H264/90000\r\n";
  struct Case {
    std::string sdp;
    std::string kind;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"", "offer", "malformed SDP"},
      {"hello", "offer", "malformed SDP"},
      {"v=0\r\ns=-\r\n", "answer", "malformed SDP"},
      {"hello", "Offer", "malformed SDP"},
      {valid, "Offer", "unknown SDP type 'Offer'"},
      {valid, "pranswer", "unknown SDP type 'pranswer'"},
      {valid, "offer", std::nullopt},
      {valid, "answer", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sdp + "/" + c.kind);
    auto description = parse_session_description(c.sdp, c.kind);
    if (c.error) {
      ASSERT_FALSE(description);
      EXPECT_EQ(description.error().message(), *c.error);
    } else {
      ASSERT_TRUE(description);
      EXPECT_EQ((*description)->type,
                c.kind == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER);
      EXPECT_NE(session_description_text(description->get()).find("m=video"), std::string::npos);
    }
  }
}

// An answer the element cannot take, and an offer the viewer cannot take, end as failures with
// the session's texts and the negotiation-failed stage.
TEST_F(Negotiation, RefusedDescriptionsReportFailures) {
  const std::string answer_sdp =
      "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:video0\r\na=recvonly\r\n"
      "a=rtpmap:96 H264/90000\r\n";
  auto [failures, queue] = make_channel<ViewerFailure>(io.get_executor());
  auto host = create_webrtcbin("viewer-00000001");
  ASSERT_TRUE(host);
  // READY is enough for the element to handle a description; no media has to flow.
  ASSERT_NE(gst_element_set_state(host->get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  auto answer = parse_session_description(answer_sdp, "answer");
  ASSERT_TRUE(answer);
  // This host has made no offer, so there is nothing the answer could belong to and the element
  // refuses it.
  install_remote_answer(host->get(), std::move(*answer), "00000001", failures, 0);

  auto viewer = create_webrtcbin("viewer");
  ASSERT_TRUE(viewer);
  ASSERT_NE(gst_element_set_state(viewer->get(), GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  // An answer where an offer belongs: the viewer cannot install it as the remote offer.
  auto wrong = parse_session_description(answer_sdp, "answer");
  ASSERT_TRUE(wrong);
  auto stages = std::make_shared<RecordedStages>();
  Relay relay;
  install_remote_offer(viewer->get(), std::move(*wrong), relay.sink(false), failures, stages);

  std::vector<ViewerFailure> seen;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Both refusals arrive on the same channel some time after the calls return, so the loop polls
  // until it has two or five seconds have passed.
  while (seen.size() < 2 && std::chrono::steady_clock::now() < deadline) {
    if (auto failure = queue.try_pop()) {
      seen.push_back(*failure);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_EQ(seen.size(), 2u);
  // The two elements work independently and may fail in either order. Sorting by peer gives the
  // checks below fixed positions.
  std::sort(seen.begin(), seen.end(), [](auto& a, auto& b) { return a.peer < b.peer; });
  EXPECT_EQ(seen[0].peer, "");
  EXPECT_TRUE(
      seen[0].reason.starts_with("could not install host offer: installing remote offer failed: "))
      << seen[0].reason;
  EXPECT_EQ(seen[1].peer, "00000001");
  EXPECT_TRUE(
      seen[1].reason.starts_with("could not install answer: installing remote answer failed: "))
      << seen[1].reason;
  EXPECT_TRUE(stages->wait_for(StageEvent::NegotiationFailed, 1s));
  gst_element_set_state(host->get(), GST_STATE_NULL);
  gst_element_set_state(viewer->get(), GST_STATE_NULL);
}

TEST_F(Negotiation, StunAndIceSettings) {
  ::unsetenv("ZORVEL_STUN_SERVER");
  EXPECT_EQ(stun_server_uri(), "stun://stun.l.google.com:19302");
  ::setenv("ZORVEL_STUN_SERVER", "127.0.0.1:3478", 1);
  EXPECT_EQ(stun_server_uri(), "stun://127.0.0.1:3478");
  auto element = create_webrtcbin("viewer");
  ASSERT_TRUE(element);
  gchar* stun = nullptr;
  g_object_get(element->get(), "stun-server", &stun, nullptr);
  // Takes over the string from g_object_get, so it is freed even if a later assertion leaves the
  // test.
  gst::GString owned(stun);
  EXPECT_STREQ(stun, "stun://127.0.0.1:3478");
  EXPECT_EQ(gst::enum_nick(element->get(), "bundle-policy"), "max-bundle");
  EXPECT_STREQ(GST_OBJECT_NAME(element->get()), "viewer");
  GObject* ice = nullptr;
  // The pacing lies two objects down: webrtcbin gives its ICE object, and that gives the agent
  // which has the timer. Each read returns a reference, dropped again at the end.
  g_object_get(element->get(), "ice-agent", &ice, nullptr);
  ASSERT_NE(ice, nullptr);
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  ASSERT_NE(agent, nullptr);
  guint pacing = 0;
  g_object_get(agent, "stun-pacing-timer", &pacing, nullptr);
  EXPECT_EQ(pacing, 5u);
  g_object_unref(agent);
  g_object_unref(ice);
  ::setenv("ZORVEL_STUN_SERVER", "", 1);
  EXPECT_EQ(stun_server_uri(), std::nullopt);
}

TEST_F(Negotiation, StateNamesAndCallbacks) {
  EXPECT_EQ(ice_connection_state_name(3), "Completed");
  EXPECT_EQ(peer_connection_state_name(4), "Failed");
  EXPECT_EQ(ice_gathering_state_name(2), "Complete");
  // A number outside the known states still gets a printable name that contains it, here 9.
  EXPECT_EQ(peer_connection_state_name(9), "__Unknown(9)");
  int wakes = 0;
  auto once = notify_once([&] { ++wakes; });
  once();
  once();
  once();
  EXPECT_EQ(wakes, 1);
}

// The bus handler takes every message: errors go to the channel with their element's path,
// "Output window was closed" and errors after the window closed are dropped, end of stream is
// only printed.
TEST_F(Negotiation, BusHandlerForwardsErrorsWithTheirPath) {
  gst::Pipeline pipeline(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("host-pipeline"))));
  GstElement* branch = gst_bin_new("viewer-1a2b3c4d");
  GstElement* inner = gst_element_factory_make("identity", "leaf");
  gst_bin_add(GST_BIN(branch), inner);
  gst_bin_add(GST_BIN(pipeline.get()), branch);
  auto stages = std::make_shared<RecordedStages>();
  // The bus is read with no main loop and no waiting below, so the handler has to deal with each
  // message inside the call that posts it.
  auto channel = install_bus_handler(pipeline.get(), "watch", stages, io.get_executor());
  ASSERT_TRUE(channel);

  const auto post_error = [&](const char* text, const char* debug) {
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, text);
    // Posted from the innermost element, so the message climbs through the viewer bin to the
    // pipeline's bus and still names the leaf as its source.
    gst_element_post_message(inner, gst_message_new_error(GST_OBJECT(inner), error, debug));
    g_error_free(error);
  };
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  post_error("decoder broke", "details");
  post_error("Output window was closed", nullptr);
  post_error("no debug", nullptr);
  // A bin holds its children's end of stream back; the pipeline's own reaches the bus.
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  gst_bus_post(bus.get(), gst_message_new_eos(GST_OBJECT(pipeline.get())));
  // From here on the hooks report a closed window, so the next error must leave no trace in the
  // channel, the output or the stages.
  stages->open = false;
  post_error("after close", nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string out = testing::internal::GetCapturedStdout();

  auto first = channel->receiver.try_pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "/GstPipeline:host-pipeline/GstBin:viewer-1a2b3c4d/GstIdentity:leaf");
  EXPECT_EQ(first->text, bus_error_text(first->path, "decoder broke", "details"));
  auto second = channel->receiver.try_pop();
  ASSERT_TRUE(second);
  // Missing debug details show up as empty brackets after the text.
  EXPECT_TRUE(second->text.ends_with("no debug ()"));
  EXPECT_FALSE(channel->receiver.try_pop());
  // Comparing the whole output also proves the drops: four errors were posted, yet only the first
  // and third are printed.
  EXPECT_EQ(err, "[watch] ERROR: " + first->text + "\n[watch] ERROR: " + second->text + "\n");
  EXPECT_EQ(out, "[watch] end of stream\n");
  EXPECT_EQ(stages->events(),
            (std::vector<StageEvent>{StageEvent::PlaybackFailed, StageEvent::PlaybackFailed}));
  // Nothing stayed on the bus for anyone else to pop.
  EXPECT_FALSE(gst::Message(gst_bus_pop(bus.get())));
}

}  // namespace
}  // namespace zorvel
