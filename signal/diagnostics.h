#pragma once

#include "signal/http.h"

namespace zorvel {

struct ServerState;
struct DiagnosticsContext;

// Handler of "POST /diagnostics"; reads (and limits) the body itself through read_body.
asio::awaitable<HttpResponse> post_diagnostics(const DiagnosticsContext& context, ServerState state,
                                               HttpRequestHead head, ReadBody read_body);

inline constexpr std::string_view kDiagnosticsNotAvailable =
    "diagnostics uploads are not available on this relay";

}  // namespace zorvel
