#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/media_diagnostics/progress.h"
#include "platform/error.h"

namespace zorvel {

// Keeps received media live: when a buffer reaches an attached sink too late, every attached
// sink's timestamp offset moves by the same amount (audio and video stay in sync), up to a
// budget of one second. Media that would need more is dropped, and a stream that stays outside
// the budget for a second posts one error.
class LivePlayout {
 public:
  // Makes the pipeline run on the system clock (never a sink's own) and gives a fresh state.
  static std::shared_ptr<LivePlayout> create(GstElement* pipeline);

  // Attaches a clocked sink: it takes the current offset and gets the timing probe on its
  // "sink" pad. `role` is the media-diagnostics role of the corrections.
  //
  // A sink that blocks its streaming thread until its output has room (a sound server's stream)
  // hands each next buffer to its own pad only once the previous one fits, so lateness measured
  // there is capped by the output's buffer, not by when media arrived: corrections would then
  // chase the cap for ever. Such a sink gets a queue in front of it, and `arrival` names the
  // queue's input pad, where the probe then judges buffers as they come in.
  static Result<> attach(const std::shared_ptr<LivePlayout>& playout, GstElement* sink, bool audio,
                         std::string role, GstElement* arrival = nullptr);

  // The pad probe of attached sinks.
  static GstPadProbeReturn on_buffer(GstPad* pad, GstPadProbeInfo* info, gpointer data);

  std::int64_t ts_offset() const;

  static constexpr std::int64_t kBudgetNs = 1'000'000'000;
  static constexpr std::int64_t kAudioMarginNs = 20'000'000;
  static constexpr std::int64_t kVideoMarginNs = -40'000'000;
  static constexpr std::int64_t kHeadroomNs = 60'000'000;
  static constexpr const char* kBudgetDebug =
      "received media remains outside the live playback timing budget";

  // Only create() makes one (the key is private to the class).
  struct Key {
   private:
    friend class LivePlayout;
    Key() = default;
  };
  explicit LivePlayout(Key) {}
  ~LivePlayout();

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> outside_since_[2];  // video, audio
  std::vector<std::unique_ptr<gst::WeakRef>> sinks_;
  std::int64_t ts_offset_ = 0;
  bool resync_pending_ = false;
  bool errored_ = false;
};

// A live-playout sink probe's record: a weak reference to the sink, the shared playout state and
// a label. Its callback belongs to the playout code; it is released by playout_probe_destroy.
template <class Playout>
struct PlayoutProbe {
  GWeakRef sink;
  std::shared_ptr<Playout> playout;
  std::string label;

  PlayoutProbe(GstElement* element, std::shared_ptr<Playout> shared, std::string text)
      : playout(std::move(shared)), label(std::move(text)) {
    g_weak_ref_init(&sink, element);
  }
  ~PlayoutProbe() { g_weak_ref_clear(&sink); }
  PlayoutProbe(const PlayoutProbe&) = delete;
  PlayoutProbe& operator=(const PlayoutProbe&) = delete;
};
template <class Playout>
void playout_probe_destroy(gpointer data) {
  gst::Box<PlayoutProbe<Playout>>::release(data);
}

}  // namespace zorvel
