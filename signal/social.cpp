#include "signal/social.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <span>
#include <unordered_set>
#include <variant>

#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/random.h"
#include "platform/text.h"
#include "signal/session_guard.h"
#include "signal/store/social.h"

namespace zorvel {

// ---- Records. ----

namespace {

constexpr std::array<std::string_view, 5> kActionTexts = {"request", "accept", "decline", "cancel",
                                                          "remove"};
constexpr std::array<std::string_view, 5> kStateTexts = {"pending", "accepted", "declined",
                                                         "cancelled", "removed"};
constexpr std::array<std::string_view, 3> kChangeKeys = {"action", "target_id", "revision"};

using json::Decoded;
using json::Fault;
using json::Value;

Fault placed_fault(std::string text, bool placed, std::size_t at) {
  return Fault{std::move(text), placed, placed ? at : 0};
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (const auto name : names) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", name);
  }
  return out;
}

// A unit enumeration: its name as a string, or as the only member of an object whose value is
// null ({"accept":null}).
Decoded<size_t> read_unit_enum(const Value& value, std::span<const std::string_view> names,
                               std::string_view enum_name, bool placed) {
  const std::string* name = value.string();
  const Value* unit = nullptr;
  if (const auto* object = value.object(); object != nullptr && object->size() == 1) {
    name = &object->front().key;
    unit = &object->front().value;
  }
  if (name == nullptr) {
    return std::unexpected(json::invalid_type(value, fmt::format("enum {}", enum_name), placed));
  }
  const auto it = std::find(names.begin(), names.end(), *name);
  if (it == names.end()) {
    return std::unexpected(
        placed_fault(fmt::format("unknown variant `{}`, expected one of {}", *name, one_of(names)),
                     placed, json::place_of(value)));
  }
  if (unit != nullptr && !unit->is_null()) {
    return std::unexpected(json::invalid_type(*unit, "unit variant", placed));
  }
  return static_cast<size_t>(it - names.begin());
}

// The members of a record: each key at most once; a key outside `keys` is refused when
// `others_refused`, else skipped. Fills `found` with the member of each key.
std::optional<Fault> collect_members(const json::Object& members,
                                     std::span<const std::string_view> keys, bool others_refused,
                                     std::span<const Value*> found, bool placed) {
  for (const auto& member : members) {
    const auto it = std::find(keys.begin(), keys.end(), member.key);
    if (it == keys.end()) {
      if (!others_refused) continue;
      return placed_fault(fmt::format("{}: unknown field `{}`, expected one of {}", member.key,
                                      member.key, one_of(keys)),
                          placed, member.key_end);
    }
    const Value*& slot = found[static_cast<size_t>(it - keys.begin())];
    if (slot != nullptr) {
      return placed_fault(fmt::format("duplicate field `{}`", member.key), placed, member.key_end);
    }
    slot = &member.value;
  }
  return std::nullopt;
}

Fault missing_field(std::string_view key, const Value& record, bool placed) {
  return placed_fault(fmt::format("missing field `{}`", key), placed, record.end);
}

// An array form must hold exactly `count` values.
std::optional<Fault> check_length(const json::Array& array, const Value& record,
                                  std::string_view type_name, size_t count, bool placed) {
  if (array.size() < count) {
    return placed_fault(fmt::format("invalid length {}, expected {} with {} elements", array.size(),
                                    type_name, count),
                        placed, record.end);
  }
  if (array.size() > count) {
    return placed_fault(
        fmt::format("invalid length {}, expected {} elements in sequence", array.size(), count),
        placed, record.end);
  }
  return std::nullopt;
}

Decoded<Identity> read_identity_value(const Value& value, bool placed) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "name", "avatar_url"};
  std::array<const Value*, 3> found{};
  if (const auto* object = value.object()) {
    if (auto bad = collect_members(*object, kKeys, false, found, placed)) {
      return std::unexpected(std::move(*bad));
    }
    for (size_t i = 0; i < 2; ++i) {
      if (found[i] == nullptr) return std::unexpected(missing_field(kKeys[i], value, placed));
    }
  } else if (const auto* array = value.array()) {
    if (auto bad = check_length(*array, value, "struct Identity", 3, placed)) {
      return std::unexpected(std::move(*bad));
    }
    for (size_t i = 0; i < 3; ++i) found[i] = &(*array)[i];
  } else {
    return std::unexpected(json::invalid_type(value, "struct Identity", placed));
  }
  Identity identity;
  auto id = json::read_string(*found[0], placed);
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = json::read_string(*found[1], placed);
  if (!name) return std::unexpected(std::move(name.error()));
  identity.id = std::move(*id);
  identity.name = std::move(*name);
  if (found[2] != nullptr) {
    auto avatar = json::read_optional_string(*found[2], placed);
    if (!avatar) return std::unexpected(std::move(avatar.error()));
    identity.avatar_url = std::move(*avatar);
  }
  return identity;
}

