/*
 * Keeps the room table in step with the connections that host, join and leave, and carries
 * messages by appending them to the other side's outgoing queue. A connection starts without a
 * role; open_room or join_room gives it one, along with a pointer to its room that routing follows
 * without a lookup while the room's `alive` token lives. Leaving goes by code and connection
 * instead, so it cannot touch a later room under the same code. A viewer that cannot take a
 * message has its close flag set, while a host is closed only when its writer has gone, not when
 * its queue is full.
 */
#include "signal/rooms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "platform/random.h"
#include "platform/text.h"

namespace zorvel {
namespace {

Error push_failure(PushError error) { return Error(std::string(push_error_text(error))); }

// The peer a host's sdp or ice names; nothing for any other message.
const std::string* addressed_peer(const Signal& message) {
  // The result points into `message`, so it holds only while the message lives unchanged.
  if (const auto* sdp = message.get<Signal::Sdp>()) return &sdp->peer;
  if (const auto* ice = message.get<Signal::Ice>()) return &ice->peer;
  return nullptr;
}

}  // namespace

std::string no_stream_text(std::string_view code) {
  return fmt::format("no stream with code {}", code);
}

std::string_view push_error_text(PushError error) {
  return error == PushError::Full ? "no available capacity" : "channel closed";
}

// The value turns true before the watcher runs, so a watcher that sets the flag again returns at
// once. One installed after the first set is never called.
void CloseFlag::set() {
  if (value_) return;
  value_ = true;
  if (on_set_) on_set_();
}

PeerHandle PeerHandle::create() {
  return PeerHandle{std::make_shared<OutgoingQueue>(kOutgoingCapacity),
                    std::make_shared<CloseFlag>()};
}

void OutgoingQueue::take_all(std::string& out) {
  // Swapped when the writer's buffer is empty, so the two buffers keep their room between turns.
  if (out.empty()) {
    out.swap(frames_);
  } else {
    out += frames_;
  }
  frames_.clear();
  // An empty count makes the next message the first again, which is what calls `ready_` for it.
  count_ = 0;
}

void OutgoingQueue::close() {
  closed_ = true;
  count_ = 0;
  // Swapping with a temporary gives the memory back, which clear() would keep.
  std::string().swap(frames_);
}

// Runs once the frame is in `frames_`, so the callback may take the whole queue from inside the
// push. Messages between the first and the urgent mark make no call, as the first call still
// stands for them.
void OutgoingQueue::landed() {
  ++count_;
  const bool urgent = urgent_at(count_, capacity_);
  if (ready_ && (count_ == 1 || urgent)) ready_(urgent);
}

std::expected<void, PushError> PeerHandle::push(std::string_view message) const {
  return outgoing->push(message);
}

std::expected<void, PushError> PeerHandle::send(std::string_view message) const {
  auto pushed = push(message);
  if (!pushed) close_flag->set();
  return pushed;
}

std::string draw_room_code() {
  unsigned char bytes[6];
  random_bytes(bytes, sizeof bytes);
  std::string code;
  for (size_t i = 0; i < 6; ++i) {
    // One byte gives one character: 200 & 31 is 8, which picks 'J'. The dash falls before the
    // fourth.
    if (i == 3) code += '-';
    // 256 is a multiple of 32, so the low five bits are uniform.
    code += kRoomCodeAlphabet[bytes[i] & 31];
  }
  return code;
}

std::string allocate_room_code(RoomMap& rooms, Room room) {
  std::string code = draw_room_code();
  while (rooms.contains(code)) code = draw_room_code();
  // emplace leaves an existing entry as it is, so a code already in use would lose the new room;
  // hence the draws above until one is free.
  rooms.emplace(code, std::move(room));
  return code;
}

// Zero-padded, so that every id has the same length: 42 becomes "0000002a".
std::string draw_peer_id() { return fmt::format("{:08x}", random_u32()); }

std::string draw_diagnostic_session() {
  return fmt::format("{:016x}{:016x}", random_u64(), random_u64());
}

// " abc-234 " becomes "ABC-234", but a missing dash is not put back: "abc234" finds no room.
std::string normalise_room_code(std::string_view code) {
  std::string out(trim_white_space(code));
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::expected<void, PushError> push_to_host(const Room& room, std::string_view message) {
  auto pushed = room.host.push(message);
  if (!pushed && pushed.error() == PushError::Closed) room.host.close_flag->set();
  return pushed;
}

Room* viewer_room(RoomMap& rooms, const ViewerRole& viewer, const PeerHandle& own) {
  auto room = rooms.find(viewer.code);
  if (room == rooms.end()) return nullptr;
  auto entry = room->second.viewers.find(viewer.peer);
  // The peer id alone is not enough, as another connection could hold the same one in a later
  // room; the shared queue tells connections apart.
  if (entry == room->second.viewers.end() || !entry->second.same_connection(own)) return nullptr;
  return &room->second;
}

namespace {

// The member's room through the pointer it kept, or nothing once that room has closed.
Room* kept_room(const Member& member) {
  // The token is tested before the pointer is handed out, because the pointer dangles once the
  // room is erased.
  return member.room != nullptr && !member.room_alive.expired() ? member.room : nullptr;
}

// An unordered_map never moves its elements when others come or go, so the address stays good
// until this room is erased.
void keep_room(Member& member, Room& room) {
  member.room = &room;
  member.room_alive = room.alive;
}

bool keeps_out(Room& room, const std::string& client, std::chrono::steady_clock::time_point now) {
  auto entry = room.kept_out.find(client);
  if (entry == room.kept_out.end()) return false;
  // The end itself is already free: a client dismissed at second 100 is refused up to 160 and let
  // in at 160.
  if (now < entry->second) return true;
  room.kept_out.erase(entry);
  return false;
}

void keep_out(Room& room, const std::string& client, std::chrono::steady_clock::time_point now) {
  if (client.empty()) return;  // nobody to tell apart from everyone else unknown
  // Ended entries go first, so that a running one is pushed out only when all the places are
  // really in use.
  std::erase_if(room.kept_out, [&](const auto& entry) { return entry.second <= now; });
  // A client already listed only gets a new end time and needs no place.
  if (room.kept_out.size() >= kMaxKeptOut && !room.kept_out.contains(client)) {
    room.kept_out.erase(
        std::min_element(room.kept_out.begin(), room.kept_out.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  room.kept_out.insert_or_assign(client, now + kKeptOutTime);
}

}  // namespace

TextSet visible_to_set(const std::vector<std::string>& ids) {
  return TextSet(ids.begin(), ids.end());
}

Result<> open_room(Rooms& rooms, Member& member, const Signal::Host& message) {
  if (member.role) return fail(std::string(kRoleChange));
  const std::string diagnostic_session = draw_diagnostic_session();
  const auto& identity = member.identity;
  Room room{
      .visible_to = visible_to_set(message.visible_to),
      .diagnostic_session = diagnostic_session,
      .host_name = identity ? std::optional(identity->name) : std::nullopt,
      .host_id = identity ? std::optional(identity->id) : std::nullopt,
      .host_avatar = identity ? identity->avatar_url : std::nullopt,
      .viewers = {},
      .host = member.own,
  };
  std::string code = allocate_room_code(rooms.map, std::move(room));
  ++rooms.changes;
  keep_room(member, rooms.map.find(code)->second);
  // Role and room are kept before the reply is sent, so that leave_room can still close the room
  // if the send fails.
  member.role = HostRole{code};
  auto sent = member.own.send(encode_signal(Signal::Hosting{std::move(code), diagnostic_session}));
  if (!sent) return fail(push_failure(sent.error()));
  return {};
}

Result<> join_room(Rooms& rooms, Member& member, std::string_view requested,
                   std::chrono::steady_clock::time_point now) {
  if (member.role) return fail(std::string(kRoleChange));
  std::string code = normalise_room_code(requested);
  auto found = rooms.map.find(code);
  std::optional<std::string> refusal;
  if (found == rooms.map.end()) {
    refusal = no_stream_text(code);
  } else if (found->second.viewers.size() >= kMaxViewers ||
             keeps_out(found->second, member.own.client, now)) {
    // A client kept out hears what a full room says: its places are taken, by others meanwhile.
    refusal = std::string(kStreamFull);
  }
  // A refusal is an answer, not an error: the connection stays without a role and may try another
  // code.
  if (refusal) {
    auto sent = member.own.send(encode_signal(Signal::Error{std::move(*refusal)}));
    if (!sent) return fail(push_failure(sent.error()));
    return {};
  }
  Room& room = found->second;
  std::string peer = draw_peer_id();
  while (room.viewers.contains(peer)) peer = draw_peer_id();
  // Ids need to be unique only within their room; emplace would ignore a repeated one, leaving
  // this viewer out.
  room.viewers.emplace(peer, member.own);
  ++rooms.changes;
  keep_room(member, room);
  Signal::ViewerJoined joined{peer, std::nullopt, std::nullopt, std::nullopt};
  if (member.identity) {
    joined.name = member.identity->name;
    joined.id = member.identity->id;
    joined.avatar_url = member.identity->avatar_url;
  }
  // Set before the host is told, so that leave_room can take the viewer out again if that push
  // fails. `joined` already has its own copy of the peer id.
  member.role = ViewerRole{std::move(code), std::move(peer)};
  auto pushed = push_to_host(room, encode_signal(joined));
  if (!pushed) return fail(push_failure(pushed.error()));
  (void)member.own.send(encode_signal(
      Signal::StreamInfo{room.host_name, room.host_id, room.host_avatar, room.diagnostic_session}));
  return {};
}

Result<> route_signal(const Member& member, Signal message) {
  if (!member.role) return fail(std::string(kNotInRoom));
  Room* room = kept_room(member);
  if (std::holds_alternative<HostRole>(*member.role)) {
    const std::string* peer = addressed_peer(message);
    // Dropped messages count as success, so a host that writes to a closed room keeps its
    // connection.
    if (room == nullptr || peer == nullptr) return {};
    auto viewer = room->viewers.find(*peer);
    // A viewer that cannot take the message loses its own connection; the host that sent it
    // carries on.
    if (viewer != room->viewers.end()) (void)viewer->second.send(encode_signal(message));
    return {};
  }
  const auto& viewer = std::get<ViewerRole>(*member.role);
  if (room == nullptr) return {};
  if (auto* sdp = message.get<Signal::Sdp>()) {
    // Whatever peer the viewer wrote is replaced, so it cannot speak for another viewer.
    sdp->peer = viewer.peer;
  } else if (auto* ice = message.get<Signal::Ice>()) {
    ice->peer = viewer.peer;
  } else {
    return {};
  }
  auto pushed = push_to_host(*room, encode_signal(message));
  // A full host queue ends the viewer that sent the message, not the host.
  if (!pushed) return fail(push_failure(pushed.error()));
  return {};
}

Result<> route_view(const Member& member, const RoutedView& view) {
  if (!member.role) return fail(std::string(kNotInRoom));
  if (std::holds_alternative<HostRole>(*member.role)) {
    Room* room = kept_room(member);
    if (room == nullptr) return {};
    // Peer ids are plain hex digits, so the text as it stands in the frame is the id.
    auto viewer = room->viewers.find(view.peer);
    if (viewer == room->viewers.end()) return {};
    const PeerHandle& target = viewer->second;
    // The frame is sized before it is written, so both calls must get the same view and peer id.
    auto pushed = target.outgoing->push(routed_size(view, view.peer),
                                        [&](char* at) { write_routed(at, view, view.peer); });
    if (!pushed) target.close_flag->set();
    return {};
  }
  const auto& viewer = std::get<ViewerRole>(*member.role);
  Room* room = kept_room(member);
  if (room == nullptr) return {};
  auto pushed = room->host.outgoing->push(routed_size(view, viewer.peer),
                                          [&](char* at) { write_routed(at, view, viewer.peer); });
  if (!pushed) {
    if (pushed.error() == PushError::Closed) room->host.close_flag->set();
    return fail(push_failure(pushed.error()));
  }
  return {};
}

Result<> dismiss_viewer(Rooms& rooms, const Member& member, std::string_view peer,
                        std::chrono::steady_clock::time_point now) {
  if (!member.role) return fail(std::string(kNotInRoom));
  Room* room = kept_room(member);
  if (!std::holds_alternative<HostRole>(*member.role) || room == nullptr) return {};
  auto viewer = room->viewers.find(peer);
  if (viewer == room->viewers.end()) return {};
  // Copied, because the erase destroys the entry while its client and close flag are still needed.
  const PeerHandle dismissed = viewer->second;
  room->viewers.erase(viewer);
  ++rooms.changes;
  keep_out(*room, dismissed.client, now);
  // Its own leaving then finds it gone and tells the host nothing more.
  dismissed.close_flag->set();
  return {};
}

void leave_room(Rooms& rooms, const Member& member) {
  if (!member.role) return;
  if (const auto* host = std::get_if<HostRole>(&*member.role)) {
    auto found = rooms.map.find(host->code);
    if (found == rooms.map.end() || !found->second.host.same_connection(member.own)) return;
    // The room leaves the table before its viewers are told, so their own leaving finds nothing.
    // Its `alive` token moves along and expires when this function returns.
    Room room = std::move(found->second);
    rooms.map.erase(found);
    ++rooms.changes;
    const std::string ended = encode_signal(Signal::Error{std::string(kStreamEnded)});
    for (auto& [peer, viewer] : room.viewers) (void)viewer.send(ended);
    return;
  }
  const auto& viewer = std::get<ViewerRole>(*member.role);
  // Looked up afresh rather than through the kept pointer, since a dismissed viewer's room may
  // live on without it. The role stays set, and a second call finds no entry and does nothing.
  Room* room = viewer_room(rooms.map, viewer, member.own);
  if (room == nullptr) return;
  room->viewers.erase(viewer.peer);
  ++rooms.changes;
  (void)push_to_host(*room, encode_signal(Signal::ViewerLeft{viewer.peer}));
}

}  // namespace zorvel
