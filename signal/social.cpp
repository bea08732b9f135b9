/*
 * Turns friend changes into stored records and answers the friends and presence routes of the
 * relay. A change is parsed, counted against its own budget and put under one lock, then decided
 * by a pure function and written with the etag it was read with. The friends list sorts the
 * caller's records by state, while presence joins those records with the room table and names the
 * result by a hash. A presence request may stay open and compare that hash until it differs or the
 * time runs out. The handlers take a permit before they check the session, and storage is read
 * after both. The rate windows are shared between requests and are touched under the mutex of
 * `maps`.
 */
#include "signal/social.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <span>
#include <unordered_set>
#include <variant>

#include "platform/crypto.h"
#include "platform/random.h"
#include "platform/text.h"
#include "signal/session_guard.h"
#include "signal/store/social.h"

namespace zorvel {

// ---- Friend changes. ----

namespace {

// Which side of the stored record the caller is on; the record keeps the direction of the request,
// and that decides who may answer and who may cancel.
enum class Role { Sender, Recipient, Neither };

// What the stored record and the change make of each other.
struct Decision {
  struct NewRequest {};
  struct Unchanged {};
  // One of four results: a refusal, nothing to write, a request to build from scratch, or the
  // finished record to write. NewRequest carries no data because the target's profile has to be
  // read from storage first, which apply_change does.
  std::variant<SocialError, Unchanged, NewRequest, Relationship> outcome;
};

// Does no I/O, so apply_change can run it again on a freshly read record. The order of the checks
// sets which error the caller sees: a missing record is reported before a foreign one, and a
// foreign one before a stale revision.
Decision decide(const std::optional<Relationship>& stored, const Identity& caller,
                const Change& change) {
  using State = RelationshipState;
  const bool request = change.action == ChangeAction::Request;
  if (!stored) {
    if (request) return {Decision::NewRequest{}};
    return {SocialError::not_found()};
  }
  const Relationship& record = *stored;
  // A record that is no longer active does not block a new request. It is replaced whichever side
  // the caller was on, and the revision sent is not looked at.
  if (request && !is_active(record.state)) return {Decision::NewRequest{}};
  const Role role = caller.id == record.sender.id      ? Role::Sender
                    : caller.id == record.recipient.id ? Role::Recipient
                                                       : Role::Neither;
  if (role == Role::Neither) return {SocialError::forbidden()};
  // The pair already has an active record, so asking again changes nothing. This also holds when
  // the other account asked first: a request from the recipient does not accept the pending one.
  if (request) return {Decision::Unchanged{}};
  // The change must name the revision the client saw, so an answer based on an outdated list is
  // refused instead of being applied to a newer record.
  if (change.revision != record.revision) return {SocialError::conflict()};
  const bool answer =
      change.action == ChangeAction::Accept || change.action == ChangeAction::Decline;
  // Accept and Decline belong to the recipient, Cancel to the sender. Remove has no such check and
  // is open to both sides.
  if (answer && role == Role::Sender) return {SocialError::forbidden()};
  if (change.action == ChangeAction::Cancel && role == Role::Recipient) {
    return {SocialError::forbidden()};
  }
  const State target = state_after(change.action);
  // Repeating a change that already took effect succeeds without a write.
  if (record.state == target) return {Decision::Unchanged{}};
  // Pending may move to any target but that of Remove, and Accepted may move only by Remove. For
  // example, Cancel on an Accepted record ends in a conflict.
  const bool moves = (record.state == State::Pending && change.action != ChangeAction::Remove) ||
                     (record.state == State::Accepted && change.action == ChangeAction::Remove);
  if (!moves) return {SocialError::conflict()};
  // Starts from the stored record so that whatever the change does not touch, such as the sender,
  // is carried over.
  Relationship next = record;
  next.state = target;
  // The one who answers or ends it shows with the name and avatar it has now.
  if (role == Role::Recipient) next.recipient = caller;
  return {std::move(next)};
}

// Counts the change against the caller's budget, or refuses it.
asio::awaitable<SocialResult<>> count_change(SocialState& social, const std::string& caller_id) {
  auto& memory = *social.maps;
  auto guard = co_await memory.mutex.lock();
  auto& windows = memory.value.change_windows;
  const auto now = social.monotonic();
  // Drops the expired windows of all accounts, not just the caller's. This is what frees places in
  // the map again once it has reached its limit.
  std::erase_if(windows, [&](const auto& entry) {
    // A window that began after now has no measurable age and stays.
    return entry.second.started <= now && std::chrono::duration_cast<std::chrono::seconds>(
                                              now - entry.second.started) >= kChangeRateWindow;
  });
  auto it = windows.find(caller_id);
  if (it == windows.end()) {
    // A full map turns away accounts without a window; those already being counted go on.
    if (windows.size() >= kChangeRateMaxAccounts) co_return social_fail(SocialError::limit());
    it = windows.emplace(caller_id, SocialRateWindow{now, 0}).first;
  }
  // With a maximum of 30, the 30th change finds a count of 29 and passes, and the 31st finds 30
  // and is refused. A refused change does not raise the count.
  if (it->second.count >= kChangeRateMaxChanges) co_return social_fail(SocialError::limit());
  ++it->second.count;
  co_return SocialResult<>();
}

// Whether both accounts of a new request still have room for it.
asio::awaitable<SocialResult<>> check_request_room(SocialState& social, const Identity& caller,
                                                   const std::string& target_id,
                                                   bool pair_has_record) {
  // Both accounts are checked, since the new record will appear in the lists of both. Room is
  // needed for one more, so an account that already stands at a limit is refused.
  for (const std::string* id : {&caller.id, &target_id}) {
    auto relationships = co_await query_relationships(social, *id);
    if (!relationships) co_return social_fail(std::move(relationships.error()));
    // A pair that has a record gets it overwritten, which adds nothing to the history; the history
    // limit therefore counts only for a new pair. The active limit below applies either way,
    // because the record being replaced is an inactive one.
    if (!pair_has_record && relationships->size() >= kRelationshipHistoryLimit) {
      co_return social_fail(SocialError::limit());
    }
    const auto active = std::count_if(relationships->begin(), relationships->end(),
                                      [](const Relationship& r) { return is_active(r.state); });
    if (static_cast<size_t>(active) >= kActiveRelationshipLimit) {
      co_return social_fail(SocialError::limit());
    }
  }
  co_return SocialResult<>();
}

}  // namespace

std::string new_revision() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  std::string out;
  out.reserve(32);
  // The width of two keeps the leading zero, so a byte of 5 becomes "05" and 16 bytes make exactly
  // 32 characters.
  for (unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

asio::awaitable<SocialResult<>> apply_change(SocialState& social, Identity caller, Change change) {
  // Comes before the budget, so a malformed target or the caller's own id costs no change.
  if (!is_valid_account_id(change.target_id) || change.target_id == caller.id) {
    co_return social_fail(SocialError::invalid(kChooseAnotherAccount));
  }
  // Counted before the lock is waited for, so a change that later fails or finds nothing to do has
  // still used up one of the caller's places.
  if (auto counted = co_await count_change(social, caller.id); !counted) co_return counted;

  // Changes of this relay run one at a time; one that waits too long gives up rather than queue.
  auto held = co_await social.change_lock->lock_within(kChangeLockWait);
  // `held` lives until the coroutine ends, so the lock covers the storage calls and the retries
  // below.
  if (!held) co_return social_fail(SocialError::limit());

  // Stored before anything is decided, and kept even if the change is then refused. It is what
  // lets other accounts send a request to this one, since a target without a stored profile is not
  // found.
  if (auto profile = co_await upsert_profile(social, caller); !profile) co_return profile;
  const std::string key = friendship_key(caller.id, change.target_id);
  auto storage = [](Error error) { return social_fail(SocialError::storage(std::move(error))); };

  // Another round happens only after a stale write. Errors, refusals and successful writes leave
  // the loop at once.
  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    auto read = co_await read_friendship(social, key);
    if (!read) co_return storage(std::move(read.error()));
    // Both stay empty when the pair has no record. The etag must come from the same read as the
    // record, as it ties the write to the state that was decided on.
    std::optional<Relationship> stored;
    std::optional<std::string> etag;
    if (*read) {
      stored = std::move((*read)->relationship);
      etag = std::move((*read)->etag);
    }
    Decision decision = decide(stored, caller, change);
    Relationship next;
    if (auto* error = std::get_if<SocialError>(&decision.outcome)) {
      co_return social_fail(std::move(*error));
    } else if (std::holds_alternative<Decision::Unchanged>(decision.outcome)) {
      co_return SocialResult<>();
    } else if (auto* replaced = std::get_if<Relationship>(&decision.outcome)) {
      next = std::move(*replaced);
    } else {
      // The alternative left over is NewRequest. The room check runs inside the loop because
      // another relay may have added records since the last attempt.
      auto room = co_await check_request_room(social, caller, change.target_id, stored.has_value());
      if (!room) co_return room;
      auto target = co_await read_profile(social, change.target_id);
      if (!target) co_return storage(std::move(target.error()));
      if (!*target) co_return social_fail(SocialError::not_found());
      // The caller becomes the sender even if it was the recipient of the record being replaced.
      // The target's name and avatar come from its own stored profile, not from the request.
      next = Relationship{caller, std::move(**target), new_revision(), RelationshipState::Pending};
    }
    auto written = co_await write_friendship(social, key, std::move(next), std::move(etag));
    if (!written) co_return social_fail(std::move(written.error()));
    if (*written == WriteOutcome::Stored) co_return SocialResult<>();
    // Stale: another relay changed the pair since the read; read and decide again.
  }
  co_return social_fail(SocialError::conflict());
}

// ---- The endpoints: admission, request budgets, the friends list and presence. ----
namespace {

HttpResponse limit_response() { return friends_error_response(SocialError::limit()); }

HttpResponse json_response(std::string body) {
  HttpResponse response{http::status::ok, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

// The revision is part of each entry because the client has to send it back to accept, decline,
// cancel or remove.
void write_friend_entries(json::Writer& out, std::string_view key,
                          const std::vector<FriendEntry>& entries) {
  out.key(key).begin_array();
  for (const auto& entry : entries) {
    out.begin_object()
        .key("id")
        .string(entry.id)
        .key("name")
        .string(entry.name)
        .key("avatar_url")
        .optional_string(entry.avatar_url)
        .key("revision")
        .string(entry.revision)
        .end_object();
  }
  out.end_array();
}

// Absent names and avatars are left out here, while the friends list writes an absent avatar as
// null. presence_revision hashes this same text, so a change to the format changes the revisions
// that waiting clients hold.
void write_presence_entry(json::Writer& out, const PresenceEntry& entry) {
  out.begin_object().key("id").string(entry.id);
  if (entry.name) out.key("name").string(*entry.name);
  if (entry.avatar_url) out.key("avatar_url").string(*entry.avatar_url);
  std::visit(
      [&](const auto& state) {
        using State = std::decay_t<decltype(state)>;
        if constexpr (std::is_same_v<State, PresenceOffline>) {
          out.key("state").string("offline");
        } else if constexpr (std::is_same_v<State, PresenceFull>) {
          out.key("state").string("full");
        } else {
          // The code is part of the text, so a host that moves to another room gets a new revision
          // although it stays live.
          out.key("state").string("live").key("code").string(state.code);
        }
      },
      entry.state);
  out.end_object();
}

// The revision is given for waiting requests only; a plain request passes none and the key is left
// out.
HttpResponse presence_answer(std::span<const PresenceEntry> entries,
                             const std::optional<std::string>& revision) {
  json::Writer out;
  out.begin_object().key("friends").begin_array();
  for (const auto& entry : entries) write_presence_entry(out, entry);
  out.end_array();
  if (revision) out.key("revision").string(*revision);
  out.end_object();
  return json_response(out.take());
}

// Carries nothing but the id, so an id that is unknown and one whose room the caller may not see
// give the same answer.
PresenceEntry offline_entry(std::string id) {
  return PresenceEntry{std::move(id), std::nullopt, std::nullopt, PresenceOffline{}};
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string friends_list_json(const FriendsList& list) {
  json::Writer out;
  out.begin_object();
  write_friend_entries(out, "friends", list.friends);
  write_friend_entries(out, "incoming", list.incoming);
  write_friend_entries(out, "outgoing", list.outgoing);
  out.end_object();
  return out.take();
}

// `account_id` is taken by value because it is moved into the map when a new window begins.
asio::awaitable<SocialResult<>> check_social_rate(SocialShare share, std::string account_id) {
  auto guard = co_await share.social->maps->mutex.lock();
  auto& windows = share.social->maps->value.request_windows;
  const auto now = share.social->monotonic();
  // Expired windows go first, so an account whose minute is over starts again at zero and its old
  // place no longer counts towards the limit below.
  std::erase_if(windows,
                [&](const auto& entry) { return now - entry.second.started >= kSocialRateWindow; });
  auto found = windows.find(account_id);
  if (found == windows.end()) {
    if (windows.size() >= kSocialRateMaxAccounts) co_return std::unexpected(SocialError::limit());
    found = windows.emplace(std::move(account_id), SocialRateWindow{now, 0}).first;
  }
  if (found->second.count >= kSocialRateMaxRequests)
    co_return std::unexpected(SocialError::limit());
  ++found->second.count;
  co_return SocialResult<>();
}

// `caller` is held by reference across the awaits, so it must outlive the coroutine; get_friends
// awaits it with a local that does.
asio::awaitable<SocialResult<FriendsList>> list_friends(SocialShare share, const Identity& caller) {
  if (auto stored = co_await upsert_profile(*share.social, caller); !stored)
    co_return std::unexpected(std::move(stored.error()));
  auto records = co_await query_relationships(*share.social, caller.id);
  if (!records) co_return std::unexpected(std::move(records.error()));
  FriendsList list;
  for (auto& record : *records) {
    const bool caller_sent = record.sender.id == caller.id;
    Identity& other = caller_sent ? record.recipient : record.sender;
    // Stays null for records that are neither accepted nor pending, which are then left out of the
    // list.
    std::vector<FriendEntry>* into = nullptr;
    if (record.state == RelationshipState::Accepted) {
      into = &list.friends;
    } else if (record.state == RelationshipState::Pending) {
      into = caller_sent ? &list.outgoing : &list.incoming;
    }
    if (into == nullptr) continue;
    into->push_back(FriendEntry{std::move(other.id), std::move(other.name),
                                std::move(other.avatar_url), std::move(record.revision)});
  }
  for (auto* entries : {&list.friends, &list.incoming, &list.outgoing}) {
    // std::string compares bytes as unsigned char: plain byte order, capitals first.
    std::sort(entries->begin(), entries->end(), [](const FriendEntry& a, const FriendEntry& b) {
      return std::tie(a.name, a.id) < std::tie(b.name, b.id);
    });
  }
  co_return list;
}

Result<PresenceQuery> read_presence_query(std::string_view query) {
  std::optional<std::string> ids;
  std::optional<std::string> wait;
  std::optional<std::string> since;
  if (auto read = read_query(query, {{"ids", &ids}, {"wait", &wait}, {"since", &since}}); !read)
    return fail(std::move(read.error()));
  PresenceQuery out{std::move(ids), std::nullopt, std::move(since)};
  if (wait) {
    std::string_view digits = *wait;
    // One leading plus sign is accepted, so "+5" reads as 5. from_chars takes no plus itself, so a
    // second one fails.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    const bool all_digits =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    // from_chars stops quietly at the first other character, so its end must be compared too: "5x"
    // would otherwise read as 5. A number too large for 64 bits fails through `ec`.
    if (digits.empty() || !all_digits || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      return fail(fmt::format("wait: invalid digit found in string, expected u64"));
    }
    out.wait = seconds;
  }
  return out;
}

// For example, "a, b,,c" gives a, b and c. Ids given twice are kept twice, and both count towards
// the limit in get_presence.
std::vector<std::string> presence_ids(std::string_view text) {
  std::vector<std::string> ids;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) ids.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

std::expected<std::optional<std::string>, std::string_view> presence_since(
    const std::optional<std::string>& since) {
  if (!since) return std::optional<std::string>();
  const std::string_view trimmed = trim_white_space(*since);
  // A blank text counts as no revision, which makes a waiting request answer at once.
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.size() != kRevisionLength ||
      !std::all_of(trimmed.begin(), trimmed.end(), is_hex_digit))
    return std::unexpected(kInvalidSince);
  std::string lower(trimmed);
  // Revisions are compared as plain strings and are made in lower case, so upper-case digits must
  // be folded or an equal revision would look different.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::optional<std::string>(std::move(lower));
}

std::string presence_entry_json(const PresenceEntry& entry) {
  json::Writer out;
  write_presence_entry(out, entry);
  return out.take();
}

// The order of the entries matters: the same ids asked for in another order give another revision.
std::string presence_revision(std::span<const PresenceEntry> entries) {
  std::string bytes;
  for (const auto& entry : entries) bytes += presence_entry_json(entry);
  return sha256_hex(bytes);
}

std::vector<PresenceEntry> live_presence(const RoomMap& rooms, std::span<const std::string> ids,
                                         const std::optional<std::string>& viewer) {
  // Holds views into `ids`, which the caller keeps alive for the length of the call.
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  // Only the rooms that count are sorted: the others change nothing in the walk.
  std::vector<const std::pair<const std::string, Room>*> counting;
  if (!wanted.empty()) {
    for (const auto& entry : rooms) {
      const Room& room = entry.second;
      // A room needs a host with `outgoing` set and a known host id before it counts.
      if (!room.host.outgoing || !room.host_id || !wanted.contains(*room.host_id)) continue;
      if (viewer && !room.visible_to.contains(*viewer)) continue;
      counting.push_back(&entry);
    }
  }
  // Walking in order of the codes makes the choice between several rooms of one host independent
  // of the order of the map. Otherwise the revision could change with nothing new to show.
  std::sort(counting.begin(), counting.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  struct Candidate {
    const Room* room;
    const std::string* code;  // null when full
  };
  std::unordered_map<std::string_view, Candidate> candidates;
  for (const auto* entry : counting) {
    const Room& room = entry->second;
    const bool full = room.viewers.size() >= kMaxViewers;
    auto [found, fresh] = candidates.try_emplace(*room.host_id, Candidate{&room, nullptr});
    // The lowest code with space wins. With A full and B and C open, A is entered without a code,
    // B replaces it, and C is skipped. If all are full, the last one stays and gives the name and
    // avatar.
    if (!fresh && found->second.code != nullptr) continue;  // already live in a lower code
    found->second = Candidate{&room, full ? nullptr : &entry->first};
  }
  std::vector<PresenceEntry> entries;
  entries.reserve(ids.size());
  for (const auto& id : ids) {
    auto found = candidates.find(id);
    if (found == candidates.end()) {
      entries.push_back(offline_entry(id));
      continue;
    }
    const Room& room = *found->second.room;
    PresenceState state = PresenceFull{};
    if (found->second.code != nullptr) state = PresenceLive{*found->second.code};
    entries.push_back(PresenceEntry{id, room.host_name, room.host_avatar, std::move(state)});
  }
  return entries;
}

std::vector<PresenceEntry> room_presence(const RoomMap& rooms, const std::string& caller_id,
                                         std::span<const std::string> ids,
                                         std::span<const std::string> friend_ids,
                                         std::span<const std::string> stranger_ids) {
  std::unordered_map<std::string, PresenceEntry> found;
  // Strangers go first so that a friend's entry would overwrite theirs; strangers are looked up
  // with the caller as viewer, friends without that restriction.
  for (auto& entry : live_presence(rooms, stranger_ids, caller_id))
    found.insert_or_assign(entry.id, std::move(entry));
  for (auto& entry : live_presence(rooms, friend_ids, std::nullopt))
    found.insert_or_assign(entry.id, std::move(entry));
  std::vector<PresenceEntry> entries;
  entries.reserve(ids.size());
  for (const auto& id : ids) {
    // Taking the entry out of the map is what makes a repeated id offline at its second place. Ids
    // in neither group, such as those with a pending request, find nothing and are offline as
    // well.
    auto taken = found.extract(id);
    entries.push_back(taken ? std::move(taken.mapped()) : offline_entry(id));
  }
  return entries;
}

asio::awaitable<SocialResult<PresenceSnapshot>> presence_snapshot(
    SocialShare share, const Identity& caller, std::span<const std::string> ids) {
  auto records = co_await query_relationships(*share.social, caller.id);
  if (!records) co_return std::unexpected(std::move(records.error()));
  // The keys are views into `records`, which must therefore stay in place for as long as this map
  // is used.
  std::unordered_map<std::string_view, RelationshipState> states;
  for (const auto& record : *records) {
    const std::string& other =
        record.sender.id == caller.id ? record.recipient.id : record.sender.id;
    states.insert_or_assign(other, record.state);
  }
  PresenceSnapshot snapshot;
  for (const auto& id : ids) {
    auto found = states.find(id);
    // An id with a record that is not accepted enters neither group. It shows as offline even when
    // its room lists the caller.
    if (found == states.end()) {
      snapshot.stranger_ids.push_back(id);
    } else if (found->second == RelationshipState::Accepted) {
      snapshot.friend_ids.push_back(id);
    }
  }
  // The rooms are read after the storage query and without a suspension in between, so the entries
  // all describe the same moment.
  snapshot.entries =
      room_presence(share.rooms->map, caller.id, ids, snapshot.friend_ids, snapshot.stranger_ids);
  snapshot.revision = presence_revision(snapshot.entries);
  co_return snapshot;
}

// Waits in line, unlike the try_acquire with which the handlers begin. The long poll uses it
// because a request already under way should not fail on a brief shortage.
asio::awaitable<SocialResult<Semaphore::Permit>> acquire_social_permit(SocialShare share) {
  auto permit = co_await share.social->request_permits->acquire_until(
      std::chrono::steady_clock::now() + kSocialPermitWait);
  if (!permit) co_return std::unexpected(SocialError::limit());
  co_return std::move(*permit);
}

asio::awaitable<HttpResponse> get_friends(SocialShare share, HttpRequestHead head) {
  // Taken before the session check so that the number of such checks running at once is bounded
  // too. It is held until the answer is built.
  auto permit = share.social->request_permits->try_acquire();
  if (!permit) co_return limit_response();
  auto caller = co_await require_session(share.auth, head);
  if (!caller) co_return std::move(caller.error());
  if (auto counted = co_await check_social_rate(share, caller->id); !counted)
    co_return friends_error_response(std::move(counted.error()));
  auto list = co_await list_friends(share, *caller);
  if (!list) co_return friends_error_response(std::move(list.error()));
  co_return json_response(friends_list_json(*list));
}

asio::awaitable<HttpResponse> post_friends(SocialShare share, HttpRequestHead head,
                                           std::string body) {
  // The body is read first, so one that does not fit is answered without using a permit or
  // checking the session.
  auto change = read_change(body);
  if (!change) {
    co_return plain_response(
        http::status::unprocessable_entity,
        fmt::format("Failed to deserialize the JSON body into the target type: {}",
                    change.error().message()));
  }
  auto permit = share.social->request_permits->try_acquire();
  if (!permit) co_return limit_response();
  auto caller = co_await require_session(share.auth, head);
  if (!caller) co_return std::move(caller.error());
  // Does not go through check_social_rate: apply_change keeps its own budget, so changes and reads
  // do not use up each other's.
  auto applied = co_await apply_change(*share.social, *caller, std::move(*change));
  if (!applied) co_return friends_error_response(std::move(applied.error()));
  co_return empty_response(http::status::no_content);
}

asio::awaitable<HttpResponse> get_presence(SocialShare share, HttpRequestHead head,
                                           std::string query_text) {
  auto query = read_presence_query(query_text);
  if (!query) co_return query_rejection(query.error().message());
  // Kept in an optional so that it can be given back before the long wait.
  std::optional<Semaphore::Permit> permit = share.social->request_permits->try_acquire();
  if (!permit) co_return limit_response();
  auto caller = co_await require_session(share.auth, head);
  if (!caller) co_return std::move(caller.error());
  const std::vector<std::string> ids = presence_ids(query->ids.value_or(""));
  if (ids.size() > kPresenceMaxIds)
    co_return plain_response(http::status::bad_request, std::string(kTooManyIds));
  // Longer waits are cut rather than refused: 100 becomes 20.
  const uint64_t wait_seconds = std::min(query->wait.value_or(0), kPresenceMaxWaitSeconds);
  std::optional<std::string> since;
  // Without a wait, `since` is not looked at, and even a malformed one does no harm to the
  // request.
  if (wait_seconds > 0) {
    auto read = presence_since(query->since);
    if (!read) co_return plain_response(http::status::bad_request, std::string(read.error()));
    since = std::move(*read);
  }
  if (auto counted = co_await check_social_rate(share, caller->id); !counted)
    co_return friends_error_response(std::move(counted.error()));
  // Taken before the snapshot reads the rooms: a change while it reads storage is looked at.
  uint64_t seen_changes = share.rooms->changes;
  auto snapshot = co_await presence_snapshot(share, *caller, ids);
  if (!snapshot) co_return friends_error_response(std::move(snapshot.error()));
  if (wait_seconds == 0) co_return presence_answer(snapshot->entries, std::nullopt);
  // The client holds nothing or something outdated, so it gets the current state now. Past this
  // point `since` is set and equals the snapshot's revision.
  if (!since || *since != snapshot->revision)
    co_return presence_answer(snapshot->entries, snapshot->revision);

  // Long-poll: presence is what the client holds. Look at the rooms every 250 ms, and only when
  // they changed since the last look, so that a waiting poll costs nothing however many rooms,
  // ids and lists there are; only a change in its answer costs a permit, a session check and a
  // friendship query.
  auto waiting = share.social->wait_permits->try_acquire();
  if (!waiting) co_return empty_response(http::status::service_unavailable);
  // A parked poll holds a wait permit instead, so that waiting clients do not keep the request
  // permits from others.
  permit.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One full snapshot under a permit, with the session checked again first.
  auto refresh = [&]() -> asio::awaitable<std::optional<HttpResponse>> {
    auto again = co_await require_session(share.auth, head);
    if (!again) co_return std::move(again.error());
    caller = std::move(again);
    seen_changes = share.rooms->changes;
    auto fresh = co_await presence_snapshot(share, *caller, ids);
    if (!fresh) co_return friends_error_response(std::move(fresh.error()));
    snapshot = std::move(fresh);
    co_return std::nullopt;
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    // The last pause is cut to the time left: with 100 ms to go it waits 100 ms, not 250.
    const auto pause =
        std::min<std::chrono::steady_clock::duration>(deadline - now, kPresenceCheckInterval);
    if (pause <= std::chrono::steady_clock::duration::zero()) break;
    timer.expires_after(pause);
    auto [ended] = co_await timer.async_wait(use_tuple);
    // Cancelled: the client went away, and nobody reads this answer.
    if (ended) co_return empty_response(http::status::service_unavailable);
    if (share.rooms->changes == seen_changes) continue;
    seen_changes = share.rooms->changes;
    // Uses the groups of the last snapshot and so needs no storage. A friendship that changes
    // while the rooms stay the same is noticed by the refresh at the end.
    const auto entries = room_presence(share.rooms->map, caller->id, ids, snapshot->friend_ids,
                                       snapshot->stranger_ids);
    if (presence_revision(entries) == *since) continue;
    auto recheck = co_await acquire_social_permit(share);
    if (!recheck) co_return friends_error_response(std::move(recheck.error()));
    if (auto answered = co_await refresh()) co_return std::move(*answered);
    // The refresh may bring new friend groups or newer rooms, so its revision can equal the
    // client's again. The poll then goes on waiting, and the permit is released with this round.
    if (snapshot->revision != *since)
      co_return presence_answer(snapshot->entries, snapshot->revision);
  }
  // At the deadline the snapshot is taken anew even if no room changed, and is sent even if its
  // revision is the one the client holds. The wait for a permit can carry the answer past the
  // deadline.
  auto closing = co_await acquire_social_permit(share);
  if (!closing) co_return friends_error_response(std::move(closing.error()));
  if (auto answered = co_await refresh()) co_return std::move(*answered);
  co_return presence_answer(snapshot->entries, snapshot->revision);
}

}  // namespace zorvel