Decoded<Relationship> read_relationship_value(const Value& value, bool placed) {
  static constexpr std::array<std::string_view, 4> kKeys = {"sender", "recipient", "revision",
                                                            "state"};
  std::array<const Value*, 4> found{};
  if (const auto* object = value.object()) {
    if (auto bad = collect_members(*object, kKeys, false, found, placed)) {
      return std::unexpected(std::move(*bad));
    }
    for (size_t i = 0; i < kKeys.size(); ++i) {
      if (found[i] == nullptr) return std::unexpected(missing_field(kKeys[i], value, placed));
    }
  } else if (const auto* array = value.array()) {
    if (auto bad = check_length(*array, value, "struct Relationship", 4, placed)) {
      return std::unexpected(std::move(*bad));
    }
    for (size_t i = 0; i < 4; ++i) found[i] = &(*array)[i];
  } else {
    return std::unexpected(json::invalid_type(value, "struct Relationship", placed));
  }
  auto sender = read_identity_value(*found[0], placed);
  if (!sender) return std::unexpected(std::move(sender.error()));
  auto recipient = read_identity_value(*found[1], placed);
  if (!recipient) return std::unexpected(std::move(recipient.error()));
  auto revision = json::read_string(*found[2], placed);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto state = read_unit_enum(*found[3], kStateTexts, "RelationshipState", placed);
  if (!state) return std::unexpected(std::move(state.error()));
  return Relationship{std::move(*sender), std::move(*recipient), std::move(*revision),
                      static_cast<RelationshipState>(*state)};
}

Decoded<Change> read_change_value(const Value& value, bool placed) {
  std::array<const Value*, 3> found{};
  if (const auto* object = value.object()) {
    if (auto bad = collect_members(*object, kChangeKeys, true, found, placed)) {
      return std::unexpected(std::move(*bad));
    }
    for (size_t i = 0; i < 2; ++i) {
      if (found[i] == nullptr) return std::unexpected(missing_field(kChangeKeys[i], value, placed));
    }
  } else if (const auto* array = value.array()) {
    if (auto bad = check_length(*array, value, "struct Change", 3, placed)) {
      return std::unexpected(std::move(*bad));
    }
    for (size_t i = 0; i < 3; ++i) found[i] = &(*array)[i];
  } else {
    return std::unexpected(json::invalid_type(value, "struct Change", placed));
  }
  // In the object form a fault inside a member's value begins with that member's key.
  const bool keyed = value.object() != nullptr;
  const auto in_member = [&](Fault fault, size_t key) {
    if (keyed) fault.text = fmt::format("{}: {}", kChangeKeys[key], fault.text);
    return std::unexpected(std::move(fault));
  };
  auto action = read_unit_enum(*found[0], kActionTexts, "ChangeAction", placed);
  if (!action) return in_member(std::move(action.error()), 0);
  auto target = json::read_string(*found[1], placed);
  if (!target) return in_member(std::move(target.error()), 1);
  Change change{static_cast<ChangeAction>(*action), std::move(*target), std::nullopt};
  if (found[2] != nullptr) {
    auto revision = json::read_optional_string(*found[2], placed);
    if (!revision) return in_member(std::move(revision.error()), 2);
    change.revision = std::move(*revision);
  }
  return change;
}

