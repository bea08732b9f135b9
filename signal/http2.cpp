#include "signal/http2.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cstring>

namespace zorvel {
namespace {

// Headers of a connection, which HTTP/2 forbids in a message (RFC 9113 8.2.2).
bool connection_specific(http::field name) {
  return name == http::field::connection || name == http::field::keep_alive ||
         name == http::field::transfer_encoding || name == http::field::upgrade ||
         name == http::field::proxy_connection;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  // The library copies names and values as it queues the frame.
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// The library's callbacks, in the session's name: each only records what arrived.
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  // Counts a header block's bytes as its frames begin, before the library gathers them.
  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
    Http2Session& s = self(user_data);
    if (hd->type == NGHTTP2_HEADERS || hd->type == NGHTTP2_PUSH_PROMISE) {
      s.header_block_bytes_ = hd->length;
    } else if (hd->type == NGHTTP2_CONTINUATION) {
      s.header_block_bytes_ += hd->length;
    } else {
      return 0;
    }
    return s.header_block_bytes_ > kHttp2HeaderBlockLimit ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                              void* user_data) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    Http2Session& s = self(user_data);
    if (s.streams_.size() >= kHttp2MaxStreams || s.held_answers() >= kHttp2MaxHeldAnswers) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    s.streams_.try_emplace(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_size, const uint8_t* value, size_t value_size, uint8_t,
                       void* user_data) {
    Http2Session& s = self(user_data);
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;  // refused: decoded only to keep the table in step
    Http2Stream& stream = it->second;
    const bool first_field = stream.header_bytes == 0;
    stream.header_bytes += name_size + value_size + 32;
    if (stream.header_bytes > kHttp2HeaderListLimit) return NGHTTP2_ERR_CALLBACK_FAILURE;
    // Trailers count against the limit but carry nothing a handler reads.
    if (stream.head_done || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    const std::string_view key(reinterpret_cast<const char*>(name), name_size);
    const std::string_view text(reinterpret_cast<const char*>(value), value_size);
    // The library has checked the names, the values and the pseudo-headers by now.
    if (key == ":method") {
      stream.head.method_string(text);
    } else if (key == ":path") {
      stream.head.target(text);
    } else if (key == ":authority") {
      if (stream.head.find(http::field::host) == stream.head.end())
        stream.head.set(http::field::host, text);
    } else if (!key.starts_with(':')) {
      stream.head.insert(key, text);
    }
    // A new request after a batch of them: the rest of the input waits for their answers.
    if (first_field && s.started_.size() >= kHttp2RequestBatch) return NGHTTP2_ERR_PAUSE;
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    Http2Session& s = self(user_data);
    const int32_t id = frame->hd.stream_id;
    if (frame->hd.type == NGHTTP2_RST_STREAM) return 0;  // closed by on_stream_close
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    Http2Stream& stream = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST &&
        !stream.head_done) {
      stream.head_done = true;
      stream.head.version(11);
      s.started_.push_back(id);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream.body_done = true;
      s.changed_.push_back(id);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data,
                           size_t size, void* user_data) {
    Http2Session& s = self(user_data);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end() || it->second.closed) {
      // Nobody reads it: give the bytes back at once.
      nghttp2_session_consume(session, id, size);
      return 0;
    }
    Http2Stream& stream = it->second;
    stream.body.append(reinterpret_cast<const char*>(data), size);
    stream.body_received += size;
    stream.unconsumed += size;
    s.changed_.push_back(id);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, int32_t id, uint32_t, void* user_data) {
    Http2Session& s = self(user_data);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    Http2Stream& stream = it->second;
    // A stream that closes before its answer went out was given up on by its client.
    if (!stream.handler_done && !s.spend_wasted_stream()) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      s.failed_ = true;
    }
    stream.closed = true;
    // The body nobody will read leaves the connection's window.
    if (stream.unconsumed > 0) nghttp2_session_consume_connection(session, stream.unconsumed);
    stream.unconsumed = 0;
    stream.body.clear();
    s.changed_.push_back(id);
    s.drop_if_finished(id);
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    Http2Session& s = self(user_data);
    // Refused streams, whether the library or the record count refused them, cost a client as
    // much as streams it resets itself.
    if (frame->hd.type == NGHTTP2_RST_STREAM &&
        frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM && !s.spend_wasted_stream()) {
      s.fail(NGHTTP2_ENHANCE_YOUR_CALM);
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it != s.streams_.end()) it->second.answer_sent = true;
    // The answer is out while the client still sends a body nobody read: end the stream, as an
    // HTTP/1.1 connection is closed after such an answer.
    if (it != s.streams_.end() && !it->second.body_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static ssize_t read_answer(nghttp2_session*, int32_t id, uint8_t* out, size_t size,
                             uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Http2Session& s = self(user_data);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Http2Stream& stream = it->second;
    const std::string& body = stream.response_body;
    const size_t n = std::min(size, body.size() - stream.response_sent);
    std::memcpy(out, body.data() + stream.response_sent, n);
    stream.response_sent += n;
    if (stream.response_sent == body.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      stream.response_body = {};
    }
    return static_cast<ssize_t>(n);
  }
};

Http2Session::Http2Session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Callbacks::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Callbacks::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Callbacks::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, Callbacks::on_frame_send);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return;
  }
  // Bodies leave the windows only as their readers take them.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_continuations(option, kHttp2MaxContinuations);
  nghttp2_option_set_stream_reset_rate_limit(option, kHttp2WastedStreamBurst,
                                             kHttp2WastedStreamRate);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, kHttp2EncoderTableSize);
  // The priority tree is not served: a closed or refused stream keeps no record in the library.
  nghttp2_option_set_no_closed_streams(option, 1);
  if (nghttp2_session_server_new2(&session_, callbacks, this, option) != 0) session_ = nullptr;
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (session_ == nullptr) return;
  const std::array settings{
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kHttp2MaxStreams},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kHttp2StreamWindow},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kHttp2HeaderListLimit},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0 ||
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            kHttp2ConnectionWindow) != 0) {
    nghttp2_session_del(session_);
    session_ = nullptr;
  }
}

