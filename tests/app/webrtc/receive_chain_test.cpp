#include <gst/base/gstbasesink.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/gst/handles.h"
#include "app/media_commands.h"
#include "app/overlay/gst.h"
#include "app/webrtc/audio_output.h"
#include "app/webrtc/receive.h"
#include "app/window/shared.h"
#include "app/window/stages.h"
#include "app/window/target.h"
#include "tests/support/child.h"
#include "tests/support/sound_server.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// A pad as webrtcbin adds it: not linked, its caps (from the text) already sent.
gst::Pad incoming_pad(const std::string& caps_text) {
  gst::Pad pad(GST_PAD(gst_object_ref_sink(gst_pad_new(nullptr, GST_PAD_SRC))));
  gst_pad_set_active(pad.get(), TRUE);
  gst_pad_push_event(pad.get(), gst_event_new_stream_start("s"));
  gst::Caps caps(gst_caps_from_string(caps_text.c_str()));
  gst_pad_push_event(pad.get(), gst_event_new_caps(caps.get()));
  return pad;
}

// The receiving pipeline, playing before any branch joins it, as the session's is.
struct Receiver {
  // Element names, in the order they left the pipeline (first: the pipeline's last words go here).
  std::vector<std::string> removed;
  gst::Pipeline pipeline = gst::new_pipeline();
  std::shared_ptr<LivePlayout> playout = LivePlayout::create(pipeline.get());

  Receiver() {
    g_signal_connect(pipeline.get(), "element-removed",
                     G_CALLBACK(+[](GstBin*, GstElement* element, gpointer data) {
                       gst::GString name(gst_element_get_name(element));
                       static_cast<std::vector<std::string>*>(data)->push_back(name.get());
                     }),
                     &removed);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }
  int children() const { return static_cast<int>(GST_BIN(pipeline.get())->numchildren); }
  gst::Element child(const char* name) const {
    return gst::Element(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
  }
  // The factory of the first child made by one of these factories, or "".
  std::string child_of(std::initializer_list<std::string> factories) const {
    for (GList* item = GST_BIN(pipeline.get())->children; item != nullptr; item = item->next) {
      const std::string factory = gst::factory_name(GST_ELEMENT(item->data));
      for (const auto& wanted : factories) {
        if (factory == wanted) return factory;
      }
    }
    return "";
  }
};

// No sound output: PulseAudio clients find no server, and ALSA's default device (when its
// plug-in is installed) is what the test names, through a configuration file of its own.
class SoundOutputs {
 public:
  void alsa_default(const std::string& pcm) {
    const std::string path = dir_.path() + "/asound.conf";
    std::ofstream(path) << "pcm.!default " << pcm << "\n";
    ::setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + dir_.path() + "/no-server").c_str(), 1);
  }

 private:
  test::TempDir dir_;
};

class ReceiveChain : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_gstreamer()); }
};

constexpr const char* kOpusCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111";

// ---- Attaching ----

