#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async.h"
#include "platform/error.h"
#include "signal/auth.h"
#include "signal/http.h"
#include "signal/rooms.h"
#include "signal/social/records.h"

namespace zorvel {

// ---- Friend changes. ----

inline constexpr std::chrono::seconds kChangeRateWindow{60};
inline constexpr uint32_t kChangeRateMaxChanges = 30;
inline constexpr size_t kChangeRateMaxAccounts = 4096;
inline constexpr std::chrono::seconds kChangeLockWait{2};
inline constexpr int kChangeAttempts = 4;
inline constexpr size_t kActiveRelationshipLimit = 256;
inline constexpr size_t kRelationshipHistoryLimit = 4096;

// 32 lower-case hex digits of a fresh random 128-bit number.
std::string new_revision();

// Applies one friend change of the caller: budget, the server-wide change lock, the caller's
// profile, then read, decide and write with optimistic concurrency (at most four attempts).
// Either the change's one write took place or nothing about the pair changed.
asio::awaitable<SocialResult<>> apply_change(SocialState& social, Identity caller, Change change);

// ---- Routes. ----

// The feature's share of the relay's state: its own state, the sign-in share for the session
// guard, and the room table, which presence reads in place (it runs on the relay's event loop,
// like every handler, and changes nothing there).
struct SocialShare {
  SocialState* social = nullptr;
  AuthShare auth;
  const Rooms* rooms = nullptr;
};

// Handlers of the friends and presence routes. post_friends receives a body that the request
// reader has already checked to be well-formed JSON.
asio::awaitable<HttpResponse> get_friends(SocialShare share, HttpRequestHead head);
asio::awaitable<HttpResponse> post_friends(SocialShare share, HttpRequestHead head,
                                           std::string body);
asio::awaitable<HttpResponse> get_presence(SocialShare share, HttpRequestHead head,
                                           std::string query);

// ---- The endpoints: admission, request budgets, the friends list and presence. ----

inline constexpr std::chrono::seconds kSocialRateWindow{60};
inline constexpr uint32_t kSocialRateMaxRequests = 60;
inline constexpr size_t kSocialRateMaxAccounts = 4096;
inline constexpr size_t kPresenceMaxIds = 256;
inline constexpr uint64_t kPresenceMaxWaitSeconds = 20;
inline constexpr std::chrono::milliseconds kPresenceCheckInterval{250};
inline constexpr size_t kRevisionLength = 64;
inline constexpr std::chrono::seconds kSocialPermitWait{5};

inline constexpr std::string_view kExpectedJson =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kTooManyIds = "too many ids";
inline constexpr std::string_view kInvalidSince = "invalid since revision";

// One entry of a friends list: the other account as the friendship record keeps it.
struct FriendEntry {
  std::string id;
  std::string name;
  std::optional<std::string> avatar_url;
  std::string revision;
  bool operator==(const FriendEntry&) const = default;
};

struct FriendsList {
  std::vector<FriendEntry> friends;
  std::vector<FriendEntry> incoming;
  std::vector<FriendEntry> outgoing;
};

// {"friends":[...],"incoming":[...],"outgoing":[...]}, compact, "avatar_url" null when absent.
std::string friends_list_json(const FriendsList& list);

// Counts one request of the account against its budget of 60 a minute (shared by the friends
// list and presence): Limit when that is spent or 4096 other accounts are being counted.
asio::awaitable<SocialResult<>> check_social_rate(SocialShare share, std::string account_id);
// The caller's friendships sorted into friends, requests to it and requests from it, each by
// name and then id, byte-wise. Records the caller's profile first.
asio::awaitable<SocialResult<FriendsList>> list_friends(SocialShare share, const Identity& caller);

struct PresenceOffline {
  bool operator==(const PresenceOffline&) const = default;
};
struct PresenceLive {
  std::string code;
  bool operator==(const PresenceLive&) const = default;
};
struct PresenceFull {
  bool operator==(const PresenceFull&) const = default;
};
using PresenceState = std::variant<PresenceOffline, PresenceLive, PresenceFull>;

struct PresenceEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> avatar_url;
  PresenceState state;
  bool operator==(const PresenceEntry&) const = default;
};

struct PresenceSnapshot {
  std::vector<PresenceEntry> entries;
  std::string revision;
  std::vector<std::string> friend_ids;    // requested ids that are accepted friends
  std::vector<std::string> stranger_ids;  // requested ids with no friendship record at all
};

// The query of "GET /presence" as given; what it means is worked out by the handler.
struct PresenceQuery {
  std::optional<std::string> ids;
  std::optional<uint64_t> wait;
  std::optional<std::string> since;
};
// A key of the three given twice, or a "wait" that is not an unsigned decimal number, fails
// with the description that follows "Failed to deserialize query string: ".
Result<PresenceQuery> read_presence_query(std::string_view query);
// The "ids" text split at commas, each piece trimmed, empty pieces dropped.
std::vector<std::string> presence_ids(std::string_view text);
// The since revision of a waiting request in lower case: none when absent or blank, an error
// (kInvalidSince) unless 64 hexadecimal digits.
std::expected<std::optional<std::string>, std::string_view> presence_since(
    const std::optional<std::string>& since);

// One compact JSON object; the answer and the revision are made of these very bytes.
std::string presence_entry_json(const PresenceEntry& entry);
// 64 lower-case hex digits: SHA-256 of the entries' JSON texts one after another.
std::string presence_revision(std::span<const PresenceEntry> entries);
// Which of the ids host a room that counts, one entry per id in order. With a viewer, only rooms
// whose visible_to lists the viewer count. Reads the room table in place: it is plain data of
// the relay's loop, on which this runs.
std::vector<PresenceEntry> live_presence(const RoomMap& rooms, std::span<const std::string> ids,
                                         const std::optional<std::string>& viewer);
// The entries for the requested ids from the rooms alone: friends live anywhere, strangers only
// where they list the caller, and an id asked for twice only at its first place.
std::vector<PresenceEntry> room_presence(const RoomMap& rooms, const std::string& caller_id,
                                         std::span<const std::string> ids,
                                         std::span<const std::string> friend_ids,
                                         std::span<const std::string> stranger_ids);
asio::awaitable<SocialResult<PresenceSnapshot>> presence_snapshot(SocialShare share,
                                                                  const Identity& caller,
                                                                  std::span<const std::string> ids);
// One of the 32 request permits, waited for in line for at most 5 seconds; Limit after that.
asio::awaitable<SocialResult<Semaphore::Permit>> acquire_social_permit(SocialShare share);

}  // namespace zorvel
