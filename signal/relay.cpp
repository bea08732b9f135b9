#include "signal/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <sstream>

#include "platform/console.h"
#include "platform/random.h"
#include "platform/text.h"
#include "signal/server.h"
#include "signal/signal.h"

namespace zorvel {

namespace websocket = beast::websocket;

namespace {

using WsStream = websocket::stream<tcp::socket>;

// ---- Handshake refusals. ----
constexpr std::string_view kBadMethod = "Request method must be `GET`";
constexpr std::string_view kNoConnectionUpgrade = "Connection header did not include 'upgrade'";
constexpr std::string_view kNoUpgradeWebsocket = "`Upgrade` header did not include 'websocket'";
constexpr std::string_view kBadVersion = "`Sec-WebSocket-Version` header did not include '13'";
constexpr std::string_view kNoKey = "`Sec-WebSocket-Key` header missing";

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

// The process-wide connection limit, created on first use.
std::shared_ptr<Semaphore> ws_connection_limit() {
  static const std::shared_ptr<Semaphore> limit = Semaphore::create(kWsConnectionLimit);
  return limit;
}

// Lets one task wait until another task on the same strand has finished.
class TaskDone {
 public:
  explicit TaskDone(const asio::any_io_executor& executor)
      : timer_(executor, std::chrono::steady_clock::time_point::max()) {}
  void finish() {
    finished_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    while (!finished_) co_await timer_.async_wait(use_tuple);
  }

