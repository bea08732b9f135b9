// The relay's two readers of a frame must agree: where the fast path forwards a `sdp` or `ice`
// message without building it, the full reader must read the same message, and the forwarded
// text must be the one the relay writes for that message on the slow path.
#include <string>

#include "platform/text.h"
#include "signal/signal.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

namespace {

// A peer id as the relay makes them, and one that needs escaping.
constexpr std::string_view kPeers[] = {"3f2a9c1e", "a\"b\\c\n"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  // Frames reach both readers only once the frame reader found them valid UTF-8.
  if (!valid_utf8(text)) return 0;
  const auto view = read_routed(text);
  const auto parsed = parse_signal(text);
  if (parsed) {
    // Whatever the full reader accepts, it writes back as a text it reads the same.
    const std::string encoded = encode_signal(*parsed);
    const auto again = parse_signal(encoded);
    FUZZ_CHECK(again && *again == *parsed);
  }
  if (!view) return 0;
  FUZZ_CHECK(parsed.has_value());
  Signal message = *parsed;
  auto* sdp = message.get<Signal::Sdp>();
  auto* ice = message.get<Signal::Ice>();
  FUZZ_CHECK(view->ice ? ice != nullptr : sdp != nullptr);

  // To a viewer: the message goes on with its own peer, as the host wrote it.
  {
    std::string out(routed_size(*view, view->peer), '\0');
    write_routed(out.data(), *view, view->peer);
    FUZZ_CHECK(out == encode_signal(message));
  }
  // To the host: the viewer's id in place of the peer. The fast path takes the peer as a JSON
  // string's contents, so it is escaped here as the writer escapes it.
  for (const std::string_view peer : kPeers) {
    std::string escaped = encode_signal(Signal::ViewerLeft{std::string(peer)});
    // {"type":"viewerleft","peer":"..."} -> the string's escaped contents.
    const size_t open = escaped.find(R"("peer":")") + 8;
    escaped = escaped.substr(open, escaped.size() - open - 2);
    if (sdp) sdp->peer = std::string(peer);
    if (ice) ice->peer = std::string(peer);
    std::string out(routed_size(*view, escaped), '\0');
    write_routed(out.data(), *view, escaped);
    FUZZ_CHECK(out == encode_signal(message));
    const auto reread = parse_signal(out);
    FUZZ_CHECK(reread && *reread == message);
  }
  return 0;
}
