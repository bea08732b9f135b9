#include "app/webrtc/audio_output.h"

#include <fmt/format.h>

#include "app/gst/properties.h"
#include "app/webrtc/receive.h"

namespace zorvel {

Result<gst::Element> open_audio_sink(std::string_view role,
                                     std::span<const char* const> factories) {
  for (const char* factory : factories) {
    auto sink = trace_element_create(role, "audio-sink", factory, [&]() -> Result<gst::Element> {
      auto element = gst::take_floating(gst_element_factory_make(factory, nullptr));
      if (!element) return fail(fmt::format("no element factory named \"{}\"", factory));
      gst::set_property(element.get(), "async", false);
      gst::set_property(element.get(), "sync", true);
      g_object_set(element.get(), "buffer-time", static_cast<gint64>(40000), "latency-time",
                   static_cast<gint64>(10000), nullptr);
      return element;
    });
    if (!sink) continue;
    if (gst_element_set_state(sink->element.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      gst_element_set_state(sink->element.get(), GST_STATE_NULL);
      continue;
    }
    return std::move(sink->element);
  }
  return fail("audio sink is unavailable");
}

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
