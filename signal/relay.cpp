#include "signal/relay.h"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/async.h"
#include "platform/console.h"
#include "platform/text.h"
#include "signal/websocket.h"

namespace zorvel {
namespace {

// ---- Handshake refusals. ----
constexpr std::string_view kBadMethod = "Request method must be `GET`";
constexpr std::string_view kNoConnectionUpgrade = "Connection header did not include 'upgrade'";
constexpr std::string_view kNoUpgradeWebsocket = "`Upgrade` header did not include 'websocket'";
constexpr std::string_view kBadVersion = "`Sec-WebSocket-Version` header did not include '13'";
constexpr std::string_view kNoKey = "`Sec-WebSocket-Key` header missing";

// A connection's read buffer starts small (most messages are a few hundred bytes) and grows to
// hold the largest frame the limit allows: the payload, a 10-byte length header and the mask.
constexpr size_t kFirstReadBuffer = 8 * 1024;
constexpr size_t kLargestFrame = kMaxMessageBytes + 14;
// Bytes of write buffer a connection keeps between writes.
constexpr size_t kKeptWriteBuffer = 16 * 1024;

// The process-wide connection limit, created on first use.
std::shared_ptr<Semaphore> ws_connection_limit() {
  static const std::shared_ptr<Semaphore> limit = Semaphore::create(kWsConnectionLimit);
  return limit;
}

}  // namespace

// One relay WebSocket, from the 101 answer to its end. It lives in the completion handlers of
// its one outstanding read (or session lookup): each read is handled by plain calls into the
// room table before the next one starts. What other connections send it lands in its outgoing
// queue, which is written out in one write per turn of the event loop (PendingWrites). The
// socket is bound to the loop's own executor type, so that completions go straight to their
// handler with no type-erased executor between.
class RelaySession : public std::enable_shared_from_this<RelaySession> {
 public:
  using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

  RelaySession(Socket socket, RelayShare share, Semaphore::Permit permit, std::string key,
               std::string ahead, std::string client)
      : socket_(std::move(socket)),
        share_(share),
        permit_(std::move(permit)),
        key_(std::move(key)),
        client_(std::move(client)),
        reader_(kMaxMessageBytes),
        in_(std::max(kFirstReadBuffer, ahead.size())) {
    std::memcpy(in_.data(), ahead.data(), ahead.size());
    end_ = ahead.size();
  }

