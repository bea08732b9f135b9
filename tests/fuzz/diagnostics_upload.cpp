// The body of "POST /diagnostics": what the reader and the upload checks let through is stored as
// an envelope, which must read back as the same report and logs.
#include "signal/diagnostics.h"
#include "signal/json.h"
#include "signal/store/diagnostics.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

namespace {

const json::Value* member(const json::Value& value, std::string_view key) {
  const auto* object = value.object();
  if (object == nullptr) return nullptr;
  for (const auto& m : *object) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto request = parse_upload_request(fuzz::text(data, size));
  if (!request || !validate_upload(*request)) return 0;
  FUZZ_CHECK(request->report.size() <= kMaxReportBytes);
  FUZZ_CHECK(request->logs.size() <= kMaxUploadLogs);
  for (const auto& log : request->logs) {
    // A log's name goes into what is stored: it must stay a plain file name.
    FUZZ_CHECK(log.name.find_first_of("/\\\"") == std::string::npos);
    FUZZ_CHECK(log.contents.size() <= kMaxLogBytes);
  }

  const DiagnosticsEnvelope envelope{
      .received_at_unix_ms = 1, .account_id_hash = "0a", .request = *request};
  const auto stored = json::parse(encode_envelope(envelope));
  FUZZ_CHECK(stored.has_value());
  const json::Value* stored_request = member(*stored, "request");
  FUZZ_CHECK(stored_request != nullptr);
  const json::Value* report = member(*stored_request, "report");
  FUZZ_CHECK(report != nullptr && report->string() && *report->string() == request->report);
  const json::Value* logs = member(*stored_request, "logs");
  FUZZ_CHECK(logs != nullptr && logs->array() && logs->array()->size() == request->logs.size());
  for (size_t i = 0; i < request->logs.size(); ++i) {
    const json::Value* contents = member((*logs->array())[i], "contents");
    FUZZ_CHECK(contents != nullptr && contents->string() &&
               *contents->string() == request->logs[i].contents);
  }
  return 0;
}
