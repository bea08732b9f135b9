// A viewer session in process whose video branch cannot be built, against a real relay and a
// host written in the test.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <string>

#include "app/peer/watch.h"
#include "app/window/stages.h"
#include "platform/runtime.h"
#include "tests/support/child.h"
#include "tests/support/relay_process.h"
#include "tests/support/test_host.h"
#include "tests/support/window_thread.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;

// A window whose overlay element cannot be made, as on a system without one.
class NoOverlay : public WindowOutput {
 public:
  Result<gst::Element> make_overlay() const override { return fail(kNoOverlay); }
  Result<> set_window_handle(GstElement*) const override { return {}; }
  static constexpr const char* kNoOverlay = "overlaycomposition missing";
};

// The video branch fails: the viewer prints its line, the stage becomes a playback failure and
// the session ends with the branch's reason.
TEST(WatchBranchFailure, AVideoBranchThatCannotBeBuiltEndsTheSessionAsAPlaybackFailure) {
  gst_init(nullptr, nullptr);
  test::TempDir config;
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  setenv("ZORVEL_STUN_SERVER", "", 1);
  test::RelayProcess relay;
  test::TestHost host(relay.port(), {test::SendingPeer::Codec::H264, false, 320, 240});
  const std::string code = host.code();
  ASSERT_FALSE(code.empty());

  const StageReporter records = new_window_records(PlaybackProfile::Friend, 0);
  test::TestWindowThread window(records);
  auto runtime = build_runtime().value();
  testing::internal::CaptureStderr();
  auto session = std::async(std::launch::async, [&] {
    return runtime->block_on(
        watch::run(watch::Window{records, std::make_shared<NoOverlay>(), nullptr}, code,
                   "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws"));
  });
  if (session.wait_for(60s) != std::future_status::ready) host.leave();  // ends it anyway
  const auto result = session.get();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            std::string("could not build H264 receive branch: ") + NoOverlay::kNoOverlay);
  const std::string reason = std::string("H264 branch: ") + NoOverlay::kNoOverlay;
  EXPECT_NE(err.find("[watch] could not build " + reason + "\n"), std::string::npos) << err;
  EXPECT_EQ(records.status->lock()->stage, ConnectionStage::failed(FailureKind::Playback));
}

}  // namespace
}  // namespace zorvel
