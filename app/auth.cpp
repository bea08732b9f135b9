/*
 * Signs a desktop user in through the relay and keeps the resulting session in a JSON file.
 * sign_in turns the relay address into an HTTP base, asks it for a page address and a state, opens
 * the page, then polls with that state until an answer settles the attempt or the time runs out.
 * The session is saved just before it is returned, so an attempt that ends earlier leaves the
 * stored one as it was. Failures travel back as Results, many with a context that names the step.
 */
#include "app/auth.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/paths.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "signal/json.h"
#include "signal/store.h"

namespace zorvel {
namespace {

constexpr mode_t kSessionFileMode = 0600;

using namespace std::chrono_literals;

// The pause before every poll.
constexpr auto kPollPause = 1s;
// Polling ends when more than this has passed since it began.
constexpr std::chrono::milliseconds kLoginTimeLimit = 300s;
// The start request comes before the polling window; it gets a bound of its own.
constexpr std::chrono::milliseconds kStartRequestTimeout = 30s;

// The position of a tag is its case number in parse_poll_body, so reordering this array changes
// how answers are decoded: "failed" is index 2 and belongs to case 2.
constexpr std::string_view kPollTags[] = {"waiting", "ready", "failed", "unknown"};

// Reads the limit as whole seconds and falls back to kLoginTimeLimit when the variable is unset,
// not a number, zero or too large for unsigned. from_chars stops at the first character that does
// not fit, so "20s" counts as 20, while "-5" is refused because the target is unsigned.
std::chrono::milliseconds login_time_limit() {
  const auto text = env_text(kLoginTimeLimitEnv);
  unsigned seconds = 0;
  if (!text ||
      std::from_chars(text->data(), text->data() + text->size(), seconds).ec != std::errc() ||
      seconds == 0) {
    return kLoginTimeLimit;
  }
  return std::chrono::seconds(seconds);
}

// The first two steps of the relay address rule: trailing slashes go, then trailing "/ws" as
// often as it ends the text (slashes this uncovers stay).
void strip_ws_suffix(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  while (text.ends_with("/ws")) text.resize(text.size() - 3);
}

std::optional<std::string> query_of(const boost::urls::url_view& url) {
  if (!url.has_query()) return std::nullopt;
  return std::string(url.encoded_query());
}

// Put together from parts that are already encoded; the fragment never goes to the relay.
std::string compose_url(std::string_view scheme, std::string_view authority, std::string_view path,
                        const std::optional<std::string>& query) {
  std::string out = fmt::format("{}://{}{}", scheme, authority, path);
  if (query) out += "?" + *query;
  return out;
}

bool is_web_address(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  return scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
}

// Opens the provider's page; only web addresses are handed to the desktop, anything else is
// shown for the user to judge.
void open_browser(const std::string& url) {
  std::string reason = "only http and https addresses are opened";
  if (is_web_address(url)) {
    auto opened = open_in_browser(url);
    if (opened) return;
    reason = opened.error().message();
  }
  console::out_line(fmt::format("Could not open a browser ({}). Visit this URL:", reason));
  console::out_line(escape_foreign(url));
}

}  // namespace

Result<std::filesystem::path> session_file_path() {
  auto dir = config_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / "session.json";
}

std::string session_text(const Session& session) {
  json::Writer w(json::Writer::Layout::Indented);
  w.begin_object();
  w.key("token").string(session.token);
  w.key("id").string(session.id);
  w.key("name").string(session.name);
  w.key("avatar_url").optional_string(session.avatar_url);
  w.end_object();
  return w.take();
}

Result<Session> parse_session(std::string_view text) {
  Session session;
  const json::Field fields[] = {{"token", &session.token},
                                {"id", &session.id},
                                {"name", &session.name},
                                {"avatar_url", &session.avatar_url}};
  if (auto read = json::read_struct_text(text, "struct Session", fields); !read) {
    return fail(std::move(read.error()));
  }
  return session;
}

// There are three outcomes: an error, success without a session when the file does not exist, and
// success with one. Callers must test the Result first and the optional second.
Result<std::optional<Session>> read_session_at(const std::filesystem::path& path) {
  auto content = read_file_if_exists(path, kSessionFileLimit);
  if (!content) {
    return fail(std::move(content.error()).context(fmt::format("read session {}", path.string())));
  }
  if (!*content) return std::optional<Session>();
  if (!valid_utf8(**content)) {
    return fail(Error("stream did not contain valid UTF-8")
                    .context(fmt::format("read session {}", path.string())));
  }
  auto session = parse_session(**content);
  if (!session) {
    return fail(std::move(session.error()).context(fmt::format("parse session {}", path.string())));
  }
  return std::optional<Session>(std::move(*session));
}

Result<std::optional<Session>> read_session() {
  auto path = session_file_path();
  if (!path) return fail(std::move(path.error()));
  return read_session_at(*path);
}

Result<> save_session_at(const std::filesystem::path& path, const Session& session) {
  const auto folder = path.parent_path();
  // A bare file name such as "session.json" has an empty parent path and is refused, since there
  // is no folder to create for it.
  if (folder.empty()) return fail("session path has no parent");
  if (auto made = create_private_directories(folder); !made) {
    return fail(std::move(made.error())
                    .context(fmt::format("create session directory {}", folder.string())));
  }
  auto replaced = replace_file(path, session_text(session), kSessionFileMode);
  if (replaced) return {};
  Error error = std::move(replaced.error().error);
  switch (replaced.error().step) {
    case ReplaceStep::CreateTemporary:
      return fail(std::move(error).context(
          fmt::format("create temporary session file in {}", folder.string())));
    case ReplaceStep::Write:
      return fail(std::move(error).context("write temporary session file"));
    case ReplaceStep::Sync:
      return fail(std::move(error).context("sync temporary session file"));
    case ReplaceStep::Rename:
      return fail(std::move(error).context(fmt::format("replace session {}", path.string())));
  }
  return fail(std::move(error));
}

Result<> save_session(const Session& session) {
  auto path = session_file_path();
  if (!path) return fail(std::move(path.error()));
  return save_session_at(*path, session);
}

Result<StartResponse> parse_start_response(std::string_view body) {
  StartResponse start;
  const json::Field fields[] = {{"url", &start.url}, {"state", &start.state}};
  if (auto read = json::read_struct_text(body, "struct StartResponse", fields); !read) {
    return fail(std::move(read.error()));
  }
  return start;
}

Result<PollBody> parse_poll_body(std::string_view body) {
  // Each call builds a fresh PollBody and works in order: the tag, the fields of that variant,
  // then whatever follows the tagged value. A fault in a field is therefore reported ahead of
  // trailing text.
  return json::read_placed<PollBody>(body, [&](bool places) -> json::Decoded<PollBody> {
    auto tagged = json::read_tagged(body, places, "status", kPollTags, "PollBody");
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    PollBody poll;
    std::optional<json::Fault> bad;
    switch (tagged->tag) {
      case 0:
        poll.value = PollBody::Waiting{};
        break;
      case 1: {
        PollBody::Ready ready;
        const json::Field fields[] = {{"session", &ready.session},
                                      {"id", &ready.id},
                                      {"name", &ready.name},
                                      {"avatar_url", &ready.avatar_url}};
        // The fields point into the local ready, so it must be filled before it is moved into
        // poll.value; filling it afterwards would leave the returned variant empty.
        bad = json::read_variant_fields(tagged->value, "struct variant PollBody::Ready", fields);
        poll.value = std::move(ready);
        break;
      }
      case 2: {
        PollBody::Failed failed;
        const json::Field fields[] = {{"message", &failed.message}};
        bad = json::read_variant_fields(tagged->value, "struct variant PollBody::Failed", fields);
        poll.value = std::move(failed);
        break;
      }
      default:
        poll.value = PollBody::Unknown{};
        break;
    }
    if (bad) return std::unexpected(std::move(*bad));
    if (auto t = json::trailing_fault(body, tagged->end)) return std::unexpected(std::move(*t));
    return poll;
  });
}

std::string relay_http_base(std::string_view server_url) {
  auto parsed = boost::urls::parse_uri(server_url);
  if (!parsed || !parsed->has_authority()) {
    // Not an address with a host: the rule applies to the text, and the request will say that
    // the relay cannot be reached.
    std::string text(server_url);
    // "localhost:9000/ws" comes this way, since it parses as scheme "localhost" with no host, and
    // becomes "localhost:9000".
    strip_ws_suffix(text);
    if (text.starts_with("wss://")) return "https://" + text.substr(6);
    if (text.starts_with("ws://")) return "http://" + text.substr(5);
    return text;
  }
  std::string path(parsed->encoded_path());
  strip_ws_suffix(path);
  std::string scheme(parsed->scheme());
  if (scheme == "wss") {
    scheme = "https";
  } else if (scheme == "ws") {
    scheme = "http";
  }
  return compose_url(scheme, parsed->encoded_authority(), path, query_of(*parsed));
}

std::string relay_route_url(std::string_view base, std::string_view route, std::string_view query) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed || !parsed->has_authority()) {
    std::string text = std::string(base) + std::string(route);
    if (!query.empty()) text += "?" + std::string(query);
    return text;
  }
  auto full_query = query_of(*parsed);
  if (!query.empty()) {
    full_query = full_query && !full_query->empty() ? *full_query + "&" + std::string(query)
                                                    : std::string(query);
  }
  return compose_url(parsed->scheme(), parsed->encoded_authority(),
                     std::string(parsed->encoded_path()) + std::string(route), full_query);
}

