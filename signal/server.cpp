#include "signal/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>

#include "platform/console.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/http_backend.h"
#include "platform/limits.h"
#include "signal/http2.h"
#include "signal/json.h"

namespace zorvel {
namespace {

// A failed accept (out of file descriptors, for one) is retried after this pause instead of
// spinning.
constexpr std::chrono::milliseconds kAcceptBackoff{50};
// Bytes that a waiting request's connection may send ahead (its next request) before reading
// stops until the answer is out.
constexpr size_t kWatchedBytesLimit = 16 * 1024;
// The first read of a connection, which tells its protocol.
constexpr size_t kFirstReadSize = 4096;

// ---- Route table. ----

enum class Handler {
  RootBanner,
  HealthCheck,
  AuthStart,
  AuthCallback,
  AuthPoll,
  Presence,
  Friends,
  Diagnostics,
  WebSocket,
};

struct Route {
  std::string_view path;
  Handler handler;
  bool get;
  bool post;
};

constexpr std::array kRoutes{
    Route{"/", Handler::RootBanner, true, false},
    Route{"/health", Handler::HealthCheck, true, false},
    Route{"/auth/start", Handler::AuthStart, true, false},
    Route{"/auth/callback", Handler::AuthCallback, true, false},
    Route{"/auth/poll", Handler::AuthPoll, true, false},
    Route{"/presence", Handler::Presence, true, false},
    Route{"/friends", Handler::Friends, true, true},
    Route{"/diagnostics", Handler::Diagnostics, false, true},
    Route{"/ws", Handler::WebSocket, true, false},
};

const Route* find_route(std::string_view path) {
  for (const auto& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

std::string allow_header(const Route& route) {
  std::string allow;
  if (route.get) allow = "GET,HEAD";
  if (route.post) allow += allow.empty() ? "POST" : ",POST";
  return allow;
}

HttpResponse root_banner() { return plain_response(http::status::ok, "zorvel relay"); }
HttpResponse health_check() { return plain_response(http::status::ok, "ok"); }

// The JSON body reader of "POST /friends".
asio::awaitable<HttpResponse> read_json_body(Router* router, const HttpRequestHead& head,
                                             ReadBody& read_body) {
  if (!is_json_content_type(head)) {
    co_return plain_response(http::status::unsupported_media_type,
                             "Expected request with `Content-Type: application/json`");
  }
  auto body = co_await read_body(kJsonBodyLimit);
  if (!body) {
    co_return plain_response(
        body.error().status,
        fmt::format("Failed to buffer the request body: {}", body.error().text));
  }
  // Syntax is judged here (400); whether the JSON is a change is the handler's (422).
  if (auto parsed = json::parse(*body); !parsed) {
    co_return plain_response(
        http::status::bad_request,
        fmt::format("Failed to parse the request body as JSON: {}", parsed.error().message()));
  }
  co_return co_await post_friends(social_share(router->state), head, std::move(*body));
}

// The client as the per-client limits count it: behind a trusted proxy, the address it forwarded.
SignInClient sign_in_client_of(const ServerState& state, const HttpRequestHead& head,
                               const std::optional<asio::ip::address>& peer) {
  if (!peer) return {};
  return sign_in_client(forwarded_client(*peer, head, state.trusted_proxies));
}

}  // namespace

asio::awaitable<std::optional<HttpResponse>> route_request(Router* router,
                                                           const HttpRequestHead& head,
                                                           RequestIo io) {
  const std::string_view target = head.target();
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string query(question == std::string_view::npos ? std::string_view()
                                                             : target.substr(question + 1));
  const Route* route = find_route(path);
  if (route == nullptr) co_return empty_response(http::status::not_found);
  const http::verb method = head.method();
  const bool as_get = method == http::verb::get || method == http::verb::head;
  if (!(route->get && as_get) && !(route->post && method == http::verb::post)) {
    auto response = empty_response(http::status::method_not_allowed);
    response.set(http::field::allow, allow_header(*route));
    co_return response;
  }
  ServerState& state = router->state;
  switch (route->handler) {
    case Handler::RootBanner:
      co_return root_banner();
    case Handler::HealthCheck:
      co_return health_check();
    case Handler::AuthStart:
      co_return co_await auth_start(auth_share(state), sign_in_client_of(state, head, io.client()));
    case Handler::AuthCallback:
      co_return co_await auth_callback(auth_share(state), query);
    case Handler::AuthPoll:
      co_return co_await auth_poll(auth_share(state), query);
    case Handler::Presence:
      co_return co_await io.watch(get_presence(social_share(state), head, query));
    case Handler::Friends:
      if (method != http::verb::post) co_return co_await get_friends(social_share(state), head);
      co_return co_await read_json_body(router, head, io.read_body);
    case Handler::Diagnostics:
      co_return co_await post_diagnostics(router->diagnostics, auth_share(state), head,
                                          std::move(io.read_body));
    case Handler::WebSocket:
      if (io.upgrade) co_return io.upgrade(head);
      co_return upgrade_refusal(head).value_or(empty_response(http::status::bad_request));
  }
  co_return empty_response(http::status::not_found);
}

namespace {

// One HTTP/1.1 connection: requests are read head first, so that a handler that reads its own
// body can, and a body nobody read closes the connection after the answer.
class HttpSession {
 public:
  HttpSession(Router* router, tcp::socket socket, std::chrono::seconds time_limit)
      : router_(router), stream_(std::move(socket)), time_limit_(time_limit) {}

  asio::awaitable<void> run() {
    // An HTTP/2 connection's time limit for its first request counts from here, as the first
    // head's does: a preface held back is no time gained.
    const auto opened = std::chrono::steady_clock::now();
    if (co_await opens_http2()) {
      std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      // The first read's buffer is not kept for the life of the HTTP/2 connection.
      buffer_ = beast::flat_buffer();
      auto key = client();
      stream_.expires_never();
      Router* router = router_;
      co_await serve_http2(stream_.release_socket(), std::move(received), opened, time_limit_,
                           std::move(key), [router](const HttpRequestHead& head, RequestIo io) {
                             return route_request(router, head, std::move(io));
                           });
      co_return;
    }
    for (;;) {
      // One limit for waiting on the next request and reading it, body included: a client that
      // trickles bytes or sits idle gives its connection back.
      stream_.expires_after(time_limit_);
      http::request_parser<http::empty_body> parser;
      // Body limits belong to the readers of the routes that read a body.
      parser.body_limit(boost::none);
      parser_ = &parser;
      body_consumed_ = false;
      auto [ec, read] = co_await http::async_read_header(stream_, buffer_, parser, use_tuple);
      if (ec) {
        if (ec != http::error::end_of_stream &&
            ec.category() == make_error_code(http::error::end_of_stream).category()) {
          co_await send(empty_response(http::status::bad_request), false, false);
        }
        co_return;
      }
      const HttpRequestHead head = parser.get().base();
      const bool no_body = parser.is_done();
      const bool wants_keep_alive = parser.get().keep_alive();
      std::optional<HttpResponse> response = co_await dispatch(head);
      if (!response) co_return;  // the socket became a WebSocket
      const bool keep_alive = wants_keep_alive && (no_body || body_consumed_);
      if (!co_await send(std::move(*response), head.method() == http::verb::head, keep_alive))
        co_return;
      if (!keep_alive) {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

 private:
  // Reads until the first bytes either are the HTTP/2 client preface or cannot become it; they
  // stay in the buffer for the protocol they chose. A preface sent in part and then held back
  // waits no longer than a head sent in part.
  asio::awaitable<bool> opens_http2() {
    stream_.expires_after(time_limit_);
    for (;;) {
      const std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      const size_t n = std::min(got.size(), kHttp2Preface.size());
      if (got.substr(0, n) != kHttp2Preface.substr(0, n)) co_return false;
      if (n == kHttp2Preface.size()) co_return true;
      auto [ec, read] =
          co_await stream_.async_read_some(buffer_.prepare(kFirstReadSize), use_tuple);
      // The HTTP/1.1 reader meets the same end and answers it as it always has.
      if (ec) co_return false;
      buffer_.commit(read);
    }
  }

  asio::awaitable<std::optional<HttpResponse>> dispatch(const HttpRequestHead& head) {
    co_return co_await route_request(
        router_, head,
        RequestIo{
            .client = [this] { return client(); },
            .read_body = [this](size_t limit) { return read_body(limit); },
            .watch =
                [this](asio::awaitable<HttpResponse> handler) {
                  return watching_connection(std::move(handler));
                },
            .upgrade =
                [this](const HttpRequestHead& upgrade_head) {
                  return ws_handler(
                      upgrade_head, relay_share(router_->state), stream_, buffer_,
                      sign_in_client_of(router_->state, upgrade_head, client()).address);
                },
        });
  }

  // The peer's address (none once the peer is gone: its answer reaches nobody anyway).
  std::optional<asio::ip::address> client() {
    beast::error_code ec;
    const auto remote = stream_.socket().remote_endpoint(ec);
    if (ec) return std::nullopt;
    return remote.address();
  }

  // Runs a handler that may wait long (the presence long-poll) while reading the connection:
  // a client that goes away ends the handler at once, so that everything it holds goes back. The
  // bytes read meanwhile (a pipelined next request) stay in the buffer for the next read.
  asio::awaitable<std::optional<HttpResponse>> watching_connection(
      asio::awaitable<HttpResponse> handler) {
    using namespace asio::experimental::awaitable_operators;
    // The handler has its own deadlines; the connection's time limit starts again at the answer.
    stream_.expires_never();
    auto outcome = co_await (std::move(handler) || watch_for_close());
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  }

  // Returns when the client closes or resets the connection; never on its own otherwise.
  asio::awaitable<void> watch_for_close() {
    for (;;) {
      if (buffer_.size() >= kWatchedBytesLimit) {
        // Enough is kept for the next request: stop reading and wait to be cancelled.
        asio::steady_timer idle(co_await asio::this_coro::executor,
                                std::chrono::steady_clock::time_point::max());
        (void)co_await idle.async_wait(use_tuple);
        co_return;
      }
      auto [ec, n] = co_await stream_.socket().async_read_some(
          buffer_.prepare(kWatchedBytesLimit - buffer_.size()), use_tuple);
      if (ec) co_return;
      buffer_.commit(n);
    }
  }

  asio::awaitable<std::expected<std::string, BodyReadError>> read_body(size_t limit) {
    if (body_consumed_)
      co_return std::unexpected(BodyReadError{http::status::bad_request, "body already read"});
    if (declares_body_over(*parser_, limit)) {
      co_return std::unexpected(
          BodyReadError{http::status::payload_too_large, "length limit exceeded"});
    }
    body_consumed_ = true;
    // A client that waits for leave to send its body gets it only now, after the head passed.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      auto [ec, n] = co_await http::async_write(stream_, go_on, use_tuple);
      if (ec) co_return std::unexpected(BodyReadError{http::status::bad_request, ec.message()});
    }
    http::request_parser<http::string_body> body_parser(std::move(*parser_));
    body_parser.body_limit(limit);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, body_parser, use_tuple);
    if (ec == http::error::body_limit) {
      body_consumed_ = false;  // the rest is unread: close after the answer
      co_return std::unexpected(
          BodyReadError{http::status::payload_too_large, "length limit exceeded"});
    }
    if (ec) {
      body_consumed_ = false;
      co_return std::unexpected(BodyReadError{http::status::bad_request, ec.message()});
    }
    co_return body_parser.release().body();
  }

  // Writes one answer; a HEAD answer keeps its headers (Content-Length included) but no body.
  asio::awaitable<bool> send(HttpResponse response, bool head_only, bool keep_alive) {
    response.keep_alive(keep_alive);
    response.prepare_payload();
    // A client that does not read its answer is let go after the same time.
    stream_.expires_after(time_limit_);
    beast::error_code ec;
    if (head_only) {
      http::response<http::empty_body> header_only{std::move(response.base())};
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, header_only, use_tuple);
    } else {
      std::tie(ec, std::ignore) = co_await http::async_write(stream_, response, use_tuple);
    }
    co_return !ec;
  }

  Router* router_;
  beast::tcp_stream stream_;
  std::chrono::seconds time_limit_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body>* parser_ = nullptr;
  bool body_consumed_ = false;
};

// ---- Listening. ----

// The addresses to try for "host:port": a literal IPv4 or bracketed IPv6 address as it is,
// anything else through the system's name lookup, in the resolver's order.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_listen_address(
    const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) co_return fail("invalid socket address");
  std::string host = addr.substr(0, colon);
  const std::string port_text = addr.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    co_return fail("invalid port value");
  }
  if (host.starts_with('[') != host.ends_with(']')) co_return fail("invalid socket address");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code parse_error;
    auto address = asio::ip::make_address_v6(host.substr(1, host.size() - 2), parse_error);
    if (parse_error) co_return fail("invalid socket address");
    co_return std::vector<tcp::endpoint>{tcp::endpoint(address, port)};
  }
  boost::system::error_code parse_error;
  auto v4 = asio::ip::make_address_v4(host, parse_error);
  if (!parse_error) co_return std::vector<tcp::endpoint>{tcp::endpoint(v4, port)};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [lookup_error, results] = co_await resolver.async_resolve(host, port_text, use_tuple);
  if (lookup_error) co_return fail(os_error(lookup_error));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<Result<tcp::acceptor>> open_listener(const std::string& addr) {
  const std::string context = fmt::format("could not bind {}", addr);
  auto endpoints = co_await resolve_listen_address(addr);
  if (!endpoints) co_return fail(std::move(endpoints.error()).context(context));
  auto executor = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const auto& endpoint : *endpoints) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec) {
      last = os_error(ec);
      continue;
    }
    co_return acceptor;
  }
  Error cause = last ? std::move(*last) : Error("could not resolve to any address");
  co_return fail(std::move(cause).context(context));
}

