#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvel {

// The server side of the WebSocket framing (RFC 6455) as the relay uses it: client frames are
// read straight out of the connection's read buffer, and frames to the client are appended to an
// outgoing byte buffer, so that many messages leave in one write.

enum class WsOpcode : uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10
};

// The Sec-WebSocket-Accept value of a request's Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

// The "101 Switching Protocols" answer to an accepted opening handshake (no server header).
std::string websocket_switch_answer(std::string_view key);

// Bytes of the header of an unmasked frame with a payload of `size` bytes.
size_t frame_header_size(size_t size);
// Writes that header at `out` (frame_header_size(size) bytes); returns the end.
char* write_frame_header(char* out, WsOpcode opcode, size_t size);
// Appends one whole unmasked frame.
void append_frame(std::string& out, WsOpcode opcode, std::string_view payload);
// Appends one text message of `size` bytes as a whole frame; write(char* at) writes the message
// in place, so that nothing but `out` is allocated for it.
template <class Write>
void append_text_frame(std::string& out, size_t size, Write&& write) {
  const size_t start = out.size();
  const size_t total = frame_header_size(size) + size;
  // The size is returned as asked, not as given: a library may pass the grown capacity.
  out.resize_and_overwrite(start + total, [&](char* at, size_t) {
    write(write_frame_header(at + start, WsOpcode::Text, size));
    return start + total;
  });
}

// What the reader found at the front of the buffer.
struct WsEvent {
  enum class Kind { NeedMore, Text, Binary, Ping, Pong, Close, Fault };
  Kind kind = Kind::NeedMore;
  // The message or control payload (Text: valid UTF-8), or the fault's text. Valid until the
  // next call of next() or until the buffer changes.
  std::string_view payload;
};

// Reads client frames from a byte buffer: unmasks them in place, joins fragments, refuses what
// the standard refuses (unmasked or reserved bits, unknown opcodes, bad control frames, text that
// is not UTF-8) and messages over the size limit.
class WsReader {
 public:
  explicit WsReader(size_t max_message) : max_message_(max_message) {}

  // The next event in [data, data + size). `used` is set to the bytes it consumed; they must be
  // dropped from the buffer before the next call (a payload view points into them).
  WsEvent next(char* data, size_t size, size_t& used);

 private:
  WsEvent fault(std::string_view text);

  size_t max_message_;
  bool in_message_ = false;  // a fragmented message is being joined
  WsOpcode message_opcode_ = WsOpcode::Text;
  std::string message_;
  std::string fault_;
};

}  // namespace zorvel