// Each step of the attach can fail; whatever was added leaves again, last added first, and the
// incoming pad is left unlinked and unblocked.
TEST_F(ReceiveChain, AFailedAttachTakesOutWhatItAddedLastFirstAndFreesThePad) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> elements;  // factory and name
    const char* expected_error;
    std::vector<std::string> removed;
  };
  const std::vector<Row> rows = {
      {"an element the pipeline refuses",
       {{"identity", "first"}, {"identity", "owned-elsewhere"}},
       "failed to add element to the pipeline",
       {"first"}},
      {"elements that do not link",
       {{"capsfilter", "video-only"}, {"audioconvert", "converter"}},
       "could not link label-0 to label-1",
       {"converter", "video-only"}},
      {"an element that cannot start",
       {{"identity", "a"}, {"identity", "b"}, {"filesink", "no-location"}},
       "could not start label-2",
       {"no-location", "b", "a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Receiver receiver;
    auto pad = incoming_pad(kOpusCaps);
    gst::Pipeline elsewhere = gst::new_pipeline();
    std::vector<BranchElement> entries;
    for (const auto& [factory, name] : row.elements) {
      gst::Element element(gst::take_floating(gst_element_factory_make(factory, name)));
      ASSERT_TRUE(element);
      const std::string label = "label-" + std::to_string(entries.size());
      if (std::string(name) == "owned-elsewhere") {
        ASSERT_TRUE(gst_bin_add(GST_BIN(elsewhere.get()), element.get()));
      } else if (std::string(name) == "video-only") {
        gst::Caps caps(gst_caps_from_string("video/x-raw"));
        g_object_set(element.get(), "caps", caps.get(), nullptr);
      }
      entries.push_back(BranchElement{gst::ref(element.get()), label, factory});
    }
    auto attached =
        attach_receive_branch(receiver.pipeline.get(), pad.get(), std::move(entries), "watch",
                              "link-audio-receive-elements", "link-incoming-audio-rtp-pad",
                              "remove-incoming-audio-block-probe");
    ASSERT_FALSE(attached);
    EXPECT_EQ(attached.error().outermost(), row.expected_error);
    EXPECT_EQ(receiver.children(), 0);
    EXPECT_EQ(receiver.removed, row.removed);
    EXPECT_FALSE(gst_pad_is_linked(pad.get()));
    EXPECT_FALSE(gst_pad_is_blocked(pad.get()));
  }
}

// ---- Video ----

// The window target before its window exists: the chain stores the announced frame rate, then
// fails at the sink and adds nothing.
TEST_F(ReceiveChain, AnnouncedFrameRatesWithinBoundsReachTheOverlayAndAMissingWindowFailsTheChain) {
  struct Row {
    std::optional<std::string> announced;
    std::optional<double> stored;
  };
  const Row rows[] = {
      {"60", 60.0},
      {"+60", 60.0},
      {"1", 1.0},
      {"480", 480.0},
      {"0", std::nullopt},
      {"481", std::nullopt},
      {"59.94", std::nullopt},
      {"-60", std::nullopt},
      {" 60", std::nullopt},
      {"4294967356", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.announced.value_or("(none)"));
    Receiver receiver;
    std::string caps = "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000";
    if (row.announced) caps += ",a-framerate=(string)\"" + *row.announced + "\"";
    auto pad = incoming_pad(caps);
    const StageReporter records = new_window_records(PlaybackProfile::Friend, 0);
    auto built = build_video_receive_chain(receiver.pipeline.get(), pad.get(),
                                           window::window_target(records), nullptr,
                                           receiver.playout, "watch");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().outermost(), overlay::kWindowUnavailable);
    EXPECT_EQ(receiver.children(), 0);
    EXPECT_FALSE(gst_pad_is_linked(pad.get()));
    EXPECT_EQ(records.overlay->lock()->frame_rate, row.stored);
  }
}

// ---- The window's pictures ----

