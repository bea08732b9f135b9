/*
 * Converts friend changes, identities and relationships between JSON and C++ records, and turns a
 * failed friends operation into its HTTP answer. The text readers parse a value, hand it to a
 * record reader and then look for trailing text; the value readers call the same record readers
 * with places switched off. A record reader first fills an array of member pointers from the
 * object or the array form, then decodes the members in a fixed order and returns the first fault.
 * Name tables and enumerations pair up by position, so reading casts an index to an enumerator and
 * writing does the reverse.
 */
#include "signal/social/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "platform/console.h"
#include "platform/text.h"

namespace zorvel {

// ---- Records. ----

namespace {

// Ordered like ChangeAction: "accept" at index 1 is ChangeAction::Accept. A new enumerator needs
// its text at the same position, or action_text would index past the end or give the wrong word.
constexpr std::array<std::string_view, 5> kActionTexts = {"request", "accept", "decline", "cancel",
                                                          "remove"};
// Ordered like RelationshipState. relationship_json writes these words and read_relationship_value
// accepts no others, so after renaming one, a record written with the old word is refused as an
// unknown variant.
constexpr std::array<std::string_view, 5> kStateTexts = {"pending", "accepted", "declined",
                                                         "cancelled", "removed"};
// The positions matter too: read_change_value requires the first two and treats index 2,
// `revision`, as optional.
constexpr std::array<std::string_view, 3> kChangeKeys = {"action", "target_id", "revision"};

using json::Decoded;
using json::Fault;
using json::Value;

// Without a place the offset is forced to 0, so callers can pass whatever offset they have.
Fault placed_fault(std::string text, bool placed, std::size_t at) {
  return Fault{std::move(text), placed, placed ? at : 0};
}

std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  for (const auto name : names) {
    // A quoted name is never empty, so `out` is empty only before the first name and no separator
    // leads the list.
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
  // An object with no members or with several is not unwrapped and ends in the type fault below.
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
  // The name is checked before its value: {"other":1} is an unknown variant, while {"accept":1} is
  // a type fault about the 1.
  if (unit != nullptr && !unit->is_null()) {
    return std::unexpected(json::invalid_type(*unit, "unit variant", placed));
  }
  // Always below names.size(), which is what lets the callers cast it straight to their
  // enumeration.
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
      // A skipped key leaves no trace, so an unknown key given twice is not a duplicate fault.
      if (!others_refused) continue;
      return placed_fault(fmt::format("{}: unknown field `{}`, expected one of {}", member.key,
                                      member.key, one_of(keys)),
                          placed, member.key_end);
    }
    // `found` runs parallel to `keys` and must arrive all null, because a filled slot means the
    // key was already seen. A member whose value is JSON null fills its slot as well, so a second
    // `revision` after a null one is still a duplicate.
    const Value*& slot = found[static_cast<size_t>(it - keys.begin())];
    if (slot != nullptr) {
      return placed_fault(fmt::format("duplicate field `{}`", member.key), placed, member.key_end);
    }
    // Borrowed from the parsed value, which has to outlive `found`.
    slot = &member.value;
  }
  return std::nullopt;
}

// An absent member has no position of its own, so the fault points at the end of the record.
Fault missing_field(std::string_view key, const Value& record, bool placed) {
  return placed_fault(fmt::format("missing field `{}`", key), placed, record.end);
}

// An array form must hold exactly `count` values.
std::optional<Fault> check_length(const json::Array& array, const Value& record,
                                  std::string_view type_name, size_t count, bool placed) {
  // The two directions are worded differently. For a Change, two values give "invalid length 2,
  // expected struct Change with 3 elements", and four give "invalid length 4, expected 3 elements
  // in sequence".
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

// `avatar_url` may be left out of the object form, but the array form needs all three places:
// ["a","b"] is a length fault, while {"id":"a","name":"b"} is accepted.
Decoded<Identity> read_identity_value(const Value& value, bool placed) {
  static constexpr std::array<std::string_view, 3> kKeys = {"id", "name", "avatar_url"};
  std::array<const Value*, 3> found{};
  if (const auto* object = value.object()) {
    if (auto bad = collect_members(*object, kKeys, false, found, placed)) {
      return std::unexpected(std::move(*bad));
    }
    // Stops before index 2 because `avatar_url` is optional.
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
  // Null only when an object left the key out; the field then keeps its default.
  if (found[2] != nullptr) {
    auto avatar = json::read_optional_string(*found[2], placed);
    if (!avatar) return std::unexpected(std::move(avatar.error()));
    identity.avatar_url = std::move(*avatar);
  }
  return identity;
}

// All four members are required in both forms. The two identities are read by read_identity_value,
// so each may be an object or an array whatever the form of the outer record.
Decoded<Relationship> read_relationship_value(const Value& value, bool placed) {
  static constexpr std::array<std::string_view, 4> kKeys = {"sender", "recipient", "revision",
                                                            "state"};
  std::array<const Value*, 4> found{};
  if (const auto* object = value.object()) {
    if (auto bad = collect_members(*object, kKeys, false, found, placed)) {
      return std::unexpected(std::move(*bad));
    }
    // Runs before any member is decoded, so a record with a malformed sender and no state is
    // reported as missing `state`.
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

// The one reader here that refuses unknown keys. It does not tie `revision` to the action:
// {"action":"accept","target_id":"x"} is read with no revision, so the rule that other actions
// than Request need one is not enforced at this point.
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
  // Adds the key to faults from decoding a member, such as "target_id: ..."; an array has no key
  // to name. Missing, duplicate and length faults return earlier and do not pass through here.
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
  // Starts again from `text` on each call and keeps nothing between calls, so json::read_placed
  // can run it with either value of `places`.
  return json::read_placed<T>(text, [&](bool places) -> Decoded<T> {
    auto parsed = json::parse_prefix(text, places);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto read = reader(parsed->value, true);
    if (!read) return read;
    // Checked after the record is read, so a fault inside the record is reported ahead of stray
    // text behind it.
    if (auto trailing = json::trailing_fault(text, parsed->end)) {
      return std::unexpected(std::move(*trailing));
    }
    return read;
  });
}

}  // namespace

// The index is not range-checked, so `action` must be a real enumerator. The view refers to a
// string literal and stays valid for the whole run.
std::string_view action_text(ChangeAction action) {
  return kActionTexts[static_cast<size_t>(action)];
}

std::string_view state_text(RelationshipState state) {
  return kStateTexts[static_cast<size_t>(state)];
}

// Cancel is 3 and gives Cancelled, also 3. Reordering just one enumeration would silently change
// where an action leads.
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

// Shares its reader with read_identity, so a change to the accepted forms affects both entry
// points.
json::Decoded<Identity> identity_from_value(const json::Value& value) {
  return read_identity_value(value, false);
}

json::Decoded<Relationship> relationship_from_value(const json::Value& value) {
  return read_relationship_value(value, false);
}

// Appends to the caller's writer, so an identity can stand alone or follow a key, as in
// relationship_json. `avatar_url` is written even when absent, as null.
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

// The keys repeat those in read_relationship_value and must change together with them, or the
// output can no longer be read back.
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

// ---- Errors. ----

HttpResponse friends_error_response(SocialError error) {
  using Kind = SocialError::Kind;
  // A kind without a case of its own would drop out of the switch and be logged and answered as a
  // storage failure.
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

}  // namespace zorvel
