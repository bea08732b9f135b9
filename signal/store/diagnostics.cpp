/*
 * Turns a diagnostics envelope into JSON, signs the upload with the account's Shared Key and sends
 * it to blob storage as a single PUT. put_diagnostics_blob drives the rest: the body is encoded
 * first because its byte length is part of the signed text, then the date is fixed, then the
 * signature is made. The service recomputes the signature from the request it receives, so length,
 * date, type, version and URL must be the same in the signed text and in the request.
 */
#include "signal/store/diagnostics.h"

#include <fmt/format.h>

#include "platform/crypto.h"
#include "platform/runtime.h"
#include "signal/json.h"
#include "signal/store.h"

namespace zorvel {
namespace {

// These three go into both the signed text and the request headers. Changing a value in one place
// alone makes the signature mismatch.
constexpr std::string_view kBlobVersion = "2021-12-02";
constexpr std::string_view kBlobType = "BlockBlob";
constexpr std::string_view kJsonType = "application/json";

}  // namespace

std::string encode_envelope(const DiagnosticsEnvelope& envelope) {
  json::Writer out;
  out.begin_object();
  out.key("received_at_unix_ms").number(envelope.received_at_unix_ms);
  out.key("account_id_hash").string(envelope.account_id_hash);
  out.key("request").begin_object();
  out.key("schema").number(envelope.request.schema);
  out.key("report").string(envelope.request.report);
  out.key("logs").begin_array();
  for (const auto& log : envelope.request.logs) {
    out.begin_object();
    out.key("name").string(log.name);
    out.key("contents").string(log.contents);
    out.key("truncated").boolean(log.truncated);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  out.end_object();
  return out.take();
}

// A header that is not sent still keeps its empty line, so the number of newlines matters. The
// Date line is among the empty ones, as the time travels in x-ms-date.
std::string blob_string_to_sign(uint64_t length, std::string_view date, std::string_view account,
                                std::string_view url) {
  // Verb, then the eleven standard headers (only Content-Length and Content-Type are set), then
  // the x-ms- headers in order, then the resource.
  return fmt::format(
      "PUT\n\n\n{}\n\n{}\n\n\n\n\n\n\nx-ms-blob-type:{}\nx-ms-date:{}\nx-ms-version:{}\n{}", length,
      kJsonType, kBlobType, date, kBlobVersion, canonical_resource(account, url));
}

Result<std::string> sign_blob_upload(const DiagnosticsStorage& storage, uint64_t length,
                                     std::string_view date, std::string_view blob_name) {
  auto key = base64_decode(storage.key);
  if (!key) return fail(std::move(key.error()).context(std::string(kBadStorageKey)));
  // Must be built just as put_diagnostics_blob builds request.url, since the signature covers its
  // path.
  const std::string url = fmt::format("{}/{}", storage.endpoint, blob_name);
  const std::string signature =
      base64_encode(hmac_sha256(*key, blob_string_to_sign(length, date, storage.account, url)));
  return fmt::format("SharedKey {}:{}", storage.account, signature);
}

boost::asio::awaitable<Result<>> put_diagnostics_blob(const DiagnosticsStorage& storage,
                                                      std::string report_id,
                                                      const DiagnosticsEnvelope& envelope) {
  const std::string blob_name = fmt::format("{}/reports/{}.json", storage.container, report_id);
  std::string body = encode_envelope(envelope);
  const std::string date = http_date(std::chrono::system_clock::now());
  // The size is taken here, before the body is moved into the request. A key that does not decode
  // ends the upload before anything is sent.
  auto authorization = sign_blob_upload(storage, body.size(), date, blob_name);
  if (!authorization) co_return fail(std::move(authorization.error()));
  HttpRequest request;
  request.method = "PUT";
  request.url = fmt::format("{}/{}", storage.endpoint, blob_name);
  request.headers = {{"Authorization", std::move(*authorization)},
                     {"x-ms-blob-type", std::string(kBlobType)},
                     {"x-ms-date", date},
                     {"x-ms-version", std::string(kBlobVersion)},
                     {"Content-Type", std::string(kJsonType)}};
  request.body = std::move(body);
  request.has_body = true;
  auto reply = co_await storage.client->send(std::move(request));
  if (!reply)
    co_return fail(std::move(reply.error()).context(std::string(kCouldNotReachBlobStorage)));
  // Stricter than is_success: a 200 or 202 fails here too. The error carries the status and
  // nothing of the reply's body.
  if (reply->status != 201) {
    co_return fail(fmt::format("blob storage rejected diagnostics upload with status {}",
                               status_text(reply->status)));
  }
  co_return Result<>();
}

}  // namespace zorvel
