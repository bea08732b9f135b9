#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace zorvel::test {

// A stand-in for the sign-in provider on 127.0.0.1: its authorisation page redirects at once to
// the redirect URI with a fresh single-use code; its token and user endpoints check every
// request byte for byte (Basic credentials, form body, content type, code, bearer token) and
// record each mismatch. Answers can be scripted per test.
class FakeDiscord {
 public:
  struct User {
    std::string id = "80351110224678912";
    std::string username = "nelly";
    std::optional<std::string> global_name = std::string("Nelly & Co <3");
    std::optional<std::string> avatar = std::string("8342729096ea3675442027381ff50dfe");
  };
  struct Script {
    std::optional<int> token_status;        // answer the token request with this status
    std::optional<std::string> token_body;  // ... or this body
    std::optional<int> user_status;
    std::optional<std::string> user_body;
    std::chrono::milliseconds token_delay{0};
    bool token_never = false;
  };

  FakeDiscord(std::string client_id, std::string client_secret, std::string redirect_uri);

  std::string base_url() const { return server_.base_url(); }
  void set_user(User user);
  void set_script(Script script);
  // Requests that broke the provider's rules, described (empty when all were right).
  std::vector<std::string> mismatches() const;
  size_t token_requests() const;
  size_t user_requests() const;
  // A code as the authorisation page hands them out (for driving the callback by hand).
  std::string issue_code();
  static std::string access_token_for(const std::string& code) { return "at-" + code; }
  std::string avatar_url(const std::string& cdn_base) const;

 private:
  HttpTestServer::Reply handle(const HttpTestServer::Request& request);

  std::string client_id_;
  std::string client_secret_;
  std::string redirect_uri_;
  mutable std::mutex mutex_;
  User user_;
  Script script_;
  std::set<std::string> issued_;
  std::set<std::string> used_;
  std::set<std::string> tokens_;
  std::vector<std::string> mismatches_;
  size_t token_requests_ = 0;
  size_t user_requests_ = 0;
  size_t next_code_ = 0;
  HttpTestServer server_;  // last: it calls handle() until it is gone
};

// Percent-decoding of a query value ("+" as space).
std::string query_decode(std::string_view text);
// The decoded value of key in a URL's query, or none.
std::optional<std::string> query_value(std::string_view url, std::string_view key);

}  // namespace zorvel::test
