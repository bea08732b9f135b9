/*
 * Runs the two background threads of a receiving pipeline, one that copies the overlay's wanted
 * volume to a GStreamer element and one that turns bytes counted on a pad into a bit rate. A
 * branch takes a claim, then hands it with its worker to a store method, and the claim's
 * destructor counts the branch as ended. join_worker refuses new claims, waits for that count to
 * reach zero and only then stops the threads. One mutex guards the claims, the count and the
 * stored workers.
 */
#include "app/webrtc/workers.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cmath>
#include <limits>

#include "app/gst/callbacks.h"
#include "app/gst/handles.h"
#include "app/media_diagnostics/progress.h"
#include "platform/console.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

constexpr auto kAudioControlPeriod = 50ms;
constexpr auto kBitratePeriod = 1s;
constexpr std::string_view kAudioWorkerName = "audio control worker";
constexpr std::string_view kBitrateWorkerName = "incoming bitrate worker";

// Linux keeps 15 bytes of a thread's name.
void name_this_thread(const std::string& name) {
  // A name over the limit makes the call fail instead of being cut, so it is cut here:
  // "incoming-bitrate", 16 bytes, becomes "incoming-bitrat".
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

// Runs the body, keeping what ended it abnormally for the join to report.
template <class Body>
std::thread spawn_named(std::string name, std::shared_ptr<std::string> panic, Body body) {
  return std::thread(
      [name = std::move(name), panic = std::move(panic), body = std::move(body)]() mutable {
        name_this_thread(name);
        // An exception that left the thread function would end the process through std::terminate.
        // The text is written without a lock, since stop_and_join reads it only after the join.
        try {
          body();
        } catch (const std::exception& error) {
          *panic = error.what();
        } catch (...) {
          *panic = "unknown panic payload";
        }
      });
}

Result<> stop_and_join(const std::shared_ptr<StopSignal>& stop, std::thread& thread,
                       const std::shared_ptr<std::string>& panic, std::string_view name) {
  // False after an earlier shutdown and for a moved-from worker, whose stop_ is null by then, so
  // this test must stay ahead of the stop call.
  if (!thread.joinable()) return {};
  stop->stop();
  thread.join();
  if (panic && !panic->empty()) return fail(fmt::format("{} panicked: {}", name, *panic));
  return {};
}

}  // namespace

AudioControlWorker::AudioControlWorker(std::shared_ptr<StopSignal> stop,
                                       std::shared_ptr<std::string> panic, std::thread thread)
    : stop_(std::move(stop)), panic_(std::move(panic)), thread_(std::move(thread)) {}

AudioControlWorker::~AudioControlWorker() {
  if (auto done = shut_down(); !done) {
    console::err_line("[webrtc] audio control shutdown failed: " + done.error().message());
  }
}

Result<> AudioControlWorker::shut_down() {
  return stop_and_join(stop_, thread_, panic_, kAudioWorkerName);
}

IncomingBitrateWorker::IncomingBitrateWorker(std::shared_ptr<StopSignal> stop,
                                             std::shared_ptr<std::string> panic, GstPad* pad,
                                             gulong probe, std::thread thread)
    : stop_(std::move(stop)),
      panic_(std::move(panic)),
      pad_(std::make_unique<gst::WeakRef>(pad)),
      probe_(probe),
      thread_(std::move(thread)) {}

IncomingBitrateWorker::~IncomingBitrateWorker() {
  if (auto done = shut_down(); !done) {
    console::err_line("[webrtc] incoming bitrate shutdown failed: " + done.error().message());
  }
}

Result<> IncomingBitrateWorker::shut_down() {
  if (!thread_.joinable()) return {};
  stop_->stop();
  // The probe is removed here and not by the thread, which may have left its loop long ago because
  // the overlay was released. Such a thread is still joinable, so this step is reached.
  if (pad_ && probe_ != 0) {
    if (auto pad = pad_->lock<GstPad>()) gst_pad_remove_probe(pad.get(), probe_);
    probe_ = 0;
  }
  return stop_and_join(stop_, thread_, panic_, kBitrateWorkerName);
}

StreamClaim::StreamClaim(std::shared_ptr<ReceiveWorkers> workers, StreamKind kind)
    : workers_(std::move(workers)), kind_(kind) {}