// Reads a whole text (white space around it allowed, nothing else after it) with a reader.
template <class T, class Reader>
Result<T> read_text(std::string_view text, Reader reader) {
  return json::read_placed<T>(text, [&](bool places) -> Decoded<T> {
    auto parsed = json::parse_prefix(text, places);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto read = reader(parsed->value, true);
    if (!read) return read;
    if (auto trailing = json::trailing_fault(text, parsed->end)) {
      return std::unexpected(std::move(*trailing));
    }
    return read;
  });
}

}  // namespace

std::string_view action_text(ChangeAction action) {
  return kActionTexts[static_cast<size_t>(action)];
}

std::string_view state_text(RelationshipState state) {
  return kStateTexts[static_cast<size_t>(state)];
}

RelationshipState state_after(ChangeAction action) {
  // The two enumerations pair up by position.
  return static_cast<RelationshipState>(static_cast<int>(action));
}

Result<Change> read_change(std::string_view text) {
  return read_text<Change>(text, read_change_value);
}

Result<Identity> read_identity(std::string_view text) {
  return read_text<Identity>(text, read_identity_value);
}

Result<Relationship> read_relationship(std::string_view text) {
  return read_text<Relationship>(text, read_relationship_value);
}

json::Decoded<Identity> identity_from_value(const json::Value& value) {
  return read_identity_value(value, false);
}

json::Decoded<Relationship> relationship_from_value(const json::Value& value) {
  return read_relationship_value(value, false);
}

void write_identity(json::Writer& out, const Identity& identity) {
  out.begin_object()
      .key("id")
      .string(identity.id)
      .key("name")
      .string(identity.name)
      .key("avatar_url")
      .optional_string(identity.avatar_url)
      .end_object();
}

std::string identity_json(const Identity& identity) {
  json::Writer out;
  write_identity(out, identity);
  return out.take();
}

std::string relationship_json(const Relationship& relationship) {
  json::Writer out;
  out.begin_object().key("sender");
  write_identity(out, relationship.sender);
  out.key("recipient");
  write_identity(out, relationship.recipient);
  out.key("revision")
      .string(relationship.revision)
      .key("state")
      .string(state_text(relationship.state))
      .end_object();
  return out.take();
}

bool is_valid_account_id(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value != 0;
}

// ---- Errors. ----

HttpResponse friends_error_response(SocialError error) {
  using Kind = SocialError::Kind;
  switch (error.kind) {
    case Kind::Invalid:
      return plain_response(http::status::bad_request, std::move(error.text));
    case Kind::Forbidden:
      return plain_response(http::status::forbidden, std::string(kForbiddenAnswer));
    case Kind::Conflict:
      return plain_response(http::status::conflict, std::string(kConflictAnswer));
    case Kind::NotFound:
      return plain_response(http::status::not_found, std::string(kNotFoundAnswer));
    case Kind::Limit:
      return plain_response(http::status::too_many_requests, std::string(kLimitAnswer));
    case Kind::Storage:
      break;
  }
  // The chain holds our own texts, statuses, URLs and the JSON reader's words; never a header,
  // a key or an answer body. Stored text may still carry control characters.
  const std::string chain = error.cause ? error.cause->message() : std::string("unknown error");
  console::err_line(std::string(kStorageLogPrefix) + escape_foreign(chain));
  return plain_response(http::status::service_unavailable, std::string(kStorageAnswer));
}

// ---- Friend changes. ----

