// The relay's address as `host`, `watch` and `login` read it: the WebSocket target, the HTTP
// base and a route under it.
#include "app/auth.h"
#include "signal/client.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view url = fuzz::text(data, size);
  if (auto target = read_relay_url(url)) {
    FUZZ_CHECK(!target->host_header.empty());
    FUZZ_CHECK(target->target.starts_with('/') || target->target.starts_with('?'));
  } else {
    FUZZ_CHECK(!target.error().empty());
  }
  const std::string base = relay_http_base(url);
  (void)relay_route_url(base, "/auth/poll", "state=abc");
  (void)relay_route_url(base, "/friends");
  return 0;
}
