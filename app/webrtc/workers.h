#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/gst/handles.h"
#include "app/peer.h"
#include "app/webrtc/stage.h"
#include "platform/error.h"
#include "platform/stop_signal.h"

namespace zorvel {

// Keeps the sound's volume element in step with the window's volume slider and mute control.
class AudioControlWorker {
 public:
  AudioControlWorker(std::shared_ptr<StopSignal> stop, std::shared_ptr<std::string> panic,
                     std::thread thread);
  AudioControlWorker(AudioControlWorker&&) noexcept = default;
  AudioControlWorker& operator=(AudioControlWorker&&) noexcept = default;
  // Stops and joins; a failed join is reported on stderr.
  ~AudioControlWorker();
  // Stops and joins, reporting what went wrong.
  Result<> shut_down();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<std::string> panic_;  // what ended the thread abnormally, written before it ends
  std::thread thread_;
};

// Measures the received video RTP bit rate once a second for the on-video display.
class IncomingBitrateWorker {
 public:
  IncomingBitrateWorker(std::shared_ptr<StopSignal> stop, std::shared_ptr<std::string> panic,
                        GstPad* pad, gulong probe, std::thread thread);
  IncomingBitrateWorker(IncomingBitrateWorker&&) noexcept = default;
  IncomingBitrateWorker& operator=(IncomingBitrateWorker&&) noexcept = default;
  ~IncomingBitrateWorker();
  Result<> shut_down();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<std::string> panic_;
  std::unique_ptr<gst::WeakRef> pad_;
  gulong probe_ = 0;
  std::thread thread_;
};

class ReceiveWorkers;

// One claimed stream kind while its branch is built. Ending it uncompleted frees the kind for a
// later pad; either way it wakes join_worker.
class StreamClaim {
 public:
  StreamClaim(std::shared_ptr<ReceiveWorkers> workers, StreamKind kind);
  StreamClaim(StreamClaim&& other) noexcept;
  StreamClaim& operator=(StreamClaim&&) = delete;
  ~StreamClaim();
  StreamKind kind() const { return kind_; }

 private:
  friend class ReceiveWorkers;
  std::shared_ptr<ReceiveWorkers> workers_;
  StreamKind kind_;
  bool completed_ = false;
};

// The stream claims and the two workers of one receiving pipeline.
class ReceiveWorkers : public std::enable_shared_from_this<ReceiveWorkers> {
 public:
  static std::shared_ptr<ReceiveWorkers> create();
  // Only create() makes one (the key is private to the class).
  struct Key {
   private:
    friend class ReceiveWorkers;
    Key() = default;
  };
  explicit ReceiveWorkers(Key) {}
  ~ReceiveWorkers();

  // None when the workers are closed or that kind was claimed before.
  std::optional<StreamClaim> claim_stream(StreamKind kind);
  // Complete a claim: a worker already in that place is stopped and joined first.
  void store_audio_control(StreamClaim claim, std::optional<AudioControlWorker> worker);
  void store_incoming_bitrate(StreamClaim claim, std::optional<IncomingBitrateWorker> worker);

  // Closes the workers (every later claim is refused), waits for the branches still being
  // built, then stops and joins both workers.
  friend Result<> join_worker(ReceiveWorkers& workers);

  bool open() const;

 private:
  friend class StreamClaim;
  void end_claim(StreamKind kind, bool completed);

  mutable std::mutex mutex_;
  std::condition_variable claims_ended_;
  std::optional<AudioControlWorker> audio_control_;
  std::optional<IncomingBitrateWorker> incoming_bitrate_;
  std::uint64_t branches_in_progress_ = 0;
  bool open_ = true;
  bool audio_claimed_ = false;
  bool video_claimed_ = false;
};

Result<> join_worker(ReceiveWorkers& workers);

// Starts "{role}-audio-control", following the window's volume every 50 ms. On a spawn
// failure prints "[{role}] audio controls disabled: failed to spawn audio control worker".
std::optional<AudioControlWorker> spawn_audio_control_worker(GstElement* volume,
                                                             double initial_volume,
                                                             const std::string& role,
                                                             const OverlayControlsRef& overlay);

// Counts the bytes on the incoming video RTP pad and stores the bit rate every second.
// Both workers keep only a weak reference to the overlay and end once it is released.
Result<IncomingBitrateWorker> spawn_incoming_bitrate_worker(GstPad* pad,
                                                            const OverlayControlsRef& overlay);

// round(bytes * 8 / seconds / 1000), clamped to 32 bits.
std::uint32_t kbps_of(std::uint64_t bytes, double seconds);

// Adds each buffer's size to the incoming-bitrate worker's byte counter. The counter is usually
// the first field of the worker's shared record, passed with the aliasing shared_ptr constructor.
GstPadProbeReturn incoming_bitrate_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
gulong install_incoming_bitrate_probe(GstPad* pad,
                                      std::shared_ptr<std::atomic<std::uint64_t>> bytes);

}  // namespace zorvel
