/*
 * Checks how watch events move a connection stage and how each move reaches the window and the
 * media log. The table tests feed events straight to apply_watch_event with computed time points,
 * so order and durations are exact. The report tests go through a window's records with a test
 * window thread attached, then compare the messages it saw, the logged lines and the final stage.
 * The last test drives the hooks and overlay controls made from such records and follows the
 * values back into them.
 */
#include "app/window/stages.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/media_log.h"
#include "tests/support/window_thread.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using K = WatchEvent::Kind;

WatchEvent ev(K kind) { return WatchEvent::of(kind); }
WatchEvent failed(FailureKind kind) { return WatchEvent::failed(kind); }

// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the pointer, so nothing here deletes it.
const auto* const kMediaLog = ::testing::AddGlobalTestEnvironment(new test::MediaLogEnvironment);

// The "connection-stage" payloads logged so far, waiting until at least `count` are there.
std::vector<boost::json::object> stage_lines(std::size_t count) {
  std::vector<boost::json::object> payloads;
  // The count covers the whole log, not one test's share, so a caller that needs its own lines has
  // to remember how many were there before.
  for (auto& line : test::media_log_events({"connection-stage"}, count)) {
    payloads.push_back(line["payload"].as_object());
  }
  return payloads;
}

using WindowThread = test::TestWindowThread;

// One scenario: the events are applied in order to a fresh status. An empty list of changes means
// that each event must be ignored.
struct StageRow {
  const char* name;
  std::vector<WatchEvent> events;
  ConnectionStage final_stage;
  // The (stage, event) keys of every change, in order.
  std::vector<std::pair<std::string, std::string>> changes;
};

