/*
 * Checks the rules that decide whether an encoder's bitrate may be changed while it is playing.
 * The early tests follow the data: buffers are counted into snapshots, snapshots are judged for
 * continuity, four observed rates are judged for response, and judge() turns both results into a
 * verdict for the JSON report. Times and counts are given by hand there, so limits are hit exactly
 * without waiting. The last two tests use a real GStreamer pipeline and real child processes, and
 * depend on the clock.
 */
#include "app/encoder_characterization.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "app/gst/handles.h"
#include "app/gst/state.h"
#include "app/media_commands.h"
#include "app/pipeline.h"

namespace zorvel {
namespace {

TEST(FrameStats, GapsBurstsAndPhases) {
  FrameStats stats;
  // With no buffer yet, silence is counted from the start of the phase: 700 - 0.
  EXPECT_EQ(stats.since(stats.begin_phase(0), 700).silent_ms, 700u);  // never a buffer
  stats.record(1000, 10, true);
  stats.record(1499, 10, true);  // 499 ms after the previous keyframe: a burst
  stats.record(1999, 10, true);  // 500 ms: not one
  stats.record(2040, 5, false);
  const auto mark = stats.begin_phase(2100);
  stats.record(2190, 7, false);  // the first gap counts from the buffer before the phase
  stats.record(2600, 9, true);
  // Two buffers follow the mark, 7 + 9 = 16 bytes. The keyframe at 2600 comes 601 ms after the one
  // at 1999, so it is no burst, and 500 ms after the phase start. The gaps are 2190 - 2040 = 150
  // and 2600 - 2190 = 410, and the silence is 2650 - 2600 = 50.
  const auto snapshot = stats.since(mark, 2650);
  EXPECT_EQ(snapshot.frames, 2u);
  EXPECT_EQ(snapshot.bytes, 16u);
  EXPECT_EQ(snapshot.keyframes, 1u);
  EXPECT_EQ(snapshot.keyframe_bursts, 0u);
  EXPECT_EQ(snapshot.first_keyframe_after_phase_start_ms, std::optional<uint64_t>(500));
  EXPECT_EQ(snapshot.max_gap_ms, 410u);
  EXPECT_EQ(snapshot.silent_ms, 50u);
  EXPECT_EQ(stats.frames(), 6u);
  // An empty mark subtracts nothing, so the earlier burst at 1499 shows up again.
  const auto whole = stats.since(PhaseMark{}, 2650);
  EXPECT_EQ(whole.keyframe_bursts, 1u);
  // A new phase forgets the first keyframe and the gap.
  const auto quiet = stats.since(stats.begin_phase(2700), 2700);
  EXPECT_FALSE(quiet.first_keyframe_after_phase_start_ms);
  EXPECT_EQ(quiet.max_gap_ms, 0u);
}

// A phase that passes the continuity rules with room to spare, so that a case can break one rule
// at a time.
CharacterizationPhase good_phase() {
  CharacterizationPhase phase;
  phase.requested_bitrate_kbps = phase.applied_bitrate_kbps = 11400;
  phase.property_set_ms = 3;
  // Filled by position: frames, bytes, keyframes, bursts, first keyframe, longest gap, silence.
  // Reordering the fields of the snapshot would shift these values without a compile error in many
  // cases.
  phase.encoded = {200, 5000000, 1, 0, std::nullopt, 40, 20};
  phase.receiver = {200, 0, 0, 0, std::nullopt, 40, 20};
  return phase;
}

TEST(Characterization, ContinuityRules) {
  struct Case {
    const char* name;
    void (*change)(CharacterizationPhase&);
    bool continuous;
  };
  // Limits are tested on both sides. 3500 ms at 60 frames per second hold 210 frames, and nine
  // tenths of that is 189, the lowest count that passes. The receiver may lag by two frames; 197
  // fails for its lag, not for its count. 250 ms for the property set and 100 ms for a gap still
  // pass.
  const Case cases[] = {
      {"as is", [](auto&) {}, true},
      {"receiver two behind", [](auto& p) { p.receiver.frames = 198; }, true},
      {"receiver three behind", [](auto& p) { p.receiver.frames = 197; }, false},
      {"188 frames both sides", [](auto& p) { p.encoded.frames = p.receiver.frames = 188; }, false},
      {"189 frames both sides", [](auto& p) { p.encoded.frames = p.receiver.frames = 189; }, true},
      {"encoder state change", [](auto& p) { p.state_changes.encoder = 1; }, false},
      {"pipeline state change", [](auto& p) { p.state_changes.pipeline = 1; }, false},
      {"bitrate not applied", [](auto& p) { p.applied_bitrate_kbps = 11399; }, false},
      {"slow property set", [](auto& p) { p.property_set_ms = 251; }, false},
      {"property set at limit", [](auto& p) { p.property_set_ms = 250; }, true},
      {"keyframe near mutation", [](auto& p) { p.keyframe_near_mutation = true; }, false},
      {"gap 101", [](auto& p) { p.receiver.max_gap_ms = 101; }, false},
      {"gap 100", [](auto& p) { p.encoded.max_gap_ms = 100; }, true},
      {"silent 101", [](auto& p) { p.encoded.silent_ms = 101; }, false},
      {"keyframe burst", [](auto& p) { p.encoded.keyframe_bursts = 1; }, false},
  };
  for (const auto& c : cases) {
    // A fresh phase for each case keeps the changes from adding up.
    auto phase = good_phase();
    c.change(phase);
    EXPECT_EQ(phase_continuous(phase), c.continuous) << c.name;
  }
}

TEST(Characterization, KeyframeNearMutation) {
  FrameSnapshot encoded;
  encoded.first_keyframe_after_phase_start_ms = 0;
  EXPECT_FALSE(keyframe_near_mutation(0, encoded, 0));  // the first phase changes nothing
  encoded.first_keyframe_after_phase_start_ms = 260;
  // The third argument is subtracted first: 260 - 10 = 250 is still near, while 260 - 9 = 251 is
  // not.
  EXPECT_TRUE(keyframe_near_mutation(1, encoded, 10));
  EXPECT_FALSE(keyframe_near_mutation(1, encoded, 9));
  // Without a keyframe in the phase there is nothing to be near.
  encoded.first_keyframe_after_phase_start_ms.reset();
  EXPECT_FALSE(keyframe_near_mutation(2, encoded, 0));
}

TEST(Characterization, ResponseRule) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::array<uint64_t, 4> observed;
    bool effective;
  };
  // p1 to p4 in the notes are the four rates in order. Rows that differ by one show that the
  // limits themselves pass. Four equal rates mean no response; with kMax, products taken in 64
  // bits would also wrap, so that row guards the arithmetic too.
  const Case cases[] = {
      {{22800, 11400, 5700, 22800}, true},
      {{20000, 13000, 5200, 20000}, true},   // p2 exactly 13/20 of p1
      {{20000, 13001, 5200, 20000}, false},  // one more
      {{20000, 12000, 5200, 28000}, true},   // p4 exactly 1.4 p1
      {{20000, 12000, 5200, 28001}, false},
      {{20000, 12000, 5200, 16000}, true},  // p4 exactly 0.8 p1
      {{20000, 12000, 5200, 15999}, false},
      {{20000, 12000, 9601, 20000}, false},  // p3 above 0.8 p2 and the range
      {{11399, 5700, 2850, 11400}, false},   // p1 below its range
      {{15000, 9750, 6000, 15000}, true},    // p3 exactly 0.4 p1
      {{15000, 9750, 6001, 15000}, false},
      {{kMax, kMax, kMax, kMax}, false},
      {{0, 0, 0, 0}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bitrate_response_effective(c.observed), c.effective)
        << c.observed[0] << " " << c.observed[1] << " " << c.observed[2] << " " << c.observed[3];
  }
  // Bytes times 8 over milliseconds gives kilobits per second: 437500 * 8 / 3500 = 1000.
  EXPECT_EQ(observed_kbps(437500, 3500), 1000u);
  // A duration of zero counts as 1 ms, which avoids a division by zero: 1000 * 8 / 1 = 8000.
  EXPECT_EQ(observed_kbps(1000, 0), 8000u);
  // The result stays at the maximum where the multiplication by 8 would overflow.
  EXPECT_EQ(observed_kbps(std::numeric_limits<uint64_t>::max(), 1),
            std::numeric_limits<uint64_t>::max());
}

