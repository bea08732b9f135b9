#include "signal/auth.h"

namespace zorvel {

asio::awaitable<Result<std::optional<Identity>>> lookup_session(AuthShare, std::string) {
  // No session has been issued by this relay.
  co_return std::optional<Identity>{};
}

asio::awaitable<HttpResponse> auth_start(AuthShare) {
  co_return plain_response(http::status::service_unavailable, std::string(kSignInNotAvailable));
}

asio::awaitable<HttpResponse> auth_callback(AuthShare, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kSignInNotAvailable));
}

asio::awaitable<HttpResponse> auth_poll(AuthShare, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kSignInNotAvailable));
}

}  // namespace zorvel
