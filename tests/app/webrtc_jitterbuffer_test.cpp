/*
 * Checks the settings and signal handlers that live receiving puts on webrtcbin, its rtpbin and
 * the jitter buffers made there. The tests go from properties alone, through single jitter buffers
 * fed by hand, to two webrtcbins connected over 127.0.0.1. ProbeRig pushes packets and caps
 * through the probe that tells video from audio; FirstFrameRig times when a stream's first packet
 * gets in and comes out. The mode comes from an environment variable, so it is set before
 * configure_jitterbuffer runs. GStreamer's own threads call back into FirstFrameRig and the
 * Created list, so both guard what they share with a mutex.
 */
#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/media_commands.h"
#include "app/webrtc.h"
#include "tests/support/webrtc_pair.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

class Jitterbuffer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_gstreamer()); }
  // The environment belongs to the whole process, so a mode left set would reach the tests after
  // this one.
  void TearDown() override { ::unsetenv("ZORVEL_RTP_BUFFER_MODE"); }
};

void set_mode(const std::optional<std::string>& mode) {
  if (mode) {
    ::setenv("ZORVEL_RTP_BUFFER_MODE", mode->c_str(), 1);
  } else {
    ::unsetenv("ZORVEL_RTP_BUFFER_MODE");
  }
}

guint uint_property(gpointer object, const char* name) {
  guint value = 0;
  g_object_get(object, name, &value, nullptr);
  return value;
}

bool bool_property(gpointer object, const char* name) {
  gboolean value = FALSE;
  g_object_get(object, name, &value, nullptr);
  return value != FALSE;
}

// Looks the handler up by its function address, whatever its data, so it finds one connected by
// configure_jitterbuffer without knowing the handler id.
bool has_our_handler(GstElement* rtpbin) {
  return g_signal_handler_find(rtpbin, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                               reinterpret_cast<gpointer>(on_new_jitterbuffer), nullptr) != 0;
}

constexpr const char* kRtcpSyncLine =
    "[webrtc] rtpbin has no rtcp-sync mode \"never\"; using \"rtp-info\"\n";

TEST_F(Jitterbuffer, SettingsOnWebrtcbinAndRtpbinPerMode) {
  struct Case {
    std::optional<std::string> mode;
    bool none;
  };
  // Only the exact text "none" changes the mode: other case, a leading space and a byte that is
  // not valid UTF-8 all give the same settings as an unset variable.
  const Case cases[] = {{std::nullopt, false}, {"None", false}, {" none", false},
                        {"auto", false},       {"none", true},  {"\xff", false}};
  // The capture spans the whole table and the extra element after it, so two live uses of "none"
  // must yield one line. The line is kept to one across elements, so a live use of "none" earlier
  // in the same process would leave nothing to capture here.
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("(unset)"));
    set_mode(c.mode);
    gst::Element webrtcbin(gst_element_factory_make("webrtcbin", nullptr));
    ASSERT_TRUE(configure_jitterbuffer(webrtcbin.get(), true));
    gst::Element rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin.get()), "rtpbin"));
    EXPECT_EQ(uint_property(webrtcbin.get(), "latency"), kLiveLatencyMs);
    EXPECT_EQ(uint_property(rtpbin.get(), "latency"), kLiveLatencyMs);
    EXPECT_FALSE(bool_property(rtpbin.get(), "drop-on-latency"));
    EXPECT_TRUE(has_our_handler(rtpbin.get()));
    EXPECT_EQ(gst::enum_nick(rtpbin.get(), "buffer-mode"), c.none ? "none" : "slave");
    EXPECT_EQ(gst::enum_nick(rtpbin.get(), "rtcp-sync"), c.none ? "rtp-info" : "always");
  }
  // GStreamer 1.22 has no "never": said once, however often it is asked for.
  set_mode("none");
  gst::Element again(gst_element_factory_make("webrtcbin", nullptr));
  ASSERT_TRUE(configure_jitterbuffer(again.get(), true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kRtcpSyncLine);
}

