// A test program that runs zorvel's real entry path (context from the environment, the command,
// the log's close, the error report and exit status) with a scripted command in place of the
// real one: it records ZORVEL_TEST_EVENTS media events of every kind, then fails with
// ZORVEL_TEST_FAIL when that is set.
#include <charconv>
#include <string>

#include "app/ice_candidate.h"
#include "app/main.h"
#include "app/media_diagnostics/writer.h"
#include "platform/env.h"

namespace {

zorvel::Result<> scripted_command(zorvel::Cli /*cli*/) {
  using namespace zorvel;
  unsigned events = 0;
  if (auto text = env_text("ZORVEL_TEST_EVENTS")) {
    std::from_chars(text->data(), text->data() + text->size(), events);
  }
  const DiagnosticsRole role("host-viewer-1");
  for (unsigned i = 0; i < events; ++i) {
    switch (i % 4) {
      case 0:
        record_media_event(
            "test-event", "host",
            json::Fragment{json::Writer().begin_object().key("seq").number(i).end_object().take()});
        break;
      case 1:
        record_state_event("connection-state", "watch", "connected");
        break;
      case 2:
        if (auto writer = media_diagnostics_writer()) {
          record_operation_event(*writer, "operation-finished", "watch",
                                 OperationRecord{.operation = "element-create",
                                                 .element = "decoder",
                                                 .factory = "avdec_h264",
                                                 .duration_ms = 3,
                                                 .success = true});
        }
        break;
      default:
        record_ice_candidate(role, IceDirection::Remote, IceCandidateAction::Submitted, 0,
                             classify_ice_candidate("candidate:1 1 udp 7 10.0.0.1 9 typ host"));
    }
  }
  if (auto failure = env_text("ZORVEL_TEST_FAIL")) return fail(*failure);
  return {};
}

}  // namespace

int main(int argc, char** argv) { return zorvel::zorvel_main(argc, argv, scripted_command); }
