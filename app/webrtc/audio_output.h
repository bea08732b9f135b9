#pragma once

// The sound output of a receiving session, opened before its stream arrives.

#include <gst/gst.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/gst/handles.h"

namespace zorvel {

// A sound output opened on a thread of its own while the session is set up, for the audio branch
// to take when its stream arrives: connecting to the sound server, and making the server's
// playback stream, then took tens of milliseconds of the first sound's way to the output, which it
// had to make up by playing late for the whole session. Closed (NULL) when the session ends without
// taking it. Only a sound server's output is prepared: an ALSA device opened early would be held
// from every other program for the whole session, sound or not, so without a server the branch
// opens its output itself as before.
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
