// The relay's server-side WebSocket framing on hand-made client frames: what real clients send
// is covered by the relay tests; these are the frames that they do not send.
#include "signal/websocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvel {
namespace {

// A client frame: masked unless told otherwise.
std::string client_frame(uint8_t first_byte, std::string_view payload, bool masked = true) {
  std::string frame(1, static_cast<char>(first_byte));
  const size_t size = payload.size();
  const char mask_bit = masked ? static_cast<char>(0x80) : 0;
  if (size < 126) {
    frame += static_cast<char>(mask_bit | static_cast<char>(size));
  } else if (size <= 0xffff) {
    frame += static_cast<char>(mask_bit | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  } else {
    frame += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      frame += static_cast<char>((uint64_t{size} >> shift) & 0xff);
  }
  const char mask[4] = {'\x0f', '\x5a', '\x33', '\x71'};
  if (masked) frame.append(mask, 4);
  for (size_t i = 0; i < size; ++i)
    frame += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  return frame;
}

struct Seen {
  WsEvent::Kind kind;
  std::string payload;
  bool operator==(const Seen&) const = default;
};

// Feeds the bytes in pieces of `step` and records every event until the first fault.
std::vector<Seen> read_all(const std::string& bytes, size_t step, size_t limit = 100) {
  WsReader reader(limit);
  std::string buffer;
  std::vector<Seen> seen;
  for (size_t fed = 0; fed < bytes.size();) {
    const size_t piece = std::min(step, bytes.size() - fed);
    buffer.append(bytes, fed, piece);
    fed += piece;
    for (;;) {
      size_t used = 0;
      const WsEvent event = reader.next(buffer.data(), buffer.size(), used);
      const Seen entry{event.kind, std::string(event.payload)};
      buffer.erase(0, used);
      if (event.kind == WsEvent::Kind::NeedMore) break;
      seen.push_back(entry);
      if (event.kind == WsEvent::Kind::Fault) return seen;
    }
  }
  return seen;
}

TEST(WebSocketReader, JoinsFragmentsAndPassesControlFramesBetweenThem) {
  using Kind = WsEvent::Kind;
  const std::string bytes = client_frame(0x01, "hel") + client_frame(0x89, "ping") +
                            client_frame(0x00, "lo ") + client_frame(0x80, "w\xC3\xA9") +
                            client_frame(0x82, std::string(3, '\0')) + client_frame(0x8A, "") +
                            client_frame(0x81, std::string(100, 'x')) +
                            client_frame(0x81, "caf\xC3\xA9 au lait, 3 \xE2\x82\xAC") +
                            client_frame(0x88,
                                         "\x03\xe8"
                                         "bye");
  const std::vector<Seen> expected{{Kind::Ping, "ping"},
                                   {Kind::Text, "hello w\xC3\xA9"},
                                   {Kind::Binary, std::string(3, '\0')},
                                   {Kind::Pong, ""},
                                   {Kind::Text, std::string(100, 'x')},
                                   {Kind::Text, "caf\xC3\xA9 au lait, 3 \xE2\x82\xAC"},
                                   {Kind::Close,
                                    "\x03\xe8"
                                    "bye"}};
  // Whole, and a byte at a time: a frame split across reads reads the same.
  EXPECT_EQ(read_all(bytes, bytes.size()), expected);
  EXPECT_EQ(read_all(bytes, 1), expected);
}

TEST(WebSocketReader, RefusesWhatTheStandardRefuses) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {client_frame(0x81, "x", false), "unmasked frame from the client"},
      {client_frame(0xC1, "x"), "reserved bits set in a frame"},
      {client_frame(0x83, "x"), "unknown frame opcode"},
      {client_frame(0x8B, "x"), "unknown frame opcode"},
      {client_frame(0x80, "x"), "continuation frame without a message"},
      {client_frame(0x01, "a") + client_frame(0x81, "b"),
       "new message inside a fragmented message"},
      {client_frame(0x09, "p"), "malformed control frame"},
      {client_frame(0x89, std::string(126, 'p')), "malformed control frame"},
      {client_frame(0x88, "\x03"), "malformed close frame"},
      {client_frame(0x81, std::string(101, 'x')), "message larger than the limit"},
      {client_frame(0x01, std::string(60, 'x')) + client_frame(0x80, std::string(41, 'x')),
       "message larger than the limit"},
      // A continuation whose 64-bit length wraps to a small number when added to the part
      // already joined.
      {client_frame(0x01, "a") + std::string("\x80\xFF", 2) + std::string(8, '\xFF') +
           std::string(20, 'x'),
       "message larger than the limit"},
      {client_frame(0x81, "\xC3"), "text message is not valid UTF-8"},
      {client_frame(0x81, std::string(20, 'x') + "\xFF" + std::string(19, 'x')),
       "text message is not valid UTF-8"},
      {client_frame(0x01, "\xC3") + client_frame(0x80, "\xA9\xFF"),
       "text message is not valid UTF-8"},
  };
  for (const auto& [bytes, text] : cases) {
    SCOPED_TRACE(text);
    auto seen = read_all(bytes, bytes.size());
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Seen{WsEvent::Kind::Fault, text}));
  }
}

TEST(WebSocketFrames, ServerFramesAndTheHandshakeAnswer) {
  std::string out;
  append_frame(out, WsOpcode::Text, "hi");
  append_frame(out, WsOpcode::Text, std::string(126, 'a'));
  append_frame(out, WsOpcode::Binary, std::string(65536, 'b'));
  EXPECT_EQ(out.substr(0, 4), std::string("\x81\x02hi", 4));
  EXPECT_EQ(out.substr(4, 4), std::string("\x81\x7e\x00\x7e", 4));
  EXPECT_EQ(out.substr(4 + 4 + 126, 10),
            std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  EXPECT_EQ(out.size(), 4 + 4 + 126 + 10 + 65536u);
  // The example of the standard.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Frames written in place behind what a buffer holds are the frames append_frame writes, at every
// header size and whatever room the buffer had (a growing buffer must not take its new capacity
// for the frame's length).
TEST(WebSocketFrames, TextFramesWrittenInPlaceMatchAppendedOnes) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{29}, size_t{125}, size_t{126},
                            size_t{40000}, size_t{65535}, size_t{65536}}) {
    SCOPED_TRACE(size);
    const std::string message(size, 'm');
    for (const std::string& held : {std::string(), std::string("ab"), std::string(20, 'h')}) {
      std::string expected = held;
      append_frame(expected, WsOpcode::Text, message);
      std::string written = held;
      append_text_frame(written, size, [&](char* at) { message.copy(at, size); });
      EXPECT_EQ(written, expected);
    }
  }
}

}  // namespace
}  // namespace zorvel
