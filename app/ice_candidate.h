#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace zorvel {

// Diagnostics never keep a candidate's address: a candidate line is reduced to what kind of
// route it offers (transport, address family, candidate type, address scope) and nothing else.

enum class IceTransport : std::uint8_t { Udp = 0, Tcp = 1, Unknown = 2 };
enum class IceAddressFamily : std::uint8_t { Ipv4 = 0, Ipv6 = 1, Mdns = 2, Unknown = 3 };
enum class IceCandidateKind : std::uint8_t {
  Host = 0,
  Srflx = 1,
  Prflx = 2,
  Relay = 3,
  Unknown = 4
};
enum class IceAddressScope : std::uint8_t {
  Public = 0,
  Private = 1,
  Shared = 2,
  LinkLocal = 3,
  Loopback = 4,
  Unknown = 5,
};

// The classification of one candidate line, four bytes. Byte 0 is the IceTransport of a
// candidate, or says that the line announces end-of-candidates (3) or is invalid (4); for those
// two the other bytes are 0.
struct IceCandidateInfo {
  static constexpr std::uint8_t kEndOfCandidates = 3;
  static constexpr std::uint8_t kInvalid = 4;

  std::uint8_t line = kInvalid;
  std::uint8_t family = 0;
  std::uint8_t kind = 0;
  std::uint8_t scope = 0;

  static constexpr IceCandidateInfo end_of_candidates() { return {kEndOfCandidates, 0, 0, 0}; }
  static constexpr IceCandidateInfo invalid() { return {kInvalid, 0, 0, 0}; }
  static constexpr IceCandidateInfo candidate(IceTransport transport, IceAddressFamily family,
                                              IceCandidateKind kind, IceAddressScope scope) {
    return {static_cast<std::uint8_t>(transport), static_cast<std::uint8_t>(family),
            static_cast<std::uint8_t>(kind), static_cast<std::uint8_t>(scope)};
  }

  bool is_candidate() const { return line < kEndOfCandidates; }
  // Only meaningful when is_candidate().
  IceTransport transport() const { return static_cast<IceTransport>(line); }
  IceAddressFamily address_family() const { return static_cast<IceAddressFamily>(family); }
  IceCandidateKind candidate_kind() const { return static_cast<IceCandidateKind>(kind); }
  IceAddressScope address_scope() const { return static_cast<IceAddressScope>(scope); }

  // transport + family * 256 + kind * 65536 + scope * 16777216.
  std::uint32_t packed() const {
    return line | (std::uint32_t{family} << 8) | (std::uint32_t{kind} << 16) |
           (std::uint32_t{scope} << 24);
  }

  bool operator==(const IceCandidateInfo&) const = default;
};
static_assert(sizeof(IceCandidateInfo) == 4);

// Candidate lines longer than this are invalid without being looked at.
inline constexpr std::size_t kMaxIceCandidateBytes = 8192;

IceCandidateInfo classify_ice_candidate(std::string_view line);
std::pair<IceAddressFamily, IceAddressScope> classify_candidate_address(std::string_view address);
IceAddressScope ipv4_scope(std::array<std::uint8_t, 4> octets);
IceCandidateKind parse_candidate_type(std::string_view text);
IceTransport parse_candidate_protocol(std::string_view text);

// The names under which these values are written everywhere ("udp", "srflx", "link-local"...).
std::string_view ice_transport_name(IceTransport transport);
std::string_view ice_family_name(IceAddressFamily family);
std::string_view ice_kind_name(IceCandidateKind kind);
std::string_view ice_scope_name(IceAddressScope scope);

}  // namespace zorvel