TEST_F(Jitterbuffer, NotLiveLeavesDefaults) {
  set_mode("none");
  gst::Element webrtcbin(gst_element_factory_make("webrtcbin", nullptr));
  gst::Element rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin.get()), "rtpbin"));
  // Read before the call, so the check compares with the element's own default; the comparison
  // with kLiveLatencyMs below keeps the test from passing merely because both values are equal.
  const guint latency = uint_property(webrtcbin.get(), "latency");
  ASSERT_TRUE(configure_jitterbuffer(webrtcbin.get(), false));
  EXPECT_EQ(uint_property(webrtcbin.get(), "latency"), latency);
  EXPECT_NE(latency, kLiveLatencyMs);
  EXPECT_FALSE(has_our_handler(rtpbin.get()));
  EXPECT_EQ(gst::enum_nick(rtpbin.get(), "buffer-mode"), "slave");
}

TEST_F(Jitterbuffer, RefusesAnElementWithoutRtpbin) {
  gst::Element bin(gst_bin_new(nullptr));
  EXPECT_EQ(configure_jitterbuffer(bin.get(), true).error().message(),
            "webrtcbin has no internal rtpbin");
  gst::Element element(gst_element_factory_make("identity", nullptr));
  EXPECT_EQ(configure_jitterbuffer(element.get(), true).error().message(),
            "webrtcbin is not a GstBin");
}

// ---- The caps probe, on a real jitter buffer fed through its sink pad ----

struct Input {
  enum Kind { Rtp, Bytes, Caps, Other } kind;
  std::string text;  // caps text, or the bytes of a raw buffer
  // A payload type in the low 7 bits and the marker in bit 0x80, as in the second byte of an RTP
  // header: type 96 with the marker is 0xE0.
  int payload_type = 0;
};

Input rtp(int pt, bool marker = false) { return {Input::Rtp, "", pt | (marker ? 0x80 : 0)}; }
Input caps(const char* text) { return {Input::Caps, text}; }
Input bytes(std::string raw) { return {Input::Bytes, std::move(raw)}; }
Input other() { return {Input::Other, ""}; }

enum class Decision { Video, Audio, Undecided };