// Leaves the source without workers_, so one claim is counted down once. claim_stream depends on
// this: its temporary dies while the mutex is held, and end_claim would lock that mutex again.
StreamClaim::StreamClaim(StreamClaim&& other) noexcept
    : workers_(std::move(other.workers_)), kind_(other.kind_), completed_(other.completed_) {}

StreamClaim::~StreamClaim() {
  if (workers_) workers_->end_claim(kind_, completed_);
}

std::shared_ptr<ReceiveWorkers> ReceiveWorkers::create() {
  return std::make_shared<ReceiveWorkers>(Key{});
}

ReceiveWorkers::~ReceiveWorkers() {
  // Audio first, as when the last holder lets go without join_worker.
  audio_control_.reset();
  // Both resets are written out because members are destroyed in reverse order of declaration,
  // which would stop the bitrate worker first.
  incoming_bitrate_.reset();
}

bool ReceiveWorkers::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::optional<StreamClaim> ReceiveWorkers::claim_stream(StreamKind kind) {
  std::lock_guard lock(mutex_);
  bool& claimed = kind == StreamKind::Audio ? audio_claimed_ : video_claimed_;
  if (!open_ || claimed) return std::nullopt;
  claimed = true;
  // Counted under the same lock as the open_ test, so join_worker either sees this branch and
  // waits for it, or has closed first and the claim is refused.
  ++branches_in_progress_;
  return StreamClaim(shared_from_this(), kind);
}

void ReceiveWorkers::end_claim(StreamKind kind, bool completed) {
  {
    std::lock_guard lock(mutex_);
    if (!completed) (kind == StreamKind::Audio ? audio_claimed_ : video_claimed_) = false;
    --branches_in_progress_;
  }
  claims_ended_.notify_all();
}

void ReceiveWorkers::store_audio_control(StreamClaim claim,
                                         std::optional<AudioControlWorker> worker) {
  {
    std::lock_guard lock(mutex_);
    // The old worker has to be gone before the assignment: moving a std::thread onto one that is
    // still joinable calls std::terminate. The reset stops and joins it with the mutex held.
    audio_control_.reset();
    audio_control_ = std::move(worker);
    // Set even when no worker came, so the kind stays claimed after a failed spawn. The claim is a
    // parameter and dies after the inner block has released the mutex, which end_claim takes.
    claim.completed_ = true;
  }
}

void ReceiveWorkers::store_incoming_bitrate(StreamClaim claim,
                                            std::optional<IncomingBitrateWorker> worker) {
  {
    std::lock_guard lock(mutex_);
    incoming_bitrate_.reset();
    incoming_bitrate_ = std::move(worker);
    claim.completed_ = true;
  }
}

// Must not be called by a thread that still holds a StreamClaim of these workers, since the count
// it waits for could then never reach zero.
Result<> join_worker(ReceiveWorkers& workers) {
  std::optional<AudioControlWorker> audio;
  std::optional<IncomingBitrateWorker> bitrate;
  {
    std::unique_lock lock(workers.mutex_);
    workers.open_ = false;
    // The wait releases the mutex, so branches in progress can still store their workers, and
    // those are picked up below.
    workers.claims_ended_.wait(lock, [&] { return workers.branches_in_progress_ == 0; });
    audio = std::move(workers.audio_control_);
    // A moved-from optional still holds an emptied worker, so it is reset as well. The joins
    // follow outside the lock.
    workers.audio_control_.reset();
    bitrate = std::move(workers.incoming_bitrate_);
    workers.incoming_bitrate_.reset();
  }
  Result<> bitrate_done = bitrate ? bitrate->shut_down() : Result<>{};
  Result<> audio_done = audio ? audio->shut_down() : Result<>{};
  if (!bitrate_done && !audio_done) {
    return fail(join_errors(bitrate_done.error(), audio_done.error()));
  }
  if (!bitrate_done) return bitrate_done;
  return audio_done;
}

