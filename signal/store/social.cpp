/*
 * Keeps profiles and friendships in one of two places: the maps behind social.maps when
 * social.store is empty, otherwise the Azure table. Friendship writes are optimistic:
 * read_friendship hands out an ETag, write_friendship presents it again, and Stale means the pair
 * changed in between and must be read anew. In the table the whole record is JSON text inside an
 * entity's "Data" property. In table mode the profile map serves upsert_profile as a bounded cache
 * that saves repeated writes.
 */
#include "signal/store/social.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <variant>

#include "platform/channel.h"

namespace zorvel {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kCouldNotReach = "could not reach table storage";
constexpr std::string_view kProfileWriteRejected = "table storage rejected the profile write";
constexpr std::string_view kEntityReadRejected = "table storage rejected the entity read";
constexpr std::string_view kFriendshipWriteRejected = "table storage rejected the friendship write";
constexpr std::string_view kQueryRejected = "table storage rejected the friendship query";
constexpr std::string_view kEntityNotJson = "table entity is not valid JSON";
constexpr std::string_view kQueryNotJson = "table query answer is not valid JSON";
constexpr std::string_view kBadContinuation = "table query has an unreadable continuation header";
// Reply headers that announce a further page. The next request sends their values back as query
// parameters named without the "x-ms-continuation-" prefix.
constexpr std::string_view kNextPartitionKey = "x-ms-continuation-NextPartitionKey";
constexpr std::string_view kNextRowKey = "x-ms-continuation-NextRowKey";
constexpr std::string_view kJsonBody = "application/json";

// The error of an answer that is not 2xx: the step's text over the status. The answer's body is
// never quoted (it is the service's text, not ours).
Error rejected(std::string_view text, long status) {
  return Error(fmt::format("status {}", status_text(status))).context(std::string(text));
}

Error unreachable(Error cause) { return std::move(cause).context(std::string(kCouldNotReach)); }

// Header values that may be sent back or kept as text: tab and visible ASCII with space.
bool is_header_text(std::string_view value) {
  // CR and LF fail this test, so an ETag that passes can be put into an If-Match header without
  // ending it early. An empty value passes.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

// An OData string literal's content: a quote is written twice.
std::string odata_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    // Turns a'b into a''b. A single quote would end the literal early, in an entity's path as well
    // as in a filter.
    if (c == '\'') out.push_back('\'');
  }
  return out;
}

// The "Data" string of an entity.
Result<std::string_view> entity_data(const json::Value& entity) {
  // The returned view points into entity, which must outlive it. The first "Data" member decides:
  // if it is not a string, the result is the same error as for a missing one.
  if (const auto* members = entity.object()) {
    for (const auto& member : *members) {
      if (member.key != "Data") continue;
      if (const auto* text = member.value.string()) return std::string_view(*text);
      break;
    }
  }
  return fail(std::string(kNoSocialData));
}

// The two failures stay distinguishable: an entity without "Data" gives kNoSocialData, while text
// that does not decode gives the decoder's error under kInvalidSocialEntity.
Result<Identity> identity_from_entity(const json::Value& entity) {
  auto data = entity_data(entity);
  if (!data) return fail(std::move(data.error()));
  auto identity = read_identity(*data);
  if (!identity) {
    return fail(std::move(identity.error()).context(std::string(kInvalidSocialEntity)));
  }
  return identity;
}

// Leaves the id out because the caller has already looked the profile up by it.
bool same_profile(const Identity& a, const Identity& b) {
  return a.name == b.name && a.avatar_url == b.avatar_url;
}

// Gives memory mode an ETag of its own: version 3 reads as "3". write_friendship compares with
// this same text.
std::string etag_of_version(uint64_t version) { return std::to_string(version); }

