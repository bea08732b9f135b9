#pragma once

#include <string>

#include "signal/http.h"

namespace zorvel {

struct ServerState;

// The friends feature's memory (four maps), behind SocialState::maps.
struct SocialMaps {};

// Handlers of the friends and presence routes. post_friends receives a body that the request
// reader has already checked to be well-formed JSON.
asio::awaitable<HttpResponse> get_friends(ServerState state, HttpRequestHead head);
asio::awaitable<HttpResponse> post_friends(ServerState state, HttpRequestHead head, std::string body);
asio::awaitable<HttpResponse> get_presence(ServerState state, HttpRequestHead head, std::string query);

inline constexpr std::string_view kFriendsNotAvailable = "friends are not available on this relay";
inline constexpr std::string_view kPresenceNotAvailable = "presence is not available on this relay";

}  // namespace zorvel
