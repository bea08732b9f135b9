/*
 * Attaches viewers to a running GStreamer pipeline and takes them off again while the shared
 * capture streams on. add_viewer_branch builds a chain from a private queue to the webrtcbin and
 * link_tee_pad then lets data in; removal cuts the tee pads first and stops the elements
 * afterwards. Removals travel through a bounded queue to one worker thread, so a flush queued
 * behind them is answered only after them, and a request the worker can no longer take runs on the
 * blocking pool. A viewer's keyframe thread, woken through a channel, sends its requests upstream
 * through one process-wide throttle.
 */
#include "app/peer/host_branch.h"

#include <gst/video/video.h>
#define GST_USE_UNSTABLE_API
#include <fmt/format.h>
#include <gst/webrtc/webrtc.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/gst/properties.h"
#include "app/peer.h"
#include "app/webrtc/negotiation.h"
#include "platform/async.h"

namespace zorvel {
namespace {

// ---- Keyframe throttle ----

struct Throttle {
  // Guards the stamp only. The event itself is pushed with the lock released, so a slow push does
  // not hold up other viewers' keyframe threads.
  std::mutex mutex;
  // When the newest request that passed the throttle was made; empty before the first and after
  // one that nothing handled.
  std::optional<std::chrono::steady_clock::time_point> last;
};

// One instance for the process, because the viewers share one encoder: a keyframe made for one of
// them serves the others too.
Throttle& throttle() {
  static Throttle instance;
  return instance;
}

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// Passes or drops: with a request at 0 ms, one at 150 ms is dropped and one at 210 ms goes out.
// The caller is not told which happened.
void request_keyframe(GstElement* video_tee) {
  // No running time asks for the keyframe as soon as possible, and TRUE asks for the stream
  // headers with it, which a decoder that joins late needs.
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(throttle().mutex);
    auto& last = throttle().last;
    // A clock that reads earlier than the stamp counts as no time elapsed.
    if (last && (now < *last || now - *last < kKeyframeThrottle)) {
      // The event exists before the throttle is consulted, so this early return has to release it.
      gst_event_unref(event);
      return;
    }
    // Stamped before the push, so that a second thread arriving during the push is already held
    // back.
    last = now;
  }
  // Pushing an event on a sink pad sends it to the pad's upstream peer, so it leaves towards the
  // encoder and does not pass through any viewer's branch.
  gst::Pad sink(gst_element_get_static_pad(video_tee, "sink"));
  const bool handled = sink != nullptr && gst_pad_push_event(sink.get(), event);
  // gst_pad_push_event takes the event over even when it fails; only when there was no pad to push
  // on is it still ours to release.
  if (sink == nullptr) gst_event_unref(event);
  if (!handled) {
    std::lock_guard lock(throttle().mutex);
    // Cleared only if the stamp is still this request's own: a push that lasted longer than the
    // throttle may have let another thread set a newer one.
    if (throttle().last == now) throttle().last.reset();
  }
}

// ---- Startup keyframes ----

namespace {

// The state of one viewer's keyframe thread. It holds only weak references, so a thread that is
// waiting does not keep the tee or the webrtcbin alive.
struct KeyframeWorker {
  Receiver<bool> wakes;
  std::unique_ptr<gst::WeakRef> tee;
  std::unique_ptr<gst::WeakRef> webrtcbin;
  // True until the first request has been made. That one relies on the wake-up itself as the sign
  // of a connection; later ones check the webrtcbin's state.
  bool first = true;

