#include "signal/social.h"

namespace zorvel {

asio::awaitable<HttpResponse> get_friends(SocialShare, HttpRequestHead) {
  co_return plain_response(http::status::service_unavailable, std::string(kFriendsNotAvailable));
}

asio::awaitable<HttpResponse> post_friends(SocialShare, HttpRequestHead, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kFriendsNotAvailable));
}

asio::awaitable<HttpResponse> get_presence(SocialShare, HttpRequestHead, std::string) {
  co_return plain_response(http::status::service_unavailable, std::string(kPresenceNotAvailable));
}

}  // namespace zorvel
