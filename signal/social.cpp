#include "signal/social.h"

#include "signal/server.h"

namespace zorvel {

asio::awaitable<HttpResponse> get_friends(ServerState, HttpRequestHead) {
  co_return plain_response(http::status::service_unavailable, std::string(kFriendsNotAvailable));
}

asio::awaitable<HttpResponse> post_friends(ServerState, HttpRequestHead, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kFriendsNotAvailable));
}

asio::awaitable<HttpResponse> get_presence(ServerState, HttpRequestHead, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kPresenceNotAvailable));
}

}  // namespace zorvel
