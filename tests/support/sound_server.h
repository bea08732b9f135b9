#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/background.h"
#include "tests/support/child.h"

namespace zorvel::test {

// The user's own output in every sound server started here.
inline constexpr const char* kUserSink = "user-speakers";

// A headless PipeWire session for one test program: pipewire with a null sink as the user's
// output, WirePlumber with its device monitors and portal turned off (it runs without D-Bus),
// and pipewire-pulse, all with private runtime, config and state folders. Stopped by pid.
class PipeWireServer {
 public:
  PipeWireServer();
  ~PipeWireServer();
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  // The variables a client needs to reach this server (and no other).
  EnvChanges env() const;
  // Points this process's own clients at the server.
  void use_in_process() const;

 private:
  TempDir dir_;
  std::unique_ptr<Background> pipewire_;
  std::unique_ptr<Background> wireplumber_;
  std::unique_ptr<Background> pulse_;
};

// A PulseAudio server alone, with a null sink as the user's output.
class PulseAudioServer {
 public:
  PulseAudioServer();
  ~PulseAudioServer();
  PulseAudioServer(const PulseAudioServer&) = delete;
  PulseAudioServer& operator=(const PulseAudioServer&) = delete;

  EnvChanges env() const;
  void use_in_process() const;

 private:
  TempDir dir_;
  std::unique_ptr<Background> server_;
};

// Sets the variables in this process (a value sets, nullopt removes).
void apply_env(const EnvChanges& env);

// How a tone player talks to the server.
enum class PlayerApi { Pulse, Native };

// A shell that plays sine tones through child players and stays their parent, so the shell's
// pid is the root of a process tree that holds the players.
class TonePlayers {
 public:
  struct Tone {
    double hz;
    PlayerApi api;
    // audiotestsrc's wave: "sine", or "ticks" for a short burst of the tone on each whole second.
    const char* wave = "sine";
    double volume = 0.5;
    // When set, the player asks its server for periods this long (a call or a level meter on a
    // desktop does): a PipeWire graph then runs every stream at that pace.
    int period_ms = 0;
  };
  TonePlayers(const std::vector<Tone>& tones, const EnvChanges& env);
  pid_t root() const { return shell_.pid(); }

 private:
  Background shell_;
};

// The left channel of a sink's monitor as 48 kHz samples, captured for the given time.
std::vector<float> capture_sink_monitor(const std::string& sink, std::chrono::milliseconds length,
                                        const EnvChanges& env);

// Records the left channel of a sink's monitor at 48 kHz in the background, each sample stamped
// with the monotonic clock (the pipeline runs on the system clock), so recordings of two sound
// servers can be compared. `api` Pulse records through the PulseAudio protocol, Native through
// PipeWire's own, whose elements share one connection per process: record a second server
// through its PulseAudio front end.
class MonitorRecorder {
 public:
  MonitorRecorder(const std::string& sink, const EnvChanges& env, PlayerApi api);
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  struct Recording {
    std::vector<float> samples;
    // The monotonic time of each buffer's first sample, with its index in `samples`.
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> stamps;
    // The time of one sample, from the stamp of its buffer.
    std::chrono::steady_clock::time_point time_of(size_t index) const;
  };
  // Stops recording and gives what was recorded.
  Recording stop();

  struct State;  // what the recording pipeline's callback fills

 private:
  std::unique_ptr<State> state_;
};

// The amplitude (0 to 1 for a full-scale sine) of one frequency in the samples: one bin of a
// windowed discrete Fourier transform, so neighbouring tones do not leak into it.
double tone_level(const std::vector<float>& samples, double hz, int rate = 48000);

// Level in dB relative to full scale; silence gives a very low number, not minus infinity.
double to_db(double level);

}  // namespace zorvel::test
