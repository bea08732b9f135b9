#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvel::test {

// A STUN server on 127.0.0.1 (UDP, ephemeral port) that answers Binding Requests as scripted,
// broken replies included, and logs the transaction id of every request it gets. Stopped and
// joined when the value goes.
class StunResponder {
 public:
  enum class Reply {
    Good,            // success with an IPv4 XOR-MAPPED-ADDRESS
    MappedOnly,      // success with an IPv4 MAPPED-ADDRESS only
    Ipv6Family,      // success whose only XOR-MAPPED-ADDRESS has family 2
    WrongId,         // success whose transaction id differs in one byte
    ErrorResponse,   // type 0x0111
    Short,           // 19 bytes
    Empty,           // 0 bytes
    PaddingCounted,  // good address, then a 6-byte attribute whose padding the length counts
    PaddingOutside,  // the same, the length stopping before the padding
    Trailing,        // good reply followed by bytes past the declared length
    Silent,          // no reply
  };

  // Replies in order, one per request; the last repeats.
  explicit StunResponder(std::vector<Reply> script = {Reply::Good});
  ~StunResponder();
  StunResponder(const StunResponder&) = delete;
  StunResponder& operator=(const StunResponder&) = delete;

  uint16_t port() const { return port_; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // The transaction ids of the requests received so far, in order.
  std::vector<std::array<uint8_t, 12>> requests() const;

 private:
  void serve();

  int socket_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::vector<Reply> script_;
  mutable std::mutex mutex_;
  std::vector<std::array<uint8_t, 12>> requests_;
  std::thread thread_;
};

}  // namespace zorvel::test
