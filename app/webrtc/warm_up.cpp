#include "app/webrtc/warm_up.h"

#include <gst/gst.h>

#include <latch>
#include <memory>
#include <string_view>

#include "app/codec.h"
#include "app/overlay/raster.h"
#include "app/webrtc/certificate.h"

namespace zorvel {
namespace {

void load_factory(std::string_view name) {
  if (name.empty()) return;
  GstElementFactory* factory = gst_element_factory_find(std::string(name).c_str());
  if (factory == nullptr) return;
  if (GstPluginFeature* loaded = gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory))) {
    gst_object_unref(loaded);
  }
  gst_object_unref(factory);
}

// In the order a receiving session first needs them: loading a plugin holds up the loading of
// every other one in the process, so a session that catches up with this thread waits for one
// plugin at most, never for the decoders it needs last.
void load_receive_plugins() {
  for (const std::string_view name : {"webrtcbin", "nicesrc", "nicesink", "rtpbin", "srtpdec",
                                      "srtpenc", "dtlssrtpdec", "dtlssrtpenc"}) {
    load_factory(name);
  }
  for (const VideoCodec codec : {VideoCodec::H265, VideoCodec::H264, VideoCodec::Av1}) {
    const VideoCodecRow& row = codec_row(codec);
    for (const std::string_view name :
         {row.depayloader, row.parser, row.hardware_decoder, row.software_decoder}) {
      load_factory(name);
    }
  }
  for (const std::string_view name :
       {"queue", "videoconvert", "videoscale", "ximagesink", "overlaycomposition", "matroskamux",
        "fdsink", "rtpopusdepay", "opusdec", "audioconvert", "audioresample", "pulsesink"}) {
    load_factory(name);
  }
}

// The overlay draws its icons on the first frame, on the streaming thread; librsvg's first
// document sets the library up (10-20 ms), which would make that frame late for its playout.
void load_icon_renderer() {
  overlay::IconCache cache;
  Raster raster = Raster::transparent(1, 1);
  overlay::render_svg_icon(raster, 0, 0, 1, 0, {1, 1, 1, 1}, cache);
}

// The certificate is what a first answer waits for longest. GStreamer makes it with the first
// DTLS decoder of the process, so the plain decoder is made here: its plugin loads before any
// other (each plugin load holds up the others), and the key is made while the rest load, the
// SRTP plugin among them.
void make_certificate(const std::shared_ptr<std::latch>& plugin_loaded,
                      DefaultCertificate certificate) {
  load_factory("dtlsdec");
  plugin_loaded->count_down();
  if (certificate == DefaultCertificate::StandIn) {
    make_stand_in_default_certificate();
  } else if (GstElement* element = gst_element_factory_make("dtlsdec", nullptr)) {
    gst_object_unref(gst_object_ref_sink(element));
  }
}

}  // namespace

std::vector<std::jthread> warm_up_webrtc(bool receive_chains, DefaultCertificate certificate) {
  auto plugin_loaded = std::make_shared<std::latch>(1);
  std::vector<std::jthread> threads;
  threads.emplace_back(
      [plugin_loaded, certificate] { make_certificate(plugin_loaded, certificate); });
  if (receive_chains) {
    threads.emplace_back([plugin_loaded] {
      plugin_loaded->wait();
      load_receive_plugins();
      load_icon_renderer();
    });
  }
  return threads;
}

}  // namespace zorvel