asio::awaitable<Result<>> accept_forever(tcp::acceptor acceptor, Router* router,
                                         std::chrono::seconds time_limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  for (;;) {
    // Every connection lives on the one loop: no strands, no handing over between threads.
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (ec) {
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(use_tuple);
      continue;
    }
    boost::system::error_code ignored;
    // Signalling messages are small and latency-bound: never hold one back for coalescing.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<HttpSession>(router, std::move(socket), time_limit);
    asio::co_spawn(
        executor, [session]() -> asio::awaitable<void> { co_await session->run(); },
        asio::detached);
  }
}

bool valid_account(std::string_view account) {
  return account.size() >= 3 && account.size() <= 24 &&
         std::all_of(account.begin(), account.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool valid_container(std::string_view container) {
  auto edge = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return container != "$web" && container != "releases" && container.size() >= 3 &&
         container.size() <= 63 && container.find("--") == std::string_view::npos &&
         std::all_of(container.begin(), container.end(),
                     [&](char c) { return edge(c) || c == '-'; }) &&
         edge(container.front()) && edge(container.back());
}

// What the configured features need, loaded before the relay says it listens, so that a
// library that is missing or broken stops the start instead of the first client that needs it:
// OpenSSL always (every WebSocket handshake takes a SHA-1, every room code random bytes), the
// HTTP module when sign-in, table storage or diagnostics storage will send requests.
Result<> load_libraries(const Router& router) {
  load_crypto_library();
  const ServerState& state = router.state;
  if (state.discord || state.store || router.diagnostics.storage) {
    if (auto backend = http_backend(); !backend) return fail(std::move(backend.error()));
  }
  return {};
}

}  // namespace

std::string listening_line(std::string_view addr) {
  return fmt::format("zorvel relay listening on {}", addr);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

static std::chrono::seconds http_time_limit() {
  const auto text = env_text("ZORVEL_HTTP_TIME_LIMIT");
  unsigned seconds = 0;
  if (text) {
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (ec == std::errc() && end == text->data() + text->size() && seconds > 0)
      return std::chrono::seconds(seconds);
  }
  return kHttpTimeLimit;
}

std::optional<DiscordConfig> discord_config_from_env() {
  auto client_id = env_text("DISCORD_CLIENT_ID");
  if (!client_id) return std::nullopt;
  auto client_secret = env_text("DISCORD_CLIENT_SECRET");
  if (!client_secret) return std::nullopt;
  auto redirect_uri = env_text("DISCORD_REDIRECT_URI");
  if (!redirect_uri) return std::nullopt;
  if (client_id->empty() || client_secret->empty()) return std::nullopt;
  return DiscordConfig{std::move(*client_id), std::move(*client_secret), std::move(*redirect_uri)};
}

std::optional<DiagnosticsStorage> diagnostics_storage_from(
    const std::optional<std::string>& container, const std::optional<std::string>& account,
    const std::optional<std::string>& key, std::string_view blob_endpoint) {
  if (!container || !account || !key) return std::nullopt;
  if (key->empty() || !valid_account(*account) || !valid_container(*container)) return std::nullopt;
  auto client = HttpService::create(kDiagnosticsHttp);
  if (!client) return std::nullopt;
  return DiagnosticsStorage{*account, *key, *container, expand_endpoint(blob_endpoint, *account),
                            std::move(*client)};
}

AuthShare auth_share(ServerState& state) {
  return AuthShare{&state.discord, &state.store, &state.discord_http, state.auth.get()};
}

SocialShare social_share(ServerState& state) {
  return SocialShare{&state.social, auth_share(state), &state.rooms};
}

RelayShare relay_share(ServerState& state) {
  return RelayShare{&state.rooms, &state.writes, auth_share(state)};
}

ServerState new_server_state() {
  ServerState state;
  state.auth = std::make_shared<AuthState>();
  state.discord_http = discord_client_from_env();
  state.social.maps = std::make_shared<AsyncGuarded<SocialMemory>>();
  state.social.request_permits = Semaphore::create(kSocialRequestPermits);
  state.social.wait_permits = Semaphore::create(kSocialWaitPermits);
  state.social.change_lock = std::make_shared<AsyncMutex>();
  return state;
}

Router build_router(ServerState state) {
  // Read in this order, no further than the first that is missing.
  std::optional<std::string> container = env_text("ZORVEL_DIAGNOSTICS_CONTAINER");
  std::optional<std::string> account = container ? env_text("ZORVEL_TABLE_ACCOUNT") : std::nullopt;
  std::optional<std::string> key = account ? env_text("ZORVEL_TABLE_KEY") : std::nullopt;
  const std::string endpoint =
      env_text("ZORVEL_BLOB_ENDPOINT").value_or(std::string(kDefaultBlobEndpoint));
  DiagnosticsContext diagnostics{
      .storage = diagnostics_storage_from(container, account, key, endpoint),
      .upload_permits = Semaphore::create(kUploadPermits),
      .upload_windows = std::make_shared<AsyncGuarded<UploadWindows>>(),
  };
  return Router{std::move(state), std::move(diagnostics)};
}

asio::awaitable<Result<>> serve_relay(std::string addr) {
  raise_open_file_limit();
  ServerState state = new_server_state();
  state.discord = discord_config_from_env();
  state.store = table_store_from_env();
  auto proxies = parse_address_list(env_text(kTrustedProxiesSetting).value_or(""));
  if (!proxies)
    co_return fail(std::move(proxies.error()).context(std::string(kTrustedProxiesSetting)));
  state.trusted_proxies = std::move(*proxies);
  console::out_line(state.discord ? kDiscordConfigured : kDiscordNotConfigured);
  console::out_line(state.store ? kSessionsDurable : kSessionsInMemory);
  // One storage client (and one pool of request threads) for sessions and friends alike.
  state.social.store = state.store;
  // Lives as long as the process: serving never ends, and every connection points into it.
  auto router = std::make_unique<Router>(build_router(std::move(state)));
  if (auto loaded = load_libraries(*router); !loaded) co_return fail(std::move(loaded.error()));

  auto listener = co_await open_listener(addr);
  if (!listener) co_return fail(std::move(listener.error()));
  // The address as bound: with port 0 the system chose the port, and a name became an address.
  boost::system::error_code ec;
  const tcp::endpoint bound = listener->local_endpoint(ec);
  console::out_line(listening_line(ec ? addr : endpoint_text(bound)));
  co_return co_await accept_forever(std::move(*listener), router.get(), http_time_limit());
}

}  // namespace zorvel
