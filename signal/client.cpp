#include "signal/client.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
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
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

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

// The stop flag shared by the two tasks: whichever ends first wakes the other. Each task watches
// its own queue, so a change made before the other task first looks is not missed.
struct StopFlag {
  std::vector<Sender<Unit>> watchers;
  void set() const {
    for (const auto& w : watchers) (void)w.push(Unit{});
  }
};

// Cancels the tasks; lives as long as the longest of the tasks and the handle, since the
// tasks' cancellation slots point into it.
struct Control {
  explicit Control(Strand s) : strand(std::move(s)) {}
  Strand strand;
  asio::cancellation_signal writer;
  asio::cancellation_signal reader;
};

// Runs work until it completes or the stop flag changes; the loser is dropped where it stands.
// A failure inside the work ends it like a completion, unless the task itself is being
// cancelled.
asio::awaitable<void> until_stopped(Receiver<Unit>& stop, asio::awaitable<void> work) {
  auto guarded = [](asio::awaitable<void> inner) -> asio::awaitable<void> {
    std::exception_ptr failure;
    try {
      co_await std::move(inner);
    } catch (const boost::system::system_error&) {
      failure = std::current_exception();
    }
    if (failure) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failure);
    }
  };
  co_await (guarded(std::move(work)) || stop.ready());
}

template <class Stream>
asio::awaitable<void> read_loop(Stream& ws, Sender<Signal>& inbound) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return;
    if (ws.got_text()) {
      const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
      auto signal = parse_signal(text);
      if (signal) {
        if (!inbound.push(std::move(*signal))) co_return;
      } else {
        console::err_line(decode_failed_line(signal.error()));
      }
    }
    buffer.consume(buffer.size());
  }
}

template <class Stream>
asio::awaitable<void> reader(std::shared_ptr<Stream> ws, Sender<Signal> inbound,
                             std::shared_ptr<StopFlag> flag, Receiver<Unit> stop,
                             std::shared_ptr<Control> control, Sender<Unit> done) {
  co_await until_stopped(stop, read_loop(*ws, inbound));
  ws.reset();
  inbound.release();
  flag->set();
  (void)control;
  (void)done;
}

template <class Stream>
asio::awaitable<void> send_loop(Stream& ws, Receiver<Signal>& outbound, Receiver<Unit>& shutdown,
                                std::chrono::milliseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks lie on a grid from now; the tick at now itself is due at once and sends nothing.
  const auto start = std::chrono::steady_clock::now();
  auto due = start + period;
  timer.expires_at(due);
  // Sources are tried in a cyclic order from a random start, so that none has priority: a
  // steady stream of messages neither starves the Pings nor holds back a Close for ever.
  std::minstd_rand random(std::random_device{}());
  enum Source { Outbound, Shutdown, Tick };
  auto is_ready = [&](int source) {
    switch (source) {
      case Outbound:
        return outbound.ready_now();
      case Shutdown:
        return shutdown.ready_now();
      default:
        return std::chrono::steady_clock::now() >= due;
    }
  };
  for (;;) {
    int ready = -1;
    const int first = static_cast<int>(random() % 3);
    for (int k = 0; k < 3 && ready < 0; ++k) {
      if (is_ready((first + k) % 3)) ready = (first + k) % 3;
    }
    if (ready < 0) {
      co_await (outbound.ready() || shutdown.ready() || timer.async_wait(asio::use_awaitable));
      continue;
    }
    switch (ready) {
      case Outbound: {
        auto signal = outbound.try_pop();
        if (!signal) {
          if (outbound.ended()) co_return;
          break;
        }
        const std::string text = encode_signal(*signal);
        ws.text(true);
        auto [ec, n] = co_await ws.async_write(asio::buffer(text), use_tuple);
        if (ec) co_return;
        break;
      }
      case Shutdown: {
        // Whatever the outcome, the writer is done.
        (void)co_await ws.async_close(websocket::close_reason(), use_tuple);
        co_return;
      }
      default: {
        const auto now = std::chrono::steady_clock::now();
        if (now - due <= kLateTick) {
          due += period;
        } else {
          due = start + ((now - start) / period + 1) * period;
        }
        timer.expires_at(due);
        auto [ec] = co_await ws.async_ping({}, use_tuple);
        if (ec) co_return;
        break;
      }
    }
  }
}

template <class Stream>
asio::awaitable<void> writer(std::shared_ptr<Stream> ws, Receiver<Signal> outbound,
                             Receiver<Unit> shutdown, Sender<Unit> finished,
                             std::shared_ptr<StopFlag> flag, Receiver<Unit> stop,
                             std::chrono::milliseconds keepalive, std::shared_ptr<Control> control,
                             Sender<Unit> done) {
  co_await until_stopped(stop, send_loop(*ws, outbound, shutdown, keepalive));
  outbound.release();
  shutdown.release();
  ws.reset();
  (void)finished.push(Unit{});
  finished.release();
  flag->set();
  (void)control;
  (void)done;
}

struct Target {
  std::string host;         // to resolve and to verify, without brackets
  std::string host_header;  // host and port as the URL wrote them, no user information
  std::string target;       // path and query
  std::string scheme;
  std::optional<std::uint16_t> port;
};

std::expected<Target, std::string> read_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected("HTTP format error: " + parsed.error().message());
  const boost::urls::url_view u = *parsed;
  if (!u.has_authority()) return std::unexpected("URL error: No host name in the URL");
  Target t;
  t.host_header = std::string(u.encoded_host_and_port());
  if (u.encoded_host().empty()) return std::unexpected("URL error: URL contains empty host name");
  t.host = u.host_address();
  t.scheme = std::string(u.scheme());
  if (u.has_port()) t.port = u.port_number();
  t.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.target += "?" + std::string(u.encoded_query());
  return t;
}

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
  ws.read_message_max(kMaxMessageBytes);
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

