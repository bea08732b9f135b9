#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/http_client.h"
#include "tests/support/child.h"
#include "tests/support/fake_discord.h"
#include "tests/support/relay_process.h"

namespace zorvel::test {

// A real `zorvel serve` whose sign-in provider is a FakeDiscord, with requests to drive a
// browser sign-in by hand.
class SignInRig {
 public:
  static constexpr const char* kClientId = "app id/1";
  static constexpr const char* kClientSecret = "s3cret+client/secret";

  // extra: more settings for the relay (storage, for one).
  explicit SignInRig(const EnvChanges& extra = {});

  FakeDiscord& discord() { return *discord_; }
  RelayProcess& relay() { return *relay_; }
  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string redirect_uri() const { return base() + "/auth/callback"; }

  // GET on the relay (no redirects followed).
  zorvel::HttpReply get(const std::string& path_and_query);
  // GET anywhere, following redirects, as a browser would.
  zorvel::HttpReply browse(const std::string& url);

  struct Started {
    std::string url;
    std::string state;
  };
  Started start();
  std::string poll(const std::string& state);
  // start, browse the authorisation page, poll: the new session token.
  std::string sign_in();

  // Settings of the relay for a fake provider at discord_url and a callback on port.
  static EnvChanges relay_env(const std::string& discord_url, uint16_t port);

 private:
  uint16_t port_ = 0;
  std::shared_ptr<HttpService> client_ =
      HttpService::create(
          HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(20), false})
          .value();
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<RelayProcess> relay_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t free_port();

}  // namespace zorvel::test
