#include "signal/client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "platform/console.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "platform/url.h"
#include "signal/relay.h"

namespace zorvel {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

// How long close() lets the writer send its Close before both tasks are cancelled.
constexpr auto kCloseGrace = 500ms;
// A keep-alive tick handled later than this after it was due moves the grid on instead of
// sending the missed Pings.
constexpr auto kLateTick = 5ms;
// The relay reads no message above its own limit and only adds the sending viewer's id to what it
// forwards, so anything larger comes from a relay that does not behave: it ends the connection
// before it is read into memory.
constexpr std::size_t kForwardedFieldsBytes = 256;
constexpr std::size_t kLargestMessage = kMaxMessageBytes + kForwardedFieldsBytes;

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;
using Strand = asio::strand<asio::any_io_executor>;

// One process-wide TLS configuration: TLS 1.2 or 1.3, servers verified against the system's root
// certificates. Made by the first TLS connection; a static is initialised once even when several
// threads get here at the same time.
ssl::context& tls_context() {
  static ssl::context context = [] {
    ssl::context c(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    return c;
  }();
  return context;
}

bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.back() == '.') host.remove_suffix(1);
  std::size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

std::string io_error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
  return ec.message();
}

// Closes the socket under the connection, which ends whatever either task is waiting for.
struct SocketCloser {
  template <class Stream>
  void operator()(const std::shared_ptr<Stream>& ws) const {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws).socket().close(ignored);
  }
};

using Target = RelayTarget;

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ws") return 80;
  if (scheme == "wss") return 443;
  return std::nullopt;
}

using Connection = std::variant<std::shared_ptr<PlainStream>, std::shared_ptr<TlsStream>>;

// The opening handshake's headers, exactly these and in this order.
void set_request_headers(websocket::request_type& request) {
  const std::string key(request[http::field::sec_websocket_key]);
  const std::string host(request[http::field::host]);
  for (auto field : {http::field::host, http::field::upgrade, http::field::connection,
                     http::field::sec_websocket_key, http::field::sec_websocket_version,
                     http::field::user_agent}) {
    request.erase(field);
  }
  request.set(http::field::host, host);
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, key);
}

template <class Stream>
asio::awaitable<std::expected<void, std::string>> upgrade(Stream& ws, const Target& t) {
  ws.set_option(websocket::stream_base::decorator(set_request_headers));
  ws.read_message_max(kLargestMessage);
  ws.auto_fragment(false);
  websocket::response_type response;
  auto [ec] = co_await ws.async_handshake(response, t.host_header, t.target, use_tuple);
  if (response.result_int() != 0 && response.result() != http::status::switching_protocols) {
    co_return std::unexpected(fmt::format("HTTP error: {} {}", response.result_int(),
                                          std::string(http::obsolete_reason(response.result()))));
  }
  if (ec) {
    if (ec.category() == make_error_code(websocket::error::closed).category() ||
        ec.category() == make_error_code(http::error::end_of_stream).category()) {
      co_return std::unexpected("WebSocket protocol error: " + ec.message());
    }
    co_return std::unexpected("IO error: " + io_error_text(ec));
  }
  if (response.count(http::field::sec_websocket_protocol) != 0) {
    co_return std::unexpected(
        "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was "
        "requested");
  }
  co_return std::expected<void, std::string>();
}

