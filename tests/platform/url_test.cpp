#include "platform/url.h"

#include <gtest/gtest.h>

namespace zorvel {
namespace {

TEST(UrlForDisplay, UserInformationNeverShows) {
  struct Case {
    std::string url;
    std::string shown;
  };
  const Case cases[] = {
      {"ws://user:secret@relay.example.com/ws", "ws://relay.example.com/ws"},
      {"wss://user:secret@relay.example.com:8443/ws?x=1", "wss://relay.example.com:8443/ws?x=1"},
      {"http://token@127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"ws://user@/ws", "ws:///ws"},
      // The last "@" of the authority ends the user information, whatever comes before it.
      {"ws://us@er:se@cret@host/ws", "ws://host/ws"},
      {"WS://u:p@host", "WS://host"},
      {"ws://u:p@[::1]:9000/ws", "ws://[::1]:9000/ws"},
      // Not an authority's "@": in the path, the query or the fragment.
      {"ws://host/@me", "ws://host/@me"},
      {"ws://host?who=a@b", "ws://host?who=a@b"},
      {"ws://host#a@b", "ws://host#a@b"},
      {"ws://relay.example.com/ws", "ws://relay.example.com/ws"},
      // Addresses the URL reader refuses are cleaned the same way.
      {"ws://user:se cret@host/ws", "ws://host/ws"},
      {"not a url", "not a url"},
      {"mailto:a@b", "mailto:a@b"},
      {"1ws://u:p@host", "1ws://u:p@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace zorvel