struct SignalClient::Tasks {
  std::shared_ptr<Control> control;
  Receiver<Unit> writer_done;
  Receiver<Unit> reader_done;

  // Requests cancellation of the writer, then of the reader; does not wait.
  void cancel() const {
    asio::post(control->strand, [control = control] {
      control->writer.emit(asio::cancellation_type::terminal);
      control->reader.emit(asio::cancellation_type::terminal);
    });
  }
};

std::string decode_failed_line(const Error& error) {
  return "[signal] decode failed: " + escape_foreign(error.message());
}

std::expected<void, SendFailure> SignalSender::send(Signal signal) const {
  auto pushed = sender_.push(std::move(signal));
  if (!pushed) return std::unexpected(SendFailure{std::move(pushed.error())});
  return {};
}

SignalClient::SignalClient(Sender<Signal> outbound, Receiver<Signal> inbound, Sender<Unit> shutdown,
                           Receiver<Unit> writer_finished, std::shared_ptr<Tasks> tasks)
    : outbound_(std::move(outbound)),
      inbound_(std::move(inbound)),
      shutdown_(std::move(shutdown)),
      writer_finished_(std::move(writer_finished)),
      tasks_(std::move(tasks)) {}

SignalClient::SignalClient(SignalClient&& other) noexcept
    : outbound_(std::exchange(other.outbound_, std::nullopt)),
      inbound_(std::exchange(other.inbound_, std::nullopt)),
      shutdown_(std::exchange(other.shutdown_, std::nullopt)),
      writer_finished_(std::exchange(other.writer_finished_, std::nullopt)),
      tasks_(std::move(other.tasks_)) {}
SignalClient& SignalClient::operator=(SignalClient&& other) noexcept {
  SignalClient old(std::move(*this));
  outbound_ = std::exchange(other.outbound_, std::nullopt);
  inbound_ = std::exchange(other.inbound_, std::nullopt);
  shutdown_ = std::exchange(other.shutdown_, std::nullopt);
  writer_finished_ = std::exchange(other.writer_finished_, std::nullopt);
  tasks_ = std::move(other.tasks_);
  return *this;  // the old connection goes with `old`
}

SignalClient::~SignalClient() {
  outbound_.reset();
  inbound_.reset();
  shutdown_.reset();
  writer_finished_.reset();
  if (tasks_) tasks_->cancel();
  tasks_.reset();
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

asio::awaitable<void> SignalClient::close(SignalClient client) {
  if (client.shutdown_) {
    (void)client.shutdown_->push(Unit{});
    client.shutdown_.reset();
  }
  if (client.writer_finished_) {
    Receiver<Unit> finished = std::move(*client.writer_finished_);
    client.writer_finished_.reset();
    try {
      co_await (finished.ready() || sleep_for(kCloseGrace));
    } catch (const boost::system::system_error&) {
    }
  }
  if (auto tasks = std::move(client.tasks_)) {
    tasks->cancel();
    co_await tasks->writer_done.ready();
    co_await tasks->reader_done.ready();
  }
}

asio::awaitable<Result<SignalClient>> SignalClient::connect(std::string url,
                                                            SignalClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto failure = [&](const std::string& reason) {
    return fail(
        fmt::format("could not reach signalling server at {}: {}", url_for_display(url), reason));
  };
  auto target = read_url(url);
  if (!target) co_return failure(target.error());

  Strand strand = asio::make_strand(executor);
  // The whole connection, the handshakes included, lives on one strand with its two tasks.
  auto connection = co_await asio::co_spawn(
      strand, open_within(strand, std::move(*target), options.connect_deadline),
      asio::use_awaitable);
  if (!connection) co_return failure(connection.error());

  auto [outbound_tx, outbound_rx] = make_channel<Signal>(strand);
  auto [inbound_tx, inbound_rx] = make_channel<Signal>(executor);
  auto [shutdown_tx, shutdown_rx] = make_channel<Unit>(strand);
  auto [finished_tx, finished_rx] = make_channel<Unit>(executor);
  auto [writer_stop_tx, writer_stop] = make_channel<Unit>(strand);
  auto [reader_stop_tx, reader_stop] = make_channel<Unit>(strand);
  auto flag = std::make_shared<StopFlag>(StopFlag{{writer_stop_tx, reader_stop_tx}});
  writer_stop_tx.release();
  reader_stop_tx.release();
  auto [writer_done_tx, writer_done_rx] = make_channel<Unit>(executor);
  auto [reader_done_tx, reader_done_rx] = make_channel<Unit>(executor);
  auto control = std::make_shared<Control>(strand);

  std::visit(
      [&](auto& ws) {
        asio::co_spawn(
            strand,
            writer(ws, std::move(outbound_rx), std::move(shutdown_rx), std::move(finished_tx), flag,
                   std::move(writer_stop), options.keepalive, control, std::move(writer_done_tx)),
            asio::bind_cancellation_slot(control->writer.slot(), asio::detached));
        asio::co_spawn(strand,
                       reader(ws, std::move(inbound_tx), flag, std::move(reader_stop), control,
                              std::move(reader_done_tx)),
                       asio::bind_cancellation_slot(control->reader.slot(), asio::detached));
      },
      *connection);

  auto tasks = std::make_shared<Tasks>(
      Tasks{std::move(control), std::move(writer_done_rx), std::move(reader_done_rx)});
  co_return SignalClient(std::move(outbound_tx), std::move(inbound_rx), std::move(shutdown_tx),
                         std::move(finished_rx), std::move(tasks));
}

}  // namespace zorvel