// Feeds one jitter buffer from a pad outside the pipeline and reads the probe's decision from
// drop-on-latency. One rig serves one stream, since a decision cannot be taken back.
class ProbeRig {
 public:
  ProbeRig() {
    pipeline_.reset(gst_pipeline_new(nullptr));
    jitterbuffer_ = gst_element_factory_make("rtpjitterbuffer", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_bin_add_many(GST_BIN(pipeline_.get()), jitterbuffer_, sink, nullptr);
    gst_element_link(jitterbuffer_, sink);
    // Called directly, as rtpbin's signal would call it, and before any event is pushed, so that
    // the probe sees the stream from its start.
    on_new_jitterbuffer(nullptr, jitterbuffer_, 0, 0, nullptr);
    source_.reset(gst_pad_new("src", GST_PAD_SRC));
    gst::Pad sink_pad(gst_element_get_static_pad(jitterbuffer_, "sink"));
    gst_pad_link(source_.get(), sink_pad.get());
    gst_pad_set_active(source_.get(), TRUE);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    // A stream start, caps that say nothing about the media, and a segment: what every
    // stream begins with, none of which decides anything.
    gst_pad_push_event(source_.get(), gst_event_new_stream_start("probe"));
    push(caps("application/x-rtp"));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(source_.get(), gst_event_new_segment(&segment));
  }
  // The source pad is not in the pipeline, so the pipeline does not deactivate it; it goes first,
  // before the jitter buffer it feeds.
  ~ProbeRig() {
    gst_pad_set_active(source_.get(), FALSE);
    source_.reset();
  }

  void push(const Input& input) {
    switch (input.kind) {
      case Input::Rtp: {
        GstBuffer* buffer = gst_rtp_buffer_new_allocate(4, 0, 0);
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
        gst_rtp_buffer_set_payload_type(&rtp, input.payload_type & 0x7F);
        gst_rtp_buffer_set_marker(&rtp, (input.payload_type & 0x80) != 0);
        gst_rtp_buffer_unmap(&rtp);
        gst_pad_push(source_.get(), buffer);
        break;
      }
      case Input::Bytes:
        gst_pad_push(source_.get(), gst_buffer_new_memdup(input.text.data(), input.text.size()));
        break;
      case Input::Caps:
        gst_pad_push_event(source_.get(),
                           gst_event_new_caps(gst_caps_from_string(input.text.c_str())));
        break;
      case Input::Other:
        gst_pad_push_event(source_.get(), gst_event_new_segment_done(GST_FORMAT_TIME, 0));
        break;
    }
  }

  bool drop_on_latency() { return bool_property(jitterbuffer_, "drop-on-latency"); }

  // drop-on-latency can only become true by a video decision; a false one is an audio decision
  // exactly when a video buffer no longer changes it (the probe has gone).
  Decision decision() {
    if (drop_on_latency()) return Decision::Video;
    // This pushes a packet and so changes the rig: an undecided stream becomes video here, and a
    // second call would return Video. Call it once, last.
    push(rtp(96));
    return drop_on_latency() ? Decision::Undecided : Decision::Audio;
  }

  GstElement* jitterbuffer() { return jitterbuffer_; }

 private:
  gst::Pipeline pipeline_;
  GstElement* jitterbuffer_ = nullptr;  // owned by the pipeline
  gst::Pad source_;
};

TEST_F(Jitterbuffer, NewJitterbufferSettings) {
  ProbeRig rig;
  EXPECT_EQ(uint_property(rig.jitterbuffer(), "latency"), kLiveLatencyMs);
  EXPECT_TRUE(bool_property(rig.jitterbuffer(), "do-lost"));
  EXPECT_FALSE(rig.drop_on_latency());
}

TEST_F(Jitterbuffer, CapsProbeDecidesOncePerStream) {
  struct Case {
    const char* what;
    std::vector<Input> inputs;
    Decision expected;
  };
  // The raw cases turn on the first two bytes. 0x80 alone has version 2 but no payload type; 0x40
  // 0x60 carries type 96 under version 1, so the version has to be looked at; 0xbf 0x6f is version
  // 2 with type 111, with the header's other first-byte bits set as well. Payload 300 is beyond
  // the 7-bit range, and OPUS decides there. Lower-case opus decides nothing, and neither does
  // VP8.
  const Case cases[] = {
      {"video payload 96", {rtp(96)}, Decision::Video},
      {"video payload 97", {rtp(97)}, Decision::Video},
      {"marker bit with 96", {rtp(96, true)}, Decision::Video},
      {"opus payload", {rtp(111)}, Decision::Audio},
      {"audio decided stays", {rtp(111), rtp(96)}, Decision::Audio},
      {"video decided stays",
       {rtp(96), rtp(111), caps("application/x-rtp, payload=111")},
       Decision::Video},
      {"unknown payload, then H264 caps",
       {rtp(100), caps("application/x-rtp, encoding-name=H264")},
       Decision::Video},
      {"short buffer", {bytes("\x80")}, Decision::Undecided},
      {"not version 2", {bytes(std::string("\x40\x60", 2))}, Decision::Undecided},
      {"version 2 raw bytes", {bytes(std::string("\xbf\x6f", 2))}, Decision::Audio},
      {"caps payload 97", {caps("application/x-rtp, payload=97")}, Decision::Video},
      {"caps unsigned payload 111",
       {caps("application/x-rtp, payload=(uint)111")},
       Decision::Audio},
      {"caps payload 300 and OPUS",
       {caps("application/x-rtp, payload=300, encoding-name=OPUS")},
       Decision::Audio},
      {"caps AV1", {caps("application/x-rtp, encoding-name=AV1")}, Decision::Video},
      {"caps H265", {caps("application/x-rtp, payload=100, encoding-name=H265")}, Decision::Video},
      {"caps VP8", {caps("application/x-rtp, encoding-name=VP8")}, Decision::Undecided},
      {"caps lower-case opus",
       {caps("application/x-rtp, encoding-name=opus")},
       Decision::Undecided},
      {"other event", {other()}, Decision::Undecided},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeRig rig;
    for (const auto& input : c.inputs) rig.push(input);
    EXPECT_EQ(rig.decision(), c.expected);
  }
}

TEST_F(Jitterbuffer, ProbeOutlivingItsJitterbufferLetsDataPass) {
  // The probe holds only a weak reference, so the element may be gone when it runs.
  gst::Element jitterbuffer(gst_element_factory_make("rtpjitterbuffer", nullptr));
  // Dropping the only reference below empties the weak one, which is the state a probe finds after
  // its element has gone.
  gst::WeakRef weak(jitterbuffer.get());
  jitterbuffer.reset();
  GstBuffer* buffer = gst_rtp_buffer_new_allocate(4, 0, 0);
  GstPadProbeInfo info{};
  info.type = GST_PAD_PROBE_TYPE_BUFFER;
  info.data = buffer;
  // GST_PAD_PROBE_OK leaves the buffer with the caller, which is why the test releases it
  // afterwards.
  EXPECT_EQ(jitterbuffer_caps_probe(nullptr, &info, &weak), GST_PAD_PROBE_OK);
  gst_buffer_unref(buffer);
}

// ---- A stream's first frame starts its jitter buffer ----

// A real jitter buffer with a long latency, fed a stream's opening events and then its first
// frame's packets at once, as a network burst brings them. Downstream takes a while over the
// stream start (`start_taken`), as a real chain does, so the events are still queued inside the
// jitter buffer when the packets arrive. The jitter buffer is made by a bin holding an rtpbin,
// as webrtcbin holds one, configured as the viewer configures its receiver.
class FirstFrameRig {
 public:
  enum class Setup { Live, Recording };

