/*
 * Runs a relay process against a fake sign-in provider and drives the sign-in over HTTP. The
 * constructor settles on one port, which the provider's redirect address and the relay's own
 * settings must both name. sign_in then chains start, browse and poll, and the state string from
 * start ties the poll to that attempt. A request without a reply throws runtime_error, as does a
 * failed step of the sign-in.
 */
#include "tests/support/sign_in_rig.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>

#include "signal/json.h"

namespace zorvel::test {

// The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
// back. Closing the socket gives the port up again, so nothing reserves it for the caller.
uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

EnvChanges SignInRig::relay_env(const std::string& discord_url, uint16_t port) {
  return {{"DISCORD_CLIENT_ID", kClientId},
          {"DISCORD_CLIENT_SECRET", kClientSecret},
          {"DISCORD_REDIRECT_URI", "http://127.0.0.1:" + std::to_string(port) + "/auth/callback"},
          {"ZORVEL_DISCORD_URL", discord_url},
          {"ZORVEL_DISCORD_CDN_URL", "https://cdn.test"},
          {"ZORVEL_TABLE_ACCOUNT", std::nullopt},
          {"ZORVEL_TABLE_KEY", std::nullopt},
          {"ZORVEL_TABLE_NAME", std::nullopt},
          {"ZORVEL_DIAGNOSTICS_CONTAINER", std::nullopt}};
}

SignInRig::SignInRig(const EnvChanges& extra) {
  // The redirect address names the port before the relay listens on it, so another program of
  // the parallel suite may take the port in between: then the rig tries another.
  constexpr int kAttempts = 5;
  for (int attempt = 1;; ++attempt) {
    port_ = free_port();
    // The provider is built anew on each attempt because redirect_uri() contains the port just
    // chosen.
    discord_ = std::make_unique<FakeDiscord>(kClientId, kClientSecret, redirect_uri());
    EnvChanges env = relay_env(discord_->base_url(), port_);
    // The extra settings go in last, so they win over the defaults, including the storage settings
    // that relay_env clears.
    for (const auto& [key, value] : extra) env[key] = value;
    try {
      relay_ = std::make_unique<RelayProcess>(env, "127.0.0.1:" + std::to_string(port_));
      return;
    } catch (const std::runtime_error& failure) {
      const bool taken =
          std::string_view(failure.what()).find("Address already in use") != std::string_view::npos;
      // Another attempt can only help with a taken port. Any other failure, and the fifth
      // collision, goes to the caller.
      if (!taken || attempt == kAttempts) throw;
    }
  }
}

HttpReply SignInRig::get(const std::string& path_and_query) {
  HttpRequest request;
  request.url = base() + path_and_query;
  auto reply = client_->send_blocking(request);
  if (!reply) throw std::runtime_error(reply.error().message());
  return *reply;
}

HttpReply SignInRig::browse(const std::string& url) {
  HttpClient client;
  auto reply = client.get(url, std::chrono::seconds(20));
  if (!reply) throw std::runtime_error(reply.error().message());
  return *reply;
}

SignInRig::Started SignInRig::start() {
  const HttpReply reply = get("/auth/start");
  Started started;
  const json::Field fields[] = {{"url", &started.url}, {"state", &started.state}};
  if (reply.status != 200 || !json::read_struct_text(reply.body, "struct StartResponse", fields)) {
    throw std::runtime_error("start failed: " + reply.body);
  }
  return started;
}

std::string SignInRig::poll(const std::string& state) {
  return get("/auth/poll?state=" + state).body;
}

std::string SignInRig::sign_in() {
  const Started started = start();
  // This must come before the poll: following the provider's redirect to the callback address is
  // what lets the relay finish the sign-in.
  browse(started.url);
  const std::string body = poll(started.state);
  std::string status;
  std::string session;
  const json::Field fields[] = {{"status", &status}, {"session", &session, false}};
  if (!json::read_struct_text(body, "struct PollBody", fields) || status != "ready") {
    throw std::runtime_error("sign-in failed: " + body);
  }
  return session;
}

}  // namespace zorvel::test