  void start() {
    out_ = websocket_switch_answer(key_);
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->out_.clear();
                        // The client went away; the permit goes back with the session.
                        if (!ec) self->open();
                      });
  }

 private:
  void open() {
    member_.own = PeerHandle::create();
    member_.own.client = std::move(client_);
    // The queue calls only while it is open, and it is closed before the session ends.
    member_.own.outgoing->on_ready([this](bool urgent) {
      if (urgent) {
        flush();
      } else {
        schedule_flush();
      }
    });
    const std::weak_ptr<RelaySession> weak = shared_from_this();
    // Another connection that cannot reach this one ends it: the pending read returns at once.
    member_.own.close_flag->watch([weak] {
      if (auto session = weak.lock()) {
        beast::error_code ignored;
        session->socket_.shutdown(tcp::socket::shutdown_receive, ignored);
      }
    });
    rate_ = RateWindow{0, std::chrono::steady_clock::now()};
    beast::error_code ignored;
    socket_.non_blocking(true, ignored);
    proceed();
  }

  // What the loop does once the bytes read so far are handled.
  struct Handled {
    enum class Next { Read, Authenticate, End };
    Next next = Next::Read;
    std::string token;  // Authenticate: the session to look up
    Result<> end;       // End: how the connection ends
  };

  // The protocol on this connection: handles what was read, then reads again, looks a session
  // up, or ends. It ends when the peer goes away or closes (success), the close flag turns true
  // (success), or the peer breaks a rule or reading fails (error).
  void proceed() {
    Handled handled = handle_buffered();
    switch (handled.next) {
      case Handled::Next::Read:
        read();
        return;
      case Handled::Next::End:
        finish(std::move(handled.end));
        return;
      case Handled::Next::Authenticate:
        // The session lookup runs off the loop; this connection reads nothing further meanwhile.
        asio::co_spawn(socket_.get_executor(), authenticate(std::move(handled.token)),
                       [self = shared_from_this()](std::exception_ptr failure) {
                         if (failure) {
                           self->finish(fail(unexpected_exception(failure).message()));
                         } else {
                           self->proceed();
                         }
                       });
        return;
    }
  }

  // Every read is left to the reactor, which makes it at once or when the socket turns
  // readable. Its first try after a message mostly finds nothing, which measured cheaper than
  // waiting for readiness and reading ourselves: each wait re-arms the socket in epoll.
  void read() {
    make_room_to_read();
    socket_.async_read_some(
        asio::buffer(in_.data() + end_, in_.size() - end_),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
  }

  void on_read(beast::error_code ec, size_t n) {
    if (member_.own.close_flag->is_set()) return finish({});
    if (ec == asio::error::eof) return finish(fail("connection closed without a close frame"));
    if (ec) return finish(fail(ec.message()));
    end_ += n;
    proceed();
  }

  void finish(Result<> result) {
    if (member_.role) {
      leave_room(*share_.rooms, member_);
      if (std::holds_alternative<HostRole>(*member_.role)) console::out_line(kRoomClosedLine);
    }
    stop();
    if (!result) console::err_line(peer_disconnected_line(result.error().outermost()));
  }

  // Messages for other connections that handling a read queues are written out as soon as it is
  // done, however it ends: one write per connection, with no turn of the loop in between.
  class WriteBatch {
   public:
    explicit WriteBatch(PendingWrites& writes) : writes_(writes) { writes_.batching = true; }
    ~WriteBatch() {
      writes_.batching = false;
      flush_listed(writes_);
    }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

   private:
    PendingWrites& writes_;
  };

  Handled handle_buffered() {
    const WriteBatch batch(*share_.writes);
    const CloseFlag& close_flag = *member_.own.close_flag;
    auto end = [](Result<> result) { return Handled{Handled::Next::End, {}, std::move(result)}; };
    for (;;) {
      if (close_flag.is_set()) return end({});
      size_t used = 0;
      const WsEvent event = reader_.next(in_.data() + begin_, end_ - begin_, used);
      begin_ += used;
      switch (event.kind) {
        case WsEvent::Kind::NeedMore:
          return Handled{};
        case WsEvent::Kind::Fault:
          return end(fail(std::string(event.payload)));
        case WsEvent::Kind::Close:
          // Answered with the peer's own status code, as the standard asks.
          close_answer_.clear();
          append_frame(close_answer_, WsOpcode::Close, event.payload.substr(0, 2));
          return end({});
        case WsEvent::Kind::Ping:
          // Control frames are answered outside the message count.
          append_frame(control_, WsOpcode::Pong, event.payload);
          schedule_flush();
          break;
        case WsEvent::Kind::Pong:
        case WsEvent::Kind::Binary:
          break;
        case WsEvent::Kind::Text: {
          if (!count_frame()) return end(fail(std::string(kRateLimitExceeded)));
          auto handled = handle_text(event.payload);
          if (!handled) return end(fail(std::move(handled.error())));
          if (*handled) return Handled{Handled::Next::Authenticate, std::move(**handled), {}};
          break;
        }
      }
    }
  }

  void make_room_to_read() {
    if (begin_ == end_) {
      begin_ = end_ = 0;
    } else if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // The unread rest is the start of a frame; the buffer grows until the largest one fits.
    if (end_ == in_.size())
      in_.resize(std::min(std::max(in_.size() * 2, kFirstReadBuffer), kLargestFrame));
  }

  // The rate limit: false for a text frame over the window's allowance.
  bool count_frame() {
    const auto now = std::chrono::steady_clock::now();
    if (now - rate_.window_start >= kRateWindow) {
      rate_.window_start = now;
      rate_.count = 0;
    } else if (rate_.count >= kRateLimitFrames) {
      return false;
    }
    ++rate_.count;
    return true;
  }

  // One text frame: an error ends the connection; a token asks for a session lookup.
  Result<std::optional<std::string>> handle_text(std::string_view text) {
    Rooms& rooms = *share_.rooms;
    std::optional<std::string> none;
    // The hot path: sdp and ice are forwarded from the frame as they stand.
    if (auto view = read_routed(text)) {
      auto routed = route_view(member_, *view);
      if (!routed) return fail(std::move(routed.error()));
      return none;
    }
    auto parsed = parse_signal(text);
    if (!parsed) {
      (void)member_.own.send(
          encode_signal(Signal::Error{bad_message_text(parsed.error().message())}));
      return none;
    }
    Result<> done;
    if (auto* authenticate = parsed->get<Signal::Authenticate>())
      return std::optional(std::move(authenticate->session));
    if (const auto* host = parsed->get<Signal::Host>()) {
      done = open_room(rooms, member_, *host);
    } else if (const auto* join = parsed->get<Signal::Join>()) {
      done = join_room(rooms, member_, join->code, std::chrono::steady_clock::now());
    } else if (const auto* left = parsed->get<Signal::ViewerLeft>()) {
      done = dismiss_viewer(rooms, member_, left->peer, std::chrono::steady_clock::now());
    } else {
      done = route_signal(member_, std::move(*parsed));
    }
    if (!done) return fail(std::move(done.error()));
    return none;
  }

  asio::awaitable<void> authenticate(std::string token) {
    auto found = co_await lookup_session(share_.auth, std::move(token));
    if (!found) {
      console::err_line(fmt::format("[auth] session lookup failed: {}", found.error().message()));
      co_return;
    }
    if (!*found) co_return;
    (void)member_.own.send(encode_signal(Signal::Authenticated{(*found)->name}));
    member_.identity = std::move(**found);
  }

  // Lists the connection for the write at the end of the read being handled, or else of the
  // loop's turn.
  void schedule_flush() {
    // A write in progress looks at the queue again when it completes.
    if (listed_ || writing_) return;
    listed_ = true;
    PendingWrites& writes = *share_.writes;
    writes.sessions.push_back(shared_from_this());
    if (writes.batching || writes.posted) return;
    writes.posted = true;
    asio::post(socket_.get_executor(), [&writes] { flush_listed(writes); });
  }

  static void flush_listed(PendingWrites& writes) {
    writes.posted = false;
    // Swapped out first: a failed write may end a connection whose leaving lists others.
    std::vector<std::shared_ptr<RelaySession>> sessions;
    sessions.swap(writes.sessions);
    for (const auto& session : sessions) {
      session->listed_ = false;
      session->flush();
    }
    sessions.clear();
    // The list keeps its room for the next turn unless it was refilled meanwhile.
    if (writes.sessions.empty()) writes.sessions.swap(sessions);
  }

  // Writes everything queued in one write, at once as far as the socket takes it; only the
  // rest waits for the socket.
  void flush() {
    OutgoingQueue& queue = *member_.own.outgoing;
    if (writing_ || queue.closed()) return;
    out_.clear();
    out_.swap(control_);
    queue.take_all(out_);
    if (out_.empty()) return;
    beast::error_code ec;
    const size_t written = socket_.write_some(asio::buffer(out_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      // A failed write ends the writer: every later push to this peer fails as closed.
      queue.close();
      return;
    }
    if (!ec && written == out_.size()) {
      keep_buffer_small();
      return;
    }
    writing_ = true;
    const size_t done = ec ? 0 : written;
    asio::async_write(socket_, asio::buffer(out_.data() + done, out_.size() - done),
                      [self = shared_from_this()](beast::error_code write_error, size_t) {
                        self->writing_ = false;
                        if (write_error) {
                          self->member_.own.outgoing->close();
                          return;
                        }
                        self->keep_buffer_small();
                        self->flush();
                      });
  }

  // A buffer grown for large messages is let go once written, so that idle connections hold
  // little; an ordinary one is kept for the next write.
  void keep_buffer_small() {
    out_.clear();
    if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
  }

  // Whatever is still queued is dropped and a write in progress abandoned; the socket is
  // closed without a close frame of our own (only the answer to the peer's).
  void stop() {
    member_.own.outgoing->close();
    member_.own.close_flag->watch(nullptr);
    beast::error_code ignored;
    if (!close_answer_.empty() && !writing_) {
      socket_.non_blocking(true, ignored);
      socket_.write_some(asio::buffer(close_answer_), ignored);
    }
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  Socket socket_;
  RelayShare share_;
  Semaphore::Permit permit_;  // held, never read: the connection counts until the session goes
  std::string key_;
  std::string client_;  // until the connection opens; its handle's then
  WsReader reader_;
  std::vector<char> in_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::string out_;      // the bytes of the write in progress
  std::string control_;  // control frames waiting for the next write
  std::string close_answer_;
  bool writing_ = false;
  bool listed_ = false;  // in PendingWrites for this turn
  Member member_;
  RateWindow rate_;
};

std::string bad_message_text(std::string_view reason) {
  return fmt::format("bad message: {}", reason);
}
std::string peer_disconnected_line(std::string_view reason) {
  return fmt::format("[signal] peer disconnected: {}", reason);
}

namespace {

// The io_context behind the loop's executor, which a coroutine holds with work tracking on.
std::optional<asio::io_context::executor_type> loop_executor(
    const asio::any_io_executor& executor) {
  using Tracked = decltype(asio::require(std::declval<asio::io_context::executor_type>(),
                                         asio::execution::outstanding_work.tracked));
  if (const auto* plain = executor.target<asio::io_context::executor_type>()) return *plain;
  if (const auto* tracked = executor.target<Tracked>())
    return asio::require(*tracked, asio::execution::outstanding_work.untracked);
  return std::nullopt;
}

}  // namespace

size_t ws_permits_available() { return ws_connection_limit()->available(); }

std::optional<HttpResponse> upgrade_refusal(const HttpRequestHead& head) {
  auto refuse = [](std::string_view text) {
    return plain_response(http::status::bad_request, std::string(text));
  };
  if (head.method() != http::verb::get) {
    auto response = plain_response(http::status::method_not_allowed, std::string(kBadMethod));
    response.set(http::field::allow, "GET");
    return response;
  }
  auto connection = head.find(http::field::connection);
  if (connection == head.end() || !valid_utf8(connection->value()) ||
      ascii_lower(connection->value()).find("upgrade") == std::string::npos) {
    return refuse(kNoConnectionUpgrade);
  }
  auto upgrade = head.find(http::field::upgrade);
  if (upgrade == head.end() || ascii_lower(upgrade->value()) != "websocket")
    return refuse(kNoUpgradeWebsocket);
  auto version = head.find(http::field::sec_websocket_version);
  if (version == head.end() || version->value() != "13") return refuse(kBadVersion);
  auto key = head.find(http::field::sec_websocket_key);
  if (key == head.end() || key->value().empty()) return refuse(kNoKey);
  return std::nullopt;
}

std::optional<HttpResponse> ws_handler(const HttpRequestHead& head, RelayShare share,
                                       beast::tcp_stream& stream, beast::flat_buffer& read_ahead,
                                       std::string client) {
  if (auto refusal = upgrade_refusal(head)) return refusal;

  // The relay's loop is an io_context; its sockets are bound to that executor type.
  const std::optional<RelaySession::Socket::executor_type> loop =
      loop_executor(stream.get_executor());
  if (!loop) return empty_response(http::status::internal_server_error);
  auto permit = ws_connection_limit()->try_acquire();
  if (!permit) return empty_response(http::status::service_unavailable);

  // Bytes the client sent behind its request are the start of its first frames.
  std::string ahead = beast::buffers_to_string(read_ahead.data());
  read_ahead.consume(read_ahead.size());
  stream.expires_never();
  tcp::socket accepted = stream.release_socket();
  beast::error_code ec;
  const tcp protocol = accepted.local_endpoint(ec).protocol();
  RelaySession::Socket socket(*loop);
  if (!ec) {
    const auto handle = accepted.release(ec);
    if (!ec) {
      socket.assign(protocol, handle, ec);
      if (ec) ::close(handle);
    }
  }
  if (ec) return std::nullopt;  // the connection is gone already; so is its permit
  auto session = std::make_shared<RelaySession>(std::move(socket), share, std::move(*permit),
                                                std::string(head[http::field::sec_websocket_key]),
                                                std::move(ahead), std::move(client));
  session->start();
  return std::nullopt;
}

}  // namespace zorvel