// The RTP packets of the first pictures of a small H.264 stream, by picture. A decoder may keep
// a few pictures before its first output when its input is not live, so there are ten.
std::vector<std::vector<GstBuffer*>> first_pictures() {
  GError* raw = nullptr;
  gst::Pipeline sender(gst_parse_launch(
      "videotestsrc num-buffers=10 ! video/x-raw,width=320,height=240,framerate=30/1 "
      "! x264enc tune=zerolatency speed-preset=ultrafast ! rtph264pay config-interval=-1 "
      "! fakesink name=out sync=false",
      &raw));
  gst::GErrorPtr error(raw);
  std::vector<std::vector<GstBuffer*>> pictures;
  if (!sender) return pictures;
  gst::Element out(gst_bin_get_by_name(GST_BIN(sender.get()), "out"));
  gst::Pad pad(gst_element_get_static_pad(out.get(), "sink"));
  struct Collected {
    std::mutex mutex;
    std::vector<std::pair<guint32, GstBuffer*>> packets;
  } collected;
  // The payloader sends a fragmented picture as a list of packets.
  gst_pad_add_probe(
      pad.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto& c = *static_cast<Collected*>(data);
        const auto keep = [&](GstBuffer* buffer) {
          GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
          if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
          const guint32 time = gst_rtp_buffer_get_timestamp(&rtp);
          gst_rtp_buffer_unmap(&rtp);
          std::lock_guard lock(c.mutex);
          c.packets.emplace_back(time, gst_buffer_copy(buffer));
        };
        if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            keep(gst_buffer_list_get(list, i));
          }
        } else {
          keep(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        return GST_PAD_PROBE_OK;
      },
      &collected, nullptr);
  gst_element_set_state(sender.get(), GST_STATE_PLAYING);
  gst::Bus bus(gst_element_get_bus(sender.get()));
  gst::Message done(gst_bus_timed_pop_filtered(
      bus.get(), 10 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
  gst_element_set_state(sender.get(), GST_STATE_NULL);
  std::lock_guard lock(collected.mutex);
  std::optional<guint32> last;
  for (auto& [time, buffer] : collected.packets) {
    if (!last || time != *last) pictures.emplace_back();
    last = time;
    pictures.back().push_back(buffer);
  }
  return pictures;
}

// A playback window reduced to what the chain asks of it: the overlay is a plain pass-through
// and the sink opens a window of its own on the test's X server.
class BareWindow : public WindowOutput {
 public:
  Result<gst::Element> make_overlay() const override {
    return gst::take_floating(gst_element_factory_make("identity", nullptr));
  }
  Result<> set_window_handle(GstElement*) const override { return {}; }
};

GstElement* child_made_by(GstElement* bin, const std::string& factory) {
  for (GList* item = GST_BIN(bin)->children; item != nullptr; item = item->next) {
    if (gst::factory_name(GST_ELEMENT(item->data)) == factory) return GST_ELEMENT(item->data);
  }
  return nullptr;
}

// The sink waits for a picture's time on a thread of its own: the next picture is decoded and
// converted for the window while the sink still holds the one before, long before that one's
// time comes.
TEST_F(ReceiveChain, TheNextPictureIsReadyWhileTheWindowWaitsForTheOneBefore) {
  test::Xvfb xvfb;
  xvfb.use_in_process();
  auto pictures = first_pictures();
  ASSERT_EQ(pictures.size(), 10u);
  // Made before the pipeline, so that it outlives the converter's probe when a check ends the
  // test early.
  struct Converted {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<GstClockTime> at;  // running time at which each picture left the converter
  } converted;
  Receiver receiver;
  auto pad =
      incoming_pad("application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96");
  auto built =
      build_video_receive_chain(receiver.pipeline.get(), pad.get(),
                                WindowTarget{nullptr, nullptr, std::make_shared<BareWindow>()},
                                nullptr, receiver.playout, "watch");
  ASSERT_TRUE(built) << built.error().message();
  GstElement* converter = child_made_by(receiver.pipeline.get(), "videoconvert");
  ASSERT_NE(converter, nullptr);
  gst::Pad converter_out(gst_element_get_static_pad(converter, "src"));
  gst_pad_add_probe(
      converter_out.get(), GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad* pad, GstPadProbeInfo*, gpointer data) {
        auto& c = *static_cast<Converted*>(data);
        gst::Element element(gst_pad_get_parent_element(pad));
        gst::Ptr<GstClock> clock(gst_element_get_clock(element.get()));
        const GstClockTime now =
            gst_clock_get_time(clock.get()) - gst_element_get_base_time(element.get());
        std::lock_guard lock(c.mutex);
        c.at.push_back(now);
        c.changed.notify_all();
        return GST_PAD_PROBE_OK;
      },
      &converted, nullptr);

  // The first picture is due long after two pictures are decoded, even on a loaded machine with
  // every allocation's stack unwound for the leak check (over 3 s seen there); the others a frame
  // apart. Only a second picture that waits for the first one's time comes after it.
  constexpr auto kFirstDueIn = 10s;
  gst::Ptr<GstClock> clock(gst_element_get_clock(receiver.pipeline.get()));
  const GstClockTime now =
      gst_clock_get_time(clock.get()) - gst_element_get_base_time(receiver.pipeline.get());
  const GstClockTime first_due =
      now + std::chrono::duration_cast<std::chrono::nanoseconds>(kFirstDueIn).count();
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad.get(), gst_event_new_segment(&segment));
  for (size_t i = 0; i < pictures.size(); ++i) {
    for (GstBuffer* packet : pictures[i]) {
      GST_BUFFER_PTS(packet) = first_due + i * (GST_SECOND / 30);
      GST_BUFFER_DTS(packet) = GST_CLOCK_TIME_NONE;
      gst_pad_push(pad.get(), packet);
    }
  }
  std::unique_lock lock(converted.mutex);
  ASSERT_TRUE(
      converted.changed.wait_for(lock, kFirstDueIn + 5s, [&] { return converted.at.size() >= 2; }));
  EXPECT_LT(converted.at[1], first_due) << "the second picture waited for the first one's time";
}

