#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/async.h"
#include "signal/auth.h"
#include "signal/http.h"

namespace zorvel {

// Where diagnostics reports are stored.
struct DiagnosticsStorage {
  std::string account;
  std::string key;  // a secret: never printed
  std::string container;
  std::string endpoint;
  HttpClientSettings client;
};

// Shared by every request of "POST /diagnostics" and nothing else.
struct UploadWindows {
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> by_account;
};
struct DiagnosticsContext {
  std::optional<DiagnosticsStorage> storage;
  std::shared_ptr<Semaphore> upload_permits;
  std::shared_ptr<AsyncGuarded<UploadWindows>> upload_windows;
};

// Handler of "POST /diagnostics"; identifies the caller with the session guard through the
// sign-in share, and reads (and limits) the body itself through read_body.
asio::awaitable<HttpResponse> post_diagnostics(const DiagnosticsContext& context, AuthShare auth,
                                               HttpRequestHead head, ReadBody read_body);

inline constexpr std::string_view kDiagnosticsNotAvailable =
    "diagnostics uploads are not available on this relay";

}  // namespace zorvel
