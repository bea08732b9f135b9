/*
 * Checks how a receive worker that ends by an exception is reported, by join_worker and by the
 * release of the workers. FailingControls gives the workers control calls that throw on demand,
 * and CountedPad gives the bit rate worker a pad with live data. Each test claims a stream kind,
 * stores a running worker under the claim, destroys the claim, waits until the wanted calls have
 * thrown, and only then joins or releases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/gst/handles.h"
#include "app/media_commands.h"
#include "app/webrtc/workers.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

enum class Failure { None, Standard, Other };

// Window controls whose reads fail the way the test says, noting when they did.
class FailingControls : public OverlayControls {
 public:
  FailingControls(Failure volume, Failure kbps) : volume_(volume), kbps_(kbps) {}
  Access wanted_volume(double& volume) const override {
    fail(volume_, "volume read failed");
    volume = 0.5;
    return Access::Done;
  }
  Access store_incoming_kbps(std::uint32_t) const override {
    fail(kbps_, "kbps store failed");
    return Access::Done;
  }
  void store_frame_rate(double) const override {}
  // Until every failing read has failed.
  bool wait_failed() const {
    // Each comparison counts as 0 or 1, so the last table row (Standard, Other) waits for 2
    // failures and a row with one None waits for 1. The loop gives up after 400 sleeps of 10 ms,
    // about 4 s.
    const int wanted = (volume_ != Failure::None) + (kbps_ != Failure::None);
    for (int i = 0; i < 400 && failed_.load() < wanted; ++i) std::this_thread::sleep_for(10ms);
    return failed_.load() >= wanted;
  }

 private:
  void fail(Failure failure, const char* text) const {
    if (failure == Failure::None) return;
    // Counted before the throw, so wait_failed can return while the exception is still on its way
    // out of the worker.
    ++failed_;
    if (failure == Failure::Standard) throw std::runtime_error(text);
    // An int has no what(), which is the case the text "unknown panic payload" covers.
    throw 42;
  }
  Failure volume_, kbps_;
  mutable std::atomic<int> failed_{0};
};

// The video pad: buffers pass it every few milliseconds, for the bit rate worker to count.
struct CountedPad {
  // is-live makes the source produce at the clock's pace instead of as fast as the sink takes
  // buffers.
  gst::Pipeline pipeline{
      gst_parse_launch("audiotestsrc is-live=true ! fakesink name=sink", nullptr)};
  gst::Pad pad;
  CountedPad() {
    gst::Element sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    pad.reset(gst_element_get_static_pad(sink.get(), "sink"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  }
};

// A worker that ends abnormally is named in join_worker's error with what ended it; both
// failing give the bit rate worker's error first.
TEST(ReceiveWorkerFailures, JoinNamesTheWorkersThatEndedAbnormally) {
  ASSERT_TRUE(init_gstreamer());
  struct Row {
    Failure volume, kbps;
    const char* expected;
  };
  const Row rows[] = {
      {Failure::Standard, Failure::None, "audio control worker panicked: volume read failed"},
      {Failure::Other, Failure::None, "audio control worker panicked: unknown panic payload"},
      {Failure::None, Failure::Standard, "incoming bitrate worker panicked: kbps store failed"},
      {Failure::Standard, Failure::Other,
       "incoming bitrate worker panicked: unknown panic payload; "
       "audio control worker panicked: volume read failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    auto controls = std::make_shared<FailingControls>(row.volume, row.kbps);
    gst::Element volume(gst::take_floating(gst_element_factory_make("volume", nullptr)));
    CountedPad video;
    auto workers = ReceiveWorkers::create();
    auto audio_claim = workers->claim_stream(StreamKind::Audio);
    auto video_claim = workers->claim_stream(StreamKind::Video);
    ASSERT_TRUE(audio_claim && video_claim);
    workers->store_audio_control(std::move(*audio_claim),
                                 spawn_audio_control_worker(volume.get(), 0.3, "watch", controls));
    auto bitrate = spawn_incoming_bitrate_worker(video.pad.get(), controls);
    ASSERT_TRUE(bitrate);
    workers->store_incoming_bitrate(std::move(*video_claim), std::move(*bitrate));
    // std::move leaves the optionals engaged, so the claims are destroyed here, before the join,
    // which waits for claims still alive.
    audio_claim.reset();
    video_claim.reset();
    ASSERT_TRUE(controls->wait_failed());
    auto joined = join_worker(*workers);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), row.expected);
  }
}

// Without join_worker, the last release stops the workers and reports a failed one on stderr.
TEST(ReceiveWorkerFailures, ReleasingTheWorkersReportsAFailedOneOnStderr) {
  ASSERT_TRUE(init_gstreamer());
  auto controls = std::make_shared<FailingControls>(Failure::Standard, Failure::None);
  gst::Element volume(gst::take_floating(gst_element_factory_make("volume", nullptr)));
  auto workers = ReceiveWorkers::create();
  auto claim = workers->claim_stream(StreamKind::Audio);
  ASSERT_TRUE(claim);
  workers->store_audio_control(std::move(*claim),
                               spawn_audio_control_worker(volume.get(), 0.3, "watch", controls));
  claim.reset();
  ASSERT_TRUE(controls->wait_failed());
  testing::internal::CaptureStderr();
  // The report comes out while this release runs, so the capture starts before it and the wait for
  // the failure comes before both.
  workers.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[webrtc] audio control shutdown failed: audio control worker panicked: volume read "
            "failed\n");
}

}  // namespace
}  // namespace zorvel
