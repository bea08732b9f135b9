#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_client.h"

namespace zorvel {

// The Azure Table storage of the relay: one table of one storage account, reached through the
// store's own HTTP client. Built once at start-up and never changed; shared by every handler.
struct TableStore {
  std::string account;
  std::string endpoint;  // no trailing "/"
  std::string key;       // base64 text as read; a secret: never printed
  std::string table;
  std::shared_ptr<HttpService> client;
};

// The largest answer the relay asks table storage for is one page of a friendship query: 256
// entities, each two identities and a few keys, well under 2 KiB apiece. 16 KiB an entity
// leaves room for the service's own properties and escaped names.
inline constexpr size_t kTableAnswerLimit = 256 * 16 * 1024;
inline constexpr HttpClientSettings kTableHttp{std::chrono::seconds(10), std::chrono::seconds(15),
                                               false, kTableAnswerLimit};
inline constexpr std::string_view kDefaultTableEndpoint =
    "https://{account}.table.core.windows.net";
inline constexpr std::string_view kBadStorageKey = "ZORVEL_TABLE_KEY is not valid base64";

// Reads ZORVEL_TABLE_ACCOUNT, ZORVEL_TABLE_KEY and ZORVEL_TABLE_NAME in this order, stopping at
// the first that is unset or not valid UTF-8; present when all three are non-empty and the
// store's client could be built. The endpoint comes from ZORVEL_TABLE_ENDPOINT (default the
// public service) with "{account}" replaced. Prints nothing and never fails.
std::optional<TableStore> table_store_from_env();

// A store for the given settings; fails only when its client cannot be built.
Result<TableStore> make_table_store(std::string account, std::string key, std::string table,
                                    std::string_view endpoint_pattern);

// An endpoint pattern with "{account}" replaced and any trailing "/" removed.
std::string expand_endpoint(std::string_view pattern, std::string_view account);

// A request for resource (a path inside the account, without a leading "/") carrying the
// Shared Key Lite authorization; the caller adds its own headers, body and query and sends it
// with the store's client. Fails only when the key is not valid base64 (decoded anew each time).
Result<HttpRequest> sign_table_request(const TableStore& store, std::string method,
                                       std::string_view resource);
Result<HttpRequest> sign_table_request_at(const TableStore& store, std::string method,
                                          std::string_view resource,
                                          std::chrono::system_clock::time_point now);

// The canonicalized resource both storage signatures cover: "/" + account + the URL's path.
std::string canonical_resource(std::string_view account, std::string_view url);
// The Shared Key Lite string to sign of the Table service.
std::string table_string_to_sign(std::string_view date, std::string_view account,
                                 std::string_view url);

// The resource of one entity: "{table}(PartitionKey='{p}',RowKey='{r}')".
std::string entity_resource(std::string_view table, std::string_view partition,
                            std::string_view row);

// Only a 2xx answer is success for the relay's storage and provider calls.
inline bool is_success(long status) { return status >= 200 && status <= 299; }
// A 404 for a missing table is a storage fault, not a missing entity.
bool is_table_not_found(const HttpReply& reply);

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~") as "%XX".
std::string percent_encode(std::string_view text);
// application/x-www-form-urlencoded, as browsers encode form fields: letters, digits and
// "*", "-", ".", "_" stay, a space becomes "+", every other byte "%XX".
std::string form_urlencode(std::string_view text);

}  // namespace zorvel