  explicit FirstFrameRig(Setup setup, std::chrono::milliseconds start_taken = 10ms)
      : start_taken_(start_taken) {
    pipeline_.reset(gst_pipeline_new(nullptr));
    jitterbuffer_ = gst_element_factory_make("rtpjitterbuffer", nullptr);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // Without sync the sink does not hold packets until their timestamps, so their arrival shows
    // when the jitter buffer let them go; without async the pipeline does not wait for a first
    // buffer to reach PLAYING.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_.get()), jitterbuffer_, sink, nullptr);
    gst_element_link(jitterbuffer_, sink);
    receiver_.reset(gst_bin_new(nullptr));
    GstElement* rtpbin = gst_element_factory_make("rtpbin", "rtpbin");
    gst_bin_add(GST_BIN(receiver_.get()), rtpbin);
    EXPECT_TRUE(configure_jitterbuffer(receiver_.get(), setup == Setup::Live));
    // Emitting the signal by hand runs what configure_jitterbuffer connected: the handler for
    // Live; for Recording none is connected and the jitter buffer keeps its defaults.
    g_signal_emit_by_name(rtpbin, "new-jitterbuffer", jitterbuffer_, 0u, 0u);
    // Set after the signal, because the handler sets kLiveLatencyMs. With 5 s in both setups, a
    // packet that comes out early was let go by the fast start, not by the latency running out.
    g_object_set(jitterbuffer_, "latency", guint(5000), nullptr);
    gst::Pad sink_pad(gst_element_get_static_pad(sink, "sink"));
    // The probe keeps a bare pointer to the rig, so the rig must neither move nor go before the
    // pipeline has stopped.
    gst_pad_add_probe(sink_pad.get(),
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                   GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                      &FirstFrameRig::downstream, this, nullptr);
    source_.reset(gst_pad_new("src", GST_PAD_SRC));
    gst::Pad jitter_sink(gst_element_get_static_pad(jitterbuffer_, "sink"));
    gst_pad_link(source_.get(), jitter_sink.get());
    gst_pad_set_active(source_.get(), TRUE);
    gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
  }
  // Stopping the pipeline waits for its streaming thread, so no probe call is left when the
  // members go. That matters because mutex_ and out_ are declared after pipeline_ and so are
  // destroyed before it.
  ~FirstFrameRig() {
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    gst_pad_set_active(source_.get(), FALSE);
  }
  FirstFrameRig(const FirstFrameRig&) = delete;
  FirstFrameRig& operator=(const FirstFrameRig&) = delete;

