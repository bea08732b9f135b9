// The relay's frame reader over client bytes, read in one piece and again as they trickle in:
// both readings must give the same events, and every event must keep the reader's promises.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/text.h"
#include "signal/relay.h"
#include "signal/websocket.h"
#include "tests/fuzz/fuzz.h"

namespace {

using zorvel::WsEvent;

// The events of one reading, their payloads joined: one allocation for the lot rather than one
// per event keeps the small frames' inputs fast.
struct Seen {
  std::vector<std::pair<WsEvent::Kind, size_t>> events;  // kind and payload size
  std::string payloads;
  bool operator==(const Seen&) const = default;
};

// Reads the wire as the relay does: bytes arrive `step` at a time (all at once for 0), consumed
// bytes are skipped and only dropped from the buffer when more must be read (dropping them after
// every event would make an input of many small frames quadratic), and a fault ends the
// connection.
Seen read_all(std::string_view wire, size_t step) {
  zorvel::WsReader reader(zorvel::kMaxMessageBytes);
  Seen seen;
  std::string buffer;
  size_t begin = 0;
  size_t fed = 0;
  for (;;) {
    size_t used = 0;
    const WsEvent event = reader.next(buffer.data() + begin, buffer.size() - begin, used);
    FUZZ_CHECK(used <= buffer.size() - begin);
    // Fragments already joined are consumed although no event came of them yet.
    begin += used;
    if (event.kind == WsEvent::Kind::NeedMore) {
      if (fed == wire.size()) return seen;
      buffer.erase(0, begin);
      begin = 0;
      const size_t more = step == 0 ? wire.size() - fed : std::min(step, wire.size() - fed);
      buffer.append(wire.substr(fed, more));
      fed += more;
      continue;
    }
    seen.events.emplace_back(event.kind, event.payload.size());
    seen.payloads.append(event.payload);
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
