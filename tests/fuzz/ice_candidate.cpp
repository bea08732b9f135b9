// ICE candidate lines from the other peer, reduced to their route kind: every line gets a
// classification within the four fields' ranges, and a line that is not a candidate says
// nothing else.
#include "app/ice_candidate.h"

#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line = fuzz::text(data, size);
  const IceCandidateInfo info = classify_ice_candidate(line);
  FUZZ_CHECK(info.line <= IceCandidateInfo::kInvalid);
  if (info.is_candidate()) {
    FUZZ_CHECK(info.family <= static_cast<uint8_t>(IceAddressFamily::Unknown));
    FUZZ_CHECK(info.kind <= static_cast<uint8_t>(IceCandidateKind::Unknown));
    FUZZ_CHECK(info.scope <= static_cast<uint8_t>(IceAddressScope::Unknown));
  } else {
    FUZZ_CHECK(info.family == 0 && info.kind == 0 && info.scope == 0);
  }
  if (line.size() > kMaxIceCandidateBytes) FUZZ_CHECK(info == IceCandidateInfo::invalid());
  const auto [family, scope] = classify_candidate_address(line);
  FUZZ_CHECK(family <= IceAddressFamily::Unknown && scope <= IceAddressScope::Unknown);
  return 0;
}
