// The STUN binding request of the troubleshooter's probe and the reader of its answers, apart
// from the probe so that the reader can be exercised on bytes alone.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "app/troubleshoot.h"

namespace zorvel::troubleshoot {
namespace {

uint16_t read_u16(std::span<const uint8_t> bytes, size_t at) {
  return static_cast<uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

constexpr std::array<uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};

}  // namespace

std::array<uint8_t, 20> binding_request(const TransactionId& id) {
  std::array<uint8_t, 20> out{0x00, 0x01, 0x00, 0x00};
  std::ranges::copy(kMagicCookie, out.begin() + 4);
  std::ranges::copy(id, out.begin() + 8);
  return out;
}

bool is_binding_success(std::span<const uint8_t> datagram, const TransactionId& id) {
  if (datagram.size() < 20) return false;
  if (datagram[0] != 0x01 || datagram[1] != 0x01) return false;
  const size_t total = 20 + size_t{read_u16(datagram, 2)};
  if (total > datagram.size()) return false;
  if (!std::ranges::equal(datagram.subspan(4, 4), kMagicCookie)) return false;
  if (!std::ranges::equal(datagram.subspan(8, 12), id)) return false;
  bool found = false;
  size_t offset = 20;
  while (offset < total) {
    if (offset + 4 > total) return false;
    const uint16_t type = read_u16(datagram, offset);
    const size_t length = read_u16(datagram, offset + 2);
    if (offset + 4 + length > total) return false;
    if ((type == 0x0020 || type == 0x0001) && length >= 8 && datagram[offset + 5] == 0x01) {
      found = true;
    }
    offset += 4 + length + (4 - length % 4) % 4;
    if (offset > total) return false;
  }
  return found;
}

}  // namespace zorvel::troubleshoot
