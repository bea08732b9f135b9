// The friends service's record readers, on client bodies (a change) and on stored texts (an
// identity, a relationship): what they accept they write back in a form they read the same.
#include "signal/social/records.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  (void)read_change(text);
  if (auto identity = read_identity(text)) {
    const auto again = read_identity(identity_json(*identity));
    FUZZ_CHECK(again && *again == *identity);
  }
  if (auto relationship = read_relationship(text)) {
    const auto again = read_relationship(relationship_json(*relationship));
    FUZZ_CHECK(again && *again == *relationship);
  }
  return 0;
}