std::uint32_t kbps_of(std::uint64_t bytes, double seconds) {
  const double kbps = std::round(static_cast<double>(bytes) * 8.0 / seconds / 1000.0);
  // Written as a negation so that NaN, from 0 bytes over 0 seconds, also gives 0. For example,
  // 625000 bytes in 0.5 s are 10000 kbit/s, and 62 bytes in 1 s round from 0.496 to 0.
  if (!(kbps > 0)) return 0;
  // Tested before the cast, because converting a double outside the target's range is undefined.
  // An infinite rate, from 0 seconds, ends here too.
  if (kbps >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(kbps);
}

std::optional<AudioControlWorker> spawn_audio_control_worker(GstElement* volume,
                                                             double initial_volume,
                                                             const std::string& role,
                                                             const OverlayControlsRef& overlay) {
  auto stop = std::make_shared<StopSignal>();
  auto panic = std::make_shared<std::string>();
  std::weak_ptr<const OverlayControls> weak = overlay;
  try {
    std::thread thread =
        spawn_named(role + "-audio-control", panic,
                    [stop, weak, element = gst::ref(volume), last = initial_volume]() mutable {
                      while (!stop->wait_for(kAudioControlPeriod)) {
                        auto controls = weak.lock();
                        if (!controls) return;
                        double target = 0;
                        const auto access = controls->wanted_volume(target);
                        if (access == OverlayControls::Access::Gone) return;
                        // Busy leaves last as it was, so the next round compares against the
                        // volume the element really has.
                        if (access == OverlayControls::Access::Busy) continue;
                        if (std::abs(target - last) > std::numeric_limits<double>::epsilon()) {
                          g_object_set(element.get(), "volume", target, nullptr);
                          last = target;
                        }
                      }
                    });
    return AudioControlWorker(std::move(stop), std::move(panic), std::move(thread));
  } catch (const std::system_error&) {
    console::err_line(
        fmt::format("[{}] audio controls disabled: failed to spawn audio control worker", role));
    return std::nullopt;
  }
}

Result<IncomingBitrateWorker> spawn_incoming_bitrate_worker(GstPad* pad,
                                                            const OverlayControlsRef& overlay) {
  auto bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  const gulong probe = install_incoming_bitrate_probe(pad, bytes);
  if (probe == 0) return fail("could not install incoming bitrate probe");
  auto stop = std::make_shared<StopSignal>();
  auto panic = std::make_shared<std::string>();
  std::weak_ptr<const OverlayControls> weak = overlay;
  try {
    std::thread thread = spawn_named("incoming-bitrate", panic, [stop, weak, bytes] {
      auto window_start = std::chrono::steady_clock::now();
      while (!stop->wait_for(kBitratePeriod)) {
        const auto now = std::chrono::steady_clock::now();
        // Measured and not taken as 1 s, since a thread can wake late: 125000 bytes over 1.25 s
        // are 800 kbit/s, not 1000.
        const double elapsed = std::chrono::duration<double>(now - window_start).count();
        window_start = std::chrono::steady_clock::now();
        // Reads and clears in one step, so bytes the probe adds meanwhile fall into the next
        // window and are not lost.
        const std::uint64_t counted = bytes->exchange(0);
        auto controls = weak.lock();
        if (!controls) return;
        if (counted != 0 && elapsed != 0) {
          if (controls->store_incoming_kbps(kbps_of(counted, elapsed)) ==
              OverlayControls::Access::Gone) {
            return;
          }
        }
      }
    });
    return IncomingBitrateWorker(std::move(stop), std::move(panic), pad, probe, std::move(thread));
  } catch (const std::system_error& error) {
    // No worker object exists yet whose shutdown would remove the probe.
    gst_pad_remove_probe(pad, probe);
    return fail(Error(error.what()).context("failed to spawn incoming bitrate worker"));
  }
}

GstPadProbeReturn incoming_bitrate_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  const auto& bytes = *static_cast<const std::shared_ptr<std::atomic<std::uint64_t>>*>(data);
  if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
      buffer != nullptr && (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    bytes->fetch_add(gst_buffer_get_size(buffer), std::memory_order_relaxed);
  }
  return GST_PAD_PROBE_OK;
}

gulong install_incoming_bitrate_probe(GstPad* pad,
                                      std::shared_ptr<std::atomic<std::uint64_t>> bytes) {
  using Record = std::shared_ptr<std::atomic<std::uint64_t>>;
  // The probe gets a shared_ptr of its own on the heap, so the counter does not depend on the
  // worker or its thread staying alive while the callback can still run.
  return gst::install_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, incoming_bitrate_probe,
                            std::make_unique<Record>(std::move(bytes)),
                            &gst::Box<std::shared_ptr<std::atomic<std::uint64_t>>>::release);
}

}  // namespace zorvel
