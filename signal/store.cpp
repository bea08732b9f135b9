/*
 * Sets up access to an Azure table and signs requests to it with the SharedKeyLite scheme.
 * Explicit arguments or environment variables produce a TableStore, whose endpoint is then put
 * before the resource of each signed request. The signature is computed from the finished URL's
 * path and the date header, so neither may change after signing. The remaining functions build
 * entity resources, recognise the reply for a missing table and escape text for URLs or forms.
 */
#include "signal/store.h"

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/env.h"
#include "signal/json.h"

namespace zorvel {
namespace {

constexpr std::string_view kTableVersion = "2019-02-02";
constexpr std::string_view kNoMetadata = "application/json;odata=nometadata";

// Bytes from 0x80 up fail these ASCII ranges, so UTF-8 text is escaped byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// `c` has to be unsigned: a negative char would shift to a negative index. 0xC3 splits into 12 and
// 3 and gives "%C3".
void append_escaped(std::string& out, unsigned char c) {
  static constexpr std::string_view kDigits = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kDigits[c >> 4]);
  out.push_back(kDigits[c & 0x0f]);
}

// The path of an absolute URL ("" when it has none), without its query.
std::string_view url_path(std::string_view url) {
  const size_t scheme = url.find("://");
  // Skips the scheme's own slashes, so the search finds the one after the host.
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', authority);
  if (slash == std::string_view::npos) return {};
  std::string_view path = url.substr(slash);
  return path.substr(0, path.find('?'));
}

// A member of an object value; of a key given twice, the last one counts.
const json::Value* last_member(const json::Value& value, std::string_view key) {
  const json::Object* object = value.object();
  // A value that is not an object counts as lacking the key, so lookups can be chained without a
  // type check.
  if (object == nullptr) return nullptr;
  for (auto member = object->rbegin(); member != object->rend(); ++member) {
    if (member->key == key) return &member->value;
  }
  return nullptr;
}

}  // namespace

// Replaces the first "{account}" only. Trailing slashes go because signing adds its own separator:
// "{account}/base//" with "acct" becomes "acct/base".
std::string expand_endpoint(std::string_view pattern, std::string_view account) {
  std::string endpoint(pattern);
  if (auto at = endpoint.find("{account}"); at != std::string::npos)
    endpoint.replace(at, 9, account);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

Result<TableStore> make_table_store(std::string account, std::string key, std::string table,
                                    std::string_view endpoint_pattern) {
  auto client = HttpService::create(kTableHttp);
  if (!client) return fail(std::move(client.error()));
  // Must precede the return, which moves `account` away. The key is stored as base64 text, so a
  // malformed one surfaces when a request is signed.
  std::string endpoint = expand_endpoint(endpoint_pattern, account);
  return TableStore{std::move(account), std::move(endpoint), std::move(key), std::move(table),
                    std::move(*client)};
}

// Account, key and table name must all be set and not empty; otherwise there is no store, which
// SocialState takes as memory mode.
std::optional<TableStore> table_store_from_env() {
  auto account = env_text("ZORVEL_TABLE_ACCOUNT");
  if (!account) return std::nullopt;
  auto key = env_text("ZORVEL_TABLE_KEY");
  if (!key) return std::nullopt;
  auto table = env_text("ZORVEL_TABLE_NAME");
  if (!table) return std::nullopt;
  if (account->empty() || key->empty() || table->empty()) return std::nullopt;
  const std::string pattern =
      env_text("ZORVEL_TABLE_ENDPOINT").value_or(std::string(kDefaultTableEndpoint));
  auto store = make_table_store(std::move(*account), std::move(*key), std::move(*table), pattern);
  if (!store) return std::nullopt;
  return std::move(*store);
}

// The account is prefixed even if the path already begins with it: "acct" and a path of "/acct/t"
// give "/acct/acct/t".
std::string canonical_resource(std::string_view account, std::string_view url) {
  return fmt::format("/{}{}", account, url_path(url));
}

// Method, query and body are not part of the signed text, so requests with the same date and path
// share a signature.
std::string table_string_to_sign(std::string_view date, std::string_view account,
                                 std::string_view url) {
  return fmt::format("{}\n{}", date, canonical_resource(account, url));
}

Result<HttpRequest> sign_table_request_at(const TableStore& store, std::string method,
                                          std::string_view resource,
                                          std::chrono::system_clock::time_point now) {
  // Formatted once, because the service recomputes the signature from the date header and both
  // must match exactly.
  const std::string date = http_date(now);
  HttpRequest request;
  request.method = std::move(method);
  // `resource` must come without a leading slash and already encoded, since its path is signed as
  // it stands here.
  request.url = fmt::format("{}/{}", store.endpoint, resource);
  request.headers = {{"x-ms-date", date},
                     {"x-ms-version", std::string(kTableVersion)},
                     {"Accept", std::string(kNoMetadata)}};
  auto key = base64_decode(store.key);
  if (!key) return fail(std::move(key.error()).context(std::string(kBadStorageKey)));
  const std::string signature =
      base64_encode(hmac_sha256(*key, table_string_to_sign(date, store.account, request.url)));
  request.headers.push_back(
      {"Authorization", fmt::format("SharedKeyLite {}:{}", store.account, signature)});
  return request;
}

Result<HttpRequest> sign_table_request(const TableStore& store, std::string method,
                                       std::string_view resource) {
  return sign_table_request_at(store, std::move(method), resource,
                               std::chrono::system_clock::now());
}

// Nothing is escaped, so quotes and reserved characters in `partition` and `row` must be dealt
// with beforehand.
std::string entity_resource(std::string_view table, std::string_view partition,
                            std::string_view row) {
  return fmt::format("{}(PartitionKey='{}',RowKey='{}')", table, partition, row);
}

// A missing entity is also answered with 404, so the error code has to tell the two apart.
bool is_table_not_found(const HttpReply& reply) {
  if (reply.status != 404) return false;
  // When present, the header decides alone and the body is not parsed.
  if (auto code = reply.header("x-ms-error-code")) return *code == "TableNotFound";
  // Without the header, the code stands in the error body.
  const auto body = json::parse(reply.body);
  if (!body) return false;
  for (const char* wrapper : {"odata.error", "error"}) {
    const json::Value* error = last_member(*body, wrapper);
    if (error == nullptr) continue;
    const json::Value* code = last_member(*error, "code");
    if (code != nullptr && code->string() != nullptr && *code->string() == "TableNotFound") {
      return true;
    }
  }
  return false;
}

// Escapes slashes too, so it suits single components, not whole URLs. A space becomes "%20".
std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

// Unlike percent_encode, writes a space as "+", keeps "*" and escapes "~": "a b~*" becomes
// "a+b%7E*". A literal plus becomes "%2B", so it cannot be mistaken for a space.
std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

}  // namespace zorvel