// A hardware AV1 decoder stands in the registry; only the exact word "software", and only for
// the window, turns to the software decoder.
TEST_F(ReceiveChain, TheAv1DecoderSwitch) {
  GstElementFactory* identity = gst_element_factory_find("identity");
  ASSERT_TRUE(identity);
  GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(identity));
  ASSERT_TRUE(loaded);
  const GType type = gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(loaded));
  gst_object_unref(loaded);
  gst_object_unref(identity);
  ASSERT_TRUE(gst_element_register(nullptr, "vaav1dec", GST_RANK_NONE, type));
  struct Row {
    std::optional<std::string> setting;
    bool window;
    const char* decoder;
  };
  const Row rows[] = {
      {std::nullopt, true, "vaav1dec"},   {"software", true, "av1dec"},
      {"software", false, "vaav1dec"},    {"Software", true, "vaav1dec"},
      {"software ", true, "vaav1dec"},    {"hardware", true, "vaav1dec"},
      {"soft\xffware", true, "vaav1dec"}, {"", true, "vaav1dec"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting.value_or("(unset)") + (row.window ? " window" : " file"));
    if (row.setting) {
      ::setenv("ZORVEL_AV1_DECODER", row.setting->c_str(), 1);
    } else {
      ::unsetenv("ZORVEL_AV1_DECODER");
    }
    EXPECT_EQ(video_decoder_for(VideoCodec::Av1, row.window), row.decoder);
  }
  ::setenv("ZORVEL_AV1_DECODER", "software", 1);  // the other codecs never switch
  EXPECT_EQ(video_decoder_for(VideoCodec::H264, true), "avdec_h264");
  ::unsetenv("ZORVEL_AV1_DECODER");
}

// ---- Audio ----

