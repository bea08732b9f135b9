#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/zorvel_process.h"

namespace zorvel::test {

// The room code in a host's "Share this code:" banner; empty when there is none yet.
std::string share_code(const std::string& out);

// A real `zorvel host` sharing one X window on a relay on 127.0.0.1: ICE on 127.0.0.1 only, no
// STUN, a configuration folder of its own. `env` adds the display and, for sound, the sound
// server's variables; `args` follow the window and the server (codec, rate, --no-audio...).
class HostProcess {
 public:
  HostProcess(std::uint16_t relay_port, int64_t window, const std::vector<std::string>& args,
              const EnvChanges& env);
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  ZorvelProcess& process() { return *process_; }
  // The room code once the host has announced its stream; empty when it did not within 60 s.
  const std::string& code() const { return code_; }

 private:
  TempDir config_;
  std::unique_ptr<ZorvelProcess> process_;
  std::string code_;
};

}  // namespace zorvel::test
