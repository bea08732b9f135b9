#include "app/webrtc/audio_output.h"

#include <array>

#include "app/webrtc/receive.h"

namespace zorvel {

PreparedAudioOutput::~PreparedAudioOutput() { close(); }

void PreparedAudioOutput::start_opening(std::string role) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  opener_ = std::thread([this, role = std::move(role)] {
    constexpr std::array<const char*, 1> kServer = {"pulsesink"};
    auto opened = open_audio_sink(role, kServer);
    if (!opened) return;
    // The first caps query of a pulsesink that is not playing yet connects a probe stream to the
    // server, and the sink keeps it: made here, it is no longer made while the branch is linked
    // behind the arriving stream (tens of milliseconds on a PipeWire server).
    if (gst::Pad pad{gst_element_get_static_pad(opened->get(), "sink")}) {
      gst::Caps caps(gst_pad_query_caps(pad.get(), nullptr));
    }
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