Http2Session::~Http2Session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Http2Session::fail(uint32_t error_code) {
  if (failed_) return;
  failed_ = true;
  nghttp2_session_terminate_session(session_, error_code);
}

bool Http2Session::spend_wasted_stream() {
  const auto now = std::chrono::steady_clock::now();
  const double seconds = std::chrono::duration<double>(now - wasted_refill_).count();
  wasted_refill_ = now;
  wasted_tokens_ = std::min(static_cast<double>(kHttp2WastedStreamBurst),
                            wasted_tokens_ + seconds * static_cast<double>(kHttp2WastedStreamRate));
  if (wasted_tokens_ < 1) return false;
  wasted_tokens_ -= 1;
  return true;
}

bool Http2Session::receive(std::string_view bytes) {
  if (failed_) return false;
  // Input read while paused waits behind what was left.
  if (!pending_.empty()) {
    pending_.append(bytes);
    return true;
  }
  const ssize_t used = nghttp2_session_mem_recv(
      session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) {
    // A bad preface has no session to end politely; anything else gets its GOAWAY.
    fail(used == NGHTTP2_ERR_CALLBACK_FAILURE || used == NGHTTP2_ERR_FLOODED
             ? NGHTTP2_ENHANCE_YOUR_CALM
             : NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  if (failed_) return false;
  if (static_cast<size_t>(used) < bytes.size()) pending_.assign(bytes.substr(used));
  // The library queues a GOAWAY itself for the errors it finds; reading then stops.
  if (!nghttp2_session_want_read(session_)) failed_ = true;
  return !failed_;
}

std::vector<int32_t> Http2Session::take_started() { return std::exchange(started_, {}); }
std::vector<int32_t> Http2Session::take_changed() { return std::exchange(changed_, {}); }

Http2Stream* Http2Session::stream(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

std::string Http2Session::take_body(int32_t id) {
  Http2Stream* s = stream(id);
  if (s == nullptr) return {};
  if (s->unconsumed > 0) nghttp2_session_consume(session_, id, s->unconsumed);
  s->unconsumed = 0;
  return std::exchange(s->body, {});
}

void Http2Session::answer(int32_t id, HttpResponse response, bool head_only) {
  Http2Stream* s = stream(id);
  if (s == nullptr || s->closed || failed_) return;
  response.prepare_payload();
  s->response_sent = 0;
  s->answered_at = std::chrono::steady_clock::now();
  s->answer_order = ++answers_queued_;
  const std::string status = std::to_string(response.result_int());
  std::vector<std::string> names;
  std::vector<nghttp2_nv> headers;
  names.reserve(std::distance(response.begin(), response.end()));
  headers.push_back(header(":status", status));
  for (const auto& field : response) {
    if (connection_specific(field.name())) continue;
    names.push_back(lower(field.name_string()));
    headers.push_back(header(names.back(), field.value()));
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Callbacks::read_answer;
  const bool body = !head_only && !response.body().empty();
  // The library copies the head; only the body stays until it is sent.
  if (body) s->response_body = std::move(response.body());
  if (nghttp2_submit_response(session_, id, headers.data(), headers.size(),
                              body ? &provider : nullptr) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::handler_finished(int32_t id) {
  Http2Stream* s = stream(id);
  if (s == nullptr) return;
  s->handler_done = true;
  // Nobody reads the head again: a stream whose answer waits for its client keeps only that.
  s->head = {};
  drop_if_finished(id);
}

bool Http2Session::serving() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) {
    const Http2Stream& s = entry.second;
    return s.head_done && !s.closed && (!s.handler_done || (s.answered_at && !s.answer_sent));
  });
}

size_t Http2Session::held_answers() const {
  return static_cast<size_t>(
      std::count_if(streams_.begin(), streams_.end(), [&](const auto& entry) {
        const Http2Stream& s = entry.second;
        return !s.closed && s.answered_at && !s.answer_sent && s.answer_order <= drained_after_;
      }));
}

std::optional<std::chrono::steady_clock::time_point> Http2Session::oldest_unsent_answer() const {
  std::optional<std::chrono::steady_clock::time_point> oldest;
  for (const auto& [id, s] : streams_) {
    if (s.closed || !s.answered_at || s.answer_sent) continue;
    if (!oldest || *s.answered_at < *oldest) oldest = s.answered_at;
  }
  return oldest;
}

void Http2Session::drop_if_finished(int32_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second.closed && it->second.handler_done) streams_.erase(it);
}

void Http2Session::end() {
  failed_ = true;
  for (auto& [id, s] : streams_) {
    s.closed = true;
    changed_.push_back(id);
  }
  std::erase_if(streams_, [](const auto& entry) { return entry.second.handler_done; });
}

std::string_view Http2Session::next_output() {
  const uint8_t* data = nullptr;
  const ssize_t n = nghttp2_session_mem_send(session_, &data);
  if (n <= 0) {
    if (n < 0) failed_ = true;
    drained_after_ = answers_queued_;
    return {};
  }
  return std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
}

bool Http2Session::wants_read() const {
  return !failed_ && nghttp2_session_want_read(session_) != 0;
}

bool Http2Session::wants_write() const { return nghttp2_session_want_write(session_) != 0; }

namespace {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// One HTTP/2 connection: a reader feeds the session, a writer sends what it queues (one write at
// a time), a watchdog ends it when it serves no request or when its client stops reading, and
// each request runs on a task of its own that the session's record of its stream ties to the
// connection.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
 public:
  Http2Connection(tcp::socket socket, Clock::time_point idle_since, std::chrono::seconds time_limit,
                  std::optional<asio::ip::address> client, RouteRequest route)
      : socket_(std::move(socket)),
        idle_since_(idle_since),
        time_limit_(time_limit),
        client_(std::move(client)),
        route_(std::move(route)),
        doorbell_(socket_.get_executor(), Clock::time_point::max()),
        watchdog_(socket_.get_executor()),
        writer_done_(socket_.get_executor()) {}

  asio::awaitable<void> run(std::string received) {
    if (!session_.ok()) co_return;
    // Reads follow a readiness wait and must not block the loop.
    beast::error_code ignored_mode;
    socket_.non_blocking(true, ignored_mode);
    feed(received);
    // The first bytes are not kept for the life of the connection.
    received = std::string();
    co_await (read_loop() || write_loop() || watchdog());
    session_.end();
    wake(session_.take_changed());
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  void feed(std::string_view bytes) {
    session_.receive(bytes);
    received();
  }

  void received() {
    for (const int32_t id : session_.take_started()) start(id);
    wake(session_.take_changed());
    settle();
    ring();
  }

  // Notes when the connection stops serving requests: its time limit counts from then.
  void settle() {
    const bool serving = session_.serving();
    if (serving_ && !serving) idle_since_ = Clock::now();
    serving_ = serving;
  }

  void ring() {
    writer_idle_ = false;
    doorbell_.cancel();
  }

  void wake(const std::vector<int32_t>& ids) {
    for (const int32_t id : ids) {
      auto it = waits_.find(id);
      if (it != waits_.end()) it->second->cancel();
    }
  }

  asio::awaitable<void> read_loop() {
    for (;;) {
      if (!session_.wants_read()) {
        // What is left is the writer's: the GOAWAY and the answers under way.
        ring();
        asio::steady_timer forever(socket_.get_executor(), Clock::time_point::max());
        (void)co_await forever.async_wait(use_tuple);
        co_return;
      }
      if (session_.paused()) {
        // The batch's handlers take their first step, and the writer sends what they answered:
        // the answers the client's windows still hold then count before more streams are taken.
        co_await asio::post(socket_.get_executor(), asio::use_awaitable);
        while (!writer_idle_) {
          writer_done_.expires_at(Clock::time_point::max());
          (void)co_await writer_done_.async_wait(use_tuple);
          auto cancelled = co_await asio::this_coro::cancellation_state;
          if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
        }
        if (!session_.wants_read()) continue;
        session_.resume();
        received();
        continue;
      }
      // The read buffer exists only while bytes are there to read: a connection that waits
      // holds none.
      auto [ec] = co_await socket_.async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return;
      const auto input = std::make_unique_for_overwrite<char[]>(kReadChunk);
      beast::error_code read_error;
      const size_t n = socket_.read_some(asio::buffer(input.get(), kReadChunk), read_error);
      if (read_error == asio::error::would_block) continue;
      if (read_error) co_return;
      feed(std::string_view(input.get(), n));
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      for (;;) {
        output_.clear();
        while (output_.size() < kHttp2WriteChunk) {
          const std::string_view chunk = session_.next_output();
          if (chunk.empty()) break;
          output_.append(chunk);
        }
        // Answers whose last frames were gathered are out of the session.
        settle();
        if (output_.empty()) break;
        write_started_ = Clock::now();
        writing_ = true;
        auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(output_), use_tuple);
        writing_ = false;
        if (ec) co_return;
      }
      // A large answer's buffer is not kept by a connection that waits.
      if (output_.capacity() > kKeptOutputCapacity) output_ = {};
      if (!session_.wants_read() && !session_.wants_write()) co_return;
      writer_idle_ = true;
      writer_done_.cancel();
      doorbell_.expires_at(Clock::time_point::max());
      (void)co_await doorbell_.async_wait(use_tuple);
    }
  }

  // Ends the connection on the limits of an HTTP/1.1 one: when it served no request for the time
  // limit, whatever frames came (a header block that never ends, PINGs, SETTINGS), as an idle or
  // half-sent head is let go; when an answer was not out within the time limit (a client that
  // keeps its window shut), or one write waited that long for the client, as an answer the
  // client does not read is let go.
  asio::awaitable<void> watchdog() {
    for (;;) {
      settle();
      const auto now = Clock::now();
      auto deadline = serving_ ? now + time_limit_ : idle_since_ + time_limit_;
      if (writing_) deadline = std::min(deadline, write_started_ + time_limit_);
      if (const auto answered = session_.oldest_unsent_answer())
        deadline = std::min(deadline, *answered + time_limit_);
      if (deadline <= now) co_return;
      watchdog_.expires_at(deadline);
      (void)co_await watchdog_.async_wait(use_tuple);
    }
  }

  void start(int32_t id) {
    asio::co_spawn(
        socket_.get_executor(),
        [self = shared_from_this(), id]() -> asio::awaitable<void> { co_await self->handle(id); },
        asio::detached);
  }

  asio::awaitable<void> handle(int32_t id) {
    auto self = shared_from_this();
    const Http2Stream* s = session_.stream(id);
    if (s == nullptr || s->closed) {
      // Reset before it was routed: it costs no handler.
      session_.handler_finished(id);
      co_return;
    }
    // The record keeps its head until the handler finishes.
    const HttpRequestHead& head = s->head;
    RequestIo io{
        .client = [self] { return self->client_; },
        .read_body = [self, id](size_t limit) { return self->read_body(id, limit); },
        .watch =
            [self, id](asio::awaitable<HttpResponse> handler) {
              return self->watching_stream(id, std::move(handler));
            },
        .upgrade = {},
    };
    std::optional<HttpResponse> response = co_await route_(head, std::move(io));
    if (response) {
      session_.answer(id, std::move(*response), head.method() == http::verb::head);
      ring();
    }
    session_.handler_finished(id);
    settle();
  }

  // Waits until the stream changes or the deadline passes; false at the deadline.
  asio::awaitable<bool> wait_change(int32_t id, Clock::time_point deadline) {
    asio::steady_timer timer(socket_.get_executor(), deadline);
    waits_[id] = &timer;
    auto [ec] = co_await timer.async_wait(use_tuple);
    waits_.erase(id);
    co_return ec == asio::error::operation_aborted;
  }

  asio::awaitable<std::optional<HttpResponse>> watching_stream(
      int32_t id, asio::awaitable<HttpResponse> handler) {
    auto outcome = co_await (std::move(handler) || wait_closed(id));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
  }

  // Returns when the stream is reset or the connection ends; never on its own otherwise.
  asio::awaitable<void> wait_closed(int32_t id) {
    for (;;) {
      const Http2Stream* s = session_.stream(id);
      if (s == nullptr || s->closed) co_return;
      (void)co_await wait_change(id, Clock::time_point::max());
    }
  }

  asio::awaitable<std::expected<std::string, BodyReadError>> read_body(int32_t id, size_t limit) {
    // The body must be in within the time limit from when its reader asks, as an HTTP/1.1 body.
    const auto deadline = Clock::now() + time_limit_;
    Http2Stream* s = session_.stream(id);
    if (s == nullptr || s->closed)
      co_return std::unexpected(
          BodyReadError{http::status::bad_request, std::string(kStreamClosed)});
    if (auto length = s->head.find(http::field::content_length); length != s->head.end()) {
      uint64_t declared = 0;
      const auto value = length->value();
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
      if (ec == std::errc() && end == value.data() + value.size() && declared > limit) {
        co_return std::unexpected(
            BodyReadError{http::status::payload_too_large, std::string(kLengthLimitExceeded)});
      }
    }
    std::string body;
    for (;;) {
      s = session_.stream(id);
      if (s == nullptr || s->closed)
        co_return std::unexpected(
            BodyReadError{http::status::bad_request, std::string(kStreamClosed)});
      body += session_.take_body(id);
      ring();  // the window update
      if (body.size() > limit) {
        co_return std::unexpected(
            BodyReadError{http::status::payload_too_large, std::string(kLengthLimitExceeded)});
      }
      if (s->body_done) co_return body;
      if (!co_await wait_change(id, deadline))
        co_return std::unexpected(
            BodyReadError{http::status::bad_request, std::string(kBodyTimedOut)});
    }
  }

  static constexpr std::string_view kStreamClosed = "the stream was closed";
  static constexpr std::string_view kLengthLimitExceeded = "length limit exceeded";
  static constexpr std::string_view kBodyTimedOut = "the body did not arrive in time";
  // Bytes taken from the socket in one read.
  static constexpr size_t kReadChunk = 16 * 1024;
  // Output buffer capacity a connection keeps between writes.
  static constexpr size_t kKeptOutputCapacity = 16 * 1024;

  tcp::socket socket_;
  Clock::time_point idle_since_;
  bool serving_ = false;
  std::chrono::seconds time_limit_;
  std::optional<asio::ip::address> client_;
  RouteRequest route_;
  Http2Session session_;
  asio::steady_timer doorbell_;
  asio::steady_timer watchdog_;
  asio::steady_timer writer_done_;  // the reader's wait for the writer to have sent all it can
  bool writer_idle_ = false;
  std::unordered_map<int32_t, asio::steady_timer*> waits_;
  std::string output_;
  Clock::time_point write_started_;
  bool writing_ = false;
};

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket socket, std::string received,
                                  Clock::time_point idle_since, std::chrono::seconds time_limit,
                                  std::optional<asio::ip::address> client, RouteRequest route) {
  auto connection = std::make_shared<Http2Connection>(std::move(socket), idle_since, time_limit,
                                                      std::move(client), std::move(route));
  co_await connection->run(std::move(received));
}

}  // namespace zorvel
