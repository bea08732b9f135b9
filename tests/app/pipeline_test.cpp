/*
 * These tests follow a capture from its settings to a built pipeline: the launch text, the check
 * for installed elements, the choice of encoder, its key frame and bitrate limits, and the
 * recording chain. Most start from the settings helper and change the one field they are about.
 * The launch text is compared as plain strings and needs no GStreamer, while the tests that touch
 * elements initialise it first. Expected encoders assume the software ones are installed and no VA
 * or NVENC device is present.
 */
#include "app/pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/gst/state.h"
#include "app/media_commands.h"

namespace zorvel {
namespace {

// Defaults to 4500 kbps at 30 fps with no scaling. Encoder and codec are separate arguments, so
// naming another encoder leaves the codec at H265 unless it is passed too. In the descriptions
// below, a handle of 0 with a rectangle captures that screen area and a non-zero handle captures
// one window.
CaptureSettings settings(int64_t hwnd, std::string_view encoder = "x265enc",
                         VideoCodec codec = VideoCodec::H265) {
  return {std::nullopt, find_encoder(encoder), hwnd, std::nullopt, 4500, 30, codec};
}

TEST(CaptureDescription, Shapes) {
  // The end coordinates are inclusive: a width of 1920 from x 0 ends at 0 + 1920 - 1 = 1919, and a
  // height of 1080 ends at 1079. The pointer is drawn for a screen area but not for a window.
  EXPECT_EQ(capture_source_description(settings(0), x11::Rect{0, 0, 1920, 1080}),
            "ximagesrc name=capture-source show-pointer=true use-damage=false startx=0 starty=0 "
            "endx=1919 endy=1079 ! video/x-raw,framerate=30/1 ! queue max-size-buffers=3 "
            "leaky=downstream ! videoconvert ! video/x-raw,format=I420 ! x265enc "
            "name=stream-encoder bitrate=4500 ! h265parse");
  // The handle is signed and goes into the text as it is, minus sign included.
  auto window = settings(-42, "av1enc", VideoCodec::Av1);
  // A scale adds videoscale and fixes width and height in the caps after it, so the even-size crop
  // used for unscaled windows is not in this chain. The bitrate property also changes with the
  // encoder: av1enc has target-bitrate where x265enc has bitrate.
  window.scale = std::pair<uint32_t, uint32_t>{1280, 720};
  EXPECT_EQ(capture_source_description(window, std::nullopt),
            "ximagesrc name=capture-source xid=-42 show-pointer=false use-damage=false ! "
            "video/x-raw,framerate=30/1 ! queue max-size-buffers=3 leaky=downstream ! videoconvert "
            "! videoscale ! video/x-raw,format=I420,width=1280,height=720 ! av1enc "
            "name=stream-encoder target-bitrate=4500 ! av1parse");
  // A window at its own size: whatever size it takes, the crop after the capture makes it even.
  EXPECT_NE(capture_source_description(settings(7, "x264enc", VideoCodec::H264), std::nullopt)
                .find("ximagesrc name=capture-source xid=7 show-pointer=false use-damage=false ! "
                      "video/x-raw,framerate=30/1 ! videocrop name=capture-even ! queue"),
            std::string::npos);
  // A second monitor to the right: the primary output's own area is cropped out.
  EXPECT_NE(capture_source_description(settings(0), x11::Rect{1920, 0, 1280, 1024})
                .find("startx=1920 starty=0 endx=3199 endy=1023"),
            std::string::npos);
  // The VA encoder is fed NV12, where the software encoders above get I420.
  EXPECT_NE(capture_source_description(settings(0, "vah264enc", VideoCodec::H264), std::nullopt)
                .find("format=NV12 ! vah264enc name=stream-encoder bitrate=4500 ! h264parse"),
            std::string::npos);
}

TEST(CaptureElements, MissingNamesInOrder) {
  ASSERT_TRUE(init_gstreamer());
  EXPECT_TRUE(check_capture_elements(settings(1)));
  auto missing = settings(1, "nvh265enc");
  // The scale brings videoscale into the set of needed elements. It is installed, so the error
  // still lists the encoder alone.
  missing.scale = std::pair<uint32_t, uint32_t>{640, 480};
  EXPECT_EQ(check_capture_elements(missing).error().message(),
            "missing GStreamer elements: nvh265enc. Are the GStreamer X11 plugin and a matching "
            "encoder installed?");
}

TEST(EncoderChoice, ExplicitAndAutomatic) {
  ASSERT_TRUE(init_gstreamer());
  // No VA or NVENC device here: the software encoders are taken.
  struct Case {
    std::optional<VideoCodec> codec;
    VideoCodec chosen;
    std::string_view encoder;
  };
  // With no codec asked for, the result is the software H.265 encoder, the same as for an explicit
  // H265.
  const Case cases[] = {{VideoCodec::Av1, VideoCodec::Av1, "av1enc"},
                        {VideoCodec::H265, VideoCodec::H265, "x265enc"},
                        {VideoCodec::H264, VideoCodec::H264, "x264enc"},
                        {std::nullopt, VideoCodec::H265, "x265enc"}};
  for (const auto& c : cases) {
    auto choice = select_zero_copy_encoder(c.codec);
    ASSERT_TRUE(choice);
    EXPECT_EQ((*choice)->codec, c.chosen);
    EXPECT_EQ((*choice)->factory, c.encoder);
  }
  // This is the first preference, not what is available: it gives vah265enc even here, where the
  // selection above had to settle for x265enc.
  EXPECT_EQ(preferred_automatic_encoder().factory, "vah265enc");
  // Every H.265 and H.264 encoder is tried before AV1 would be; AV1 never is.
  std::vector<std::string_view> automatic;
  // What remains after dropping AV1 must keep its relative order: the hardware H.265 encoders,
  // then the hardware H.264 ones, then software H.265 before software H.264.
  for (const auto* adapter : encoder_preference()) {
    if (adapter->codec != VideoCodec::Av1) automatic.push_back(adapter->factory);
  }
  EXPECT_EQ(automatic, (std::vector<std::string_view>{"vah265enc", "nvh265enc", "vah264enc",
                                                      "nvh264enc", "x265enc", "x264enc"}));
}

// A new element comes with a floating reference, which take_floating turns into one owned by the
// handle.
gst::Element make(const char* factory) {
  return gst::take_floating(gst_element_factory_make(factory, nullptr));
}

TEST(ConfigureEncoder, SoftwareEncoders) {
  ASSERT_TRUE(init_gstreamer());
  auto x264 = make("x264enc");
  configure_encoder(x264.get(), find_encoder("x264enc"), 60);
  // The variables must have the exact width of their properties, because g_object_get writes
  // through untyped pointers. The forced key frame interval is 64 bits wide, the key frame
  // distance 32.
  guint key_int = 0;
  guint64 min_interval = 0;
  g_object_get(x264.get(), "key-int-max", &key_int, "min-force-key-unit-interval", &min_interval,
               nullptr);
  // The key frame distance is two seconds of frames: 60 fps gives 120. The minimum interval
  // between forced key frames is in nanoseconds, so 1000000000 is one second.
  EXPECT_EQ(key_int, 120u);
  EXPECT_EQ(min_interval, 1000000000u);
  guint tune = 0;
  g_object_get(x264.get(), "tune", &tune, nullptr);
  EXPECT_EQ(tune, 0x4u);  // zerolatency

  auto x265 = make("x265enc");
  // The lowest useful rate: 1 fps gives a distance of 2 frames by the same two-second rule.
  configure_encoder(x265.get(), find_encoder("x265enc"), 1);
  gint gop = 0;
  g_object_get(x265.get(), "key-int-max", &gop, nullptr);
  EXPECT_EQ(gop, 2);
  // A later call replaces the distance set during configuration.
  set_gop_size(x265.get(), find_encoder("x265enc"), 240);
  g_object_get(x265.get(), "key-int-max", &gop, nullptr);
  EXPECT_EQ(gop, 240);
  // The property is a signed 32-bit integer. 4000000000 does not fit and would turn negative if
  // simply cast, so it is capped at 2147483647.
  set_gop_size(x265.get(), find_encoder("x265enc"), 4000000000u);
  g_object_get(x265.get(), "key-int-max", &gop, nullptr);
  EXPECT_EQ(gop, 2147483647);

  auto av1 = make("av1enc");
  configure_encoder(av1.get(), find_encoder("av1enc"), 120);
  gint distance = 0;
  guint max_q = 0;
  g_object_get(av1.get(), "keyframe-max-dist", &distance, "max-quantizer", &max_q, nullptr);
  EXPECT_EQ(distance, 240);
  // 63 is the top of the AV1 encoder's quantizer scale, so the coarsest quality stays available
  // when the bitrate is tight.
  EXPECT_EQ(max_q, 63u);

  // An element without any of these properties is left alone.
  auto plain = make("identity");
  configure_encoder(plain.get(), find_encoder("identity"), 30);
  set_gop_size(plain.get(), find_encoder("identity"), 10);
  // An unknown property is reported as false to the caller.
  EXPECT_FALSE(gst::set_property_text(plain.get(), "no-such-property", "1"));
}

TEST(EncoderBitrate, RangeOfTheEncoder) {
  ASSERT_TRUE(init_gstreamer());
  struct Case {
    std::string_view encoder;
    uint32_t kbps;
    std::string error;
  };
  // Both ends of the range are inclusive: x265enc takes 102400 and refuses 102401. For av1enc the
  // upper end is the largest 32-bit value, so of all the rates this field can hold only 0 is
  // refused.
  const Case cases[] = {
      {"x265enc", 102400, ""},
      {"x265enc", 102401, "bitrate 102401 kbps is outside what x265enc accepts (1 to 102400 kbps)"},
      {"x264enc", 0, "bitrate 0 kbps is outside what x264enc accepts (1 to 2048000 kbps)"},
      {"x264enc", 200000, ""},
      {"av1enc", 0, "bitrate 0 kbps is outside what av1enc accepts (1 to 4294967295 kbps)"},
      {"nvh265enc", 0, ""},  // not installed: the element check reports it
  };
  for (const auto& c : cases) {
    auto s = settings(1, c.encoder);
    s.bitrate_kbps = c.kbps;
    const auto result = check_encoder_bitrate(s);
    // Success is mapped to an empty text, so one comparison covers accepted and refused rates.
    EXPECT_EQ(result ? "" : result.error().message(), c.error) << c.encoder << " " << c.kbps;
  }
}

TEST(RecordChain, BuildsInNullWithANamedEncoder) {
  ASSERT_TRUE(init_gstreamer());
  // A descriptor that cannot be written to: that shows only once the pipeline runs.
  const int unwritable = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(unwritable, 0);
  auto chain = build_record_chain(settings(0, "x264enc", VideoCodec::H264), unwritable);
  ASSERT_TRUE(chain) << chain.error().message();
  GstState state;
  // A timeout of 0 reads the state without waiting for a change to finish. Building the chain must
  // not start it.
  gst_element_get_state(chain->pipeline.get(), &state, nullptr, 0);
  EXPECT_EQ(state, GST_STATE_NULL);
  EXPECT_FALSE(gst::set_state_and_wait(chain->pipeline.get(), GST_STATE_PAUSED));
  // An element has to be back in NULL before its last reference goes. Doing it before the close
  // also means the pipeline has stopped by the time its descriptor becomes invalid.
  gst_element_set_state(chain->pipeline.get(), GST_STATE_NULL);
  ::close(unwritable);

  // The context goes in front of the cause, and the cause's own text stays unchanged, quotes
  // included.
  EXPECT_EQ(capture_chain_build_context(Error("no element \"x\"")).message(),
            "failed to build capture chain: no element \"x\"");
}

}  // namespace
}  // namespace zorvel
