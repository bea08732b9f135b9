#pragma once

// The records of the friends service and their JSON forms, the one error of its operations, and
// the feature's state: what both the routes and the storage of profiles and friendships use.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/async.h"
#include "platform/error.h"
#include "signal/account_id.h"
#include "signal/auth.h"
#include "signal/http.h"
#include "signal/json.h"
#include "signal/store.h"

namespace zorvel {

// ---- Records of the friends service. ----

// What a friend change asks for; each action leads to the state of the same position.
enum class ChangeAction { Request, Accept, Decline, Cancel, Remove };
enum class RelationshipState { Pending, Accepted, Declined, Cancelled, Removed };

// "request", "accept", ... and "pending", "accepted", ...: the JSON texts.
std::string_view action_text(ChangeAction action);
std::string_view state_text(RelationshipState state);
// The state an action leads to.
RelationshipState state_after(ChangeAction action);
// Pending and Accepted count against an account's active relationships.
inline bool is_active(RelationshipState state) {
  return state == RelationshipState::Pending || state == RelationshipState::Accepted;
}

// One friend operation as a client sends it.
struct Change {
  ChangeAction action = ChangeAction::Request;
  std::string target_id;
  std::optional<std::string> revision;  // ignored for Request, required otherwise

  bool operator==(const Change&) const = default;
};

// The one stored record of a pair of accounts.
struct Relationship {
  Identity sender;
  Identity recipient;
  std::string revision;  // 32 lower-case hex digits when we made it; compared as opaque text
  RelationshipState state = RelationshipState::Pending;

  bool operator==(const Relationship&) const = default;
};

// Strict readers of the JSON forms: an object (other keys refused for a Change, skipped for the
// others; a key given twice refused) or an array of the fields in order. A fault's text is the
// reader's own, with its place when it has one.
Result<Change> read_change(std::string_view text);
Result<Identity> read_identity(std::string_view text);
Result<Relationship> read_relationship(std::string_view text);
// The same on an already parsed value (faults without places).
json::Decoded<Identity> identity_from_value(const json::Value& value);
json::Decoded<Relationship> relationship_from_value(const json::Value& value);

// Compact JSON forms: {"id":..,"name":..,"avatar_url":..|null} and
// {"sender":{..},"recipient":{..},"revision":..,"state":..}.
void write_identity(json::Writer& out, const Identity& identity);
std::string identity_json(const Identity& identity);
std::string relationship_json(const Relationship& relationship);

// The error of every friends and presence operation; each kind has a fixed status and answer.
struct SocialError {
  enum class Kind { Invalid, Forbidden, Conflict, NotFound, Limit, Storage };
  Kind kind = Kind::Storage;
  std::string text;            // Invalid only: the answer text
  std::optional<Error> cause;  // Storage only: the whole chain, for the log

  static SocialError invalid(std::string_view text) {
    return {Kind::Invalid, std::string(text), {}};
  }
  static SocialError forbidden() { return {Kind::Forbidden, {}, {}}; }
  static SocialError conflict() { return {Kind::Conflict, {}, {}}; }
  static SocialError not_found() { return {Kind::NotFound, {}, {}}; }
  static SocialError limit() { return {Kind::Limit, {}, {}}; }
  static SocialError storage(Error cause) { return {Kind::Storage, {}, std::move(cause)}; }
};
template <class T = void>
using SocialResult = std::expected<T, SocialError>;
inline std::unexpected<SocialError> social_fail(SocialError error) {
  return std::unexpected(std::move(error));
}

inline constexpr std::string_view kChooseAnotherAccount = "choose another Zorvel account";
inline constexpr std::string_view kForbiddenAnswer = "only the recipient can answer this request";
inline constexpr std::string_view kConflictAnswer = "this request changed; refresh and try again";
inline constexpr std::string_view kNotFoundAnswer =
    "friend or request not found; your friend may need to open the updated Zorvel once";
inline constexpr std::string_view kLimitAnswer = "friend or request limit reached";
inline constexpr std::string_view kStorageAnswer =
    "could not save or load friends; try again shortly";
inline constexpr std::string_view kStorageLogPrefix = "[friends] storage operation failed: ";

// The status and plain-text answer of the error. A storage error first writes one line with its
// chain to standard error; nothing of it reaches the client.
HttpResponse friends_error_response(SocialError error);

// ---- The feature's memory and state. ----

// One account's budget window: when its first counted call was, and how many were counted.
struct SocialRateWindow {
  std::chrono::steady_clock::time_point started;
  uint32_t count = 0;
};

// A friendship of memory mode: the record and its version (1 when new, +1 per replacement),
// whose decimal text is its ETag.
struct StoredFriendship {
  Relationship relationship;
  uint64_t version = 1;
};

// The friends service's in-process state, behind one asynchronous mutex held only for in-memory
// steps, never across a table request.
struct SocialMemory {
  // Memory mode: the profile store; table mode: the identity last written per account.
  std::unordered_map<std::string, Identity> profiles;
  // Memory mode only, by friendship key.
  std::unordered_map<std::string, StoredFriendship> friendships;
  // Friend-change budgets (apply_change only).
  std::unordered_map<std::string, SocialRateWindow> change_windows;
  // List and presence budgets (check_social_rate only).
  std::unordered_map<std::string, SocialRateWindow> request_windows;
};

inline constexpr std::chrono::seconds kFriendQueryTimeout{20};

// The friends and presence feature's state.
struct SocialState {
  std::optional<TableStore> store;  // present: table mode
  std::shared_ptr<AsyncGuarded<SocialMemory>> maps;
  std::shared_ptr<Semaphore> request_permits;
  std::shared_ptr<Semaphore> wait_permits;
  std::shared_ptr<AsyncMutex> change_lock;
  // The budgets' clock and the whole time of one table query; tests replace them.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  std::chrono::milliseconds query_timeout = kFriendQueryTimeout;
};

}  // namespace zorvel
