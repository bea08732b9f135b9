// The characterisation commands through the real program. Run alone (see tests/CMakeLists.txt):
// the worker loads every core for about 16 s and its timing rules must not see other tests.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/encoder_characterization.h"
#include "tests/support/child.h"

namespace zorvel {
namespace {

TEST(CharacterizeCommand, NamesAreCheckedExactly) {
  const std::string expected =
      "Error: unsupported characterization encoder 'X265ENC' (expected vah265enc or nvh265enc or "
      "x265enc)\n";
  auto parent = test::run_zorvel({"characterize-bitrate", "--encoder", "X265ENC"});
  EXPECT_EQ(parent.status, 1);
  EXPECT_EQ(parent.err, expected);
  auto worker = test::run_zorvel({"characterize-bitrate-worker", "--encoder", "X265ENC"});
  EXPECT_EQ(worker.status, 1);
  EXPECT_EQ(worker.err, expected);
}

// A supported name that is not installed still gets its worker, which fails the gate.
TEST(CharacterizeCommand, MissingEncoderFailsTheGate) {
  auto result = test::run_zorvel({"characterize-bitrate", "--encoder", "nvh265enc"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: encoder 'nvh265enc' is unavailable\n"
            "[bitrate-characterization] nvh265enc: failed the safety gate\n"
            "Error: live bitrate mutation is not safe across the available H.265 encoders; host "
            "budgeting remains disabled\n");
}

// The software encoder cannot keep 1080p60 snow continuous here: the worker reports all four
// phases and fails, and the parent turns that into its final error.
TEST(CharacterizeCommand, SlowEncoderIsNotSafe) {
  auto result = test::run_zorvel({"characterize-bitrate", "--encoder", "x265enc"});
  EXPECT_EQ(result.status, 1);
  ASSERT_EQ(result.out.rfind(kReportPrefix, 0), 0u) << result.out << result.err;
  ASSERT_EQ(result.out.find('\n'), result.out.size() - 1);
  const auto report = boost::json::parse(
      std::string_view(result.out)
          .substr(kReportPrefix.size(), result.out.size() - 1 - kReportPrefix.size()));
  const auto& object = report.as_object();
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"encoder", "bitrate_mutable_in_playing", "resolution",
                                            "frame_rate", "phase_duration_ms", "phases",
                                            "bitrate_response_effective", "safe_for_live_budgeting",
                                            "verdict"}));
  EXPECT_EQ(object.at("encoder"), "x265enc");
  EXPECT_EQ(object.at("safe_for_live_budgeting"), false);
  const auto& phases = object.at("phases").as_array();
  ASSERT_EQ(phases.size(), 4u);
  for (size_t i = 0; i < phases.size(); ++i) {
    EXPECT_EQ(phases[i].at("requested_bitrate_kbps").to_number<uint64_t>(), kPhaseBitratesKbps[i]);
    EXPECT_EQ(phases[i].at("receiver").at("first_keyframe_after_phase_start_ms"), nullptr);
  }
  EXPECT_EQ(phases[0].at("property_set_ms"), 0);
  EXPECT_EQ(result.err,
            "Error: 'x265enc' is not safe for live bitrate budgeting\n"
            "[bitrate-characterization] x265enc: failed the safety gate\n"
            "Error: live bitrate mutation is not safe across the available H.265 encoders; host "
            "budgeting remains disabled\n");
}

}  // namespace
}  // namespace zorvel
