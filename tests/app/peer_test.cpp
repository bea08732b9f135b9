/*
 * These tests run the codec and pad helpers of the peer code against real GStreamer elements, with
 * no connection to another machine. The first ones go from a codec to its payloader and RTP caps.
 * The next ones go the other way, from the caps on a pad to a stream kind and a claim on a worker.
 * The last one links a source pad into a webrtcbin and releases it again. The fixture initialises
 * GStreamer before each test, which the element, caps and pad calls need.
 */
#include "app/peer.h"

#include <gtest/gtest.h>

#include <set>

#include "app/gst/properties.h"
#include "app/media_commands.h"

namespace zorvel {
namespace {

class Peer : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(init_gstreamer()); }
};

// The result is a std::string of its own, copied from the GStreamer text before the local handle
// goes out of scope.
std::string caps_text(const gst::Caps& caps) {
  gst::GString text(gst_caps_to_string(caps.get()));
  return text.get();
}

TEST_F(Peer, PayloaderPerCodec) {
  struct Case {
    VideoCodec codec;
    std::string factory;
    std::string encoding;
  };
  for (const Case& c :
       {Case{VideoCodec::Av1, "rtpav1pay", "AV1"}, Case{VideoCodec::H265, "rtph265pay", "H265"},
        Case{VideoCodec::H264, "rtph264pay", "H264"}}) {
    SCOPED_TRACE(c.factory);
    EXPECT_EQ(payloader_factory(c.codec), c.factory);
    EXPECT_EQ(codec_encoding_name(c.codec), c.encoding);
    auto payloader = make_payloader(c.codec);
    // The payloader was already requested above, so the same result is checked either way: an
    // error where the plugin is absent, an element where it is present.
    if (!gst::factory_exists(c.factory.c_str())) {
      // rtpav1pay is not packaged in Debian 12: the codec's row stays, and says so.
      ASSERT_FALSE(payloader);
      EXPECT_EQ(payloader.error().outermost(), c.factory + " missing");
      // Two entries: the "missing" text on the outside and one underlying cause beneath it.
      EXPECT_EQ(payloader.error().chain().size(), 2u);
      continue;
    }
    ASSERT_TRUE(payloader) << payloader.error().message();
    EXPECT_EQ(GST_OBJECT_NAME(gst_element_get_factory(payloader->get())), c.factory);
    // With -1 the payloader sends the parameter sets along with every IDR frame, so a receiver
    // that joins late can start decoding at the next one. AV1 is left out because these parameter
    // sets belong to H.264 and H.265.
    if (c.codec != VideoCodec::Av1) {
      gint interval = 0;
      g_object_get(payloader->get(), "config-interval", &interval, nullptr);
      EXPECT_EQ(interval, -1);
    }
    if (c.codec == VideoCodec::H264) {
      EXPECT_EQ(gst::enum_nick(payloader->get(), "aggregate-mode"), "zero-latency");
    }
  }
}

TEST_F(Peer, RtpCapsFieldsInOrderWithStringFramerate) {
  // The whole serialised text is compared, so a change in field order or type fails as well as a
  // wrong value. The frame rate must be a string, and packetization-mode is there for H264 but not
  // for the other two codecs.
  EXPECT_EQ(caps_text(rtp_caps_for_codec(VideoCodec::H264, 30)),
            "application/x-rtp, media=(string)video, encoding-name=(string)H264, payload=(int)96, "
            "clock-rate=(int)90000, a-framerate=(string)30, packetization-mode=(string)1");
  // A frame rate of 0 is still written out as "0"; the field is not dropped.
  EXPECT_EQ(caps_text(rtp_caps_for_codec(VideoCodec::H265, 0)),
            "application/x-rtp, media=(string)video, encoding-name=(string)H265, payload=(int)96, "
            "clock-rate=(int)90000, a-framerate=(string)0");
  EXPECT_EQ(caps_text(rtp_caps_for_codec(VideoCodec::Av1, 120)),
            "application/x-rtp, media=(string)video, encoding-name=(string)AV1, payload=(int)96, "
            "clock-rate=(int)90000, a-framerate=(string)120");
}

// An active source pad whose current caps are the given ones (none for an empty text).
gst::Pad pad_with_caps(const char* caps) {
  gst::Pad pad(gst_pad_new("src", GST_PAD_SRC));
  // An inactive pad is flushing and would refuse the events below, leaving it without current
  // caps.
  gst_pad_set_active(pad.get(), TRUE);
  if (*caps != '\0') {
    // Stream-start has to come before caps in GStreamer's event order. Both are sticky, so the pad
    // keeps them although it has no peer, and the caps can be read back from it.
    gst_pad_push_event(pad.get(), gst_event_new_stream_start("test"));
    gst_pad_push_event(pad.get(), gst_event_new_caps(gst_caps_from_string(caps)));
  }
  return pad;
}

// The receive workers' claims as the classification sees them: one per kind.
struct FakeWorkers {
  std::set<StreamKind> claimed;
  bool open = true;
  std::optional<StreamKind> claim(StreamKind kind) {
    // The open check comes first, so a closed set of workers records nothing. After that, insert
    // reports false for a kind already in the set, which turns a second claim into nullopt.
    if (!open || !claimed.insert(kind).second) return std::nullopt;
    return kind;
  }
};