namespace {

enum class Role { Sender, Recipient, Neither };

// What the stored record and the change make of each other.
struct Decision {
  struct NewRequest {};
  struct Unchanged {};
  std::variant<SocialError, Unchanged, NewRequest, Relationship> outcome;
};

Decision decide(const std::optional<Relationship>& stored, const Identity& caller,
                const Change& change) {
  using State = RelationshipState;
  const bool request = change.action == ChangeAction::Request;
  if (!stored) {
    if (request) return {Decision::NewRequest{}};
    return {SocialError::not_found()};
  }
  const Relationship& record = *stored;
  if (request && !is_active(record.state)) return {Decision::NewRequest{}};
  const Role role = caller.id == record.sender.id      ? Role::Sender
                    : caller.id == record.recipient.id ? Role::Recipient
                                                       : Role::Neither;
  if (role == Role::Neither) return {SocialError::forbidden()};
  if (request) return {Decision::Unchanged{}};
  if (change.revision != record.revision) return {SocialError::conflict()};
  const bool answer =
      change.action == ChangeAction::Accept || change.action == ChangeAction::Decline;
  if (answer && role == Role::Sender) return {SocialError::forbidden()};
  if (change.action == ChangeAction::Cancel && role == Role::Recipient) {
    return {SocialError::forbidden()};
  }
  const State target = state_after(change.action);
  if (record.state == target) return {Decision::Unchanged{}};
  const bool moves = (record.state == State::Pending && change.action != ChangeAction::Remove) ||
                     (record.state == State::Accepted && change.action == ChangeAction::Remove);
  if (!moves) return {SocialError::conflict()};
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
  std::erase_if(windows, [&](const auto& entry) {
    // A window that began after now has no measurable age and stays.
    return entry.second.started <= now && std::chrono::duration_cast<std::chrono::seconds>(
                                              now - entry.second.started) >= kChangeRateWindow;
  });
  auto it = windows.find(caller_id);
  if (it == windows.end()) {
    if (windows.size() >= kChangeRateMaxAccounts) co_return social_fail(SocialError::limit());
    it = windows.emplace(caller_id, SocialRateWindow{now, 0}).first;
  }
  if (it->second.count >= kChangeRateMaxChanges) co_return social_fail(SocialError::limit());
  ++it->second.count;
  co_return SocialResult<>();
}

// Whether both accounts of a new request still have room for it.
asio::awaitable<SocialResult<>> check_request_room(SocialState& social, const Identity& caller,
                                                   const std::string& target_id,
                                                   bool pair_has_record) {
  for (const std::string* id : {&caller.id, &target_id}) {
    auto relationships = co_await query_relationships(social, *id);
    if (!relationships) co_return social_fail(std::move(relationships.error()));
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
  for (unsigned char byte : bytes) out += fmt::format("{:02x}", byte);
  return out;
}

asio::awaitable<SocialResult<>> apply_change(SocialState& social, Identity caller, Change change) {
  if (!is_valid_account_id(change.target_id) || change.target_id == caller.id) {
    co_return social_fail(SocialError::invalid(kChooseAnotherAccount));
  }
  if (auto counted = co_await count_change(social, caller.id); !counted) co_return counted;

  // Changes of this relay run one at a time; one that waits too long gives up rather than queue.
  auto held = co_await social.change_lock->lock_within(kChangeLockWait);
  if (!held) co_return social_fail(SocialError::limit());

  if (auto profile = co_await upsert_profile(social, caller); !profile) co_return profile;
  const std::string key = friendship_key(caller.id, change.target_id);
  auto storage = [](Error error) { return social_fail(SocialError::storage(std::move(error))); };

  for (int attempt = 0; attempt < kChangeAttempts; ++attempt) {
    auto read = co_await read_friendship(social, key);
    if (!read) co_return storage(std::move(read.error()));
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
      auto room = co_await check_request_room(social, caller, change.target_id, stored.has_value());
      if (!room) co_return room;
      auto target = co_await read_profile(social, change.target_id);
      if (!target) co_return storage(std::move(target.error()));
      if (!*target) co_return social_fail(SocialError::not_found());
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
          out.key("state").string("live").key("code").string(state.code);
        }
      },
      entry.state);
  out.end_object();
}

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

