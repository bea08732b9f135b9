// An HTTP/2 connection's bytes, after the client preface, into the relay's session and router:
// every stream either reaches the router whole (a method, its head within the limit, the body
// its DATA frames carried, as long as it declared) or is refused, and whatever the client sends,
// the session answers with frames and never holds more streams than the limit.
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "signal/http2.h"
#include "signal/server.h"
#include "tests/fuzz/fuzz.h"

using namespace zorvel;

namespace {

Router& router() {
  static Router* const shared = [] {
    static Router built = build_router(new_server_state());
    return &built;
  }();
  return *shared;
}

// The stream's request through the router on a loop of its own, its body as received so far.
// Returns the length the head declared, if any: the record keeps no head once its handler ends.
std::optional<std::string> route(Http2Session& session, int32_t id) {
  const Http2Stream* stream = session.stream(id);
  FUZZ_CHECK(stream != nullptr);
  FUZZ_CHECK(stream->head_done);
  FUZZ_CHECK(stream->header_bytes <= kHttp2HeaderListLimit);
  FUZZ_CHECK(!stream->head.method_string().empty());
  const HttpRequestHead head = stream->head;
  std::optional<std::string> declared;
  if (auto length = head.find(http::field::content_length); length != head.end())
    declared = std::string(length->value());
  std::string body = session.take_body(id);
  const bool whole = stream->body_done;
  asio::io_context io;
  std::optional<HttpResponse> answer;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        RequestIo request{
            .client = [] { return std::optional(asio::ip::make_address("192.0.2.1")); },
            .read_body =
                [&](size_t limit) -> asio::awaitable<std::expected<std::string, BodyReadError>> {
              if (!whole)
                co_return std::unexpected(BodyReadError{http::status::bad_request, "cut short"});
              if (body.size() > limit)
                co_return std::unexpected(
                    BodyReadError{http::status::payload_too_large, "length limit exceeded"});
              co_return body;
            },
            .watch = [](asio::awaitable<HttpResponse> handler)
                -> asio::awaitable<std::optional<HttpResponse>> {
              co_return co_await std::move(handler);
            },
            .upgrade = {},
        };
        answer = co_await route_request(&router(), head, std::move(request));
      },
      asio::detached);
  io.run();
  // Nothing waits over HTTP/2 for a connection to be taken over: every request is answered.
  FUZZ_CHECK(answer.has_value());
  session.answer(id, std::move(*answer), head.method() == http::verb::head);
  session.handler_finished(id);
  return declared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::text(data, size);
  Http2Session session;
  FUZZ_CHECK(session.ok());
  bool open = session.receive(kHttp2Preface);
  std::map<int32_t, std::string> declared_lengths;
  // The bytes arrive in reads of a size the first byte chooses.
  const size_t piece = size == 0 ? 1 : 1 + static_cast<uint8_t>(bytes.front()) % 64;
  for (size_t at = size == 0 ? 0 : 1; open && at < size; at += piece) {
    open = session.receive(bytes.substr(at, piece));
    // A batch of requests leaves the rest of the input until their answers are out.
    while (open && session.paused()) {
      for (const int32_t id : session.take_started()) {
        if (auto length = route(session, id)) declared_lengths[id] = std::move(*length);
      }
      while (!session.next_output().empty()) {
      }
      open = session.resume();
    }
    for (const int32_t id : session.take_started()) {
      if (auto length = route(session, id)) declared_lengths[id] = std::move(*length);
    }
    for (const int32_t id : session.take_changed()) {
      const Http2Stream* stream = session.stream(id);
      if (stream == nullptr || !stream->body_done) continue;
      // A declared length and the DATA that came agree once the body is complete.
      auto length = declared_lengths.find(id);
      if (length == declared_lengths.end()) continue;
      uint64_t declared = 0;
      const std::string_view value = length->second;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
      if (ec == std::errc() && end == value.data() + value.size())
        FUZZ_CHECK(stream->body_received == declared);
    }
    FUZZ_CHECK(session.streams_in_flight() <= kHttp2MaxStreams);
    while (!session.next_output().empty()) {
    }
  }
  session.end();
  return 0;
}
