/*
 * Answers STUN requests on a loopback UDP socket from its own thread, one scripted reply per
 * request. The constructor binds the socket before it starts the thread, so the port is known and
 * datagrams can queue once construction returns. The thread logs a transaction id under the mutex
 * before it replies, so a client that holds an answer finds its request in the log. An eventfd
 * wakes the thread for the destructor, which joins it before closing either descriptor.
 */
#include "tests/support/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zorvel::test {
namespace {

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// A mapped-address attribute of the given type and family (port and address made up).
void address_attribute(std::vector<uint8_t>& out, uint16_t type, uint8_t family) {
  put16(out, type);
  // The length covers the value alone: a zero byte, the family, two port bytes and four address
  // bytes.
  put16(out, 8);
  out.insert(out.end(), {0x00, family, 0x12, 0x34, 0x5e, 0x12, 0xa4, 0x43});
}

std::vector<uint8_t> reply_for(StunResponder::Reply reply, const uint8_t* request) {
  using Reply = StunResponder::Reply;
  std::vector<uint8_t> body;
  uint16_t type = 0x0101;
  switch (reply) {
    case Reply::Good:
    case Reply::Trailing:
      address_attribute(body, 0x0020, 0x01);
      break;
    case Reply::MappedOnly:
      address_attribute(body, 0x0001, 0x01);
      break;
    case Reply::Ipv6Family:
      address_attribute(body, 0x0020, 0x02);
      break;
    case Reply::ErrorResponse:
      type = 0x0111;
      address_attribute(body, 0x0020, 0x01);
      break;
    case Reply::WrongId:
      address_attribute(body, 0x0020, 0x01);
      break;
    case Reply::PaddingCounted:
    case Reply::PaddingOutside:
      address_attribute(body, 0x0020, 0x01);
      put16(body, 0x8022);  // SOFTWARE, 6 bytes and 2 of padding
      put16(body, 6);
      body.insert(body.end(), {'z', 'o', 'r', 'v', 'e', 'l', 0, 0});
      break;
    case Reply::Short:
      // One byte less than a STUN header; serve() has already made sure that the request holds 20.
      return std::vector<uint8_t>(request, request + 19);
    case Reply::Empty:
    case Reply::Silent:
      return {};
  }
  std::vector<uint8_t> out;
  put16(out, type);
  // The address attribute takes 12 bytes and the padded one 12 more: PaddingCounted declares 24,
  // PaddingOutside 22, and both send all 24.
  const size_t declared = reply == Reply::PaddingOutside ? body.size() - 2 : body.size();
  put16(out, static_cast<uint16_t>(declared));
  // Request bytes 4 to 19, the magic cookie and transaction id, land at the same offsets in the
  // reply, so out[19] below is the id's last byte.
  out.insert(out.end(), request + 4, request + 20);
  if (reply == Reply::WrongId) out[19] ^= 0x01;
  out.insert(out.end(), body.begin(), body.end());
  if (reply == Reply::Trailing) out.insert(out.end(), {1, 2, 3, 4, 5});
  return out;
}

}  // namespace

StunResponder::StunResponder(std::vector<Reply> script) : script_(std::move(script)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind the STUN responder");
  }
  // Port 0 was bound, so the kernel chose one; it is read back here.
  socklen_t length = sizeof address;
  ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

StunResponder::~StunResponder() {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
  thread_.join();
  ::close(stop_);
  ::close(socket_);
}

std::vector<std::array<uint8_t, 12>> StunResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void StunResponder::serve() {
  size_t next = 0;
  for (;;) {
    pollfd items[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(items, 2, -1) < 0) continue;
    // Looked at before the socket, so requests still queued at shutdown go unanswered.
    if (items[1].revents != 0) return;
    uint8_t request[1500];
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const ssize_t n = ::recvfrom(socket_, request, sizeof request, 0,
                                 reinterpret_cast<sockaddr*>(&peer), &length);
    // Covers a failed receive too; neither uses up a script entry.
    if (n < 20) continue;
    std::array<uint8_t, 12> id{};
    std::copy(request + 8, request + 20, id.begin());
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(id);
    }
    // With two replies, requests 0, 1 and 2 get entries 0, 1 and 1. The script must not be empty.
    const Reply reply = script_[std::min(next, script_.size() - 1)];
    ++next;
    // Empty, unlike Silent, goes on to send a datagram of zero bytes.
    if (reply == Reply::Silent) continue;
    auto out = reply_for(reply, request);
    ::sendto(socket_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&peer), length);
  }
}

}  // namespace zorvel::test
