#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime.h"
#include "tests/support/sending_peer.h"

namespace zorvel::test {

// A host written in the test: it announces a stream on a real relay through the relay client
// and serves one viewer with a SendingPeer (offer, answer, trickled ICE). Releasing it leaves
// the relay, which ends the stream for the viewer.
class TestHost {
 public:
  TestHost(std::uint16_t relay_port, SendingPeer::Options options);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // The room code, once the relay has answered; empty when it did not within 10 s.
  std::string code();
  // Leaves the relay now (the connection closes).
  void leave();

  struct State;

 private:
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<State> state_;
  std::shared_future<std::string> code_;
};

}  // namespace zorvel::test
