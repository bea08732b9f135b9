/*
 * Answers HTTP requests as a sign-in provider and keeps a record of each one that breaks its
 * rules. A code from issue_code, reached through the authorisation redirect or called directly, is
 * traded at the token endpoint for a token, and the user endpoint accepts only tokens recorded
 * there. The sets of codes and tokens, the counters, the user and the script are shared between
 * the server's calls to handle and the test's own calls, so mutex_ guards them all.
 */
#include "tests/support/fake_discord.h"

#include <fmt/format.h>

#include "platform/crypto.h"
#include "signal/json.h"
#include "signal/store.h"

namespace zorvel::test {

// A "%" with fewer than two characters after it is kept as it stands: "a%4" stays "a%4", while
// "a%41" becomes "aA".
std::string query_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Pairs are split at "&" and "=" before anything is decoded, so an encoded separator stays inside
// its value: "code" in "/cb?code=a%26b&state=x" gives "a&b". The first match wins. A key without
// "=" gives an empty string, which differs from nullopt for an absent key.
std::optional<std::string> query_value(std::string_view url, std::string_view key) {
  const size_t question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (query_decode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : query_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The server's handler captures this, so server_ is built after the members that handle reads and
// needs the object to stay at one address.
FakeDiscord::FakeDiscord(std::string client_id, std::string client_secret, std::string redirect_uri)
    : client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      redirect_uri_(std::move(redirect_uri)),
      server_(HttpTestServer::RequestHandler(
          [this](const HttpTestServer::Request& r) { return handle(r); })) {}

void FakeDiscord::set_user(User user) {
  std::lock_guard lock(mutex_);
  user_ = std::move(user);
}

void FakeDiscord::set_script(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> FakeDiscord::mismatches() const {
  std::lock_guard lock(mutex_);
  return mismatches_;
}

size_t FakeDiscord::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

size_t FakeDiscord::user_requests() const {
  std::lock_guard lock(mutex_);
  return user_requests_;
}

// The code holds a space, "+", "&" and "/" on purpose: a client that skips a decoding or encoding
// step sends back a different string. The counter makes each code unique; the first is "c0de
// 0+&/78787878", since "x" is 0x78. It takes mutex_ itself, so a caller must not hold it.
std::string FakeDiscord::issue_code() {
  std::lock_guard lock(mutex_);
  std::string code = fmt::format("c0de {}+&/{}", next_code_++, lower_hex(std::string(4, 'x')));
  issued_.insert(code);
  return code;
}

// Empty when the user has no avatar.
std::string FakeDiscord::avatar_url(const std::string& cdn_base) const {
  std::lock_guard lock(mutex_);
  if (!user_.avatar) return {};
  return fmt::format("{}/avatars/{}/{}.png?size=64", cdn_base, user_.id, *user_.avatar);
}

HttpTestServer::Reply FakeDiscord::handle(const HttpTestServer::Request& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  // Appends to mismatches_ without locking, so it may be called only with mutex_ held.
  auto refuse = [&](std::string why) {
    mismatches_.push_back(fmt::format("{} {}: {}", request.method, path, why));
    return HttpTestServer::Reply{.status = 400, .body = R"({"error":"invalid_request"})"};
  };
  if (request.method == "GET" && path == "/oauth2/authorize") {
    const std::string state = query_value(request.target, "state").value_or("");
    // The URL is rebuilt from the decoded state and compared whole, so parameter order, encoding
    // and extra parameters all count. A missing state reads as empty here and still fails, because
    // the expected URL contains "state=".
    const std::string expected = fmt::format(
        "/oauth2/authorize?response_type=code&client_id={}&scope=identify&state={}&redirect_uri={}",
        percent_encode(client_id_), percent_encode(state), percent_encode(redirect_uri_));
    // Comes before the lock because issue_code locks the same non-recursive mutex; the other order
    // would deadlock.
    std::string code = issue_code();
    std::lock_guard lock(mutex_);
    if (request.target != expected) return refuse("authorisation URL " + request.target);
    return HttpTestServer::Reply{
        .status = 302,
        .headers = {{"Location", fmt::format("{}?code={}&state={}", redirect_uri_,
                                             form_urlencode(code), state)}}};
  }
  std::lock_guard lock(mutex_);
  if (path == "/api/v10/oauth2/token") {
    // Counted before the checks, so refused requests are included.
    ++token_requests_;
    if (request.method != "POST") return refuse("method");
    if (request.header("Content-Type") != "application/x-www-form-urlencoded")
      return refuse("content type");
    if (request.header("Authorization") !=
        "Basic " + base64_encode(client_id_ + ":" + client_secret_)) {
      return refuse("client credentials");
    }
    if (request.has_header("Expect")) return refuse("Expect header");
    const std::string prefix = "grant_type=authorization_code&code=";
    const std::string suffix = "&redirect_uri=" + form_urlencode(redirect_uri_);
    // The length test ensures that prefix and suffix do not share bytes, which keeps the
    // subtraction below from wrapping.
    if (!request.body.starts_with(prefix) || !request.body.ends_with(suffix) ||
        request.body.size() < prefix.size() + suffix.size()) {
      return refuse("form " + request.body);
    }
    const std::string encoded =
        request.body.substr(prefix.size(), request.body.size() - prefix.size() - suffix.size());
    const std::string code = query_decode(encoded);
    // Decoding accepts several spellings, such as "+" and "%20" for a space. Encoding the result
    // again yields just one, and any other is refused.
    if (form_urlencode(code) != encoded) return refuse("code not form-encoded");
    // A scripted status or body lifts the check that the code was issued and is unused, but not
    // the checks above. A scripted delay or a reply that never comes leaves it in force.
    const bool scripted = script_.token_status || script_.token_body;
    if (!scripted && (!issued_.contains(code) || used_.contains(code)))
      return refuse("code not issued or used twice");
    used_.insert(code);
    // The token is recorded even when the scripted answer is an error or carries another body.
    tokens_.insert(access_token_for(code));
    HttpTestServer::Reply reply{
        .status = script_.token_status.value_or(200),
        .body = script_.token_body.value_or(fmt::format(
            R"({{"token_type":"Bearer","access_token":"{}","expires_in":604800,"scope":"identify"}})",
            access_token_for(code))),
        .never = script_.token_never,
        .delay = script_.token_delay};
    return reply;
  }
  if (path == "/api/v10/users/@me") {
    ++user_requests_;
    if (request.method != "GET") return refuse("method");
    const std::string authorization = request.header("Authorization");
    // An unknown token gets a 401 and is not recorded as a mismatch. This comes before the script
    // is consulted, so a scripted user answer still needs a known token.
    if (!authorization.starts_with("Bearer ") || !tokens_.contains(authorization.substr(7))) {
      return HttpTestServer::Reply{.status = 401,
                                   .body = R"({"message":"401: Unauthorized","code":0})"};
    }
    // Names may hold any character, as the provider's may: written as JSON strings.
    auto optional = [](const std::optional<std::string>& text) {
      // An absent value becomes a bare JSON null, not a quoted string.
      std::string out = text ? "" : "null";
      if (text) json::append_string(out, *text);
      return out;
    };
    return HttpTestServer::Reply{
        .status = script_.user_status.value_or(200),
        .body = script_.user_body.value_or(fmt::format(
            R"({{"id":"{}","username":{},"global_name":{},"avatar":{},"discriminator":"0"}})",
            user_.id, optional(user_.username), optional(user_.global_name),
            optional(user_.avatar)))};
  }
  return HttpTestServer::Reply{.status = 404};
}

}  // namespace zorvel::test
