#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signal/auth.h"
#include "signal/http.h"
#include "signal/rooms.h"

namespace zorvel {

// The relay's WebSocket session: "/ws" connections from their opening handshake to their end,
// their frames, rate limit and messages. What a message does to the rooms is the room table's
// (signal/rooms.h).

// ---- Limits of the relay protocol. ----
inline constexpr size_t kWsConnectionLimit = 512;
inline constexpr size_t kMaxMessageBytes = 65536;
inline constexpr uint64_t kRateLimitFrames = 256;
inline constexpr std::chrono::seconds kRateWindow{10};

// ---- Texts. ----
inline constexpr std::string_view kRoomClosedLine = "[signal] room closed";
inline constexpr std::string_view kRateLimitExceeded = "signalling rate limit exceeded";
std::string bad_message_text(std::string_view reason);
std::string peer_disconnected_line(std::string_view reason);

struct RateWindow {
  uint64_t count = 0;
  std::chrono::steady_clock::time_point window_start;
};

class RelaySession;

// Connections with frames waiting to be written: one write each, however many messages reached
// them meanwhile. While a connection handles what it read (`batching`), the list is written out
// when it is done; otherwise one handler, posted once, writes it at the end of the loop's turn.
struct PendingWrites {
  std::vector<std::shared_ptr<RelaySession>> sessions;
  bool batching = false;
  bool posted = false;
};

// The relay's share of the server state: the room table, the connections waiting to be written
// and the sign-in share for the `authenticate` message. They live as long as the relay; the
// session uses them from the relay's one event loop only.
struct RelayShare {
  Rooms* rooms = nullptr;
  PendingWrites* writes = nullptr;
  AuthShare auth;
};

// The answer that refuses a request for "GET /ws" as an opening handshake, or nothing when it
// is one.
std::optional<HttpResponse> upgrade_refusal(const HttpRequestHead& head);

// Handler of "GET /ws": checks the opening handshake, takes a connection permit and hands the
// socket, with the bytes already read past the request, to a relay session of its own, which
// answers 101 itself. client: whom the connection comes from, as the per-client limits count it.
// Returns the refusal, or nothing when the socket was taken over.
std::optional<HttpResponse> ws_handler(const HttpRequestHead& head, RelayShare share,
                                       beast::tcp_stream& stream, beast::flat_buffer& read_ahead,
                                       std::string client);

// Permits of the process-wide connection limit that are free now (for tests and the benchmark).
size_t ws_permits_available();

}  // namespace zorvel
