#pragma once

// The sound output of a receiving session, opened before its stream arrives.

#include <gst/gst.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "app/gst/handles.h"
#include "platform/error.h"

namespace zorvel {

// Makes the sound output (pulsesink, else alsasink) and opens it (READY: connected to the sound
// server, or the ALSA device opened) before it joins the pipeline: a sink that cannot reach its
// sound server would otherwise post an error that ends the whole session. "audio sink is
// unavailable" when none of the factories opens.
inline constexpr std::array<const char*, 2> kAudioSinkFactories = {"pulsesink", "alsasink"};
Result<gst::Element> open_audio_sink(std::string_view role,
                                     std::span<const char* const> factories = kAudioSinkFactories);

// A sound output opened on a thread of its own while the session is set up, for the audio branch
// to take when its stream arrives: connecting to the sound server then took tens of milliseconds
// of the branch's build, which the first sound had to make up by playing late for the whole
// session. Closed (NULL) when the session ends without taking it. Only a sound server's output is
// prepared: an ALSA device opened early would be held from every other program for the whole
// session, sound or not, so without a server the branch opens its output itself as before.
class PreparedAudioOutput {
 public:
  PreparedAudioOutput() = default;
  ~PreparedAudioOutput();
  PreparedAudioOutput(const PreparedAudioOutput&) = delete;
  PreparedAudioOutput& operator=(const PreparedAudioOutput&) = delete;

  // Starts opening the output; once only.
  void start_opening(std::string role);
  // The opened output, waiting for the opening to end; none when it was not started, could not
  // open or was taken already.
  std::optional<gst::Element> take();
  // Waits for the opening and closes an output nobody took.
  void close();

 private:
  std::mutex mutex_;
  std::thread opener_;
  std::optional<gst::Element> sink_;  // written by the opener, read once it is joined
  bool started_ = false;
};

}  // namespace zorvel
