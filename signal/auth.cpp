#include "signal/auth.h"

#include "signal/server.h"

namespace zorvel {

asio::awaitable<Result<std::optional<Identity>>> lookup_session(const ServerState&, std::string) {
  // No session has been issued by this relay.
  co_return std::optional<Identity>{};
}

asio::awaitable<HttpResponse> auth_start(ServerState) {
  co_return plain_response(http::status::service_unavailable, std::string(kSignInNotAvailable));
}

asio::awaitable<HttpResponse> auth_callback(ServerState, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kSignInNotAvailable));
}

asio::awaitable<HttpResponse> auth_poll(ServerState, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kSignInNotAvailable));
}

}  // namespace zorvel
