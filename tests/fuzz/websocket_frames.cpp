// The relay's frame reader over client bytes, read in one piece and again as they trickle in:
// both readings must give the same events, and every event must keep the reader's promises.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/text.h"
#include "signal/relay.h"
#include "signal/websocket.h"
#include "tests/fuzz/fuzz.h"

namespace {

using zorvel::WsEvent;

struct Seen {
  WsEvent::Kind kind;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Reads the wire as the relay does: bytes arrive `step` at a time (all at once for 0), consumed
// bytes leave the buffer, and a fault ends the connection.
std::vector<Seen> read_all(std::string_view wire, size_t step) {
  zorvel::WsReader reader(zorvel::kMaxMessageBytes);
  std::vector<Seen> seen;
  std::string buffer;
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    const WsEvent event = reader.next(buffer.data(), buffer.size(), used);
    FUZZ_CHECK(used <= buffer.size());
    if (event.kind == WsEvent::Kind::NeedMore) {
      // Fragments already joined are consumed although no event came of them yet.
      buffer.erase(0, used);
      if (fed == wire.size()) return seen;
      const size_t more = step == 0 ? wire.size() - fed : std::min(step, wire.size() - fed);
      buffer.append(wire.substr(fed, more));
      fed += more;
      continue;
    }
    seen.push_back(Seen{event.kind, std::string(event.payload)});
    switch (event.kind) {
      case WsEvent::Kind::Text:
        FUZZ_CHECK(zorvel::valid_utf8(event.payload));
        FUZZ_CHECK(event.payload.size() <= zorvel::kMaxMessageBytes);
        break;
      case WsEvent::Kind::Binary:
        FUZZ_CHECK(event.payload.size() <= zorvel::kMaxMessageBytes);
        break;
      case WsEvent::Kind::Ping:
      case WsEvent::Kind::Pong:
        FUZZ_CHECK(event.payload.size() <= 125);
        break;
      case WsEvent::Kind::Close:
        FUZZ_CHECK(event.payload.size() <= 125 && event.payload.size() != 1);
        break;
      default:
        break;
    }
    if (event.kind == WsEvent::Kind::Fault || event.kind == WsEvent::Kind::Close) return seen;
    buffer.erase(0, used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte says how the bytes trickle in; the rest is the wire.
  const size_t step = 1 + data[0] % 16;
  const std::string_view wire = zorvel::fuzz::text(data + 1, size - 1);
  const auto whole = read_all(wire, 0);
  const auto trickled = read_all(wire, step);
  FUZZ_CHECK(whole == trickled);
  return 0;
}