TEST(Characterization, VerdictsAndReport) {
  EXPECT_EQ(characterization_verdict(false, true, true),
            "bitrate is not advertised mutable in PLAYING");
  // The arguments are mutability, continuity and response, and the first that fails names the
  // verdict; here the failed response goes unmentioned.
  EXPECT_EQ(characterization_verdict(true, false, false),
            "live mutation interrupted encoded or receiver continuity");
  EXPECT_EQ(characterization_verdict(true, true, false),
            "encoded output did not follow the requested bitrate changes");
  EXPECT_EQ(characterization_verdict(true, true, true),
            "live mutation passed the bounded characterization");

  CharacterizationReport report;
  report.encoder = "x265enc";
  report.bitrate_mutable_in_playing = false;
  const std::array<uint64_t, 4> observed = {22800, 11400, 5700, 22800};
  for (size_t i = 0; i < 4; ++i) {
    auto phase = good_phase();
    phase.requested_bitrate_kbps = phase.applied_bitrate_kbps = kPhaseBitratesKbps[i];
    phase.observed_video_kbps = observed[i];
    phase.continuous = phase_continuous(phase);
    report.phases.push_back(phase);
  }
  judge(report);
  // The measured response can be good while the report is still unsafe, because mutability alone
  // blocks it.
  EXPECT_TRUE(report.bitrate_response_effective);
  EXPECT_FALSE(report.safe_for_live_budgeting);
  EXPECT_EQ(report.verdict, "bitrate is not advertised mutable in PLAYING");
  report.bitrate_mutable_in_playing = true;
  // Judging the same report again replaces the earlier verdict.
  judge(report);
  EXPECT_TRUE(report.safe_for_live_budgeting);

  // Shortens the expected JSON to one phase. judge() is not run again, so the results still come
  // from all four.
  report.phases.resize(1);
  // Gives the output one number and, in the receiver, one null for the same key.
  report.phases[0].encoded.first_keyframe_after_phase_start_ms = 12;
  EXPECT_EQ(
      report_json(report),
      R"({"encoder":"x265enc","bitrate_mutable_in_playing":true,"resolution":"1920x1080",)"
      R"("frame_rate":60,"phase_duration_ms":3500,"phases":[{"requested_bitrate_kbps":22800,)"
      R"("applied_bitrate_kbps":22800,"property_set_ms":3,"observed_video_kbps":22800,)"
      R"("encoded":{"frames":200,"bytes":5000000,"keyframes":1,"keyframe_bursts":0,)"
      R"("first_keyframe_after_phase_start_ms":12,"max_gap_ms":40,"silent_ms":20},)"
      R"("receiver":{"frames":200,"bytes":0,"keyframes":0,"keyframe_bursts":0,)"
      R"("first_keyframe_after_phase_start_ms":null,"max_gap_ms":40,"silent_ms":20},)"
      R"("state_changes":{"pipeline":0,"encoder":0},"keyframe_near_mutation":false,)"
      R"("continuous":true}],"bitrate_response_effective":true,"safe_for_live_budgeting":true,)"
      R"("verdict":"live mutation passed the bounded characterization"})");
}

