#pragma once

// Profiles and friendships of the friends service: entities of the relay's table (partitions
// "profile" and "friendship") in table mode, SocialMemory in memory mode. Nothing here retries a
// request or deletes a record.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "signal/json.h"
#include "signal/social/records.h"
#include "signal/store.h"

namespace zorvel {

inline constexpr std::string_view kProfilePartition = "profile";
inline constexpr std::string_view kFriendshipPartition = "friendship";

inline constexpr size_t kFriendQueryPageSize = 256;
inline constexpr size_t kFriendQueryMaxRequests = 32;
inline constexpr size_t kFriendQueryMaxRows = 4096;
inline constexpr size_t kProfileCacheLimit = 4096;
inline constexpr size_t kFriendshipLimit = 65536;

inline constexpr std::string_view kNoETag = "table response has no ETag";
inline constexpr std::string_view kBadETag = "table response has an unreadable ETag";
inline constexpr std::string_view kNoSocialData = "table entity has no social data";
inline constexpr std::string_view kInvalidSocialEntity = "invalid social entity";
inline constexpr std::string_view kNoEntityList = "table query has no entity list";
inline constexpr std::string_view kHistoryExceedsLimit = "friend history exceeds query limit";
inline constexpr std::string_view kContinuationLimit = "friend query exceeded continuation limit";
inline constexpr std::string_view kQueryTimedOut = "friend query timed out";

// The outcome of a conditional friendship write: stored, or the record changed since its read.
enum class WriteOutcome { Stored, Stale };

// One entity as read: its properties and its ETag exactly as received.
struct TableEntity {
  json::Value value;
  std::string etag;
};

// A friendship as read, with the ETag a write must present to replace it.
struct ReadFriendship {
  Relationship relationship;
  std::string etag;
};

// The smaller id (byte-wise), "-", the larger: both accounts reach the same key.
std::string friendship_key(std::string_view a, std::string_view b);

// The entity bodies as written: {"PartitionKey":"profile","RowKey":id,"Data":identity JSON} and
// {"PartitionKey":"friendship","RowKey":key,"SenderId":..,"RecipientId":..,"Data":..}.
std::string profile_entity_json(const Identity& identity);
std::string friendship_entity_json(std::string_view key, const Relationship& relationship);

// Stores the caller's identity unless it is the one last stored for the account.
asio::awaitable<SocialResult<>> upsert_profile(SocialState& social, Identity identity);

// One entity of the table, none when it does not exist (a missing table is an error).
asio::awaitable<Result<std::optional<TableEntity>>> read_entity(const TableStore& store,
                                                                std::string partition,
                                                                std::string row);
// read_entity's reading of the service's answer.
Result<std::optional<TableEntity>> read_entity_reply(const HttpReply& reply);
// One page of the friendship query: its relationships appended to rows, and the continuation
// to send for the next page ("&NextPartitionKey=..&NextRowKey=..", empty after the last page).
Result<std::string> read_friendship_page(const HttpReply& answer, std::vector<Relationship>& rows);
// The Relationship kept in an entity's "Data".
Result<Relationship> relationship_from_entity(const json::Value& entity);

asio::awaitable<Result<std::optional<Identity>>> read_profile(SocialState& social, std::string id);
asio::awaitable<Result<std::optional<ReadFriendship>>> read_friendship(SocialState& social,
                                                                       std::string key);
// Stores the record only while the pair is still as read: etag is the one read_friendship gave,
// none when it found no record. Memory mode also refuses a new pair beyond 65,536 with Limit;
// every other failure is Storage.
asio::awaitable<SocialResult<WriteOutcome>> write_friendship(SocialState& social, std::string key,
                                                             Relationship relationship,
                                                             std::optional<std::string> etag);
// Every relationship in which the account is sender or recipient (table mode: at most 4,096,
// paged, within social.query_timeout).
asio::awaitable<SocialResult<std::vector<Relationship>>> query_relationships(SocialState& social,
                                                                             std::string id);

}  // namespace zorvel
