/*
 * Feeds ICE candidate lines through both directions of the exchange and checks the diagnostic
 * records and outgoing signals they leave. One table drives two passes: the first sends each row
 * through a fresh webrtcbin and adds up the records to expect, the second reads the log once and
 * sorts the events back to their rows. The row index ties the passes together, serving as role
 * name and media line number.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/gst/handles.h"
#include "app/ice_candidate.h"
#include "app/media_commands.h"
#include "app/media_diagnostics/writer.h"
#include "app/webrtc/negotiation.h"
#include "tests/support/media_log.h"

namespace zorvel {
namespace {

// Registered during static initialisation, before the tests run. Google Test takes ownership of
// the environment, so nothing here frees it.
const auto* const kMediaLog = ::testing::AddGlobalTestEnvironment(new test::MediaLogEnvironment);

constexpr const char* kHostCandidate = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";

// Every candidate, local or remote, leaves its records in a fixed order: what it is first, then
// what became of it.
TEST(IceExchange, RecordsComeInTheirOrderAndLocalLinesAreSentUnchanged) {
  ASSERT_TRUE(init_gstreamer());
  struct Row {
    const char* name;
    bool local;
    std::string line;
    bool queue_open;  // local only: whether the relay client still takes messages
    std::vector<std::string> actions;
  };
  const std::vector<Row> rows = {
      {"local candidate", true, kHostCandidate, true, {"gathered", "signalled"}},
      {"local end of candidates", true, "", true, {"end-of-candidates", "signalled"}},
      {"local invalid line", true, "not a candidate", true, {"invalid", "signalled"}},
      {"local after the relay client stopped",
       true,
       kHostCandidate,
       false,
       {"gathered", "signalling-closed"}},
      {"remote candidate", false, kHostCandidate, true, {"signalled", "submitted"}},
      {"remote end of candidates",
       false,
       "a=end-of-candidates",
       true,
       {"end-of-candidates", "submitted"}},
      {"remote line too long", false, std::string(9000, 'a'), true, {"invalid"}},
  };
  std::size_t expected_events = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    gst::Element webrtcbin(gst::take_floating(gst_element_factory_make("webrtcbin", nullptr)));
    ASSERT_TRUE(webrtcbin);
    const DiagnosticsRole role("ice-row-" + std::to_string(i));
    const auto mline = static_cast<guint>(i);
    if (row.local) {
      // The handler holds its own share of the vector, so the closure stays valid for as long as
      // the element keeps it.
      auto sent = std::make_shared<std::vector<Signal>>();
      connect_ice_candidate_handler(
          webrtcbin.get(),
          [sent, open = row.queue_open](Signal message) {
            // Recording comes before the answer, so a refused message is captured too: the row
            // with the closed queue still finds one entry here.
            sent->push_back(std::move(message));
            return open;
          },
          "viewer-peer", role);
      g_signal_emit_by_name(webrtcbin.get(), "on-ice-candidate", mline, row.line.c_str());
      // Signal emission runs the handler on this thread, so the message is there once the call
      // returns.
      ASSERT_EQ(sent->size(), 1u);
      const auto* ice = std::get_if<Signal::Ice>(&sent->front().value);
      ASSERT_TRUE(ice);
      EXPECT_EQ(*ice, (Signal::Ice{"viewer-peer", mline, row.line}));
    } else {
      add_remote_ice_candidate(webrtcbin.get(), mline, row.line, role);
    }
    expected_events += row.actions.size();
  }

  // The total is 13 for this table: six rows leave two records, and the overlong line leaves just
  // one because it is not submitted.
  const auto events = test::media_log_events({"ice-candidate"}, expected_events);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    std::vector<std::string> actions;
    for (const auto& event : events) {
      if (event.at("role").as_string() != ("ice-row-" + std::to_string(i)).c_str()) continue;
      const auto& payload = event.at("payload").as_object();
      actions.emplace_back(payload.at("action").as_string());
      EXPECT_EQ(payload.at("direction").as_string(), row.local ? "local" : "remote");
      EXPECT_EQ(payload.at("mline").to_number<std::size_t>(), i);
      // A line that is no candidate has no address to classify, so both its kind and its scope
      // must read unknown.
      const bool candidate = row.line == kHostCandidate;
      EXPECT_EQ(payload.at("kind").as_string(), candidate ? "host" : "unknown");
      EXPECT_EQ(payload.at("scope").as_string(), candidate ? "loopback" : "unknown");
    }
    EXPECT_EQ(actions, row.actions);
  }
}

}  // namespace
}  // namespace zorvel