TEST_F(Peer, ClassifyIncomingStreams) {
  struct Case {
    const char* caps;
    IncomingKind expected;
  };
  // The order of the rows matters, as claims carry over from one to the next. OPUS takes audio in
  // the first row and H265 takes video further down, so the last two rows fail although their
  // codecs are supported. The video rows before H265 fail while video is still free: H2640, for
  // instance, must not pass as H264.
  const Case cases[] = {
      {"application/x-rtp, media=audio, encoding-name=OPUS, payload=111", IncomingKind::Audio},
      {"application/x-rtp, media=audio, encoding-name=opus", IncomingKind::Unexpected},
      {"application/x-rtp, media=video, encoding-name=VP8", IncomingKind::Unexpected},
      {"application/x-rtp, media=video, payload=96", IncomingKind::Unexpected},
      {"application/x-rtp, media=video, encoding-name=H2640", IncomingKind::Unexpected},
      {"", IncomingKind::Unexpected},
      {"application/x-rtp, media=video, encoding-name=H265", IncomingKind::Video},
      // A second stream of a kind already claimed.
      {"application/x-rtp, media=video, encoding-name=H264", IncomingKind::Unexpected},
      {"application/x-rtp, media=audio, encoding-name=OPUS", IncomingKind::Unexpected},
  };
  FakeWorkers workers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    auto pad = pad_with_caps(c.caps);
    const auto stream =
        classify_incoming_stream(pad.get(), [&](StreamKind kind) { return workers.claim(kind); });
    EXPECT_EQ(stream.kind, c.expected);
    // A claim comes back exactly when the stream is accepted, so a refused stream holds no worker.
    EXPECT_EQ(stream.claim.has_value(), c.expected != IncomingKind::Unexpected);
  }
  // One audio and one video claim remain after the whole table; the refused rows added nothing.
  EXPECT_EQ(workers.claimed.size(), 2u);

  for (const char* video : {"AV1", "H264", "H265"}) {
    // New workers for each codec, since the first video claim would otherwise make the next two
    // codecs fail as duplicates.
    FakeWorkers fresh;
    auto pad = pad_with_caps(
        (std::string("application/x-rtp, media=video, encoding-name=") + video).c_str());
    const auto stream =
        classify_incoming_stream(pad.get(), [&](StreamKind kind) { return fresh.claim(kind); });
    EXPECT_EQ(stream.kind, IncomingKind::Video) << video;
    EXPECT_EQ(stream.claim, StreamKind::Video);
  }
  // Nothing has been claimed from these workers, so the refusal cannot come from a duplicate.
  FakeWorkers closed{.open = false};
  auto pad = pad_with_caps("application/x-rtp, encoding-name=OPUS");
  EXPECT_EQ(classify_incoming_stream(pad.get(), [&](StreamKind k) { return closed.claim(k); }).kind,
            IncomingKind::Unexpected);
}

TEST_F(Peer, EncodingNameFromAllowedCapsWithoutCurrentCaps) {
  gst::Element filter(gst_element_factory_make("capsfilter", nullptr));
  gst::Caps caps(gst_caps_from_string("application/x-rtp, encoding-name=H265"));
  g_object_set(filter.get(), "caps", caps.get(), nullptr);
  // This pad never gets a caps event. Once it is linked, its allowed caps are narrowed by the
  // capsfilter downstream, and the encoding name has to be found there.
  gst::Pad src(gst_pad_new("src", GST_PAD_SRC));
  gst::Pad sink(gst_element_get_static_pad(filter.get(), "sink"));
  ASSERT_EQ(gst_pad_link(src.get(), sink.get()), GST_PAD_LINK_OK);
  EXPECT_EQ(rtp_encoding_name(src.get()), "H265");
  gst_pad_unlink(src.get(), sink.get());
}

// Counts by walking the iterator until it returns anything but OK. Each item holds a reference to
// its pad, which the reset drops before the next step.
int sink_pad_count(GstElement* element) {
  int count = 0;
  GstIterator* pads = gst_element_iterate_sink_pads(element);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(pads, &item) == GST_ITERATOR_OK) {
    ++count;
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(pads);
  return count;
}

TEST_F(Peer, SinkPadLinkAndRelease) {
  gst::Element webrtcbin(gst_element_factory_make("webrtcbin", nullptr));
  ASSERT_TRUE(webrtcbin);
  // With max-bundle all media share a single transport.
  add_max_bundle_policy(webrtcbin.get());
  EXPECT_EQ(gst::enum_nick(webrtcbin.get(), "bundle-policy"), "max-bundle");

  gst::Pad source(gst_pad_new("src", GST_PAD_SRC));
  auto link = link_to_webrtcbin_sink(webrtcbin.get(), source.get());
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(sink_pad_count(webrtcbin.get()), 1);
  EXPECT_TRUE(gst_pad_is_linked(source.get()));

  // The same source again: already linked, so refused, and no requested pad stays behind.
  auto refused = link_to_webrtcbin_sink(webrtcbin.get(), source.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pad link failed: was linked");
  // Still 1, not 2: the sink pad requested for the failed attempt was given back.
  EXPECT_EQ(sink_pad_count(webrtcbin.get()), 1);

  // The link is moved out, so it must not be used after this. Releasing the requested pad also
  // breaks its connection, which is why the source ends up unlinked without a separate call.
  release_request_pad(std::move(*link));
  EXPECT_EQ(sink_pad_count(webrtcbin.get()), 0);
  EXPECT_FALSE(gst_pad_is_linked(source.get()));
}

}  // namespace
}  // namespace zorvel