asio::awaitable<SocialResult<>> check_social_rate(SocialShare share, std::string account_id) {
  auto guard = co_await share.social->maps->mutex.lock();
  auto& windows = share.social->maps->value.request_windows;
  const auto now = share.social->monotonic();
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

asio::awaitable<SocialResult<FriendsList>> list_friends(SocialShare share, const Identity& caller) {
  if (auto stored = co_await upsert_profile(*share.social, caller); !stored)
    co_return std::unexpected(std::move(stored.error()));
  auto records = co_await query_relationships(*share.social, caller.id);
  if (!records) co_return std::unexpected(std::move(records.error()));
  FriendsList list;
  for (auto& record : *records) {
    const bool caller_sent = record.sender.id == caller.id;
    Identity& other = caller_sent ? record.recipient : record.sender;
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
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t seconds = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    const bool all_digits =
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits.empty() || !all_digits || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      return fail(fmt::format("wait: invalid digit found in string, expected u64"));
    }
    out.wait = seconds;
  }
  return out;
}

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
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.size() != kRevisionLength ||
      !std::all_of(trimmed.begin(), trimmed.end(), is_hex_digit))
    return std::unexpected(kInvalidSince);
  std::string lower(trimmed);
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

std::string presence_revision(std::span<const PresenceEntry> entries) {
  std::string bytes;
  for (const auto& entry : entries) bytes += presence_entry_json(entry);
  return sha256_hex(bytes);
}

std::vector<PresenceEntry> live_presence(const RoomMap& rooms, std::span<const std::string> ids,
                                         const std::optional<std::string>& viewer) {
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  // Only the rooms that count are sorted: the others change nothing in the walk.
  std::vector<const std::pair<const std::string, Room>*> counting;
  if (!wanted.empty()) {
    for (const auto& entry : rooms) {
      const Room& room = entry.second;
      if (!room.host.outgoing || !room.host_id || !wanted.contains(*room.host_id)) continue;
      if (viewer && std::find(room.visible_to.begin(), room.visible_to.end(), *viewer) ==
                        room.visible_to.end())
        continue;
      counting.push_back(&entry);
    }
  }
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
  for (auto& entry : live_presence(rooms, stranger_ids, caller_id))
    found.insert_or_assign(entry.id, std::move(entry));
  for (auto& entry : live_presence(rooms, friend_ids, std::nullopt))
    found.insert_or_assign(entry.id, std::move(entry));
  std::vector<PresenceEntry> entries;
  entries.reserve(ids.size());
  for (const auto& id : ids) {
    auto taken = found.extract(id);
    entries.push_back(taken ? std::move(taken.mapped()) : offline_entry(id));
  }
  return entries;
}

asio::awaitable<SocialResult<PresenceSnapshot>> presence_snapshot(
    SocialShare share, const Identity& caller, std::span<const std::string> ids) {
  auto records = co_await query_relationships(*share.social, caller.id);
  if (!records) co_return std::unexpected(std::move(records.error()));
  std::unordered_map<std::string_view, RelationshipState> states;
  for (const auto& record : *records) {
    const std::string& other =
        record.sender.id == caller.id ? record.recipient.id : record.sender.id;
    states.insert_or_assign(other, record.state);
  }
  PresenceSnapshot snapshot;
  for (const auto& id : ids) {
    auto found = states.find(id);
    if (found == states.end()) {
      snapshot.stranger_ids.push_back(id);
    } else if (found->second == RelationshipState::Accepted) {
      snapshot.friend_ids.push_back(id);
    }
  }
  snapshot.entries =
      room_presence(*share.rooms, caller.id, ids, snapshot.friend_ids, snapshot.stranger_ids);
  snapshot.revision = presence_revision(snapshot.entries);
  co_return snapshot;
}