// The volume element starts where the window's controls stand, so a muted window is silent from
// the first sample: read under the record's lock, 0.3 without controls or from a damaged record.
TEST_F(ReceiveChain, TheSoundStartsAtTheWindowsVolume) {
  test::PulseAudioServer server;
  server.use_in_process();
  enum class Overlay { None, Plain, Damaged, Busy };
  struct Row {
    const char* name;
    Overlay overlay;
    bool muted;
    double volume;
    double expected;
  };
  const Row rows[] = {
      {"no window", Overlay::None, false, 0.75, 0.3},
      {"muted", Overlay::Plain, true, 0.8, 0.0},
      {"unmuted", Overlay::Plain, false, 0.75, 0.75},
      {"a damaged record", Overlay::Damaged, false, 0.75, 0.3},
      {"muted while the window holds its record", Overlay::Busy, true, 0.8, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Receiver receiver;
    auto pad = incoming_pad(kOpusCaps);
    const StageReporter records = new_window_records(PlaybackProfile::Friend, 0);
    {
      auto overlay = records.overlay->lock();
      overlay->muted = row.muted;
      overlay->volume = row.volume;
    }
    if (row.overlay == Overlay::Damaged) {
      try {
        auto overlay = records.overlay->lock();
        throw std::runtime_error("a holder failed");
      } catch (const std::runtime_error&) {
      }
    }
    OverlayControlsRef controls;
    if (row.overlay != Overlay::None) controls = overlay_controls(records);
    // The window thread holds the record for a moment, as while it paints.
    std::optional<Guarded<OverlayState>::Lock> held;
    std::thread releaser;
    if (row.overlay == Overlay::Busy) {
      held.emplace(records.overlay->lock());
      releaser = std::thread([&held] {
        std::this_thread::sleep_for(30ms);
        held.reset();
      });
    }
    auto built = build_audio_receive_chain(receiver.pipeline.get(), pad.get(), controls, nullptr,
                                           receiver.playout, "watch");
    // Read at once: the worker follows the window only from its first round on.
    double start = -1;
    gst::Element volume = receiver.child("viewer-volume");
    if (volume) g_object_get(volume.get(), "volume", &start, nullptr);
    if (releaser.joinable()) releaser.join();
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(volume);
    EXPECT_NEAR(start, row.expected, 1e-6);                       // the element keeps a float
    EXPECT_EQ(built->has_value(), row.overlay != Overlay::None);  // the window's worker
    EXPECT_EQ(receiver.child_of({"pulsesink", "alsasink"}), "pulsesink");
    if (*built) {
      EXPECT_TRUE((*built)->shut_down());
    }
  }
}

// A live Opus RTP stream made in the receiving pipeline itself, its payloader's pad left unlinked
// for the chain as webrtcbin leaves an incoming pad; it starts when start() is called.
struct LiveOpusSource {
  std::vector<GstElement*> elements;
  explicit LiveOpusSource(GstElement* pipeline) {
    for (const char* factory : {"audiotestsrc", "capsfilter", "opusenc", "rtpopuspay"}) {
      GstElement* element = gst_element_factory_make(factory, nullptr);
      if (element == nullptr || !gst_bin_add(GST_BIN(pipeline), element)) return;
      elements.push_back(element);
    }
    g_object_set(elements[0], "is-live", TRUE, nullptr);
    // The host sends 48 kHz stereo.
    gst::Caps stereo(gst_caps_from_string("audio/x-raw,rate=48000,channels=2"));
    g_object_set(elements[1], "caps", stereo.get(), nullptr);
    gst_element_link_many(elements[0], elements[1], elements[2], elements[3], nullptr);
  }
  bool made() const { return elements.size() == 4; }
  gst::Pad pad() const { return gst::Pad(gst_element_get_static_pad(elements[3], "src")); }
  void start() const {
    for (GstElement* element : elements) gst_element_sync_state_with_parent(element);
  }
};

// The latency the sound output was configured with when the first buffer passed the playout's
// probe at the playout queue's input (the probe installed by the chain runs first).
struct FirstJudged {
  GstElement* sink = nullptr;
  std::atomic<bool> seen{false};
  std::atomic<GstClockTime> latency{GST_CLOCK_TIME_NONE};
};

GstPadProbeReturn note_first_judged(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& first = *static_cast<FirstJudged*>(data);
  if (!first.seen.exchange(true)) {
    first.latency = gst_base_sink_get_latency(GST_BASE_SINK(first.sink));
  }
  return GST_PAD_PROBE_REMOVE;
}

// The sound output's share of the latency (its ring buffer and processing deadline) is known only
// once its first caps arrive, after the branch has joined. No sound buffer may be judged by the
// playout before the pipeline's latency includes that share, even when nothing else (here: no
// bus handler at all) recalculates it: judged against the latency from before, the first buffer
// looked late by the output's whole share and moved playback later for the whole session.
TEST_F(ReceiveChain, NoSoundIsJudgedBeforeThePipelineLatencyIncludesTheOutput) {
  test::PulseAudioServer server;
  server.use_in_process();
  Receiver receiver;
  LiveOpusSource source(receiver.pipeline.get());
  ASSERT_TRUE(source.made());
  gst::Pad pad = source.pad();
  auto built = build_audio_receive_chain(receiver.pipeline.get(), pad.get(), nullptr, nullptr,
                                         receiver.playout, "watch");
  ASSERT_TRUE(built) << built.error().message();
  GstElement* sink = nullptr;
  GstElement* queue = nullptr;
  for (GList* item = GST_BIN(receiver.pipeline.get())->children; item; item = item->next) {
    const std::string factory = gst::factory_name(GST_ELEMENT(item->data));
    if (factory == "pulsesink") sink = GST_ELEMENT(item->data);
    if (factory == "queue") queue = GST_ELEMENT(item->data);
  }
  ASSERT_TRUE(sink != nullptr && queue != nullptr);
  FirstJudged first;
  first.sink = sink;
  gst::Pad judged(gst_element_get_static_pad(queue, "sink"));
  gst_pad_add_probe(judged.get(), GST_PAD_PROBE_TYPE_BUFFER, note_first_judged, &first, nullptr);
  source.start();
  for (int i = 0; i < 100 && !first.seen; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first.seen) << "no sound reached the playout";
  std::this_thread::sleep_for(200ms);
  GstClockTime settled = 0;
  {
    GstQuery* query = gst_query_new_latency();
    ASSERT_TRUE(gst_element_query(receiver.pipeline.get(), query));
    gst_query_parse_latency(query, nullptr, &settled, nullptr);
    gst_query_unref(query);
  }
  EXPECT_GT(settled, 0u);
  EXPECT_EQ(first.latency.load(), settled);
  EXPECT_EQ(gst_base_sink_get_latency(GST_BASE_SINK(sink)), settled);
  gst_element_set_state(receiver.pipeline.get(), GST_STATE_NULL);
}

// The streams the sound server holds for its clients (a pulsesink that is not playing keeps a
// corked probe stream among them).
std::size_t server_streams(const test::PulseAudioServer& server) {
  auto listed = test::run_child("/usr/bin/pactl", {"list", "short", "sink-inputs"},
                                {.env = server.env(), .timeout = 5s});
  std::size_t lines = 0;
  for (char c : listed.out) lines += c == '\n' ? 1 : 0;
  return lines;
}

// The sound output is opened while the session is set up and the audio branch plays through
// that very output: connecting it to the sound server is no longer part of the branch's build,
// which the first sound had to make up for. A session that ends without sound closes it.
TEST_F(ReceiveChain, TheSoundPlaysThroughTheOutputOpenedBeforeTheStream) {
  test::PulseAudioServer server;
  server.use_in_process();
  {
    SCOPED_TRACE("the stream arrives");
    auto prepared = std::make_shared<PreparedAudioOutput>();
    prepared->start_opening("watch");
    // Opened and connected before any pad exists.
    for (int i = 0; i < 100 && server_streams(server) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_streams(server), 1u);
    Receiver receiver;
    auto pad = incoming_pad(kOpusCaps);
    auto built = build_audio_receive_chain(receiver.pipeline.get(), pad.get(), nullptr, nullptr,
                                           receiver.playout, "watch", prepared->take());
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(receiver.child_of({"pulsesink", "alsasink"}), "pulsesink");
    EXPECT_FALSE(prepared->take()) << "the branch opened an output of its own";
    EXPECT_EQ(server_streams(server), 1u);  // no second connection
    gst_element_set_state(receiver.pipeline.get(), GST_STATE_NULL);
  }
  {
    SCOPED_TRACE("the session ends without sound");
    auto prepared = std::make_shared<PreparedAudioOutput>();
    prepared->start_opening("watch");
    for (int i = 0; i < 100 && server_streams(server) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(server_streams(server), 1u);
    prepared->close();
    EXPECT_EQ(server_streams(server), 0u);
    EXPECT_FALSE(prepared->take());
  }
}

// The server's indexes of the streams it holds for its clients.
std::vector<std::string> server_stream_ids(const test::PulseAudioServer& server) {
  auto listed = test::run_child("/usr/bin/pactl", {"list", "short", "sink-inputs"},
                                {.env = server.env(), .timeout = 5s});
  std::vector<std::string> ids;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) ids.push_back(line.substr(0, line.find('\t')));
  }
  return ids;
}

