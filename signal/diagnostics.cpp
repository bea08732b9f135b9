#include "signal/diagnostics.h"

namespace zorvel {

asio::awaitable<HttpResponse> post_diagnostics(const DiagnosticsContext&, AuthShare,
                                               HttpRequestHead, ReadBody) {
  co_return plain_response(http::status::service_unavailable,
                           std::string(kDiagnosticsNotAvailable));
}

}  // namespace zorvel