asio::awaitable<SocialResult<Semaphore::Permit>> acquire_social_permit(SocialShare share) {
  auto permit = co_await share.social->request_permits->acquire_until(
      std::chrono::steady_clock::now() + kSocialPermitWait);
  if (!permit) co_return std::unexpected(SocialError::limit());
  co_return std::move(*permit);
}

asio::awaitable<HttpResponse> get_friends(SocialShare share, HttpRequestHead head) {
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
  auto applied = co_await apply_change(*share.social, *caller, std::move(*change));
  if (!applied) co_return friends_error_response(std::move(applied.error()));
  co_return empty_response(http::status::no_content);
}

asio::awaitable<HttpResponse> get_presence(SocialShare share, HttpRequestHead head,
                                           std::string query_text) {
  auto query = read_presence_query(query_text);
  if (!query) co_return query_rejection(query.error().message());
  std::optional<Semaphore::Permit> permit = share.social->request_permits->try_acquire();
  if (!permit) co_return limit_response();
  auto caller = co_await require_session(share.auth, head);
  if (!caller) co_return std::move(caller.error());
  const std::vector<std::string> ids = presence_ids(query->ids.value_or(""));
  if (ids.size() > kPresenceMaxIds)
    co_return plain_response(http::status::bad_request, std::string(kTooManyIds));
  const uint64_t wait_seconds = std::min(query->wait.value_or(0), kPresenceMaxWaitSeconds);
  std::optional<std::string> since;
  if (wait_seconds > 0) {
    auto read = presence_since(query->since);
    if (!read) co_return plain_response(http::status::bad_request, std::string(read.error()));
    since = std::move(*read);
  }
  if (auto counted = co_await check_social_rate(share, caller->id); !counted)
    co_return friends_error_response(std::move(counted.error()));
  auto snapshot = co_await presence_snapshot(share, *caller, ids);
  if (!snapshot) co_return friends_error_response(std::move(snapshot.error()));
  if (wait_seconds == 0) co_return presence_answer(snapshot->entries, std::nullopt);
  if (!since || *since != snapshot->revision)
    co_return presence_answer(snapshot->entries, snapshot->revision);

  // Long-poll: presence is what the client holds. Look at the rooms every 250 ms; only a change
  // there costs a permit, a session check and a friendship query.
  auto waiting = share.social->wait_permits->try_acquire();
  if (!waiting) co_return empty_response(http::status::service_unavailable);
  permit.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One full snapshot under a permit, with the session checked again first.
  auto refresh = [&]() -> asio::awaitable<std::optional<HttpResponse>> {
    auto again = co_await require_session(share.auth, head);
    if (!again) co_return std::move(again.error());
    caller = std::move(again);
    auto fresh = co_await presence_snapshot(share, *caller, ids);
    if (!fresh) co_return friends_error_response(std::move(fresh.error()));
    snapshot = std::move(fresh);
    co_return std::nullopt;
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const auto pause =
        std::min<std::chrono::steady_clock::duration>(deadline - now, kPresenceCheckInterval);
    if (pause <= std::chrono::steady_clock::duration::zero()) break;
    timer.expires_after(pause);
    auto [ended] = co_await timer.async_wait(use_tuple);
    // Cancelled: the client went away, and nobody reads this answer.
    if (ended) co_return empty_response(http::status::service_unavailable);
    const auto entries =
        room_presence(*share.rooms, caller->id, ids, snapshot->friend_ids, snapshot->stranger_ids);
    if (presence_revision(entries) == *since) continue;
    auto recheck = co_await acquire_social_permit(share);
    if (!recheck) co_return friends_error_response(std::move(recheck.error()));
    if (auto answered = co_await refresh()) co_return std::move(*answered);
    if (snapshot->revision != *since)
      co_return presence_answer(snapshot->entries, snapshot->revision);
  }
  auto closing = co_await acquire_social_permit(share);
  if (!closing) co_return friends_error_response(std::move(closing.error()));
  if (auto answered = co_await refresh()) co_return std::move(*answered);
  co_return presence_answer(snapshot->entries, snapshot->revision);
}

}  // namespace zorvel