// Sends one table request, giving up at the deadline. The request itself cannot be called back
// once it is on the service's threads: it is left to finish there, and its answer is dropped.
asio::awaitable<std::optional<Result<HttpReply>>> send_until(
    const TableStore& store, HttpRequest request, std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_channel<Result<HttpReply>>(executor);
  // The detached coroutine holds its own client pointer, request and sender, so it needs nothing
  // from this frame once the caller has given up. co_spawn keeps the lambda, and with it the
  // captures, alive until the coroutine ends.
  asio::co_spawn(
      executor,
      [client = store.client, request = std::move(request), sender = std::move(sender)]() mutable
      -> asio::awaitable<void> { (void)sender.push(co_await client->send(std::move(request))); },
      asio::detached);
  // The wait ends with the answer or the deadline, whichever comes first, and the other wait is
  // cancelled. The deadline is a point in time, not a duration, so all pages of one query share
  // it. An empty optional tells the caller that time ran out; a failed Result inside it is the
  // client's own error.
  asio::steady_timer timer(executor, deadline);
  (void)co_await (receiver.ready() || timer.async_wait(use_tuple));
  // An answer that arrived together with the deadline still counts.
  co_return receiver.try_pop();
}

}  // namespace

// The views are parameters by value, so the swap touches local copies only. Both ("zed", "amy")
// and ("amy", "zed") give "amy-zed".
std::string friendship_key(std::string_view a, std::string_view b) {
  // std::string_view compares byte-wise as unsigned characters, a prefix first.
  if (b < a) std::swap(a, b);
  return fmt::format("{}-{}", a, b);
}

// The identity is JSON placed inside a JSON string, so it is decoded in two steps when read back.
// RowKey holds the id as it is; quotes are doubled only where the key appears in a URL.
std::string profile_entity_json(const Identity& identity) {
  json::Writer out;
  out.begin_object()
      .key("PartitionKey")
      .string(kProfilePartition)
      .key("RowKey")
      .string(identity.id)
      .key("Data")
      .string(identity_json(identity))
      .end_object();
  return out.take();
}

// SenderId and RecipientId repeat what "Data" already holds because query_relationships filters on
// them and the service cannot look inside the "Data" text. Reading back uses "Data" alone.
std::string friendship_entity_json(std::string_view key, const Relationship& relationship) {
  json::Writer out;
  out.begin_object()
      .key("PartitionKey")
      .string(kFriendshipPartition)
      .key("RowKey")
      .string(key)
      .key("SenderId")
      .string(relationship.sender.id)
      .key("RecipientId")
      .string(relationship.recipient.id)
      .key("Data")
      .string(relationship_json(relationship))
      .end_object();
  return out.take();
}

asio::awaitable<SocialResult<>> upsert_profile(SocialState& social, Identity identity) {
  if (!is_valid_account_id(identity.id)) {
    co_return social_fail(SocialError::invalid(kInvalidAccountId));
  }
  auto& memory = *social.maps;
  {
    // The guard's scope ends before the table request, so other users of the maps do not wait for
    // the network.
    auto guard = co_await memory.mutex.lock();
    const auto& profiles = memory.value.profiles;
    if (auto it = profiles.find(identity.id);
        it != profiles.end() && same_profile(it->second, identity)) {
      co_return SocialResult<>();
    }
  }
  if (social.store) {
    const TableStore& store = *social.store;
    // Sent without If-Match, which makes the PUT an insert-or-replace: the last profile written
    // wins, and no earlier read is needed.
    auto request = sign_table_request(
        store, "PUT", entity_resource(store.table, kProfilePartition, odata_text(identity.id)));
    if (!request) co_return social_fail(SocialError::storage(std::move(request.error())));
    request->set_header("Content-Type", std::string(kJsonBody));
    request->body = profile_entity_json(identity);
    request->has_body = true;
    auto reply = co_await store.client->send(std::move(*request));
    if (!reply) co_return social_fail(SocialError::storage(unreachable(std::move(reply.error()))));
    if (!is_success(reply->status)) {
      co_return social_fail(SocialError::storage(rejected(kProfileWriteRejected, reply->status)));
    }
  }
  // Reached in table mode only after the service accepted the write. A failed write leaves the old
  // cache entry, so the next call with the same identity tries again instead of returning early.
  auto guard = co_await memory.mutex.lock();
  auto& profiles = memory.value.profiles;
  // Only a new id can hit the limit; a known one is replaced even when the map is full. In memory
  // mode the map is the sole copy, so a new id is refused. In table mode whichever entry comes
  // first is dropped, which costs at most one repeated write later.
  if (profiles.size() >= kProfileCacheLimit && !profiles.contains(identity.id)) {
    if (!social.store) co_return social_fail(SocialError::limit());
    profiles.erase(profiles.begin());
  }
  profiles.insert_or_assign(identity.id, std::move(identity));
  co_return SocialResult<>();
}