  // The packets numbered `sequence` (the frame's first at 1000), their timestamps `step` apart:
  // a video frame's packets share one, sound packets each carry their own. Returns how long
  // pushing the first packet took.
  std::chrono::steady_clock::duration send_first_frame(int payload_type, const char* encoding,
                                                       int clock_rate,
                                                       const std::vector<guint16>& sequence,
                                                       guint32 step) {
    // Stays zero unless the sequence holds 1000, the number whose push is timed.
    std::chrono::steady_clock::duration first_push{};
    gst_pad_push_event(source_.get(), gst_event_new_stream_start("first-frame"));
    gst_pad_push_event(source_.get(), gst_event_new_caps(gst_caps_new_simple(
                                          "application/x-rtp", "payload", G_TYPE_INT, payload_type,
                                          "clock-rate", G_TYPE_INT, clock_rate, "encoding-name",
                                          G_TYPE_STRING, encoding, nullptr)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(source_.get(), gst_event_new_segment(&segment));
    for (const guint16 seq : sequence) {
      GstBuffer* buffer = gst_rtp_buffer_new_allocate(16, 0, 0);
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp);
      gst_rtp_buffer_set_payload_type(&rtp, guint8(payload_type));
      gst_rtp_buffer_set_seq(&rtp, seq);
      // With a step of 960, packet 1002 gets 90000 + 2 * 960 = 91920, the same whether or not 1001
      // was sent; with a step of 0 all get 90000.
      gst_rtp_buffer_set_timestamp(&rtp, 90000 + (seq - 1000u) * step);
      gst_rtp_buffer_set_ssrc(&rtp, 0x1234);
      gst_rtp_buffer_set_marker(&rtp, seq == sequence.back());
      gst_rtp_buffer_unmap(&rtp);
      // Timed around the push itself, because the pushing thread is the one the hold blocks.
      const auto before = std::chrono::steady_clock::now();
      gst_pad_push(source_.get(), buffer);
      if (seq == 1000) first_push = std::chrono::steady_clock::now() - before;
    }
    return first_push;
  }

  // Whether the first packet came out within `limit`.
  bool first_packet_out_within(std::chrono::milliseconds limit) {
    // The predicate also covers a packet that came out before this call; when it stays false, the
    // full limit passes first.
    std::unique_lock lock(mutex_);
    return out_.wait_for(lock, limit, [&] { return packets_ > 0; });
  }

 private:
  // Runs on the jitter buffer's output thread. Sleeping on the stream start blocks that thread, so
  // the caps and segment behind it stay queued while the test thread pushes packets; for buffers
  // it only counts and wakes the waiter.
  static GstPadProbeReturn downstream(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& rig = *static_cast<FirstFrameRig*>(data);
    if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
      std::lock_guard lock(rig.mutex_);
      ++rig.packets_;
      rig.out_.notify_all();
    } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_STREAM_START) {
      std::this_thread::sleep_for(rig.start_taken_);
    }
    return GST_PAD_PROBE_OK;
  }

  std::chrono::milliseconds start_taken_;
  gst::Pipeline pipeline_;
  gst::Element receiver_;
  GstElement* jitterbuffer_ = nullptr;  // owned by the pipeline
  gst::Pad source_;
  std::mutex mutex_;
  std::condition_variable out_;
  int packets_ = 0;
};

