#pragma once

// The receive branches behind a webrtcbin's incoming pads: stream claims, the video chain (into
// the playback window or re-encoded into a Matroska file) and the audio chain, each attached
// while the pad is blocked.

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/gst/handles.h"
#include "app/media_diagnostics/progress.h"
#include "app/peer.h"
#include "app/webrtc/playout.h"
#include "app/webrtc/stage.h"
#include "app/webrtc/workers.h"
#include "platform/error.h"

namespace zorvel {

// What a recording has written so far, and whether its end of stream reached the file.
class RecordingProgress {
 public:
  std::atomic<std::uint64_t> frames{0};
  void mark_finished();
  // True once the end of stream reached the file sink; waits at most `limit`.
  bool wait_finished(std::chrono::milliseconds limit);
  // The first element of the recording branch, to which the end of stream is sent (the
  // receiving webrtcbin does not pass one on).
  void set_branch_head(GstElement* element);
  gst::Element branch_head();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  std::unique_ptr<gst::WeakRef> head_;
};

// What the playback window gives the live video chain.
class WindowOutput {
 public:
  virtual ~WindowOutput() = default;
  // The element that draws the on-video controls over the pictures, its signals connected;
  // fails with "overlaycomposition missing" or the connection's error.
  virtual Result<gst::Element> make_overlay() const = 0;
  // Hands the playback window to the sink ("playback window is unavailable" before it exists).
  virtual Result<> set_window_handle(GstElement* sink) const = 0;
};

struct WindowTarget {
  StageHooksRef stage;
  OverlayControlsRef overlay;
  std::shared_ptr<const WindowOutput> output;
};

struct FileTarget {
  std::string path;
  const EncoderAdapter* encoder = nullptr;  // the capture chain's encoder; else the codec's default
  std::shared_ptr<RecordingProgress> progress;  // optional
  // When set, the file is written through this descriptor instead of opened by `path` (open for
  // reading and writing, seekable, and the caller's).
  int fd = -1;
};

using VideoTarget = std::variant<WindowTarget, FileTarget>;

// One element of a branch with its diagnostics label and factory.
struct BranchElement {
  gst::Element element;
  std::string label;
  std::string factory;
};

// Makes one element through create(), recording "operation-started"/"operation-finished"
// ("element-create") around it when media diagnostics are on.
Result<BranchElement> trace_element_create(std::string_view role, std::string_view label,
                                           std::string_view factory,
                                           const std::function<Result<gst::Element>()>& create);

// Adds, links and starts the elements behind the pad while the pad is blocked; on failure takes
// out again whatever was added and unblocks the pad.
Result<> attach_receive_branch(GstElement* pipeline, GstPad* pad,
                               std::vector<BranchElement> entries, std::string_view role,
                               std::string_view link_elements, std::string_view link_pad,
                               std::string_view remove_probe);

Result<> build_video_receive_chain(GstElement* pipeline, GstPad* pad, VideoTarget target,
                                   std::shared_ptr<MediaProgress> progress,
                                   const std::shared_ptr<LivePlayout>& playout,
                                   std::string_view role);

// Makes the sound output (pulsesink, else alsasink) and opens it (READY: connected to the sound
// server, or the ALSA device opened) before it joins the pipeline: a sink that cannot reach its
// sound server would otherwise post an error that ends the whole session. "audio sink is
// unavailable" when none of the factories opens.
inline constexpr std::array<const char*, 2> kAudioSinkFactories = {"pulsesink", "alsasink"};
Result<gst::Element> open_audio_sink(std::string_view role,
                                     std::span<const char* const> factories = kAudioSinkFactories);

// The audio chain; a worker follows the window's volume when there is an overlay. It plays through
// `output` when the session opened one ahead of the stream, else through one it opens itself.
Result<std::optional<AudioControlWorker>> build_audio_receive_chain(
    GstElement* pipeline, GstPad* pad, const OverlayControlsRef& overlay,
    std::shared_ptr<MediaProgress> progress, const std::shared_ptr<LivePlayout>& playout,
    std::string_view role, std::optional<gst::Element> output = std::nullopt);

// A pad nobody takes still has to flow: an unlinked pad on the bundled transport stops the
// whole receiver ("not-linked"). Ends the pad in a fakesink.
void terminate_pad(GstElement* pipeline, GstPad* pad);

// What the loopback's "pad-added" handler owns.
struct LoopbackReceiveContext {
  std::unique_ptr<gst::WeakRef> pipeline;
  std::shared_ptr<ReceiveWorkers> workers;
  std::shared_ptr<LivePlayout> playout;
  std::shared_ptr<std::mutex> target_mutex;
  std::shared_ptr<std::optional<VideoTarget>> target;
  OverlayControlsRef overlay;
  StageHooksRef stage;
  std::shared_ptr<MediaProgress> progress;  // only while media diagnostics are on
};

namespace receive {
void on_loopback_pad_added(GstElement* webrtcbin, GstPad* pad, gpointer data);
}

inline constexpr std::string_view kReceivingVideo = "[webrtc] receiving video";
inline constexpr std::string_view kReceivingAudio = "[webrtc] receiving audio";
inline constexpr std::string_view kIgnoringStream =
    "[webrtc] ignoring duplicate or unexpected stream";

// The decoder for a codec: a VA decoder when one is installed, else the software one; AV1 in the
// window uses the software decoder when ZORVEL_AV1_DECODER is "software".
std::string video_decoder_for(VideoCodec codec, bool window);
// "a-framerate" accepted from 1 to 480.
std::optional<std::uint32_t> parse_announced_frame_rate(std::string_view text);

// The first decoded video frame: report() runs once, on the first buffer, then the probe goes.
// The record holds what the report needs (the viewer's stage reporter) until it is destroyed.
struct FirstFrameProbe {
  std::function<void()> report;
  std::atomic<bool> fired{false};
};
GstPadProbeReturn first_video_frame_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
void first_frame_probe_destroy(gpointer data);
gulong install_first_video_frame_probe(GstPad* pad, std::function<void()> report);

// Keeps the incoming video RTP pad blocked until the receive chain removes the probe.
GstPadProbeReturn incoming_video_block_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
gulong install_incoming_video_block_probe(GstPad* pad);

}  // namespace zorvel