// The output opened ahead also has its playback stream made ahead, in the format the stream
// brings: the first sound plays through that very stream. Made when the first caps reached the
// output, the server's set-up of a new stream (40-110 ms on PipeWire) held the first sound back
// after it had been received, and the playout moved the whole session later to make up for it.
TEST_F(ReceiveChain, TheFirstSoundPlaysThroughTheStreamMadeBeforeItArrived) {
  test::PulseAudioServer server;
  server.use_in_process();
  auto prepared = std::make_shared<PreparedAudioOutput>();
  prepared->start_opening("watch");
  auto output = prepared->take();
  ASSERT_TRUE(output);
  const auto before = server_stream_ids(server);
  ASSERT_EQ(before.size(), 1u);
  Receiver receiver;
  LiveOpusSource source(receiver.pipeline.get());
  ASSERT_TRUE(source.made());
  gst::Pad pad = source.pad();
  GstElement* sink = output->get();
  auto built = build_audio_receive_chain(receiver.pipeline.get(), pad.get(), nullptr, nullptr,
                                         receiver.playout, "watch", std::move(output));
  ASSERT_TRUE(built) << built.error().message();
  FirstJudged first;
  first.sink = sink;
  gst::Pad played(gst_element_get_static_pad(sink, "sink"));
  gst_pad_add_probe(played.get(), GST_PAD_PROBE_TYPE_BUFFER, note_first_judged, &first, nullptr);
  source.start();
  for (int i = 0; i < 100 && !first.seen; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(first.seen) << "no sound reached the output";
  EXPECT_EQ(server_stream_ids(server), before) << "the output made a new stream for the sound";
  gst_element_set_state(receiver.pipeline.get(), GST_STATE_NULL);
}

// Without a sound server the sound goes to ALSA's default device: here ALSA's null device, which
// is what a desktop without a sound server and without a card of its own opens. When ALSA cannot
// play either, the chain fails and adds nothing.
TEST_F(ReceiveChain, WithoutASoundServerTheSoundGoesToAlsaOrTheChainFails) {
  struct Row {
    const char* name;
    const char* alsa_default;
    const char* sink;  // none: the chain fails
  };
  const Row rows[] = {
      {"ALSA's default device plays", "{ type null }", "alsasink"},
      {"neither the sound server nor ALSA plays", "{ type hw card 99 }", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SoundOutputs outputs;
    outputs.alsa_default(row.alsa_default);
    Receiver receiver;
    auto pad = incoming_pad(kOpusCaps);
    auto built = build_audio_receive_chain(receiver.pipeline.get(), pad.get(), nullptr, nullptr,
                                           receiver.playout, "watch");
    if (row.sink == nullptr) {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().outermost(), "audio sink is unavailable");
      EXPECT_EQ(receiver.children(), 0);
      EXPECT_FALSE(gst_pad_is_linked(pad.get()));
      EXPECT_FALSE(gst_pad_is_blocked(pad.get()));
      continue;
    }
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(receiver.child_of({"pulsesink", "alsasink"}), row.sink);
    EXPECT_TRUE(gst_pad_is_linked(pad.get()));
    // Only a sound server's output is opened ahead: an ALSA device opened at the session's start
    // would be held from every other program for the whole session, sound or not.
    PreparedAudioOutput prepared;
    prepared.start_opening("watch");
    EXPECT_FALSE(prepared.take());
  }
}

}  // namespace
}  // namespace zorvel
