// A session description from the other peer, checked before webrtcbin sees it: the first byte
// picks the kind ("offer", "answer" or another word), the rest is the description.
#include <gst/gst.h>

#include "app/webrtc/negotiation.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gst_init(nullptr, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kKinds[] = {"offer", "answer", "pranswer"};
  const std::string_view kind = kKinds[data[0] % 3];
  const std::string_view sdp = fuzz::text(data + 1, size - 1);
  auto description = parse_session_description(sdp, kind);
  if (!description) {
    const std::string message = description.error().message();
    FUZZ_CHECK(message == "malformed SDP" || message == "unknown SDP type 'pranswer'");
    return 0;
  }
  FUZZ_CHECK(kind != "pranswer");
  (void)session_description_text(description->get());
  return 0;
}
