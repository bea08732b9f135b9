#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace zorvel::audio {

// Whose sound a capture takes.
struct CaptureTarget {
  enum class Mode : std::uint8_t {
    IncludeTree,  // the process and its descendants
    ExcludeTree,  // every program except the process and its descendants
    Everything,
  };
  Mode mode = Mode::Everything;
  std::uint32_t pid = 0;
};

// A shared window's pid gives its tree; the monitor (pid 0) gives everything but the desktop
// user interface's tree when its pid is known.
CaptureTarget capture_target(std::uint32_t audio_pid, std::optional<std::uint32_t> ui_pid);

// True when pid is root or one of its descendants (read from /proc at the time of the call).
bool in_process_tree(std::uint32_t pid, std::uint32_t root);

class PipeWireTap;

enum class SoundServer : std::uint8_t { PipeWire, PulseAudio };

// An audio capture ready to be read by a media source. On a PipeWire server the sound of the
// chosen programs is copied into a private sink of ours whose monitor the source reads; the
// sink and its links belong to our connection, so they vanish with it, even after a crash, and
// the user's own sink keeps playing everything as before. On a PulseAudio server only the whole
// output mix can be had: its default monitor.
class AudioCapture {
 public:
  AudioCapture(AudioCapture&&) noexcept;
  AudioCapture& operator=(AudioCapture&&) noexcept;
  ~AudioCapture();

  SoundServer server() const { return server_; }
  // PipeWire: the node name of the private sink. PulseAudio: the default monitor's name.
  const std::string& sink_name() const { return sink_; }

  // How many program streams are linked into the private sink right now (PipeWire only).
  std::size_t linked_streams() const;

 private:
  friend Result<AudioCapture> open_audio_capture(const CaptureTarget& target);
  AudioCapture(SoundServer server, std::string sink, std::unique_ptr<PipeWireTap> tap);

  SoundServer server_;
  std::string sink_;
  std::unique_ptr<PipeWireTap> tap_;
};

// Opens the capture on whichever sound server runs: PipeWire first, then PulseAudio.
// "no sound server is running" when neither answers.
Result<AudioCapture> open_audio_capture(const CaptureTarget& target);

inline constexpr std::string_view kNoSoundServer = "no sound server is running";

}  // namespace zorvel::audio
