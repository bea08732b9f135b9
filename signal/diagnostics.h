#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/async.h"
#include "signal/auth.h"
#include "signal/http.h"
#include "signal/store/diagnostics.h"

namespace zorvel {

// One account's upload counter: uploads counted since the window's first one.
struct UploadWindow {
  std::chrono::steady_clock::time_point started;
  uint32_t count = 0;
};

struct UploadWindows {
  std::unordered_map<std::string, UploadWindow> by_account;
};

// Shared by every request of "POST /diagnostics" and nothing else.
struct DiagnosticsContext {
  std::optional<DiagnosticsStorage> storage;
  std::shared_ptr<Semaphore> upload_permits;
  std::shared_ptr<AsyncGuarded<UploadWindows>> upload_windows;
};

inline constexpr size_t kUploadPermits = 4;
inline constexpr uint32_t kUploadsPerWindow = 3;
inline constexpr std::chrono::seconds kUploadWindowLength{60};
inline constexpr size_t kMaxUploadWindows = 4096;
inline constexpr uint64_t kMaxUploadBody = 2 * 1024 * 1024;
inline constexpr std::chrono::seconds kUploadReadTime{5};
inline constexpr size_t kMaxReportBytes = 32 * 1024;
inline constexpr size_t kMaxUploadLogs = 3;
inline constexpr size_t kMaxLogBytes = 128 * 1024;

// Handler of "POST /diagnostics"; identifies the caller with the session guard through the
// sign-in share, and reads (and limits) the body itself through read_body.
asio::awaitable<HttpResponse> post_diagnostics(const DiagnosticsContext& context, AuthShare auth,
                                               HttpRequestHead head, ReadBody read_body);

// Counts one upload of the account at now when its window has room; false when refused.
bool check_upload_window(UploadWindows& windows, const std::string& account_id,
                         std::chrono::steady_clock::time_point now);

// The strict reader of an upload body, and the rules its values must meet.
Result<DiagnosticsUploadRequest> parse_upload_request(std::string_view body);
bool validate_upload(const DiagnosticsUploadRequest& request);

// Builds the envelope (the account only by its hash) and stores it.
asio::awaitable<Result<>> store_diagnostics_report(const DiagnosticsStorage& storage,
                                                   std::string report_id,
                                                   std::string_view account_id,
                                                   DiagnosticsUploadRequest request);

// 32 lower-case hex digits of a fresh random 128-bit number.
std::string draw_report_id();

inline constexpr std::string_view kTooManyUploads =
    "too many diagnostics uploads; try again shortly";
inline constexpr std::string_view kUploadLimitReached =
    "diagnostics upload limit reached; try again shortly";
inline constexpr std::string_view kUploadsUnavailable =
    "diagnostics uploads are temporarily unavailable";
inline constexpr std::string_view kUploadTooLarge = "diagnostics upload exceeds the size limit";
inline constexpr std::string_view kUploadTimedOut = "diagnostics upload timed out; try again";
inline constexpr std::string_view kInvalidUpload = "invalid diagnostics upload payload";
inline constexpr std::string_view kUploadFailed = "[diagnostics] upload failed: ";

}  // namespace zorvel