 private:
  bool finished_ = false;
  asio::steady_timer timer_;
};

// Drains the connection's outgoing queue into its socket, one frame at a time, each written
// out before the next is taken. Ends silently when a write fails or the queue closes; either
// way the queue is closed for producers from then on.
asio::awaitable<void> relay_writer(std::shared_ptr<OutgoingQueue> queue,
                                   std::shared_ptr<WsStream> ws, std::shared_ptr<TaskDone> done) {
  for (;;) {
    auto message = co_await queue->next();
    if (!message) break;
    ws->text(true);
    auto [ec, written] = co_await ws->async_write(asio::buffer(*message), use_tuple);
    if (ec) break;
  }
  queue->close();
  done->finish();
}

struct Connection {
  std::shared_ptr<WsStream> ws;
  std::shared_ptr<CloseFlag> close_flag;
  PeerHandle own;
  RateWindow rate;
  std::optional<PeerRole> role;
  std::optional<Identity> identity;
  ServerState state;
};

Error push_failure(PushError error) { return Error(std::string(push_error_text(error))); }

asio::awaitable<void> authenticate(Connection& c, const Signal::Authenticate& message) {
  auto found = co_await lookup_session(c.state, message.session);
  if (!found) {
    console::err_line(fmt::format("[auth] session lookup failed: {}", found.error().message()));
    co_return;
  }
  if (!*found) co_return;
  (void)c.own.send(encode_signal(Signal::Authenticated{(*found)->name}));
  c.identity = std::move(**found);
}

asio::awaitable<Result<>> open_room(Connection& c, const Signal::Host& message) {
  if (c.role) co_return fail(std::string(kRoleChange));
  const std::string diagnostic_session = draw_diagnostic_session();
  Room room{
      .visible_to = message.visible_to,
      .diagnostic_session = diagnostic_session,
      .host_name = c.identity ? std::optional(c.identity->name) : std::nullopt,
      .host_id = c.identity ? std::optional(c.identity->id) : std::nullopt,
      .host_avatar = c.identity ? c.identity->avatar_url : std::nullopt,
      .viewers = {},
      .host = c.own,
  };
  std::string code;
  {
    auto guard = co_await c.state.rooms->mutex.lock();
    code = allocate_room_code(c.state.rooms->value, std::move(room));
  }
  c.role = HostRole{code};
  auto sent = c.own.send(encode_signal(Signal::Hosting{code, diagnostic_session}));
  if (!sent) co_return fail(push_failure(sent.error()));
  co_return Result<>{};
}

asio::awaitable<Result<>> join_room(Connection& c, const Signal::Join& message) {
  if (c.role) co_return fail(std::string(kRoleChange));
  std::string code = normalise_room_code(message.code);
  auto guard = co_await c.state.rooms->mutex.lock();
  RoomMap& rooms = c.state.rooms->value;
  auto found = rooms.find(code);
  std::optional<std::string> refusal;
  if (found == rooms.end()) {
    refusal = no_stream_text(code);
  } else if (found->second.viewers.size() >= kMaxViewers) {
    refusal = std::string(kStreamFull);
  }
  if (refusal) {
    auto sent = c.own.send(encode_signal(Signal::Error{std::move(*refusal)}));
    guard.unlock();
    if (!sent) co_return fail(push_failure(sent.error()));
    co_return Result<>{};
  }
  Room& room = found->second;
  std::string peer = draw_peer_id();
  while (room.viewers.contains(peer)) peer = draw_peer_id();
  room.viewers.emplace(peer, c.own);
  c.role = ViewerRole{code, peer};
  Signal::ViewerJoined joined{peer, std::nullopt, std::nullopt, std::nullopt};
  if (c.identity) {
    joined.name = c.identity->name;
    joined.id = c.identity->id;
    joined.avatar_url = c.identity->avatar_url;
  }
  auto pushed = push_to_host(room, encode_signal(joined));
  if (!pushed) co_return fail(push_failure(pushed.error()));
  (void)c.own.send(encode_signal(
      Signal::StreamInfo{room.host_name, room.host_id, room.host_avatar, room.diagnostic_session}));
  co_return Result<>{};
}

// Carries a message within the sender's room: a host's Sdp and Ice go to the viewer it names,
// a viewer's go to its host under the viewer's own peer id. Everything else is dropped.
asio::awaitable<Result<>> route(Connection& c, Signal message) {
  if (!c.role) co_return fail(std::string(kNotInRoom));
  auto guard = co_await c.state.rooms->mutex.lock();
  RoomMap& rooms = c.state.rooms->value;
  if (const auto* host = std::get_if<HostRole>(&*c.role)) {
    auto room = rooms.find(host->code);
    if (room == rooms.end()) co_return Result<>{};
    const std::string* peer = nullptr;
    if (const auto* sdp = message.get<Signal::Sdp>()) peer = &sdp->peer;
    if (const auto* ice = message.get<Signal::Ice>()) peer = &ice->peer;
    if (peer == nullptr) co_return Result<>{};
    auto viewer = room->second.viewers.find(*peer);
    if (viewer != room->second.viewers.end()) (void)viewer->second.send(encode_signal(message));
    co_return Result<>{};
  }
  const auto& viewer = std::get<ViewerRole>(*c.role);
  Room* room = viewer_room(rooms, viewer, c.own);
  if (room == nullptr) co_return Result<>{};
  if (auto* sdp = message.get<Signal::Sdp>()) {
    sdp->peer = viewer.peer;
  } else if (auto* ice = message.get<Signal::Ice>()) {
    ice->peer = viewer.peer;
  } else {
    co_return Result<>{};
  }
  auto pushed = push_to_host(*room, encode_signal(message));
  if (!pushed) co_return fail(push_failure(pushed.error()));
  co_return Result<>{};
}

asio::awaitable<Result<>> handle_text(Connection& c, std::string_view text) {
  auto parsed = parse_signal(text);
  if (!parsed) {
    (void)c.own.send(encode_signal(Signal::Error{bad_message_text(parsed.error().message())}));
    co_return Result<>{};
  }
  Signal& message = *parsed;
  if (const auto* authenticate_message = message.get<Signal::Authenticate>()) {
    co_await authenticate(c, *authenticate_message);
    co_return Result<>{};
  }
  if (const auto* host = message.get<Signal::Host>()) co_return co_await open_room(c, *host);
  if (const auto* join = message.get<Signal::Join>()) co_return co_await join_room(c, *join);
  co_return co_await route(c, std::move(message));
}

// The relay protocol on one connection, until the peer goes away (success), the close flag
// turns true (success), or the peer breaks a rule or the read fails (error).
asio::awaitable<Result<>> relay_loop(Connection& c) {
  beast::flat_buffer buffer;
  for (;;) {
    if (c.close_flag->is_set()) co_return Result<>{};
    buffer.clear();
    auto [ec, read] = co_await c.ws->async_read(buffer, use_tuple);
    // Setting the flag shuts the socket's receiving side, so a read that was waiting ends here.
    if (c.close_flag->is_set()) co_return Result<>{};
    if (ec == websocket::error::closed) co_return Result<>{};
    if (ec) co_return fail(ec.message());
    if (!c.ws->got_text()) continue;

    const auto now = std::chrono::steady_clock::now();
    if (now - c.rate.window_start >= kRateWindow) {
      c.rate.window_start = now;
      c.rate.count = 0;
    } else if (c.rate.count >= kRateLimitFrames) {
      co_return fail(std::string(kRateLimitExceeded));
    }
    ++c.rate.count;

    const std::string text = beast::buffers_to_string(buffer.data());
    if (auto handled = co_await handle_text(c, text); !handled) co_return handled;
  }
}

asio::awaitable<void> host_clean_up(Connection& c, const HostRole& host) {
  std::optional<Room> room;
  {
    auto guard = co_await c.state.rooms->mutex.lock();
    auto found = c.state.rooms->value.find(host.code);
    if (found != c.state.rooms->value.end() && found->second.host.same_connection(c.own)) {
      room = std::move(found->second);
      c.state.rooms->value.erase(found);
    }
  }
  if (room) {
    const std::string ended = encode_signal(Signal::Error{std::string(kStreamEnded)});
    for (auto& [peer, viewer] : room->viewers) (void)viewer.send(ended);
  }
  console::out_line(kRoomClosedLine);
}

asio::awaitable<void> viewer_clean_up(Connection& c, const ViewerRole& viewer) {
  auto guard = co_await c.state.rooms->mutex.lock();
  Room* room = viewer_room(c.state.rooms->value, viewer, c.own);
  if (room == nullptr) co_return;
  room->viewers.erase(viewer.peer);
  (void)push_to_host(*room, encode_signal(Signal::ViewerLeft{viewer.peer}));
}

// One relay WebSocket from its upgrade to its end: the writer task, the loop, the clean-up of
// the connection's room, then the socket is closed (without a Close frame of our own).
asio::awaitable<void> relay_connection(std::shared_ptr<WsStream> ws, ServerState state) {
  auto queue = std::make_shared<OutgoingQueue>();
  auto close_flag = std::make_shared<CloseFlag>();
  const asio::any_io_executor strand = ws->get_executor();
  close_flag->watch([weak = std::weak_ptr<WsStream>(ws), strand] {
    asio::post(strand, [weak] {
      if (auto stream = weak.lock()) {
        beast::error_code ignored;
        beast::get_lowest_layer(*stream).shutdown(tcp::socket::shutdown_receive, ignored);
      }
    });
  });
  auto writer_done = std::make_shared<TaskDone>(strand);
  asio::co_spawn(strand, relay_writer(queue, ws, writer_done), asio::detached);

  Connection c{
      .ws = ws,
      .close_flag = close_flag,
      .own = PeerHandle{queue, close_flag},
      .rate = RateWindow{0, std::chrono::steady_clock::now()},
      .role = std::nullopt,
      .identity = std::nullopt,
      .state = std::move(state),
  };
  Result<> result = co_await relay_loop(c);

  if (c.role) {
    if (const auto* host = std::get_if<HostRole>(&*c.role)) {
      co_await host_clean_up(c, *host);
    } else {
      co_await viewer_clean_up(c, std::get<ViewerRole>(*c.role));
    }
  }

  // Stop the writer: whatever is still queued is dropped, a write in progress abandoned.
  queue->close();
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).cancel(ignored);
  co_await writer_done->wait();
  close_flag->watch(nullptr);
  beast::get_lowest_layer(*ws).close(ignored);