TEST(PumpBus, CountsStateChangesAndEndsOnEosOrError) {
  ASSERT_TRUE(init_gstreamer());
  auto pipeline = new_characterization_pipeline();
  EXPECT_EQ(std::string(GST_OBJECT_NAME(pipeline.get())), "bitrate-characterization");
  // Three buffers bring the stream to its end soon after it starts playing. The identity element
  // takes the encoder's place, since the pump just needs an element whose state messages it can
  // count.
  auto bin = gst::take_floating(gst_parse_bin_from_description(
      "videotestsrc num-buffers=3 ! identity name=characterize-encoder ! fakesink", TRUE, nullptr));
  ASSERT_TRUE(bin);
  ASSERT_TRUE(gst_bin_add(GST_BIN(pipeline.get()), bin.get()));
  gst::Element encoder(gst_bin_get_by_name(GST_BIN(bin.get()), "characterize-encoder"));
  gst::Bus bus(gst_element_get_bus(pipeline.get()));
  ASSERT_TRUE(gst::set_state_and_wait(pipeline.get(), GST_STATE_PAUSED));
  // A paused pipeline does not post EOS, so the pump runs to this deadline and returns the changes
  // that were already waiting on the bus.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  auto changes = pump_bus_until(bus.get(), deadline, pipeline.get(), encoder.get());
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->pipeline, 2u);  // NULL to READY to PAUSED
  EXPECT_EQ(changes->encoder, 2u);

  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  // Five seconds is an upper bound; EOS ends the pump sooner, and as an error, because the stream
  // must not end during a measurement.
  auto eos = pump_bus_until(bus.get(), std::chrono::steady_clock::now() + std::chrono::seconds(5),
                            pipeline.get(), encoder.get());
  ASSERT_FALSE(eos);
  EXPECT_EQ(eos.error().message(), "pipeline reached EOS during characterization");

  GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "broken");
  gst_element_post_message(encoder.get(),
                           gst_message_new_error(GST_OBJECT(encoder.get()), error, nullptr));
  // The message holds its own copy of the error, so this one is still ours to free.
  g_error_free(error);
  auto failed =
      pump_bus_until(bus.get(), std::chrono::steady_clock::now(), pipeline.get(), encoder.get());
  ASSERT_FALSE(failed);
  // The parentheses hold the debug text, which is empty because the message was made with none.
  EXPECT_EQ(failed.error().message(), "broken ()");
  // GStreamer requires elements to be in the NULL state before their last reference goes.
  EXPECT_TRUE(gst::set_state_and_wait(pipeline.get(), GST_STATE_NULL));
}

TEST(StopWorker, ExitedAndRunning) {
  auto exited = process::spawn("/bin/true", {});
  ASSERT_TRUE(exited);
  // Gives the child time to exit, so that stopping meets a process that has already ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(stop_characterization_worker(*exited, "x265enc"));

  // Left alone this child would run for 30 s, so returning within 2 s shows that it was ended and
  // not waited out.
  auto running = process::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(running);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop_characterization_worker(*running, "x265enc"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  auto again = running->try_wait();
  EXPECT_FALSE(again);  // already reaped
}

}  // namespace
}  // namespace zorvel
