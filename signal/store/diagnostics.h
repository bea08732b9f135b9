#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http_client.h"

namespace zorvel {

// Where diagnostics reports are stored: a blob container of the relay's storage account.
struct DiagnosticsStorage {
  std::string account;
  std::string key;  // base64 text as read; a secret: never printed
  std::string container;
  std::string endpoint;  // no trailing "/"
  std::shared_ptr<HttpService> client;
};

// Blob storage answers an upload with an empty body, or a short error document.
inline constexpr size_t kBlobAnswerLimit = 64 * 1024;
inline constexpr HttpClientSettings kDiagnosticsHttp{
    std::chrono::seconds(3), std::chrono::seconds(8), false, kBlobAnswerLimit};
inline constexpr std::string_view kDefaultBlobEndpoint = "https://{account}.blob.core.windows.net";

// One attached media-diagnostics log of an upload.
struct DiagnosticsUploadLog {
  std::string name;
  std::string contents;
  bool truncated = false;
};

// The body of "POST /diagnostics".
struct DiagnosticsUploadRequest {
  uint32_t schema = 0;
  std::string report;
  std::vector<DiagnosticsUploadLog> logs;
};

// What is stored for one report: the account only by a hash.
struct DiagnosticsEnvelope {
  uint64_t received_at_unix_ms = 0;
  std::string account_id_hash;
  DiagnosticsUploadRequest request;
};

// The envelope as compact JSON, keys in declaration order.
std::string encode_envelope(const DiagnosticsEnvelope& envelope);

// The Shared Key string to sign of a block-blob PUT of `length` bytes of JSON to `url`.
std::string blob_string_to_sign(uint64_t length, std::string_view date, std::string_view account,
                                std::string_view url);

// The "Authorization" value of a block-blob PUT of `length` JSON bytes to blob_name (container,
// "/reports/", id, ".json") on the storage's endpoint, or "ZORVEL_TABLE_KEY is not valid base64".
Result<std::string> sign_blob_upload(const DiagnosticsStorage& storage, uint64_t length,
                                     std::string_view date, std::string_view blob_name);

// Stores the envelope as the blob "{container}/reports/{report_id}.json". Only a 201 answer is
// success. Prints nothing.
boost::asio::awaitable<Result<>> put_diagnostics_blob(const DiagnosticsStorage& storage,
                                                      std::string report_id,
                                                      const DiagnosticsEnvelope& envelope);

inline constexpr std::string_view kCouldNotReachBlobStorage =
    "could not reach diagnostics blob storage";

}  // namespace zorvel