asio::awaitable<std::expected<Connection, std::string>> open_connection(Strand strand,
                                                                        const Target& t) {
  const auto explicit_port = t.port;
  if (!explicit_port && !default_port(t.scheme)) {
    co_return std::unexpected("URL error: URL scheme not supported");
  }
  const std::uint16_t port = explicit_port ? *explicit_port : *default_port(t.scheme);

  tcp::resolver resolver(strand);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(t.host, std::to_string(port), use_tuple);
  if (resolve_ec) co_return std::unexpected("IO error: " + io_error_text(resolve_ec));
  if (endpoints.empty()) co_return std::unexpected("IO error: could not resolve to any address");

  beast::tcp_stream tcp_stream(strand);
  auto [connect_ec, endpoint] = co_await tcp_stream.async_connect(endpoints, use_tuple);
  if (connect_ec) co_return std::unexpected("IO error: " + io_error_text(connect_ec));

  if (t.scheme == "ws") {
    auto ws = std::make_shared<PlainStream>(std::move(tcp_stream));
    auto upgraded = co_await upgrade(*ws, t);
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
    co_return Connection(std::move(ws));
  }
  if (t.scheme != "wss") co_return std::unexpected("URL error: URL scheme not supported");

  boost::system::error_code not_ip;
  asio::ip::make_address(t.host, not_ip);
  const bool ip_literal = !not_ip;
  if (!ip_literal && !is_dns_name(t.host)) co_return std::unexpected("TLS error: Invalid DNS name");
  auto ws = std::make_shared<TlsStream>(std::move(tcp_stream), tls_context());
  auto& tls = ws->next_layer();
  if (!ip_literal) SSL_set_tlsext_host_name(tls.native_handle(), t.host.c_str());
  tls.set_verify_callback(ssl::host_name_verification(t.host));
  auto [tls_ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
  if (tls_ec) co_return std::unexpected("IO error: " + io_error_text(tls_ec));
  auto upgraded = co_await upgrade(*ws, t);
  if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  co_return Connection(std::move(ws));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<std::expected<Connection, std::string>> open_within(
    Strand strand, Target t, std::chrono::milliseconds deadline) {
  auto result = co_await (open_connection(strand, t) || sleep_for(deadline));
  if (result.index() == 1) co_return std::unexpected("IO error: connection timed out");
  co_return std::move(std::get<0>(result));
}

}  // namespace

std::expected<RelayTarget, std::string> read_relay_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("HTTP format error: " + parsed.error().message());
  const boost::urls::url_view u = *parsed;
  if (!u.has_authority()) return std::unexpected("URL error: No host name in the URL");
  // Boost.URL ends an authority at the first byte that its grammar does not take, so that
  // "h:80x/ws" reads as port 80 and the path "x/ws"; after an authority a path is empty or
  // begins with "/".
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return std::unexpected("HTTP format error: invalid authority");
  RelayTarget t;
  t.host_header = std::string(u.encoded_host_and_port());
  if (u.encoded_host().empty()) return std::unexpected("URL error: URL contains empty host name");
  t.host = u.host_address();
  t.scheme = std::string(u.scheme());
  if (u.has_port()) t.port = u.port_number();
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

// What the handle and the two tasks share. Everything but the two end markers is touched on
// the connection's strand only.
struct SignalClient::Link {
  Link(Strand s, Connection c) : strand(std::move(s)), connection(std::move(c)), doorbell(strand) {}

  // The one stop: the socket is closed and the writer woken, so both tasks end.
  void stop() {
    if (stopped) return;
    stopped = true;
    std::visit(SocketCloser{}, connection);
    doorbell.cancel();
  }
  // Has the writer send a Close as its last frame.
  void ask_to_close() {
    closing = true;
    doorbell.cancel();
  }
  // From any thread.
  void post_stop(std::shared_ptr<Link> self) {
    asio::post(strand, [self = std::move(self)] { self->stop(); });
  }

  Strand strand;
  Connection connection;
  // The writer waits on it for its next keep-alive tick; cancelling it wakes the writer early.
  asio::steady_timer doorbell;
  bool stopped = false;
  bool closing = false;
  std::optional<Receiver<Unit>> writer_ended;  // ends when the writer has gone
  std::optional<Receiver<Unit>> tasks_ended;   // ends when both tasks have gone
};

namespace {

template <class Stream>
asio::awaitable<void> reader(std::shared_ptr<SignalClient::Link> link, std::shared_ptr<Stream> ws,
                             Sender<Signal> inbound, Sender<Unit> task) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, use_tuple);
    if (ec) break;
    if (ws->got_text()) {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto signal = parse_signal(text);
      if (signal) {
        if (!inbound.push(std::move(*signal))) break;
      } else {
        console::err_line(decode_failed_line(signal.error()));
      }
    }
    buffer.consume(buffer.size());
  }
  inbound.release();
  link->stop();
  task.release();
}

template <class Stream>
asio::awaitable<void> writer(std::shared_ptr<SignalClient::Link> link, std::shared_ptr<Stream> ws,
                             Receiver<Signal> outbound, std::chrono::milliseconds period,
                             Sender<Unit> writer_task, Sender<Unit> task) {
  // Ticks lie on a grid from now; the tick at now itself is due at once and sends nothing.
  const auto start = std::chrono::steady_clock::now();
  auto due = start + period;
  // A Close asked for goes before queued messages, and a due Ping before the next message, so
  // that a steady stream of messages neither starves the Pings nor holds back a Close for ever.
  while (!link->stopped) {
    if (link->closing) {
      // Whatever the outcome, the writer is done.
      (void)co_await ws->async_close(websocket::close_reason(), use_tuple);
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= due) {
      if (now - due <= kLateTick) {
        due += period;
      } else {
        due = start + ((now - start) / period + 1) * period;
      }
      auto [ec] = co_await ws->async_ping({}, use_tuple);
      if (ec) break;
      continue;
    }
    if (auto signal = outbound.try_pop()) {
      const std::string text = encode_signal(*signal);
      ws->text(true);
      auto [ec, n] = co_await ws->async_write(asio::buffer(text), use_tuple);
      if (ec) break;
      continue;
    }
    if (outbound.ended()) break;
    link->doorbell.expires_at(due);
    co_await (outbound.ready() || link->doorbell.async_wait(use_tuple));
  }
  outbound.release();
  link->stop();
  writer_task.release();
  task.release();
}

}  // namespace