  if (!result) console::err_line(peer_disconnected_line(result.error().outermost()));
}

// The relay task of one accepted handshake: answers 101, then runs the connection. The permit
// moves with the task and returns to the limit when the task ends, however it ends.
asio::awaitable<void> relay_task(tcp::socket socket, std::string handshake, ServerState state,
                                 Semaphore::Permit permit) {
  auto ws = std::make_shared<WsStream>(std::move(socket));
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = kWsHandshakeTimeout;
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  ws->set_option(timeout);
  ws->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& response) { response.erase(http::field::server); }));
  ws->read_message_max(kMaxMessageBytes);
  // One message, one frame.
  ws->auto_fragment(false);
  // The request is handed over as text followed by whatever the client sent behind it, so that a
  // first frame that came with the request is read as the stream's first frame.
  auto [ec] = co_await ws->async_accept(asio::buffer(handshake), use_tuple);
  if (ec) co_return;
  co_await relay_connection(std::move(ws), std::move(state));
  (void)permit;
}

}  // namespace

std::string no_stream_text(std::string_view code) {
  return fmt::format("no stream with code {}", code);
}
std::string bad_message_text(std::string_view reason) {
  return fmt::format("bad message: {}", reason);
}
std::string peer_disconnected_line(std::string_view reason) {
  return fmt::format("[signal] peer disconnected: {}", reason);
}

std::string_view push_error_text(PushError error) {
  return error == PushError::Full ? "no available capacity" : "channel closed";
}

std::expected<void, PushError> OutgoingQueue::push(std::string message) {
  std::move_only_function<void()> wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(PushError::Closed);
    if (items_.size() >= kOutgoingCapacity) return std::unexpected(PushError::Full);
    items_.push_back(std::move(message));
    wake = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (wake) wake();
  return {};
}