TEST_F(Jitterbuffer, AStreamsFirstFrameStartsItsJitterBuffer) {
  // A video frame's packets; sound packets of 20 ms (960 ticks at 48 kHz), one per packet.
  const std::vector<guint16> frame = {1000, 1001, 1002, 1003};
  // Leaves out 1001, so the stream does not open with two packets in a row; sound starts all the
  // same, on its first packet.
  const std::vector<guint16> second_lost = {1000, 1002, 1003};
  const std::vector<guint16> first_alone = {1000};
  struct Case {
    const char* what;
    FirstFrameRig::Setup setup;
    int payload_type;
    const char* encoding;
    int clock_rate;
    // A reference, so the vectors above have to outlive the table.
    const std::vector<guint16>& sequence;
    guint32 step;
    bool starts;  // before the latency
  };
  const Case cases[] = {
      {"live video", FirstFrameRig::Setup::Live, 96, "H264", 90000, frame, 0, true},
      {"live sound", FirstFrameRig::Setup::Live, 111, "OPUS", 48000, frame, 960, true},
      {"live sound, the packet after the first lost", FirstFrameRig::Setup::Live, 111, "OPUS",
       48000, second_lost, 960, true},
      {"live sound, its first packet alone so far", FirstFrameRig::Setup::Live, 111, "OPUS", 48000,
       first_alone, 960, true},
      {"live video waits for packets in a row", FirstFrameRig::Setup::Live, 96, "H264", 90000,
       first_alone, 0, false},
      // A recording keeps GStreamer's settings: every stream waits out its latency.
      {"recorded video waits out the latency", FirstFrameRig::Setup::Recording, 96, "H264", 90000,
       frame, 0, false},
      {"recorded sound waits out the latency", FirstFrameRig::Setup::Recording, 111, "OPUS", 48000,
       frame, 960, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FirstFrameRig rig(c.setup);
    rig.send_first_frame(c.payload_type, c.encoding, c.clock_rate, c.sequence, c.step);
    // The latency is 5 s: out within 2 s is out on the frame's own packets.
    EXPECT_EQ(rig.first_packet_out_within(c.starts ? 2000ms : 500ms), c.starts);
  }
}

// A jitter buffer that passes nothing on holds a live stream's first packet once, for at most the
// limit, and then lets it in: the thread that brought it (the one that reads the network) is
// held no longer than that. A recording's first packet is never held.
TEST_F(Jitterbuffer, AFirstPacketIsHeldOnceAtMost) {
  struct Case {
    const char* what;
    FirstFrameRig::Setup setup;
    bool held;
  };
  const Case cases[] = {{"live", FirstFrameRig::Setup::Live, true},
                        {"recording", FirstFrameRig::Setup::Recording, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The shortest of a few: a loaded machine only ever makes a hold longer.
    auto shortest = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 5; ++i) {
      // Downstream sits on the stream start for 500 ms, so nothing leaves the jitter buffer while
      // the first packet is held. That has to stay longer than kFirstPacketWaitLimit, or the hold
      // could end early and the lower bound fail.
      FirstFrameRig rig(c.setup, 500ms);
      shortest = std::min(shortest, rig.send_first_frame(96, "H264", 90000, {1000, 1001, 1002, 1003}, 0));
    }
    if (c.held) {
      EXPECT_GE(shortest, kFirstPacketWaitLimit);
      // Held twice, it would be held for twice the limit.
      EXPECT_LT(shortest, kFirstPacketWaitLimit * 3 / 2);
    } else {
      // Half the limit leaves room for an ordinary slow push and is still clearly less than a
      // hold.
      EXPECT_LT(shortest, kFirstPacketWaitLimit / 2);
    }
  }
}

// ---- A real receiving webrtcbin: the jitter buffers its rtpbin creates ----

struct Created {
  // The signal comes on a GStreamer thread while the test polls, so both sides take the mutex. The
  // list holds references, so an element stays valid even if rtpbin drops it.
  std::mutex mutex;
  std::vector<gst::Element> jitterbuffers;
};

void keep_jitterbuffer(GstElement*, GstElement* jitterbuffer, guint, guint, gpointer data) {
  auto* created = static_cast<Created*>(data);
  std::lock_guard lock(created->mutex);
  created->jitterbuffers.push_back(gst::ref(jitterbuffer));
}

void sink_new_pad(GstElement* webrtcbin, GstPad* pad, gpointer) {
  // webrtcbin also announces its sink pads by this signal; only source pads carry received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  gst::Element pipeline(GST_ELEMENT(gst_object_get_parent(GST_OBJECT(webrtcbin))));
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(pipeline.get()), sink);
  // An element added to a running pipeline starts in NULL, so it is brought up to the pipeline's
  // state before the link lets data in.
  gst_element_sync_state_with_parent(sink);
  gst::Pad sink_pad(gst_element_get_static_pad(sink, "sink"));
  gst_pad_link(pad, sink_pad.get());
}

class JitterbufferModes : public Jitterbuffer,
                          public testing::WithParamInterface<std::optional<std::string>> {};

