#include "signal/diagnostics.h"

#include "signal/server.h"

namespace zorvel {

asio::awaitable<HttpResponse> post_diagnostics(const DiagnosticsContext&, ServerState, HttpRequestHead,
                                               ReadBody) {
  co_return plain_response(http::status::service_unavailable, std::string(kDiagnosticsNotAvailable));
}

}  // namespace zorvel
