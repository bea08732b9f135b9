/*
 * The server's side of the WebSocket protocol: the handshake answer, the framing of outgoing
 * messages and an incremental reader of client frames. The reader works on the caller's buffer,
 * unmasks in place and reports through used how many bytes are finished with; the caller presents
 * the remaining bytes again together with new ones. Between calls it keeps the joined fragments
 * and the opcode of the message they belong to.
 */
#include "signal/websocket.h"

#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "platform/text.h"

namespace zorvel {
namespace {

// Fixed by the WebSocket standard; clients compute the accept value with the same text.
constexpr std::string_view kHandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxControlPayload = 125;

bool is_control(uint8_t opcode) { return opcode >= 8; }

// Unmasks a payload in place, eight bytes at a time; true when every byte is ASCII.
bool unmask(char* payload, size_t length, const unsigned char* mask) {
  uint32_t key32 = 0;
  std::memcpy(&key32, mask, 4);
  // The mask fills both halves, so the XOR is right in either byte order. Whole words end at a
  // multiple of eight, so i & 3 continues the mask correctly in the tail.
  const uint64_t key = (uint64_t{key32} << 32) | key32;
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, payload + i, 8);
    word ^= key;
    high |= word;
    std::memcpy(payload + i, &word, 8);
  }
  for (; i < length; ++i) {
    payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    high |= static_cast<unsigned char>(payload[i]);
  }
  // Any byte of 128 or more leaves its top bit set in high. An empty payload counts as ASCII.
  return (high & 0x8080808080808080ull) == 0;
}

}  // namespace

std::string websocket_accept(std::string_view key) {
  std::string input(key);
  input += kHandshakeGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &digest_size, EVP_sha1(), nullptr);
  // The extra byte is for the NUL that EVP_EncodeBlock appends but does not count. The 20-byte
  // SHA-1 digest gives 28 characters.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  const int size = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest_size));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(size));
}

std::string websocket_switch_answer(std::string_view key) {
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
      "Upgrade\r\nSec-WebSocket-Accept: ";
  answer += websocket_accept(key);
  answer += "\r\n\r\n";
  return answer;
}

// Must agree with write_frame_header, as append_frame reserves space by it: 125 gives 2, 126 gives
// 4 and 65,536 gives 10.
size_t frame_header_size(size_t size) { return size < 126 ? 2 : size <= 0xffff ? 4 : 10; }

// Needs frame_header_size(size) writable bytes at out and returns the position after them. The
// frame is marked final and unmasked; size 300 is written as 126, 1, 44.
char* write_frame_header(char* out, WsOpcode opcode, size_t size) {
  *out++ = static_cast<char>(0x80 | static_cast<uint8_t>(opcode));
  if (size < 126) {
    *out++ = static_cast<char>(size);
  } else if (size <= 0xffff) {
    *out++ = static_cast<char>(126);
    *out++ = static_cast<char>(size >> 8);
    *out++ = static_cast<char>(size & 0xff);
  } else {
    *out++ = static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8)
      *out++ = static_cast<char>((uint64_t{size} >> shift) & 0xff);
  }
  return out;
}

// The payload must not point into out, because the resize may move its storage.
void append_frame(std::string& out, WsOpcode opcode, std::string_view payload) {
  const size_t start = out.size();
  out.resize(start + frame_header_size(payload.size()) + payload.size());
  char* body = write_frame_header(out.data() + start, opcode, payload.size());
  if (!payload.empty()) std::memcpy(body, payload.data(), payload.size());
}

WsEvent WsReader::fault(std::string_view text) {
  fault_ = text;
  return WsEvent{WsEvent::Kind::Fault, fault_};
}

// An empty event asks for more bytes, yet used may already count fragments taken into message_.
// The event's text points into data or message_, so use it before changing the buffer or calling
// again.
WsEvent WsReader::next(char* data, size_t size, size_t& used) {
  used = 0;
  for (;;) {
    if (size - used < 2) return {};
    auto* frame = reinterpret_cast<unsigned char*>(data + used);
    const size_t available = size - used;
    const bool fin = (frame[0] & 0x80) != 0;
    const uint8_t opcode = frame[0] & 0x0f;
    if ((frame[0] & 0x70) != 0) return fault("reserved bits set in a frame");
    if ((frame[1] & 0x80) == 0) return fault("unmasked frame from the client");
    uint64_t length = frame[1] & 0x7f;
    size_t header = 2;
    if (length == 126) {
      if (available < 4) return {};
      length = (uint64_t{frame[2]} << 8) | frame[3];
      header = 4;
    } else if (length == 127) {
      if (available < 10) return {};
      length = 0;
      for (int i = 2; i < 10; ++i) length = (length << 8) | frame[i];
      header = 10;
    }
    if (is_control(opcode)) {
      if (opcode != 8 && opcode != 9 && opcode != 10) return fault("unknown frame opcode");
      // Control frames may arrive between the fragments of a message, so this branch leaves
      // in_message_ alone.
      if (!fin || length > kMaxControlPayload) return fault("malformed control frame");
    } else if (opcode == 0) {
      if (!in_message_) return fault("continuation frame without a message");
    } else if (opcode == 1 || opcode == 2) {
      if (in_message_) return fault("new message inside a fragmented message");
    } else {
      return fault("unknown frame opcode");
    }
    // Refused before its payload is read: no message of the relay may be larger. The joined part
    // is within the limit, so the room left cannot wrap as a sum with a 64-bit length could.
    if (!is_control(opcode) && length > max_message_ - (in_message_ ? message_.size() : 0)) {
      return fault("message larger than the limit");
    }
    const size_t total = header + 4 + static_cast<size_t>(length);
    // Nothing is unmasked until the whole frame is here. The frame is read again from its header
    // next time, and a second XOR would restore the mask.
    if (available < total) return {};
    char* payload = data + used + header + 4;
    const bool ascii = unmask(payload, static_cast<size_t>(length), frame + header);
    used += total;
    const std::string_view body(payload, static_cast<size_t>(length));

    if (is_control(opcode)) {
      if (opcode == 8) {
        // A close body is either empty or starts with a two-byte status code.
        if (body.size() == 1) return fault("malformed close frame");
        return {WsEvent::Kind::Close, body};
      }
      return {opcode == 9 ? WsEvent::Kind::Ping : WsEvent::Kind::Pong, body};
    }
    std::string_view message;
    WsOpcode kind = static_cast<WsOpcode>(opcode);
    if (opcode != 0 && fin) {
      message = body;  // the common case: one frame, read in place
      // ASCII is valid UTF-8 as it stands; only other text needs decoding.
      if (kind == WsOpcode::Text && !ascii && !valid_utf8(message))
        return fault("text message is not valid UTF-8");
      return {kind == WsOpcode::Binary ? WsEvent::Kind::Binary : WsEvent::Kind::Text, message};
    } else {
      if (opcode != 0) {
        in_message_ = true;
        message_opcode_ = kind;
        message_.clear();
      }
      message_.append(body);
      if (!fin) continue;
      // message_ keeps its content because the returned view points to it; the next fragmented
      // message clears it.
      in_message_ = false;
      kind = message_opcode_;
      message = message_;
    }
    if (kind == WsOpcode::Binary) return {WsEvent::Kind::Binary, message};
    // Checked on the joined text, since a character may be split between two fragments.
    if (!valid_utf8(message)) return fault("text message is not valid UTF-8");
    return {WsEvent::Kind::Text, message};
  }
}

}  // namespace zorvel