// The body of an awaitable starts when it is awaited, which can be after the caller's text is
// gone, so the address is taken by value.
asio::awaitable<Result<Session>> sign_in(std::string server_url) {
  const std::string base = relay_http_base(server_url);
  if (auto loaded = load_http_library(); !loaded) co_return fail(std::move(loaded.error()));
  HttpClient client;
  auto started =
      co_await http_get(client, relay_route_url(base, "/auth/start"), kStartRequestTimeout);
  if (!started)
    co_return fail(std::move(started.error()).context(std::string(kCouldNotReachRelay)));
  if (auto refused = status_error(*started)) {
    co_return fail(std::move(*refused).context(std::string(kNoDiscordLogin)));
  }
  auto start = parse_start_response(started->body);
  if (!start) co_return fail(decode_error(start.error()));

  console::out_line(kOpeningBrowser);
  // xdg-open is waited for a few seconds; the runtime's threads are not the place for that.
  co_await run_blocking([&] {
    open_browser(start->url);
    return true;
  });

  // The window opens after the browser step, so the seconds spent launching the browser do not
  // count against the user.
  const auto polling_began = std::chrono::steady_clock::now();
  const auto limit = login_time_limit();
  // The state is the relay's text and may hold characters such as "&" that would split the query,
  // so it is encoded first.
  const std::string poll_url =
      relay_route_url(base, "/auth/poll", "state=" + form_urlencode(start->state));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (std::chrono::steady_clock::now() - polling_began > limit)
      co_return fail(std::string(kLoginTimedOut));
    pause.expires_after(kPollPause);
    co_await pause.async_wait(asio::use_awaitable);
    // Each poll is bounded by what is left of the window, so a relay that stops answering
    // cannot hold the sign-in past it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - (std::chrono::steady_clock::now() - polling_began));
    // left can be zero or negative after the pause: with 0.4 s remaining at the check above, it is
    // about -0.6 s here. The floor of 1 ms still allows one last short request, and if that fails
    // the check at the top of the loop ends the attempt.
    auto answer = co_await http_get(client, poll_url, std::max(left, std::chrono::milliseconds(1)));
    // A poll that gets no answer is tried again, so a brief network failure does not end the
    // sign-in; an answer that cannot be decoded does end it, just below.
    if (!answer) continue;
    auto body = parse_poll_body(answer->body);
    if (!body) co_return fail(decode_error(body.error()));
    if (std::holds_alternative<PollBody::Waiting>(body->value)) continue;
    if (auto* failed = std::get_if<PollBody::Failed>(&body->value)) {
      co_return fail(escape_foreign(failed->message));
    }
    if (std::holds_alternative<PollBody::Unknown>(body->value))
      co_return fail(std::string(kLoginExpired));
    auto& ready = std::get<PollBody::Ready>(body->value);
    Session session{std::move(ready.session), std::move(ready.id), std::move(ready.name),
                    std::move(ready.avatar_url)};
    // Saving comes before success is reported: if the file cannot be written, sign_in fails
    // although the relay has accepted the login.
    if (auto saved = save_session(session); !saved) co_return fail(std::move(saved.error()));
    co_return session;
  }
}

asio::awaitable<Result<>> run_login(std::string server_url) {
  auto session = co_await sign_in(std::move(server_url));
  if (!session) co_return fail(std::move(session.error()));
  console::out_line(fmt::format("Signed in as {}", escape_foreign(session->name)));
  co_return Result<>();
}

}  // namespace zorvel
