#include "app/webrtc/audio_output.h"

#include <gst/audio/audio.h>
#include <gst/base/gstbasesink.h>

#include <array>

#include "app/webrtc/receive.h"

namespace zorvel {
namespace {

constexpr int kSoundRate = 48000;
constexpr int kSoundChannels = 2;

// The format the audio branch hands its output: what the decoder makes of the stream the host
// sends (48 kHz stereo), which the converters pass through unchanged.
GstCaps* expected_sound_format() {
  GstAudioInfo info;
  gst_audio_info_init(&info);
  gst_audio_info_set_format(&info, GST_AUDIO_FORMAT_S16LE, kSoundRate, kSoundChannels, nullptr);
  return gst_audio_info_to_caps(&info);
}

// Makes the sound server's stream of a sink in READY for the branch's format, as its first caps
// would: the sink then holds a corked stream of that format, and the branch's first caps, equal
// to it, find it made. Made at the first caps instead, the stream held the first sound at the
// sink while the server set it up (40-110 ms on a PipeWire server, a few on PulseAudio), and the
// first sound, judged live once it passed, was late by that much. The format goes to the sink
// itself rather than through its pad, whose check of a format first connects a probe stream of
// its own, a second stream to set up. A sink that cannot take the format makes its stream at the
// first caps as before.
void make_stream_ahead(GstElement* sink) {
  if (gst_element_set_state(sink, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) return;
  GstBaseSinkClass* base = GST_BASE_SINK_GET_CLASS(sink);
  if (base->set_caps == nullptr) return;
  base->set_caps(GST_BASE_SINK(sink), gst::Caps(expected_sound_format()).get());
}

}  // namespace

PreparedAudioOutput::~PreparedAudioOutput() { close(); }

void PreparedAudioOutput::start_opening(std::string role) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  opener_ = std::thread([this, role = std::move(role)] {
    constexpr std::array<const char*, 1> kServer = {"pulsesink"};
    auto opened = open_audio_sink(role, kServer);
    if (!opened) return;
    make_stream_ahead(opened->get());
    // Only this thread writes it until it is joined.
    sink_ = std::move(*opened);
  });
}

std::optional<gst::Element> PreparedAudioOutput::take() {
  std::lock_guard lock(mutex_);
  if (opener_.joinable()) opener_.join();
  return std::exchange(sink_, std::nullopt);
}

void PreparedAudioOutput::close() {
  std::lock_guard lock(mutex_);
  if (opener_.joinable()) opener_.join();
  if (sink_) {
    gst_element_set_state(sink_->get(), GST_STATE_NULL);
    sink_.reset();
  }
}

}  // namespace zorvel