// Takes partition and row unescaped and doubles their quotes itself. A caller that had doubled
// them already would address a different entity.
asio::awaitable<Result<std::optional<TableEntity>>> read_entity(const TableStore& store,
                                                                std::string partition,
                                                                std::string row) {
  auto request = sign_table_request(
      store, "GET", entity_resource(store.table, odata_text(partition), odata_text(row)));
  if (!request) co_return fail(std::move(request.error()));
  auto reply = co_await store.client->send(std::move(*request));
  if (!reply) co_return fail(unreachable(std::move(reply.error())));
  co_return read_entity_reply(*reply);
}

Result<std::optional<TableEntity>> read_entity_reply(const HttpReply& reply) {
  // A missing table answers 404 too, but that is a fault of the storage, not a missing entity.
  if (reply.status == 404 && !is_table_not_found(reply)) return std::optional<TableEntity>();
  if (!is_success(reply.status)) return fail(rejected(kEntityReadRejected, reply.status));
  // write_friendship treats a missing ETag as "no record was found" and would insert, so an entity
  // that arrives without one is an error here.
  const auto etag = reply.header("etag");
  if (!etag) return fail(std::string(kNoETag));
  if (!is_header_text(*etag)) return fail(std::string(kBadETag));
  auto value = json::parse(reply.body);
  if (!value) return fail(std::move(value.error()).context(std::string(kEntityNotJson)));
  return std::optional<TableEntity>(TableEntity{std::move(*value), std::string(*etag)});
}

// Rows are appended as they decode, so after a failure rows may hold part of the page.
// query_relationships discards them all in that case.
Result<std::string> read_friendship_page(const HttpReply& answer, std::vector<Relationship>& rows) {
  if (!is_success(answer.status)) return fail(rejected(kQueryRejected, answer.status));
  std::string continuation;
  // Values "P1" and "R 1" become "&NextPartitionKey=P1&NextRowKey=R+1". Either header alone also
  // counts as a continuation.
  for (const auto& [header, name] :
       {std::pair{kNextPartitionKey, std::string_view("NextPartitionKey")},
        std::pair{kNextRowKey, std::string_view("NextRowKey")}}) {
    const auto value = answer.header(header);
    if (!value) continue;
    if (!is_header_text(*value)) return fail(std::string(kBadContinuation));
    continuation += fmt::format("&{}={}", name, form_urlencode(*value));
  }
  auto body = json::parse(answer.body);
  if (!body) return fail(std::move(body.error()).context(std::string(kQueryNotJson)));
  // Points into body and stays null both when "value" is missing and when it is not an array. An
  // empty array is accepted: a page may carry no rows and still have a continuation.
  const json::Array* entities = nullptr;
  if (const auto* members = body->object()) {
    for (const auto& member : *members) {
      if (member.key == "value") {
        entities = member.value.array();
        break;
      }
    }
  }
  if (entities == nullptr) return fail(std::string(kNoEntityList));
  for (const auto& entity : *entities) {
    auto relationship = relationship_from_entity(entity);
    // One entity that does not decode fails the whole page, so a history is never returned with
    // silent gaps.
    if (!relationship) return fail(std::move(relationship.error()));
    rows.push_back(std::move(*relationship));
  }
  return continuation;
}