TEST_P(JitterbufferModes, JitterbuffersOfAReceivingWebrtcbin) {
  const bool none = GetParam() == "none";
  set_mode(GetParam());
  GError* raw = nullptr;
  gst::Pipeline pipeline(gst_parse_launch(
      "webrtcbin name=sender bundle-policy=max-bundle "
      "webrtcbin name=receiver bundle-policy=max-bundle "
      "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=30/1 "
      "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 "
      "! rtph264pay config-interval=-1 "
      "! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! sender. "
      "audiotestsrc is-live=true ! opusenc ! rtpopuspay "
      "! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000 ! sender.",
      &raw));
  gst::GErrorPtr error(raw);
  ASSERT_TRUE(pipeline) << gst::error_text(error.get());
  gst::Element sender(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sender"));
  gst::Element receiver(gst_bin_get_by_name(GST_BIN(pipeline.get()), "receiver"));
  test::restrict_ice_to(sender.get(), "127.0.0.1");
  test::restrict_ice_to(receiver.get(), "127.0.0.1");
  // Has to come before the pipeline plays and negotiates: the handler reaches only jitter buffers
  // created after it is connected.
  ASSERT_TRUE(configure_jitterbuffer(receiver.get(), true));
  gst::Element rtpbin(gst_bin_get_by_name(GST_BIN(receiver.get()), "rtpbin"));
  Created created;
  // Connected after configure_jitterbuffer's own handler, so it runs second and stores an element
  // that is already set up.
  g_signal_connect(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(keep_jitterbuffer), &created);
  g_signal_connect(receiver.get(), "pad-added", G_CALLBACK(sink_new_pad), nullptr);

  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(test::negotiate(sender.get(), receiver.get()));

  // Wait (bounded) until both streams have a jitter buffer and both have decided.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<gst::Element> found;
  // The fast start value tells a sound decision from none yet, since drop-on-latency is false in
  // both. The loop stops once 30 s have passed, and the checks below then say what is missing. The
  // lock is taken after the sleep, so the callback is not kept waiting through the 50 ms.
  for (bool ready = false; !ready && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
    std::lock_guard lock(created.mutex);
    int video = 0;
    int sound = 0;
    for (auto& jb : created.jitterbuffers) {
      const bool drops = bool_property(jb.get(), "drop-on-latency");
      video += drops;
      sound += !drops && uint_property(jb.get(), "faststart-min-packets") == kSoundFastStartPackets;
    }
    ready = created.jitterbuffers.size() >= 2 && video == 1 && sound == 1;
  }
  {
    // Takes references of its own, so the checks below read the properties without holding the
    // mutex.
    std::lock_guard lock(created.mutex);
    for (auto& jb : created.jitterbuffers) found.push_back(gst::ref(jb.get()));
  }
  ASSERT_EQ(found.size(), 2u);
  int dropping = 0;
  for (auto& jb : found) {
    EXPECT_EQ(uint_property(jb.get(), "latency"), kLiveLatencyMs);
    EXPECT_TRUE(bool_property(jb.get(), "do-lost"));
    EXPECT_EQ(gst::enum_nick(jb.get(), "mode"), none ? "none" : "slave");
    dropping += bool_property(jb.get(), "drop-on-latency");
    // Live, video starts on its first packets in a row, sound on its first packet.
    EXPECT_EQ(uint_property(jb.get(), "faststart-min-packets"),
              bool_property(jb.get(), "drop-on-latency") ? kFastStartPackets
                                                         : kSoundFastStartPackets);
  }
  EXPECT_EQ(dropping, 1);  // video drops late packets, audio keeps them
  EXPECT_EQ(gst::enum_nick(rtpbin.get(), "rtcp-sync"), none ? "rtp-info" : "always");
  // Gives back the test's references first, so that stopping and releasing the pipeline is enough
  // for the jitter buffers to go.
  found.clear();
  {
    std::lock_guard lock(created.mutex);
    created.jitterbuffers.clear();
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

// An unset variable and "auto" both expect the slave settings; "none" is the one that changes
// them.
INSTANTIATE_TEST_SUITE_P(Modes, JitterbufferModes,
                         testing::Values(std::nullopt, std::optional<std::string>("none"),
                                         std::optional<std::string>("auto")));

}  // namespace
}  // namespace zorvel
