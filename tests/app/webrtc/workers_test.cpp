/*
 * Checks the claims that let each stream kind have one branch, the join that ends them, and the
 * two workers while nothing fails. Controls is a window whose volume the test changes from its own
 * thread while the audio worker reads it, hence its atomics. A claim is either stored, with
 * std::nullopt where the test needs no worker, or dropped to free its slot; the tests destroy a
 * stored claim before expecting the join to finish.
 */
#include "app/webrtc/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/gst/handles.h"
#include "app/media_commands.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

TEST(ReceiveWorkers, EachKindIsClaimedOnce) {
  auto workers = ReceiveWorkers::create();
  auto audio = workers->claim_stream(StreamKind::Audio);
  ASSERT_TRUE(audio);
  EXPECT_FALSE(workers->claim_stream(StreamKind::Audio));  // while the first is alive
  {
    auto video = workers->claim_stream(StreamKind::Video);
    ASSERT_TRUE(video);
  }  // ended uncompleted: the branch failed, the slot is free again
  auto video = workers->claim_stream(StreamKind::Video);
  ASSERT_TRUE(video);
  workers->store_audio_control(std::move(*audio), std::nullopt);
  audio.reset();
  EXPECT_FALSE(workers->claim_stream(StreamKind::Audio));  // completed: taken for good
  workers->store_incoming_bitrate(std::move(*video), std::nullopt);
  video.reset();
  EXPECT_TRUE(join_worker(*workers));
  EXPECT_FALSE(workers->open());
}

// join_worker waits for a branch still being built, and no claim succeeds once it has begun.
TEST(ReceiveWorkers, JoinWaitsForBranchesInProgress) {
  auto workers = ReceiveWorkers::create();
  auto claim = workers->claim_stream(StreamKind::Video);
  ASSERT_TRUE(claim);
  auto joined = std::async(std::launch::async, [&] { return join_worker(*workers); });
  // The 200 ms also let the join begin, since the Audio kind was never claimed here and only a
  // begun join can refuse it below.
  EXPECT_EQ(joined.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(workers->claim_stream(StreamKind::Audio));
  workers->store_incoming_bitrate(std::move(*claim), std::nullopt);
  claim.reset();
  ASSERT_EQ(joined.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(joined.get());
}

// The window's controls as the overlay record would give them.
class Controls : public OverlayControls {
 public:
  Access wanted_volume(double& volume) const override {
    volume = muted ? 0.0 : level.load();
    return Access::Done;
  }
  Access store_incoming_kbps(std::uint32_t kbps) const override {
    stored = kbps;
    return Access::Done;
  }
  void store_frame_rate(double) const override {}
  std::atomic<bool> muted{false};
  std::atomic<double> level{0.75};
  mutable std::atomic<std::uint32_t> stored{0};
};

double volume_of(GstElement* element) {
  double volume = 0;
  g_object_get(element, "volume", &volume, nullptr);
  return volume;
}

// Polls for about 1 s (100 sleeps of 10 ms) and looks once more after the last sleep.
bool eventually(const std::function<bool()>& check) {
  for (int i = 0; i < 100; ++i) {
    if (check()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return check();
}

TEST(ReceiveWorkers, AudioControlFollowsTheWindowAndEndsWithIt) {
  ASSERT_TRUE(init_gstreamer());
  gst::Element volume(gst::take_floating(gst_element_factory_make("volume", nullptr)));
  auto controls = std::make_shared<Controls>();
  auto worker = spawn_audio_control_worker(volume.get(), 0.3, "loopback", controls);
  ASSERT_TRUE(worker);
  // 0.75 and 0.0 are exact in binary, so == is enough here, and 0.75 differs from the element's
  // default of 1.0.
  EXPECT_TRUE(eventually([&] { return volume_of(volume.get()) == 0.75; }));
  controls->muted = true;
  EXPECT_TRUE(eventually([&] { return volume_of(volume.get()) == 0.0; }));
  controls->muted = false;
  EXPECT_TRUE(eventually([&] { return volume_of(volume.get()) == 0.75; }));
  controls.reset();  // the window is gone: the worker ends on its own
  EXPECT_TRUE(worker->shut_down());
}

TEST(ReceiveWorkers, IncomingBitrate) {
  // 250000 bytes are 2000000 bits, so 2000 kbit in 1 s; the third call is far above 32 bits and
  // gives the largest uint32, 4294967295, instead of wrapping.
  EXPECT_EQ(kbps_of(250000, 1.0), 2000u);
  EXPECT_EQ(kbps_of(0, 1.0), 0u);
  EXPECT_EQ(kbps_of(~0ull, 1e-9), 4294967295u);
  ASSERT_TRUE(init_gstreamer());
  gst::Pad pad(gst_pad_new("src", GST_PAD_SRC));
  auto controls = std::make_shared<Controls>();
  auto worker = spawn_incoming_bitrate_worker(pad.get(), controls);
  ASSERT_TRUE(worker);
  // No buffer ever crosses the pad, so the worker has to end without one.
  EXPECT_TRUE(worker->shut_down());
}

}  // namespace
}  // namespace zorvel