asio::awaitable<std::optional<std::string>> OutgoingQueue::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        std::string message = std::move(items_.front());
        items_.pop_front();
        co_return message;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto resume = resumer(std::move(handler));
          std::unique_lock lock(mutex_);
          if (!items_.empty() || closed_) {
            lock.unlock();
            resume();
            return;
          }
          waiter_ = std::move(resume);
        },
        asio::use_awaitable);
  }
}

void OutgoingQueue::close() {
  std::move_only_function<void()> wake;
  std::deque<std::string> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(items_);
    wake = std::move(waiter_);
    waiter_ = nullptr;
  }
  if (wake) wake();
}

void CloseFlag::set() {
  value_.store(true, std::memory_order_release);
  std::lock_guard lock(mutex_);
  if (on_set_) on_set_();
}

void CloseFlag::watch(std::function<void()> on_set) {
  std::lock_guard lock(mutex_);
  on_set_ = std::move(on_set);
}

std::expected<void, PushError> PeerHandle::send(std::string message) const {
  auto pushed = outgoing->push(std::move(message));
  if (!pushed) close_flag->set();
  return pushed;
}

std::string draw_room_code() {
  unsigned char bytes[6];
  random_bytes(bytes, sizeof bytes);
  std::string code;
  for (size_t i = 0; i < 6; ++i) {
    if (i == 3) code += '-';
    // 256 is a multiple of 32, so the low five bits are uniform.
    code += kRoomCodeAlphabet[bytes[i] & 31];
  }
  return code;
}

std::string allocate_room_code(RoomMap& rooms, Room room) {
  std::string code = draw_room_code();
  while (rooms.contains(code)) code = draw_room_code();
  rooms.emplace(code, std::move(room));
  return code;
}

std::string draw_peer_id() { return fmt::format("{:08x}", random_u32()); }

std::string draw_diagnostic_session() {
  return fmt::format("{:016x}{:016x}", random_u64(), random_u64());
}

std::string normalise_room_code(std::string_view code) {
  // Unicode White_Space, as UTF-8 sequences.
  static constexpr std::string_view kSpaces[] = {"\t",           "\n",           "\v",
                                                 "\f",           "\r",           " ",
                                                 "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80",
                                                 "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
                                                 "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
                                                 "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
                                                 "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
                                                 "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
                                                 "\xe3\x80\x80"};
  auto strip = [&](bool front) {
    for (bool again = true; again;) {
      again = false;
      for (auto space : kSpaces) {
        if (front ? code.starts_with(space) : code.ends_with(space)) {
          front ? code.remove_prefix(space.size()) : code.remove_suffix(space.size());
          again = true;
        }
      }
    }
  };
  strip(true);
  strip(false);
  std::string out(code);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

std::expected<void, PushError> push_to_host(const Room& room, std::string message) {
  auto pushed = room.host.push(std::move(message));
  if (!pushed && pushed.error() == PushError::Closed) room.host.close_flag->set();
  return pushed;
}

Room* viewer_room(RoomMap& rooms, const ViewerRole& viewer, const PeerHandle& own) {
  auto room = rooms.find(viewer.code);
  if (room == rooms.end()) return nullptr;
  auto entry = room->second.viewers.find(viewer.peer);
  if (entry == room->second.viewers.end() || !entry->second.same_connection(own)) return nullptr;
  return &room->second;
}

size_t ws_permits_available() { return ws_connection_limit()->available(); }

std::optional<HttpResponse> ws_handler(const HttpRequestHead& head, const ServerState& state,
                                       beast::tcp_stream& stream, beast::flat_buffer& read_ahead) {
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

  auto permit = ws_connection_limit()->try_acquire();
  if (!permit) return empty_response(http::status::service_unavailable);

  // The checks above are the relay's own; the WebSocket layer gets a copy it accepts as is.
  http::request<http::empty_body> request{http::verb::get, head.target(), 11};
  auto host = head.find(http::field::host);
  request.set(http::field::host,
              host != head.end() ? std::string_view(host->value()) : std::string_view("relay"));
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, key->value());

  std::ostringstream handshake;
  handshake << request;
  const auto ahead = read_ahead.data();
  handshake.write(static_cast<const char*>(ahead.data()),
                  static_cast<std::streamsize>(ahead.size()));
  read_ahead.consume(read_ahead.size());
  stream.expires_never();
  auto executor = stream.get_executor();
  asio::co_spawn(
      executor,
      relay_task(stream.release_socket(), std::move(handshake).str(), state, std::move(*permit)),
      asio::detached);
  return std::nullopt;
}

}  // namespace zorvel