  // Returns whether the burst may go on: false when an element is gone or the peer is not
  // connected. A request dropped by the throttle still counts as true.
  bool request_if_connected() {
    auto video_tee = tee->lock();
    if (video_tee == nullptr) return false;
    if (!first) {
      auto element = webrtcbin->lock();
      if (element == nullptr) return false;
      // Starts as NEW, which is not CONNECTED, so a property that could not be read would end the
      // burst.
      GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
      g_object_get(element.get(), "connection-state", &state, nullptr);
      if (state != GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return false;
    }
    first = false;
    request_keyframe(video_tee.get());
    return true;
  }

  // Sleeps until a wake-up, then runs one burst. The waits follow one another, so requests fall at
  // 0, 250, 250 + 500 = 750 and 750 + 750 = 1500 ms. The shortest wait, 250 ms, is above the 200
  // ms throttle, so a burst does not throttle itself.
  void run() {
    for (;;) {
      auto message = wakes.wait_pop();
      // A closed channel and an explicit true both end the thread.
      if (!message || *message) return;
      if (!request_if_connected()) continue;
      for (const auto wait : StartupKeyframes::kWaits) {
        // Waits on the channel instead of sleeping, so that stop() takes effect at once even in
        // the middle of a burst.
        auto next = wakes.wait_pop(std::chrono::steady_clock::now() + wait);
        // Only a timeout means that the wait ran its full length and the next keyframe is due.
        if (!next && next.error() == PopError::TimedOut) {
          if (!request_if_connected()) break;  // the burst ends
          continue;
        }
        if (!next || *next) return;
        // Another wake-up cuts this wait short without a request of its own.
      }
    }
  }
};

}  // namespace

Result<StartupKeyframes> StartupKeyframes::spawn(GstElement* video_tee, GstElement* webrtcbin) {
  auto [sender, receiver] = make_channel<bool>();
  // The worker is complete, weak references included, before the thread starts, so the thread
  // never reads the caller's raw pointers.
  auto worker = std::make_unique<KeyframeWorker>(std::move(receiver),
                                                 std::make_unique<gst::WeakRef>(video_tee),
                                                 std::make_unique<gst::WeakRef>(webrtcbin));
  try {
    std::thread thread([worker = std::move(worker)]() mutable {
      name_thread("startup-keyframes");
      worker->run();
    });
    return StartupKeyframes(WakeSender{std::move(sender)}, std::move(thread));
  } catch (const std::system_error& error) {
    return fail(os_error(error.code()).context("failed to spawn startup keyframe worker"));
  }
}

StartupKeyframes::~StartupKeyframes() { stop(); }

WakeSender StartupKeyframes::wake_sender() const { return *sender_; }

// Can be called repeatedly: the second call finds no sender and nothing to join. It waits for a
// keyframe request in progress, and must not run on the keyframe thread, which cannot join itself.
void StartupKeyframes::stop() {
  if (sender_) {
    sender_->send(true);
    sender_.reset();
  }
  if (thread_.joinable()) thread_.join();
}

// ---- Viewer branches ----

namespace {

Error element_error(const char* factory) {
  return Error(fmt::format("failed to create element '{}'", factory));
}

// gst_element_get_name returns a copy the caller owns; the GString frees it, and a null name
// becomes the empty string.
std::string element_name(GstElement* element) {
  gst::GString name(gst_element_get_name(element));
  return name ? name.get() : "";
}

// Callers report a pad they could not get as GST_PAD_LINK_REFUSED, so that case takes the default
// text too.
std::string pad_link_error(GstPadLinkReturn result) {
  switch (result) {
    case GST_PAD_LINK_WRONG_HIERARCHY:
      return "Pads have no common grandparent";
    case GST_PAD_LINK_WAS_LINKED:
      return "Pad was already linked";
    case GST_PAD_LINK_WRONG_DIRECTION:
      return "Pads have wrong direction";
    case GST_PAD_LINK_NOFORMAT:
      return "Pads do not have common format";
    case GST_PAD_LINK_NOSCHED:
      return "Pads cannot cooperate in scheduling";
    default:
      return "Refused to link pads";
  }
}

// Runs on the thread that pushes into the queue. Relaxed order is enough, since the counter
// publishes no other data.
void overrun_handler(GstElement*, gpointer data) {
  gst::Box<std::shared_ptr<MediaProgress>>::get(data)->queue_overruns.fetch_add(
      1, std::memory_order_relaxed);
}

}  // namespace

// Until the ViewerSubBranch exists, a failure gives back by hand what was requested; after that,
// undo() does it through remove_sub_branch. The webrtcbin must already be in the pipeline, because
// pads whose elements have different parents refuse to link.
Result<ViewerSubBranch> add_viewer_branch(GstElement* pipeline, GstElement* tee,
                                          GstElement* webrtcbin, std::uint32_t max_size_buffers,
                                          bool is_video, std::shared_ptr<MediaProgress> progress,
                                          std::vector<gst::Element> extra) {
  // Named after the viewer, so that an error of the branch is routed to that viewer alone.
  const std::string viewer = element_name(webrtcbin);
  auto queue = gst::take_floating(gst_element_factory_make(
      "queue", fmt::format("{}-{}-queue", viewer, is_video ? "video" : "audio").c_str()));
  if (queue == nullptr) return fail(element_error("queue"));
  gst::set_property(queue.get(), "max-size-buffers", max_size_buffers);
  // A full queue throws away its oldest buffers instead of blocking, so a slow viewer loses data
  // of its own and does not stall the tee for the others.
  gst::set_property(queue.get(), "leaky", "downstream");
  if (progress) {
    // The closure owns its own share of the progress object and gives it up when the handler is
    // destroyed with the queue.
    g_signal_connect_data(queue.get(), "overrun", G_CALLBACK(overrun_handler),
                          gst::Box<std::shared_ptr<MediaProgress>>::make(progress),
                          &gst::Box<std::shared_ptr<MediaProgress>>::release_closure,
                          GConnectFlags{});
  }

  std::vector<gst::Element> elements;
  elements.push_back(std::move(queue));
  // The queue must stay in front: link_tee_pad and detach_from_tee take the first element as the
  // branch's entrance.
  for (auto& element : extra) elements.push_back(std::move(element));

  gst::Pad webrtc_pad(gst_element_request_pad_simple(webrtcbin, "sink_%u"));
  if (webrtc_pad == nullptr) return fail("webrtcbin refused a sink pad");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  // The getter hands over a new reference, released below; the same holds for the sender.
  g_object_get(webrtc_pad.get(), "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    if (is_video) {
      set_do_nack(transceiver);
    } else {
      GstWebRTCRTPSender* sender = nullptr;
      g_object_get(transceiver, "sender", &sender, nullptr);
      if (sender != nullptr) {
        gst_webrtc_rtp_sender_set_priority(sender, GST_WEBRTC_PRIORITY_TYPE_HIGH);
        gst_object_unref(sender);
      }
    }
    gst_object_unref(transceiver);
  }