Result<Relationship> relationship_from_entity(const json::Value& entity) {
  auto data = entity_data(entity);
  if (!data) return fail(std::move(data.error()));
  auto relationship = read_relationship(*data);
  if (!relationship) {
    return fail(std::move(relationship.error()).context(std::string(kInvalidSocialEntity)));
  }
  return relationship;
}

// Table mode asks the table and not the map: the map drops entries when full, so an id missing
// there proves nothing. In memory mode the identity is copied while the lock is held.
asio::awaitable<Result<std::optional<Identity>>> read_profile(SocialState& social, std::string id) {
  if (!social.store) {
    auto guard = co_await social.maps->mutex.lock();
    const auto& profiles = social.maps->value.profiles;
    if (auto it = profiles.find(id); it != profiles.end()) {
      co_return std::optional<Identity>(it->second);
    }
    co_return std::optional<Identity>();
  }
  auto entity = co_await read_entity(*social.store, std::string(kProfilePartition), std::move(id));
  if (!entity) co_return fail(std::move(entity.error()));
  // Two layers are tested in turn: a failed Result is an error, an empty optional inside a good
  // one means there is no such profile.
  if (!*entity) co_return std::optional<Identity>();
  auto identity = identity_from_entity((*entity)->value);
  if (!identity) co_return fail(std::move(identity.error()));
  co_return std::optional<Identity>(std::move(*identity));
}

asio::awaitable<Result<std::optional<ReadFriendship>>> read_friendship(SocialState& social,
                                                                       std::string key) {
  if (!social.store) {
    auto guard = co_await social.maps->mutex.lock();
    const auto& friendships = social.maps->value.friendships;
    if (auto it = friendships.find(key); it != friendships.end()) {
      // Record and version are copied under the same lock, so the ETag belongs to exactly this
      // content.
      co_return std::optional<ReadFriendship>(
          ReadFriendship{it->second.relationship, etag_of_version(it->second.version)});
    }
    co_return std::optional<ReadFriendship>();
  }
  auto entity =
      co_await read_entity(*social.store, std::string(kFriendshipPartition), std::move(key));
  if (!entity) co_return fail(std::move(entity.error()));
  if (!*entity) co_return std::optional<ReadFriendship>();
  auto relationship = relationship_from_entity((*entity)->value);
  if (!relationship) co_return fail(std::move(relationship.error()));
  co_return std::optional<ReadFriendship>(
      ReadFriendship{std::move(*relationship), std::move((*entity)->etag)});
}

