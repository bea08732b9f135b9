#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorvel::network_diagnostics {

enum class IceProbeOutcome : uint8_t { Complete = 0, TimedOut = 1, Failed = 2 };
// "Complete", "TimedOut", "Failed".
std::string_view outcome_text(IceProbeOutcome outcome);

// Local candidates by transport, family and kind; each count stops at the largest value.
struct IceCandidateCounts {
  uint32_t udp = 0;
  uint32_t tcp = 0;
  uint32_t ipv4 = 0;
  uint32_t ipv6 = 0;
  uint32_t host = 0;
  uint32_t srflx = 0;
  uint32_t prflx = 0;
  uint32_t relay = 0;

  bool operator==(const IceCandidateCounts&) const = default;
};

struct IceProbeResult {
  IceProbeOutcome outcome = IceProbeOutcome::Failed;
  IceCandidateCounts counts;
};

// Counts one candidate line as webrtcbin reports it; end-of-candidates and lines that do not
// parse change nothing.
void count_ice_candidate_line(IceCandidateCounts& counts, std::string_view line);

inline constexpr auto kIceProbeDeadline = std::chrono::seconds(5);

// Lets a throw-away webrtcbin (STUN server `stun_url` unless empty) make a local offer for one
// audio stream and counts the candidates it gathers until gathering completes or the deadline
// passes. No peer is involved. Blocks the calling thread; never fails.
IceProbeResult probe_ice_gathering(const std::string& stun_url,
                                   std::chrono::milliseconds deadline = kIceProbeDeadline);

}  // namespace zorvel::network_diagnostics