  gst::Pad tee_pad(gst_element_request_pad_simple(tee, "src_%u"));
  if (tee_pad == nullptr) {
    // No branch owns the webrtcbin's pad yet, so it is released here.
    gst_element_release_request_pad(webrtcbin, webrtc_pad.get());
    return fail("tee refused a source pad");
  }
  ViewerSubBranch branch{std::move(elements), gst::ref(tee), std::move(tee_pad),
                         std::move(webrtc_pad)};

  if (progress) {
    // The probes sit at the entrance and the exit of the chain and are in place before any data
    // can flow. With no extra elements both are on the queue, one on each side.
    gst::Pad first(gst_element_get_static_pad(branch.elements.front().get(), "sink"));
    gst::Pad last(gst_element_get_static_pad(branch.elements.back().get(), "src"));
    if (first) install_progress_probe(first.get(), ProgressStage::Parsed, progress);
    if (last) install_progress_probe(last.get(), ProgressStage::Rtp, progress);
  }

  // Works at any stage of the build: elements not yet in the pipeline are left out of the removal.
  // It moves the branch away, so the caller must return at once.
  auto undo = [&](Error error) -> Result<ViewerSubBranch> {
    remove_sub_branch(pipeline, webrtcbin, std::move(branch));
    return fail(std::move(error));
  };
  // Adding comes before linking, because elements can be linked only inside the same bin.
  for (auto& element : branch.elements) {
    if (!gst_bin_add(GST_BIN(pipeline), element.get())) {
      return undo(Error("Failed to add element"));
    }
  }
  // Written as i + 1 < size so that a branch of the queue alone links nothing.
  for (std::size_t i = 0; i + 1 < branch.elements.size(); ++i) {
    GstElement* from = branch.elements[i].get();
    GstElement* to = branch.elements[i + 1].get();
    if (!gst_element_link(from, to)) {
      return undo(Error(fmt::format("Failed to link elements '{}' and '{}'", element_name(from),
                                    element_name(to))));
    }
  }
  gst::Pad last(gst_element_get_static_pad(branch.elements.back().get(), "src"));
  const GstPadLinkReturn linked =
      last ? gst_pad_link(last.get(), branch.webrtc_pad.get()) : GST_PAD_LINK_REFUSED;
  if (linked != GST_PAD_LINK_OK) return undo(Error(pad_link_error(linked)));
  return branch;
}

// Buffers flow from this moment on, so the branch's elements must already be running: a queue
// still stopped answers with a flushing result, which the tee passes upstream to the shared
// capture. A failure undoes nothing; the branch still has to be removed.
Result<> link_tee_pad(ViewerSubBranch& branch) {
  gst::Pad sink(gst_element_get_static_pad(branch.elements.front().get(), "sink"));
  const GstPadLinkReturn linked =
      sink ? gst_pad_link(branch.tee_pad.get(), sink.get()) : GST_PAD_LINK_REFUSED;
  if (linked != GST_PAD_LINK_OK) return fail(pad_link_error(linked));
  return {};
}

// In a streaming pipeline the tee pad must have been cut before this. Needs at least one element,
// which the queue provides.
void remove_sub_branch(GstElement* pipeline, GstElement* webrtcbin, ViewerSubBranch branch) {
  // Stopping first ends the queue's own streaming thread, so no buffer is on its way when the pads
  // are unlinked, and GStreamer requires elements to be in NULL before they are freed.
  for (auto& element : branch.elements) gst_element_set_state(element.get(), GST_STATE_NULL);
  gst::Pad last(gst_element_get_static_pad(branch.elements.back().get(), "src"));
  if (last) gst_pad_unlink(last.get(), branch.webrtc_pad.get());
  gst_element_release_request_pad(branch.tee.get(), branch.tee_pad.get());
  gst_element_release_request_pad(webrtcbin, branch.webrtc_pad.get());
  for (auto& element : branch.elements) {
    // A build that failed halfway leaves elements that were never added; the bin is asked to
    // remove only its own children.
    if (GST_OBJECT_PARENT(element.get()) == GST_OBJECT(pipeline)) {
      gst_bin_remove(GST_BIN(pipeline), element.get());
    }
  }
}

namespace {

// Blocks the tee pad once it is idle and cuts it from the branch's queue, so the tee's other
// pads never stop.
void detach_from_tee(ViewerSubBranch& branch) {
  gst::Pad queue_sink(gst_element_get_static_pad(branch.elements.front().get(), "sink"));
  if (queue_sink == nullptr) return;
  // A branch whose tee pad was never linked carries no data, so there is nothing to wait for.
  if (!gst_pad_is_linked(branch.tee_pad.get())) return;
  struct Idle {
    std::mutex mutex;
    std::condition_variable changed;
    bool fired = false;
  };
  // Shared with the probe's callback, which may still be running on a streaming thread after the
  // wait here has timed out.
  auto idle = std::make_shared<Idle>();
  // An idle pad runs the callback right here, before the call returns. The mutex must therefore
  // not be held yet, and the fired flag keeps that early signal from being lost.
  const gulong probe = install_branch_blocked_probe(branch.tee_pad.get(), [idle] {
    std::lock_guard lock(idle->mutex);
    idle->fired = true;
    idle->changed.notify_all();
  });
  if (probe != 0) {
    std::unique_lock lock(idle->mutex);
    // Bounded, so that a pad that does not become idle cannot hold up the teardown; after the
    // limit the pad is unlinked anyway.
    idle->changed.wait_for(lock, kIdlePadWait, [&] { return idle->fired; });
  }
  gst_pad_unlink(branch.tee_pad.get(), queue_sink.get());
  // Removed only after the unlink: the probe is what blocks the pad, and lifting it earlier would
  // let a buffer through into the branch.
  if (probe != 0) gst_pad_remove_probe(branch.tee_pad.get(), probe);
}

}  // namespace

void remove_viewer_branch(GstElement* pipeline, HostBranch branch) {
  // Joins the keyframe thread before the elements it looks at are taken apart.
  if (branch.keyframes) branch.keyframes->stop();
  branch.monitor.reset();
  // Both media are cut before anything stops. A tee still linked to a stopped element would get a
  // flushing result and pass it upstream, ending the stream for the remaining viewers.
  for (auto& sub : branch.branches) detach_from_tee(sub);
  gst_element_set_state(branch.webrtcbin.get(), GST_STATE_NULL);
  for (auto& sub : branch.branches)
    remove_sub_branch(pipeline, branch.webrtcbin.get(), std::move(sub));
  branch.branches.clear();
  if (GST_OBJECT_PARENT(branch.webrtcbin.get()) == GST_OBJECT(pipeline)) {
    gst_bin_remove(GST_BIN(pipeline), branch.webrtcbin.get());
  }
}

std::optional<std::string> viewer_of_error(
    std::string_view path, const std::unordered_map<std::string, HostBranch>& viewers) {
  for (const auto& [peer, branch] : viewers) {
    if (path.find(fmt::format("viewer-{}", peer)) != std::string_view::npos) return peer;
  }
  return std::nullopt;
}

// ---- Teardown worker ----

namespace {

// Requests are handled strictly one after another, so the reply to a flush proves that the
// removals queued before it are finished.
void handle_request(GstElement* pipeline, TeardownRequest request) {
  if (auto* remove = std::get_if<TeardownRequest::Remove>(&request.value)) {
    remove_viewer_branch(pipeline, std::move(remove->branch));
  } else if (auto* flush = std::get_if<TeardownRequest::Flush>(&request.value)) {
    (void)flush->reply.push(Unit{});
  }
}

void run_teardown_worker(const std::shared_ptr<TeardownQueue>& queue, gst::Element pipeline) {
  name_thread("viewer-teardown");
  while (auto request = queue->pop()) {
    try {
      handle_request(pipeline.get(), std::move(*request));
    } catch (...) {
      // A half-removed viewer leaves the pipeline in a state nothing can repair.
      [[maybe_unused]] auto written =
          ::write(STDERR_FILENO, kTeardownPanicLine.data(), kTeardownPanicLine.size());
      std::_Exit(EXIT_FAILURE);
    }
  }
  // The worker has ended: later requests come back to their senders.
  queue->close();
}

}  // namespace

Result<ViewerTeardown> ViewerTeardown::spawn(GstElement* pipeline) {
  // The queue is shared by the handle and the thread, and each also holds its own pipeline
  // reference: the handle needs one for removals done without the worker.
  auto queue = std::make_shared<TeardownQueue>(kTeardownQueueCapacity);
  try {
    std::thread worker([queue, pipeline = gst::ref(pipeline)]() mutable {
      run_teardown_worker(queue, std::move(pipeline));
    });
    return ViewerTeardown(gst::ref(pipeline), std::move(queue), std::move(worker));
  } catch (const std::system_error& error) {
    return fail(os_error(error.code()).context("failed to spawn viewer teardown worker"));
  }
}

// Blocks until the requests already queued are handled. After shutdown() or a move there is no
// queue and no thread left, and it does nothing.
ViewerTeardown::~ViewerTeardown() {
  if (queue_) queue_->finish();
  if (worker_.joinable()) worker_.join();
}

// Must not be called after shutdown(), which empties queue_: that aborts the process. A closed
// queue is different and leads to the fallback below.
asio::awaitable<Result<>> ViewerTeardown::queue(TeardownRequest request) {
  if (!queue_) std::abort();  // sender exists until viewer teardown drop
  // The session's coroutine waits for room without blocking a thread; a request the worker can
  // no longer take stays here.
  if (co_await queue_->push(request)) co_return Result<>{};
  GstElement* pipeline = pipeline_.get();
  // Capturing the request by reference is possible because this coroutine's frame outlives the
  // awaited task. Failures come back as a Result here, whereas in the worker an exception ends the
  // process.
  auto outcome = co_await run_blocking([&, pipeline]() -> Result<> {
    try {
      handle_request(pipeline, std::move(request));
      return {};
    } catch (const std::exception& error) {
      return fail(fmt::format("fallback viewer teardown task failed: {}", error.what()));
    } catch (...) {
      return fail("fallback viewer teardown task failed: unknown failure");
    }
  });
  co_return outcome;
}

void ViewerTeardown::end_worker() {
  if (queue_) queue_->finish();
  // The worker closes the queue as its last act, so after the join a later push is refused and
  // takes the fallback.
  if (worker_.joinable()) worker_.join();
}

asio::awaitable<Result<>> ViewerTeardown::shutdown() {
  // Taking the queue out first makes a second shutdown() harmless and bars new requests, while
  // those already queued are still handled.
  if (queue_) std::exchange(queue_, nullptr)->finish();
  if (!worker_.joinable()) co_return Result<>{};
  // Moved into the coroutine's frame so that the destructor does not try to join it as well; the
  // blocking join then runs on the pool, not on the session's thread.
  std::thread worker = std::move(worker_);
  co_return co_await run_blocking([&worker]() -> Result<> {
    worker.join();
    return {};
  });
}

// With 2 viewers remaining it returns at once; with 0 it queues a flush behind the removals and
// waits for the reply.
asio::awaitable<Result<>> flush_teardown(ViewerTeardown& teardown, std::size_t remaining) {
  if (remaining != 0) co_return Result<>{};
  auto executor = co_await asio::this_coro::executor;
  auto [reply, done] = make_channel<Unit>(executor);
  // A named request: GCC 12 mishandles braced temporaries inside a co_await expression.
  TeardownRequest request{TeardownRequest::Flush{std::move(reply)}};
  if (auto queued = co_await teardown.queue(std::move(request)); !queued) co_return queued;
  // The reply's only sender travels inside the request, so a flush destroyed unanswered closes the
  // channel and ends this wait with an error instead of hanging.
  if (!co_await done.receive())
    co_return fail("viewer teardown stopped before draining queued removals");
  co_return Result<>{};
}

// GStreamer calls this from C code, through which a C++ exception must not unwind, so whatever
// wake() throws is stopped here.
GstPadProbeReturn branch_blocked_probe(GstPad* /*pad*/, GstPadProbeInfo* /*info*/, gpointer data) {
  const auto* probe = static_cast<const BranchBlockedProbe*>(data);
  if (probe->wake) {
    try {
      probe->wake();
    } catch (...) {
      // A wake-up that cannot be sent is like one sent to a closed channel.
    }
  }
  return GST_PAD_PROBE_OK;
}

// Runs when the probe is removed and frees the callback together with what it captured.
void branch_block_probe_destroy(gpointer data) { gst::Box<BranchBlockedProbe>::release(data); }

gulong install_branch_blocked_probe(GstPad* pad, std::function<void()> wake) {
  return gst::install_probe(
      pad, GST_PAD_PROBE_TYPE_IDLE, branch_blocked_probe,
      std::make_unique<BranchBlockedProbe>(BranchBlockedProbe{std::move(wake)}),
      branch_block_probe_destroy);
}

}  // namespace zorvel
