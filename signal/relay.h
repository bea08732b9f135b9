#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/async.h"
#include "signal/http.h"

namespace zorvel {

struct ServerState;

// ---- Limits of the relay protocol. ----
inline constexpr size_t kWsConnectionLimit = 512;
inline constexpr size_t kMaxMessageBytes = 65536;
inline constexpr size_t kOutgoingCapacity = 64;
inline constexpr uint64_t kRateLimitFrames = 256;
inline constexpr std::chrono::seconds kRateWindow{10};
inline constexpr size_t kMaxViewers = 16;
// Bounds the opening handshake and a close that the peer starts but never completes, so such a
// peer cannot hold a connection permit for ever.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{30};

// ---- Texts. ----
inline constexpr std::string_view kStreamEnded = "The stream ended";
inline constexpr std::string_view kStreamFull = "stream is full";
inline constexpr std::string_view kRoomClosedLine = "[signal] room closed";
inline constexpr std::string_view kRateLimitExceeded = "signalling rate limit exceeded";
inline constexpr std::string_view kRoleChange = "peer attempted to change signalling role";
inline constexpr std::string_view kNotInRoom = "message before joining a room";
std::string no_stream_text(std::string_view code);
std::string bad_message_text(std::string_view reason);
std::string peer_disconnected_line(std::string_view reason);

// Why a push onto a peer's outgoing queue failed.
enum class PushError { Full, Closed };
// "no available capacity" or "channel closed".
std::string_view push_error_text(PushError error);

// One connection's outgoing queue: 64 places, any number of producers, one consumer (the
// connection's writer). A place is freed when the writer takes the message, before it writes.
// Once the consumer has gone every push fails as closed.
class OutgoingQueue {
 public:
  std::expected<void, PushError> push(std::string message);
  // The next message, or nothing once the queue is closed.
  asio::awaitable<std::optional<std::string>> next();
  // The consumer is gone: refuse every later push, drop what waits and wake the consumer.
  void close();

 private:
  std::mutex mutex_;
  std::deque<std::string> items_;
  bool closed_ = false;
  std::move_only_function<void()> waiter_;
};

// A watched boolean that only ever turns true; every setting wakes the one watcher (the
// connection's loop), which is woken through the callback it installs.
class CloseFlag {
 public:
  void set();
  bool is_set() const { return value_.load(std::memory_order_acquire); }
  void watch(std::function<void()> on_set);

 private:
  std::atomic<bool> value_{false};
  std::mutex mutex_;
  std::function<void()> on_set_;
};

// The sending side of one relay connection: its outgoing queue and its close flag. Clones
// share both.
struct PeerHandle {
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<CloseFlag> close_flag;

  // Appends without waiting; on failure sets this peer's close flag first.
  std::expected<void, PushError> send(std::string message) const;
  // The same append, leaving the close flag alone.
  std::expected<void, PushError> push(std::string message) const {
    return outgoing->push(std::move(message));
  }
  bool same_connection(const PeerHandle& other) const { return outgoing == other.outgoing; }
};

// ---- Rooms. ----

struct Room {
  std::vector<std::string> visible_to;
  std::string diagnostic_session;
  std::optional<std::string> host_name;
  std::optional<std::string> host_id;
  std::optional<std::string> host_avatar;
  std::unordered_map<std::string, PeerHandle> viewers;
  PeerHandle host;
};

using RoomMap = std::unordered_map<std::string, Room>;
// The room table: room code to room, behind one asynchronous mutex.
using Rooms = std::shared_ptr<AsyncGuarded<RoomMap>>;

inline constexpr std::string_view kRoomCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A fresh code ("ABC-234"), unique in the map, under which the room is inserted. The caller
// holds the table's lock.
std::string allocate_room_code(RoomMap& rooms, Room room);
std::string draw_room_code();
// Eight lower-case hex digits.
std::string draw_peer_id();
// Thirty-two lower-case hex digits.
std::string draw_diagnostic_session();
// Trims Unicode white space at both ends and upper-cases ASCII letters.
std::string normalise_room_code(std::string_view code);

// ---- Connections. ----

struct HostRole {
  std::string code;
};
struct ViewerRole {
  std::string code;
  std::string peer;
};
using PeerRole = std::variant<HostRole, ViewerRole>;

// A push from a viewer onto its host's queue. A full host is left alone; a host whose writer
// has gone has its close flag set too, so its room cannot keep swallowing its viewers'
// messages.
std::expected<void, PushError> push_to_host(const Room& room, std::string message);

// The room of a viewer connection while it still is a viewer of that very room (a code can be
// handed out again once its room has closed); nothing otherwise.
Room* viewer_room(RoomMap& rooms, const ViewerRole& viewer, const PeerHandle& own);

struct RateWindow {
  uint64_t count = 0;
  std::chrono::steady_clock::time_point window_start;
};

// Handler of "GET /ws": checks the opening handshake, takes a connection permit and hands the
// socket, with the bytes already read past the request, to a relay connection task of its own.
// Returns the refusal, or nothing when the socket was taken over (the task then answers 101
// itself).
std::optional<HttpResponse> ws_handler(const HttpRequestHead& head, const ServerState& state,
                                       beast::tcp_stream& stream, beast::flat_buffer& read_ahead);

// Permits of the process-wide connection limit that are free now (for tests and the benchmark).
size_t ws_permits_available();

}  // namespace zorvel