TEST(ConnectionStageTable, EventsMoveTheStageOnlyForward) {
  const auto failed_stage = [](FailureKind kind) { return ConnectionStage::failed(kind); };
  const std::vector<StageRow> rows = {
      {"full join",
       {ev(K::StreamInfo), ev(K::SdpOfferReceived), ev(K::SdpOfferInstalled),
        ev(K::SdpAnswerInstalled), ev(K::IceGathering), ev(K::IceChecking), ev(K::IceConnected),
        ev(K::PeerConnected), ev(K::PadAdded), ev(K::ReceiveBranchReady), ev(K::FirstVideoFrame)},
       ConnectionStage::Connected,
       {{"exchanging-stream-details", "stream-info"},
        {"finding-direct-route", "ice-gathering"},
        {"securing-connection", "ice-connected"},
        {"starting-video-and-audio", "peer-connected"},
        {"connected", "first-video-frame"}}},
      {"nothing after connected, a later ICE failure included",
       {ev(K::FirstVideoFrame), failed(FailureKind::Network), ev(K::PeerConnected)},
       ConnectionStage::Connected,
       {{"connected", "first-video-frame"}}},
      {"the first failure stays",
       {ev(K::StreamInfo), failed(FailureKind::Room), failed(FailureKind::Signaling),
        ev(K::FirstVideoFrame)},
       failed_stage(FailureKind::Room),
       {{"exchanging-stream-details", "stream-info"}, {"failed-room", "room-failed"}}},
      {"gathering after securing changes nothing",
       {ev(K::IceConnected), ev(K::IceGathering)},
       ConnectionStage::SecuringConnection,
       {{"securing-connection", "ice-connected"}}},
      {"checking after finding changes nothing",
       {ev(K::IceGathering), ev(K::IceChecking)},
       ConnectionStage::FindingDirectRoute,
       {{"finding-direct-route", "ice-gathering"}}},
      {"pad added while joining",
       {ev(K::PadAdded), ev(K::ReceiveBranchReady)},
       ConnectionStage::ExchangingStreamDetails,
       {{"exchanging-stream-details", "pad-added"}}},
      {"branch ready later changes nothing",
       {ev(K::IceChecking), ev(K::ReceiveBranchReady)},
       ConnectionStage::FindingDirectRoute,
       {{"finding-direct-route", "ice-checking"}}},
      {"watch started changes nothing", {ev(K::WatchStarted)}, ConnectionStage::JoiningRoom, {}},
      {"a failure from the start",
       {failed(FailureKind::Playback)},
       failed_stage(FailureKind::Playback),
       {{"failed-playback", "playback-failed"}}},
      {"negotiation and network keys",
       {failed(FailureKind::Negotiation)},
       failed_stage(FailureKind::Negotiation),
       {{"failed-negotiation", "negotiation-failed"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto start = Clock::now();
    // The stage is not given, so each row begins at its default, JoiningRoom, as the row with only
    // a watch start confirms.
    ConnectionStatus status{.enabled = true, .watch_started = start, .stage_entered = start};
    std::vector<std::pair<std::string, std::string>> changes;
    auto now = start;
    // In the full join, eleven events give five changes: stream info moves the stage to exchanging
    // details, the three SDP events leave it there, gathering moves it to finding a route and
    // checking adds nothing. Connecting ICE and then the peer give one change each, the pad and
    // branch events none, and the first frame gives the last.
    for (const auto& event : row.events) {
      // Advancing a computed time keeps the stamps increasing without any sleep.
      now += 10ms;
      // An ignored event gives an empty result, so only real moves are collected.
      if (auto change = apply_watch_event(status, event, now)) {
        // The keys are read back from the JSON text, so the table checks the payload that gets
        // logged as well as the stage itself.
        auto payload = boost::json::parse(connection_stage_payload(*change).text).as_object();
        changes.emplace_back(payload["stage"].as_string(), payload["event"].as_string());
      }
    }
    EXPECT_EQ(status.stage, row.final_stage);
    EXPECT_EQ(changes, row.changes);
  }
}

TEST(ConnectionStageTable, TimesCountFromTheStartAndFromTheStageLeft) {
  const auto start = Clock::now();
  ConnectionStatus status{.enabled = true, .watch_started = start, .stage_entered = start};
  ASSERT_TRUE(apply_watch_event(status, ev(K::StreamInfo), start + 40ms));
  // Straight to connected, skipping three stages: the time spent exchanging details counts.
  auto change = apply_watch_event(status, ev(K::FirstVideoFrame), start + 1250ms);
  ASSERT_TRUE(change);
  // Elapsed time counts from the watch start, giving 1250. The previous stage was entered at 40
  // ms, so it lasted 1250 - 40 = 1210.
  EXPECT_EQ(connection_stage_payload(*change).text,
            R"({"stage":"connected","event":"first-video-frame","elapsed_ms":1250,)"
            R"("previous_stage_ms":1210})");
  // A disabled status (loopback or preview windows) changes nothing.
  ConnectionStatus disabled;
  EXPECT_FALSE(apply_watch_event(disabled, ev(K::FirstVideoFrame), start));
  EXPECT_EQ(disabled.stage, ConnectionStage::JoiningRoom);
  // A time stamp later than now counts as zero.
  ConnectionStatus skewed{.enabled = true, .watch_started = start + 1s, .stage_entered = {}};
  change = apply_watch_event(skewed, ev(K::StreamInfo), start);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->elapsed, Clock::duration::zero());
  // The stage entry was left value-initialised, and the time spent in the previous stage must come
  // out as zero as well.
  EXPECT_EQ(change->previous_stage, Clock::duration::zero());
}

TEST(ConnectionStageReports, FailuresAreSentTheRestPostedAndAllLogged) {
  auto reporter = new_window_records(PlaybackProfile::Friend, 0);
  // Earlier tests in this process may have logged stages already, so this count is the index where
  // the lines of this test begin.
  const auto logged_before = stage_lines(0).size();
  // Before the session enables the status, reports change nothing.
  report_connection_stage(reporter, ev(K::StreamInfo));
  WindowThread window(reporter);
  // Enables the status and reports the joining stage itself, which accounts for the first message
  // and the first logged line. The repeated call below must add neither.
  start_connection_stages(reporter);
  start_connection_stages(reporter);  // once only
  report_connection_stage(reporter, ev(K::WatchStarted));
  report_connection_stage(reporter, ev(K::StreamInfo));
  report_connection_stage(reporter, failed(FailureKind::Negotiation));
  // A failure is already recorded, so this one changes no stage, wakes no window and logs nothing.
  report_connection_stage(reporter, failed(FailureKind::Network));
  show_playback_window(*reporter.window);

  // Four messages are due: joining, exchanging details, the negotiation failure and the request to
  // show the window. The watch start and the second failure add none.
  const auto seen = window.wait_for(4);
  // Stops the test on a wrong size, because the indexing below would otherwise read past the end.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].code, WM_STAGE_CHANGED);
  EXPECT_FALSE(seen[0].sent);  // joining-room
  EXPECT_FALSE(seen[1].sent);  // exchanging-stream-details
  // Only the failure is sent, which makes the reporter wait until the window has handled it;
  // progress is posted and does not hold the reporter up.
  EXPECT_TRUE(seen[2].sent);   // failed-negotiation
  EXPECT_EQ(seen[3].code, WM_SHOW_PLAYBACK);
  EXPECT_FALSE(seen[3].sent);

  // Asking for three more lines waits for the log to catch up, and the exact size then shows that
  // the ignored reports logged nothing.
  auto lines = stage_lines(logged_before + 3);
  ASSERT_EQ(lines.size(), logged_before + 3);
  EXPECT_EQ(boost::json::serialize(lines[logged_before]),
            R"({"stage":"joining-room","event":"watch-started","elapsed_ms":0,)"
            R"("previous_stage_ms":0})");
  EXPECT_EQ(lines[logged_before + 1]["stage"], "exchanging-stream-details");
  EXPECT_EQ(lines[logged_before + 2]["stage"], "failed-negotiation");
  EXPECT_EQ(reporter.status->lock()->stage, ConnectionStage::failed(FailureKind::Negotiation));
}

TEST(ConnectionStageReports, AClosedWindowFreezesTheStage) {
  auto reporter = new_window_records(PlaybackProfile::Friend, 0);
  WindowThread window(reporter);
  start_connection_stages(reporter);
  // Lets the joining message arrive before the window closes, so that it is the one message
  // expected at the end.
  window.wait_for(1);
  reporter.window->mark_closed();
  report_connection_stage(reporter, failed(FailureKind::Signaling));
  report_connection_stage(reporter, ev(K::FirstVideoFrame));
  show_playback_window(*reporter.window);
  // The wait below is satisfied by the message already there, so this pause gives a wrongly sent
  // one time to show up and be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(window.wait_for(1).size(), 1u);
  EXPECT_EQ(reporter.status->lock()->stage, ConnectionStage::JoiningRoom);

  // A window that was never shown gets no stage at all.
  auto closed = new_window_records(PlaybackProfile::Friend, 0);
  // Closed before any window was attached, so starting must leave the status disabled.
  closed.window->mark_closed();
  start_connection_stages(closed);
  EXPECT_FALSE(closed.status->lock()->enabled);
}

TEST(ConnectionStageReports, AFailureToAWindowThatNeverAnswersGivesUp) {
  auto reporter = new_window_records(PlaybackProfile::Friend, 0);
  WindowThread hung(reporter, /*answers=*/false);
  // Starting only posts its message, so it returns even though this window does not answer.
  start_connection_stages(reporter);
  // Taken after the start, so the measured time covers the failure report alone.
  const auto before = Clock::now();
  report_connection_stage(reporter, failed(FailureKind::Playback));
  // The report came back (the send gave up) and the stage moved all the same.
  EXPECT_GE(Clock::now() - before, kWindowSendLimit - 5ms);
  EXPECT_EQ(reporter.status->lock()->stage, ConnectionStage::failed(FailureKind::Playback));
}

TEST(ConnectionStageReports, ConcurrentReportersEndAtTheFirstFailureOrTheHighestStage) {
  // The first video frame is left out on purpose: reaching connected would make later failures be
  // ignored, and the highest stage these events reach is the one set by the peer connection.
  const std::vector<WatchEvent> progress = {
      ev(K::StreamInfo),   ev(K::SdpOfferReceived), ev(K::IceGathering), ev(K::IceChecking),
      ev(K::IceConnected), ev(K::PeerConnected),    ev(K::PadAdded),     ev(K::ReceiveBranchReady)};
  for (const bool with_failures : {false, true}) {
    SCOPED_TRACE(with_failures ? "with failures" : "progress only");
    auto reporter = new_window_records(PlaybackProfile::Friend, 0);
    WindowThread window(reporter);
    start_connection_stages(reporter);
    std::vector<std::thread> threads;
    for (unsigned seed = 0; seed < 6; ++seed) {
      threads.emplace_back([&, seed] {
        // Fixed seeds repeat the same events per thread on every run; only the interleaving
        // between threads varies.
        std::mt19937 random(seed);
        for (int i = 0; i < 200; ++i) {
          auto event = progress[random() % progress.size()];
          // Each of the six threads fails once, halfway through its 200 reports. Seeds 0 to 5 give
          // the values 0 to 4, with 0 used twice, so failures of different kinds compete to be
          // first.
          if (with_failures && i == 100) event = failed(static_cast<FailureKind>(seed % 5));
          report_connection_stage(reporter, event);
        }
      });
    }
    // All reporters must be done before the stage and the messages are read, or a late report
    // could still change them.
    for (auto& thread : threads) thread.join();
    // Every change woke the window once; only the first failure is a change.
    const auto seen = window.wait_for(1);
    std::size_t sends = 0;
    for (const auto& message : window.wait_for(seen.size())) sends += message.sent ? 1 : 0;
    const auto stage = reporter.status->lock()->stage;
    if (with_failures) {
      EXPECT_TRUE(stage.is_failed());
      // Six failures were reported, but just the first one moves the stage, so a single send is
      // expected.
      EXPECT_EQ(sends, 1u);
    } else {
      // With 1200 picks among eight events, a peer connection is practically certain to occur, and
      // nothing later may pull the stage back.
      EXPECT_EQ(stage, ConnectionStage::StartingVideoAndAudio);
      EXPECT_EQ(sends, 0u);
      // A jump over stages makes fewer messages, so this is an upper bound.
      EXPECT_LE(seen.size(), 5u);  // joining plus at most four forward moves
    }
  }
}

TEST(WindowHooks, PeerCodeReportsReachTheStagesAndTheOverlay) {
  const std::vector<std::pair<StageEvent, WatchEvent>> mapping = {
      {StageEvent::SignalingFailed, failed(FailureKind::Signaling)},
      {StageEvent::NegotiationFailed, failed(FailureKind::Negotiation)},
      {StageEvent::NetworkFailed, failed(FailureKind::Network)},
      {StageEvent::PlaybackFailed, failed(FailureKind::Playback)},
      {StageEvent::SdpOfferInstalled, ev(K::SdpOfferInstalled)},
      {StageEvent::SdpAnswerInstalled, ev(K::SdpAnswerInstalled)},
      {StageEvent::IceGathering, ev(K::IceGathering)},
      {StageEvent::IceChecking, ev(K::IceChecking)},
      {StageEvent::IceConnected, ev(K::IceConnected)},
      {StageEvent::PeerConnected, ev(K::PeerConnected)},
      {StageEvent::FirstVideoFrame, ev(K::FirstVideoFrame)},
  };
  for (const auto& [from, to] : mapping) EXPECT_EQ(watch_event_of(from), to) << event_key(to);

  auto reporter = new_window_records(PlaybackProfile::Monitor, 0);
  auto hooks = stage_hooks(reporter);
  EXPECT_FALSE(hooks->window_responsive(10ms));  // no window yet
  {
    // The block ends this answering window before the one that does not answer is attached to the
    // same records.
    WindowThread window(reporter);
    start_connection_stages(reporter);
    // Jumps straight from joining to securing. The stage is read right after, so the hook must
    // have applied the event by the time it returns.
    hooks->report(StageEvent::IceConnected);
    EXPECT_EQ(reporter.status->lock()->stage, ConnectionStage::SecuringConnection);
    EXPECT_TRUE(hooks->window_responsive(250ms));
  }
  WindowThread hung(reporter, /*answers=*/false);
  EXPECT_FALSE(hooks->window_responsive(20ms));

  auto overlay = overlay_controls(reporter);
  // Starts at a value no volume has, so the 0.0 below proves that the call wrote it.
  double volume = -1;
  EXPECT_EQ(overlay->wanted_volume(volume), OverlayControls::Access::Done);
  EXPECT_EQ(volume, 0.0);  // the monitor profile starts muted
  {
    // This same thread holds the overlay, so a store that waited for the lock would never return.
    // It has to report Busy at once instead.
    auto held = reporter.overlay->lock();
    EXPECT_EQ(overlay->store_incoming_kbps(900), OverlayControls::Access::Busy);
  }
  EXPECT_EQ(overlay->store_incoming_kbps(900), OverlayControls::Access::Done);
  overlay->store_frame_rate(30);
  EXPECT_EQ(reporter.overlay->lock()->incoming_kbps, 900u);
  EXPECT_EQ(reporter.overlay->lock()->frame_rate, 30.0);
  // A damaged overlay keeps what it had.
  try {
    // Unwinding out of this block while the record is held is what marks the overlay damaged.
    auto held = reporter.overlay->lock();
    throw std::runtime_error("painter failed");
  } catch (const std::runtime_error&) {
  }
  // The result is still Done although the value is dropped, so a caller cannot tell the two apart
  // from the result alone.
  EXPECT_EQ(overlay->store_incoming_kbps(1), OverlayControls::Access::Done);
  EXPECT_EQ(reporter.overlay->lock()->incoming_kbps, 900u);
  // Once the window and its users let go of the overlay, the workers learn it is gone.
  hooks.reset();
  // The controls must not keep the overlay alive themselves, or the access below would still find
  // it.
  reporter.overlay.reset();
  EXPECT_EQ(overlay->wanted_volume(volume), OverlayControls::Access::Gone);
}

}  // namespace
}  // namespace zorvel
