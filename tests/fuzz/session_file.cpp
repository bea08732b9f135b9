// The saved session file and the relay's answers to `login`: what the session reader accepts
// is saved again as a text it reads the same.
#include "app/auth.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto session = parse_session(text)) {
    const auto again = parse_session(session_text(*session));
    FUZZ_CHECK(again && *again == *session);
  }
  (void)parse_start_response(text);
  (void)parse_poll_body(text);
  return 0;
}
