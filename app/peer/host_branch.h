#pragma once

// One viewer's share of the host pipeline: its webrtcbin, fed from the shared tees through a
// private queue (and, for video, a private payloader and caps filter) per medium; the worker
// that takes viewers apart off the session's task; and the keyframe requests that all viewers
// share.

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/gst/handles.h"
#include "app/media_diagnostics/progress.h"
#include "platform/bounded_queue.h"
#include "platform/channel.h"
#include "platform/error.h"
#include "platform/runtime.h"

namespace zorvel {

// ---- Keyframe requests ----

inline constexpr auto kKeyframeThrottle = std::chrono::milliseconds(200);

// Sends one upstream force-key-unit event through the video tee to the encoder, unless another
// request went out less than 200 ms ago anywhere in the process. A request the tee does not
// handle clears the stamp, so the next one is not held back.
void request_keyframe(GstElement* video_tee);

// The wake channel of one viewer's keyframe thread: false = the peer connection is connected,
// true = stop. It ends for the thread once every sender is gone.
struct WakeSender {
  Sender<bool> channel;
  // Once the thread has ended nobody listens, and the message is dropped.
  void send(bool stop) const { (void)channel.push(stop); }
};

// Per viewer: once its peer connection is connected, keyframes at about 0, 250, 750 and 1500 ms
// while it stays connected, so that a viewer starts on a picture soon whatever the GOP.
class StartupKeyframes {
 public:
  static constexpr std::chrono::milliseconds kWaits[] = {std::chrono::milliseconds(250),
                                                         std::chrono::milliseconds(500),
                                                         std::chrono::milliseconds(750)};

  // Starts the "startup-keyframes" thread; "failed to spawn startup keyframe worker".
  static Result<StartupKeyframes> spawn(GstElement* video_tee, GstElement* webrtcbin);

  StartupKeyframes(StartupKeyframes&&) noexcept = default;
  StartupKeyframes& operator=(StartupKeyframes&&) noexcept = default;
  ~StartupKeyframes();

  // Another sender for the connected notification.
  WakeSender wake_sender() const;
  // Tells the thread to end and joins it.
  void stop();

 private:
  StartupKeyframes(std::optional<WakeSender> sender, std::thread thread)
      : sender_(std::move(sender)), thread_(std::move(thread)) {}
  std::optional<WakeSender> sender_;
  std::thread thread_;
};

// ---- Viewer branches ----

inline constexpr std::uint32_t kVideoQueueBuffers = 200;
inline constexpr std::uint32_t kAudioQueueBuffers = 10;
inline constexpr auto kIdlePadWait = std::chrono::seconds(1);

// One medium of one viewer, from a tee request pad to a webrtcbin request pad.
struct ViewerSubBranch {
  std::vector<gst::Element> elements;  // the queue first, then the extra elements
  gst::Element tee;
  gst::Pad tee_pad;
  gst::Pad webrtc_pad;
};

// Everything the host holds for one viewer. Moved, never shared: from the viewer table into a
// teardown request and from there into remove_viewer_branch.
struct HostBranch {
  std::shared_ptr<void> monitor;  // the viewer's statistics monitor; stops when released
  std::optional<StartupKeyframes> keyframes;
  std::vector<ViewerSubBranch> branches;  // video first, then audio
  std::string label;
  gst::Element webrtcbin;
};

// Builds one sub-branch up to the webrtcbin: elements added and linked, their states not
// synced and the tee pad not linked yet (the caller does both, tee pad last). Takes the extra
// elements over. On a failure the pipeline is left as it was.
Result<ViewerSubBranch> add_viewer_branch(GstElement* pipeline, GstElement* tee,
                                          GstElement* webrtcbin, std::uint32_t max_size_buffers,
                                          bool is_video, std::shared_ptr<MediaProgress> progress,
                                          std::vector<gst::Element> extra);

// Links the tee pad to the sub-branch's queue, the last step of bringing it up; a refusal is the
// media framework's own text for it ("Pads have no common grandparent", ...).
Result<> link_tee_pad(ViewerSubBranch& branch);

void remove_sub_branch(GstElement* pipeline, GstElement* webrtcbin, ViewerSubBranch branch);

// Takes a viewer apart while the rest of the pipeline streams on: each tee pad is cut under an
// IDLE probe (at most 1 s each), then the webrtcbin stops, then the branch elements. Blocks.
void remove_viewer_branch(GstElement* pipeline, HostBranch branch);

// The viewer a pipeline error belongs to: the first whose element name "viewer-{peer}" the path
// of the element that posted it contains (its webrtcbin or a branch element named after it).
// None for an error of the shared capture chain.
std::optional<std::string> viewer_of_error(
    std::string_view path, const std::unordered_map<std::string, HostBranch>& viewers);

// ---- Teardown worker ----

struct TeardownRequest {
  struct Remove {
    HostBranch branch;
  };
  struct Flush {
    Sender<Unit> reply;
  };
  std::variant<Remove, Flush> value;
};

// Requests on their way to the teardown worker, one at a time.
inline constexpr std::size_t kTeardownQueueCapacity = 1;
using TeardownQueue = BoundedQueue<TeardownRequest>;

// The "viewer-teardown" thread and its capacity-1 queue: the session's task hands removals over
// without blocking and may wait until all earlier ones are done.
class ViewerTeardown {
 public:
  // "failed to spawn viewer teardown worker".
  static Result<ViewerTeardown> spawn(GstElement* pipeline);

  ViewerTeardown(ViewerTeardown&&) noexcept = default;
  ViewerTeardown& operator=(ViewerTeardown&&) noexcept = default;
  ~ViewerTeardown();

  // Returns once the request is queued; when the worker is gone, once a blocking-pool thread
  // has handled it ("fallback viewer teardown task failed: {}").
  asio::awaitable<Result<>> queue(TeardownRequest request);
  // Closes the queue and joins the worker on the blocking pool once it has drained.
  asio::awaitable<Result<>> shutdown();
  // Ends the worker but keeps the handle, as if the thread had gone on its own: every later
  // request takes the fallback. Only tests have a use for it.
  void end_worker();

 private:
  ViewerTeardown(gst::Element pipeline, std::shared_ptr<TeardownQueue> queue, std::thread worker)
      : pipeline_(std::move(pipeline)), queue_(std::move(queue)), worker_(std::move(worker)) {}

  gst::Element pipeline_;
  std::shared_ptr<TeardownQueue> queue_;  // the sending side; empty after shutdown
  std::thread worker_;
};

// Waits until every removal queued so far is done, but only when no viewer remains.
// "viewer teardown stopped before draining queued removals".
asio::awaitable<Result<>> flush_teardown(ViewerTeardown& teardown, std::size_t remaining);

inline constexpr std::string_view kTeardownPanicLine = "[host] viewer teardown panicked\n";

// The idle probe on the tee pad of a branch being removed: wakes the teardown once and keeps
// the pad blocked until the probe is removed. wake() must not block and must tolerate a closed
// channel.
struct BranchBlockedProbe {
  std::function<void()> wake;
};
GstPadProbeReturn branch_blocked_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data);
void branch_block_probe_destroy(gpointer data);
gulong install_branch_blocked_probe(GstPad* pad, std::function<void()> wake);

}  // namespace zorvel