std::string decode_failed_line(const Error& error) {
  return "[signal] decode failed: " + escape_foreign(error.message());
}

std::expected<void, SendFailure> SignalSender::send(Signal signal) const {
  auto pushed = sender_.push(std::move(signal));
  if (!pushed) return std::unexpected(SendFailure{std::move(pushed.error())});
  return {};
}

SignalClient::SignalClient(Sender<Signal> outbound, Receiver<Signal> inbound,
                           std::shared_ptr<Link> link)
    : outbound_(std::move(outbound)), inbound_(std::move(inbound)), link_(std::move(link)) {}

SignalClient::SignalClient(SignalClient&& other) noexcept
    : outbound_(std::exchange(other.outbound_, std::nullopt)),
      inbound_(std::exchange(other.inbound_, std::nullopt)),
      link_(std::move(other.link_)) {}
SignalClient& SignalClient::operator=(SignalClient&& other) noexcept {
  SignalClient old(std::move(*this));
  outbound_ = std::exchange(other.outbound_, std::nullopt);
  inbound_ = std::exchange(other.inbound_, std::nullopt);
  link_ = std::move(other.link_);
  return *this;  // the old connection goes with `old`
}

SignalClient::~SignalClient() {
  outbound_.reset();
  inbound_.reset();
  if (link_) link_->post_stop(std::move(link_));
}

std::expected<void, SendFailure> SignalClient::send(Signal signal) const {
  if (!outbound_) return std::unexpected(SendFailure{std::move(signal)});
  return SignalSender(*outbound_).send(std::move(signal));
}

SignalSender SignalClient::sender() const { return SignalSender(*outbound_); }

asio::awaitable<std::optional<Signal>> SignalClient::recv() {
  if (!inbound_) co_return std::nullopt;
  co_return co_await inbound_->receive();
}

Receiver<Signal> SignalClient::take_inbound() {
  auto [sender, ended] = make_channel<Signal>();
  Receiver<Signal> taken = inbound_ ? std::move(*inbound_) : std::move(ended);
  inbound_.reset();
  return taken;
}

asio::awaitable<void> SignalClient::close(SignalClient client) {
  std::shared_ptr<Link> link = std::move(client.link_);
  if (!link) co_return;
  asio::post(link->strand, [link] { link->ask_to_close(); });
  try {
    co_await (link->writer_ended->ready() || sleep_for(kCloseGrace));
  } catch (const boost::system::system_error&) {
  }
  link->post_stop(link);
  co_await link->tasks_ended->ready();
}

asio::awaitable<Result<SignalClient>> SignalClient::connect(std::string url,
                                                            SignalClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto failure = [&](const std::string& reason) {
    return fail(
        fmt::format("could not reach signalling server at {}: {}", url_for_display(url), reason));
  };
  auto target = read_relay_url(url);
  if (!target) co_return failure(target.error());

  Strand strand = asio::make_strand(executor);
  // The whole connection, the handshakes included, lives on one strand with its two tasks.
  auto connection = co_await asio::co_spawn(
      strand, open_within(strand, std::move(*target), options.connect_deadline),
      asio::use_awaitable);
  if (!connection) co_return failure(connection.error());

  co_return start(std::make_shared<Link>(strand, std::move(*connection)), options.keepalive,
                  executor);
}

// Not a coroutine: what it sets up is complete before anything can run on the strand.
SignalClient SignalClient::start(std::shared_ptr<Link> link, std::chrono::milliseconds keepalive,
                                 const asio::any_io_executor& executor) {
  auto outbound = make_channel<Signal>(link->strand);
  auto inbound = make_channel<Signal>(executor);
  auto writer_end = make_channel<Unit>(executor);
  auto tasks_end = make_channel<Unit>(executor);
  link->writer_ended.emplace(std::move(writer_end.second));
  link->tasks_ended.emplace(std::move(tasks_end.second));
  const Strand strand = link->strand;
  std::visit(
      [&](const auto& ws) {
        asio::co_spawn(strand,
                       writer(link, ws, std::move(outbound.second), keepalive,
                              std::move(writer_end.first), tasks_end.first),
                       asio::detached);
        asio::co_spawn(strand,
                       reader(link, ws, std::move(inbound.first), std::move(tasks_end.first)),
                       asio::detached);
      },
      link->connection);
  return SignalClient(std::move(outbound.first), std::move(inbound.second), std::move(link));
}

}  // namespace zorvel
