#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/async.h"
#include "signal/auth.h"
#include "signal/http.h"
#include "signal/rooms.h"
#include "signal/store.h"

namespace zorvel {

// The friends feature's memory (four maps), behind SocialState::maps.
struct SocialMaps {};

// The friends and presence feature's state.
struct SocialState {
  std::optional<TableStore> store;
  std::shared_ptr<AsyncGuarded<SocialMaps>> maps;
  std::shared_ptr<Semaphore> request_permits;
  std::shared_ptr<Semaphore> wait_permits;
  std::shared_ptr<AsyncMutex> change_lock;
};

// The feature's share of the relay's state: its own state, the sign-in share for the session
// guard, and the room table, which presence reads in place (it runs on the relay's event loop,
// like every handler, and changes nothing there).
struct SocialShare {
  SocialState* social = nullptr;
  AuthShare auth;
  const RoomMap* rooms = nullptr;
};

// Handlers of the friends and presence routes. post_friends receives a body that the request
// reader has already checked to be well-formed JSON.
asio::awaitable<HttpResponse> get_friends(SocialShare share, HttpRequestHead head);
asio::awaitable<HttpResponse> post_friends(SocialShare share, HttpRequestHead head,
                                           std::string body);
asio::awaitable<HttpResponse> get_presence(SocialShare share, HttpRequestHead head,
                                           std::string query);

inline constexpr std::string_view kFriendsNotAvailable = "friends are not available on this relay";
inline constexpr std::string_view kPresenceNotAvailable = "presence is not available on this relay";

}  // namespace zorvel
