#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
// How long a client whose viewer the host gave up on is kept out of that room. As long as the
// host waits for a viewer to connect: a client that joins and never connects then holds places
// at most half the time, however fast it joins again, and its places go to others meanwhile.
inline constexpr std::chrono::seconds kKeptOutTime{60};
// Clients one room keeps out at once; the one whose time ends first makes way for a new one.
inline constexpr size_t kMaxKeptOut = 256;

inline constexpr std::string_view kStreamEnded = "The stream ended";
inline constexpr std::string_view kStreamFull = "stream is full";
inline constexpr std::string_view kRoleChange = "peer attempted to change signalling role";
inline constexpr std::string_view kNotInRoom = "message before joining a room";
std::string no_stream_text(std::string_view code);

// "no available capacity" or "channel closed".
std::string_view push_error_text(PushError error);

// One connection's outgoing messages, framed one after the other into one byte buffer: up to 64
// wait for the connection's writer, which takes them all at once and sends them in one write. A
// place is freed when the writer takes the message. Once the writer has gone every push fails as
// closed. Plain data of the relay's loop, like everything here.
class OutgoingQueue {
 public:
  explicit OutgoingQueue(size_t capacity) : capacity_(capacity) {}
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  std::expected<void, PushError> push(std::string_view message) {
    return push(message.size(), [&](char* at) {
      if (!message.empty()) std::memcpy(at, message.data(), message.size());
    });
  }
  // One message of `size` bytes that write(char* at) writes in place.
  template <class Write>
  std::expected<void, PushError> push(size_t size, Write&& write) {
    if (closed_) return std::unexpected(PushError::Closed);
    if (count_ >= capacity_) return std::unexpected(PushError::Full);
    append_text_frame(frames_, size, write);
    landed();
    return {};
  }

  // Appends every waiting frame to `out`, freeing their places.
  void take_all(std::string& out);
  // The writer is gone: what waits is dropped and every later push fails as closed.
  void close();
  bool closed() const { return closed_; }

  // Called when a message lands in an empty queue, and once more as urgent when half the places
  // are taken, so that the writer can take everything before the queue fills. Never called once
  // the queue is closed.
  void on_ready(std::function<void(bool urgent)> ready) { ready_ = std::move(ready); }

 private:
  void landed();

  const size_t capacity_;
  size_t count_ = 0;
  bool closed_ = false;
  std::string frames_;
  std::function<void(bool)> ready_;
};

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

// The sending side of one relay connection: its outgoing queue and its close flag, which copies
// share, and whom the connection comes from.
struct PeerHandle {
  std::shared_ptr<OutgoingQueue> outgoing;
  std::shared_ptr<CloseFlag> close_flag;
  // The client as the per-client limits count it (its address; an IPv6 client's /64), empty
  // when unknown.
  std::string client;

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

// A set of texts searched with a view.
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

struct Room {
  TextSet visible_to;
  std::string diagnostic_session;
  std::optional<std::string> host_name;
  std::optional<std::string> host_id;
  std::optional<std::string> host_avatar;
  std::unordered_map<std::string, PeerHandle, TextHash, std::equal_to<>> viewers;
  PeerHandle host;
  // Clients whose viewer the host dismissed, until when their joins are refused: a stranger that
  // joins and never connects cannot take its place again at once, from a new connection, each
  // time the host lets it go.
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> kept_out;
  // Expires with the room, so that a member keeping a pointer to its room can tell that the
  // pointer still holds without looking the room up again for every message.
  std::shared_ptr<const bool> alive = std::make_shared<const bool>(true);
};

// The room table: room code to room. Owned by the relay's state and read in place by presence.
using RoomMap = std::unordered_map<std::string, Room>;

// The table and a count of its changes that presence can see (a room opened or closed, a viewer
// joined or left): a waiting presence poll looks at the rooms again only once the count moved.
struct Rooms {
  RoomMap map;
  uint64_t changes = 0;
};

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

// A host's visible_to as the room keeps it: every entry as sent, whatever it holds, bounded
// only by the size of a message; as a set, so that presence looks a viewer up in it at once
// however long it is.
TextSet visible_to_set(const std::vector<std::string>& ids);

Result<> open_room(Rooms& rooms, Member& member, const Signal::Host& message);
// A join: refused as "stream is full" when the room holds kMaxViewers, or while it keeps the
// member's client out.
Result<> join_room(Rooms& rooms, Member& member, std::string_view code,
                   std::chrono::steady_clock::time_point now);
// Carries a parsed message within the sender's room: a host's sdp and ice to the viewer they
// name, a viewer's to its host under the viewer's own peer id; everything else is dropped.
Result<> route_signal(const Member& member, Signal message);
// The same for a message read in place; the forwarded text is written straight into the
// target's queue.
Result<> route_view(const Member& member, const RoutedView& view);
// A host's `ViewerLeft` naming one of its viewers: the host no longer serves that viewer (it
// never connected, or its connection failed), so its place in the room is freed at once, its
// connection ended and its client kept out of the room for kKeptOutTime. From a viewer it is
// dropped, as any message but sdp and ice is.
Result<> dismiss_viewer(Rooms& rooms, const Member& member, std::string_view peer,
                        std::chrono::steady_clock::time_point now);
// Takes the connection out of its room: a host's room closes and its viewers hear that the
// stream ended; a viewer leaves and its host hears of it.
void leave_room(Rooms& rooms, const Member& member);

}  // namespace zorvel