asio::awaitable<SocialResult<WriteOutcome>> write_friendship(SocialState& social, std::string key,
                                                             Relationship relationship,
                                                             std::optional<std::string> etag) {
  if (!social.store) {
    auto guard = co_await social.maps->mutex.lock();
    auto& friendships = social.maps->value.friendships;
    if (auto it = friendships.find(key); it != friendships.end()) {
      // With version 2 stored, "2" replaces the record and makes it version 3, while "1" is Stale.
      // No ETag is Stale too: the caller saw no record, but one has been created since.
      if (!etag || *etag != etag_of_version(it->second.version)) co_return WriteOutcome::Stale;
      it->second = StoredFriendship{std::move(relationship), it->second.version + 1};
      co_return WriteOutcome::Stored;
    }
    // The caller read a record that is not there now. A new pair starts at version 1, so its first
    // ETag is "1".
    if (etag) co_return WriteOutcome::Stale;
    if (friendships.size() >= kFriendshipLimit) co_return social_fail(SocialError::limit());
    friendships.emplace(std::move(key), StoredFriendship{std::move(relationship), 1});
    co_return WriteOutcome::Stored;
  }
  const TableStore& store = *social.store;
  // With an ETag: replace only the entity as read; without: insert, which fails when one exists.
  auto request =
      etag ? sign_table_request(store, "PUT",
                                entity_resource(store.table, kFriendshipPartition, odata_text(key)))
           : sign_table_request(store, "POST", store.table);
  if (!request) co_return social_fail(SocialError::storage(std::move(request.error())));
  if (etag) request->set_header("If-Match", *etag);
  request->set_header("Content-Type", std::string(kJsonBody));
  // An insert is posted to the table itself, so the key in this body is all that names the new
  // entity. A replace names it in the URL as well.
  request->body = friendship_entity_json(key, relationship);
  request->has_body = true;
  auto reply = co_await store.client->send(std::move(*request));
  if (!reply) co_return social_fail(SocialError::storage(unreachable(std::move(reply.error()))));
  // 409 answers an insert whose key already exists, 412 a replace whose ETag no longer matches.
  // Both must be caught before the general status check, which would report them as storage
  // failures.
  if (reply->status == 409 || reply->status == 412) co_return WriteOutcome::Stale;
  if (!is_success(reply->status)) {
    co_return social_fail(SocialError::storage(rejected(kFriendshipWriteRejected, reply->status)));
  }
  co_return WriteOutcome::Stored;
}

asio::awaitable<SocialResult<std::vector<Relationship>>> query_relationships(SocialState& social,
                                                                             std::string id) {
  std::vector<Relationship> rows;
  if (!social.store) {
    auto guard = co_await social.maps->mutex.lock();
    for (const auto& [key, stored] : social.maps->value.friendships) {
      const auto& relationship = stored.relationship;
      if (relationship.sender.id == id || relationship.recipient.id == id) {
        rows.push_back(relationship);
      }
    }
    co_return rows;
  }
  const TableStore& store = *social.store;
  const auto deadline = std::chrono::steady_clock::now() + social.query_timeout;
  auto failed = [](Error error) { return social_fail(SocialError::storage(std::move(error))); };
  const std::string literal = odata_text(id);
  // "%24" is an encoded "$". The id is escaped twice, first as an OData literal and then for the
  // URL: o'neil becomes o''neil, and each quote then "%27".
  const std::string query_head =
      fmt::format("%24filter={}&%24top={}",
                  form_urlencode(fmt::format(
                      "PartitionKey eq '{}' and (SenderId eq '{}' or RecipientId eq '{}')",
                      kFriendshipPartition, literal, literal)),
                  kFriendQueryPageSize);
  std::string continuation;
  for (size_t requests = 1;; ++requests) {
    // Each page gets a newly signed request, because the signature covers the time of signing.
    auto request = sign_table_request(store, "GET", store.table + "()");
    if (!request) co_return failed(std::move(request.error()));
    // The query string is not part of the signature.
    request->url += "?" + query_head + continuation;
    auto reply = co_await send_until(store, std::move(*request), deadline);
    if (!reply) co_return failed(Error(std::string(kQueryTimedOut)));
    if (!*reply) co_return failed(unreachable(std::move(reply->error())));
    auto page = read_friendship_page(**reply, rows);
    if (!page) co_return failed(std::move(page.error()));
    continuation = std::move(*page);
    // Exactly 4,096 rows pass and 4,097 fail. Testing before the end-of-query check makes an
    // oversized last page fail as well.
    if (rows.size() > kFriendQueryMaxRows)
      co_return failed(Error(std::string(kHistoryExceedsLimit)));
    if (continuation.empty()) co_return rows;
    // Full pages reach the row limit first, since 32 pages of 256 would be 8,192 rows. This bound
    // stops a query whose pages come back short or empty; the 32nd answer must be the last.
    if (requests >= kFriendQueryMaxRequests) {
      co_return failed(Error(std::string(kContinuationLimit)));
    }
  }
}

}  // namespace zorvel
