#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/bounded_queue.h"
#include "platform/error.h"
#include "signal/auth.h"
#include "signal/signal.h"
#include "signal/websocket.h"

namespace zorvel {

// The room table of the relay and the sending side of its connections. Everything here is plain
// data of the relay's one event loop: it is only ever touched from that loop's thread, so it
// takes no lock, and routing a message is a function call.

inline constexpr size_t kOutgoingCapacity = 64;
inline constexpr size_t kMaxViewers = 16;

inline constexpr std::string_view kStreamEnded = "The stream ended";
inline constexpr std::string_view kStreamFull = "stream is full";
inline constexpr std::string_view kRoleChange = "peer attempted to change signalling role";
inline constexpr std::string_view kNotInRoom = "message before joining a room";
std::string no_stream_text(std::string_view code);

// "no available capacity" or "channel closed".
std::string_view push_error_text(PushError error);

// One connection's outgoing messages, each already framed: up to 64 wait for the connection's
// writer, which takes them all at once and sends them in one write. A place is freed when the
// writer takes the message. Once the writer has gone every push fails as closed.
using OutgoingQueue = BoundedQueue<std::string>;

// A boolean that only ever turns true; the first setting calls the watcher that the
// connection installed (it stops the connection's reading).
class CloseFlag {
 public:
  void set();
  bool is_set() const { return value_; }
  void watch(std::function<void()> on_set) { on_set_ = std::move(on_set); }

 private:
  bool value_ = false;
  std::function<void()> on_set_;
};

// The sending side of one relay connection: its outgoing queue and its close flag. Copies share
// both.
struct PeerHandle {
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<CloseFlag> close_flag;

  // A new connection's handle: an empty queue and a flag not set.
  static PeerHandle create();

  // Appends without waiting; on failure sets this peer's close flag first.
  std::expected<void, PushError> send(std::string_view message) const;
  // The same append, leaving the close flag alone.
  std::expected<void, PushError> push(std::string_view message) const;
  bool same_connection(const PeerHandle& other) const { return outgoing == other.outgoing; }
};

// Hashes texts of any kind, so that a map keyed by std::string is searched with a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct Room {
  std::vector<std::string> visible_to;
  std::string diagnostic_session;
  std::optional<std::string> host_name;
  std::optional<std::string> host_id;
  std::optional<std::string> host_avatar;
  std::unordered_map<std::string, PeerHandle, TextHash, std::equal_to<>> viewers;
  PeerHandle host;
  // Expires with the room, so that a member keeping a pointer to its room can tell that the
  // pointer still holds without looking the room up again for every message.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};

// The room table: room code to room. Owned by the relay's state and read in place by presence.
using RoomMap = std::unordered_map<std::string, Room>;
using Rooms = RoomMap;

inline constexpr std::string_view kRoomCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A fresh code ("ABC-234"), unique in the map, under which the room is inserted.
std::string allocate_room_code(RoomMap& rooms, Room room);
std::string draw_room_code();
// Eight lower-case hex digits.
std::string draw_peer_id();
// Thirty-two lower-case hex digits.
std::string draw_diagnostic_session();
// Trims Unicode white space at both ends and upper-cases ASCII letters.
std::string normalise_room_code(std::string_view code);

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
std::expected<void, PushError> push_to_host(const Room& room, std::string_view message);

// The room of a viewer connection while it still is a viewer of that very room (a code can be
// handed out again once its room has closed); nothing otherwise.
Room* viewer_room(RoomMap& rooms, const ViewerRole& viewer, const PeerHandle& own);

// ---- What a connection does to the table. An error ends the sending connection. ----

// One relay connection as the table sees it.
struct Member {
  PeerHandle own;
  std::optional<PeerRole> role;
  std::optional<Identity> identity;
  // The room that `role` names, kept from hosting or joining, and valid while `room_alive` has
  // not expired: a host's room closes only when the host leaves, and a viewer leaves its room
  // only with its own connection, so a living room is still the member's.
  Room* room = nullptr;
  std::weak_ptr<const bool> room_alive;
};

Result<> open_room(RoomMap& rooms, Member& member, const Signal::Host& message);
Result<> join_room(RoomMap& rooms, Member& member, std::string_view code);
// Carries a parsed message within the sender's room: a host's sdp and ice to the viewer they
// name, a viewer's to its host under the viewer's own peer id; everything else is dropped.
Result<> route_signal(const Member& member, Signal message);
// The same for a message read in place; the forwarded text is written straight into the
// target's queue.
Result<> route_view(const Member& member, const RoutedView& view);
// Takes the connection out of its room: a host's room closes and its viewers hear that the
// stream ended; a viewer leaves and its host hears of it.
void leave_room(RoomMap& rooms, const Member& member);

}  // namespace zorvel
