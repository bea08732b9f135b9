#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.h"

namespace zorvel {

// The stored sign-in: the session token the relay issued and the account's public identity.
struct Session {
  std::string token;
  std::string id;
  std::string name;
  std::optional<std::string> avatar_url;

  bool operator==(const Session&) const = default;
};

// Where the stored sign-in lives: session.json in the per-user config folder. Computed anew on
// every call; fails with "HOME is not set".
Result<std::filesystem::path> session_file_path();

// The stored sign-in, or none when no file exists ("read session {}" / "parse session {}" on
// failure).
Result<std::optional<Session>> read_session();
Result<std::optional<Session>> read_session_at(const std::filesystem::path& path);

// Replaces the stored sign-in atomically; the folder is made private (0700) and the file is
// readable by its owner only (0600), since it holds a bearer token.
Result<> save_session(const Session& session);
Result<> save_session_at(const std::filesystem::path& path, const Session& session);

// The file's exact text: six lines, two-space indents, no line feed after the closing brace.
std::string session_text(const Session& session);
// Reads that text (any key order and whitespace, other keys ignored, a key given twice refused).
Result<Session> parse_session(std::string_view text);

// ---- Desktop sign-in (`zorvel login`).

inline constexpr std::string_view kOpeningBrowser =
    "Opening your browser to sign in with Discord...";
inline constexpr std::string_view kLoginTimedOut = "login timed out";
inline constexpr std::string_view kLoginExpired = "login attempt expired";
inline constexpr std::string_view kCouldNotReachRelay = "could not reach the relay";
inline constexpr std::string_view kNoDiscordLogin =
    "the relay does not have Discord login configured";
// Sign-in polling gives up after this long (seconds); tests shorten it.
inline constexpr const char* kLoginTimeLimitEnv = "ZORVEL_LOGIN_TIME_LIMIT";

// A session file holds a token, an account id, a name and an avatar address: well under 4 KiB.
// The bound leaves room for long names and keys added by hand, and keeps what a file of any size
// in its place could make us read small.
inline constexpr std::size_t kSessionFileLimit = 64 * 1024;

// The relay's answer to GET /auth/start.
struct StartResponse {
  std::string url;    // the provider's page to open in the browser
  std::string state;  // this attempt's id, sent back with every poll
};

// The relay's answer to GET /auth/poll, tagged by "status".
struct PollBody {
  struct Waiting {};
  struct Ready {
    std::string session;
    std::string id;
    std::string name;
    std::optional<std::string> avatar_url;
  };
  struct Failed {
    std::string message;
  };
  struct Unknown {};
  std::variant<Waiting, Ready, Failed, Unknown> value;
};

Result<StartResponse> parse_start_response(std::string_view body);
Result<PollBody> parse_poll_body(std::string_view body);

// The relay's HTTP address from its WebSocket address: trailing slashes and trailing "/ws"
// segments leave the path, "wss" becomes "https" and "ws" "http" (exactly so, lower case); the
// host and any query stay.
std::string relay_http_base(std::string_view server_url);

// A route of the relay under the HTTP base: the route joins the base's path, the base's query
// stays, and `query` (already encoded) is joined to it with "&".
std::string relay_route_url(std::string_view base, std::string_view route,
                            std::string_view query = {});

// Starts a login attempt at the relay, opens the browser at the provider's page, polls the
// relay once a second until the attempt is finished (at most 300 s) and saves the session.
boost::asio::awaitable<Result<Session>> sign_in(std::string server_url);

// sign_in, then "Signed in as {name}".
boost::asio::awaitable<Result<>> run_login(std::string server_url);

}  // namespace zorvel
