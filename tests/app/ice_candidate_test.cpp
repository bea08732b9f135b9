#include "app/ice_candidate.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvel {
namespace {

using F = IceAddressFamily;
using K = IceCandidateKind;
using S = IceAddressScope;
using T = IceTransport;

constexpr IceCandidateInfo kEnd = IceCandidateInfo::end_of_candidates();
constexpr IceCandidateInfo kInvalid = IceCandidateInfo::invalid();

IceCandidateInfo candidate(T t, F f, K k, S s) { return IceCandidateInfo::candidate(t, f, k, s); }

struct LineCase {
  std::string line;
  IceCandidateInfo expected;
};

TEST(IceClassification, CandidateLines) {
  const LineCase cases[] = {
      // End of candidates, in every spelling the peers use.
      {"", kEnd},
      {" \t\r\n", kEnd},
      {"\xE3\x80\x80\xC2\xA0", kEnd},  // U+3000, U+00A0
      {"END-OF-CANDIDATES", kEnd},
      {"  a=End-Of-Candidates  ", kEnd},
      {"A=end-of-candidates", kEnd},
      // Prefixes are case-sensitive.
      {"A=candidate:1 1 udp 2122260223 192.168.1.20 54400 typ host", kInvalid},
      {"Candidate:1 1 udp 2122260223 192.168.1.20 54400 typ host", kInvalid},
      {"a=", kInvalid},
      {"candidate", kInvalid},
      {"hello world", kInvalid},
      // Host, srflx, relay.
      {"candidate:1 1 udp 2122260223 192.168.1.20 54400 typ host",
       candidate(T::Udp, F::Ipv4, K::Host, S::Private)},
      {" a=candidate:842163049 1 UDP 1686052607 203.0.113.7 46154 typ srflx raddr 192.168.1.20 "
       "rport 54400 generation 0 ",
       candidate(T::Udp, F::Ipv4, K::Srflx, S::Unknown)},
      {"candidate:3 1 tcp 1518280447 [2a00:1450:4001:82b::200e] 9 TYP HOST tcptype active",
       candidate(T::Tcp, F::Ipv6, K::Host, S::Public)},
      {"candidate:3 1 tcp 1518280447 2a00:1450:4001:82b::200e 9 typ host tcptype passive",
       candidate(T::Tcp, F::Ipv6, K::Host, S::Public)},
      {"candidate:4 1 udp 2122260223 0f3a41c2-65f4-4b4e-9d5b-6a1c.local 50000 typ host",
       candidate(T::Udp, F::Mdns, K::Host, S::Unknown)},
      {"candidate:5 1 ssltcp 41885439 8.8.4.4 3478 typ relay raddr 1.2.3.4 rport 5",
       candidate(T::Unknown, F::Ipv4, K::Relay, S::Public)},
      {"candidate:6 2 udp 1 8.8.8.8 1 typ weird",
       candidate(T::Udp, F::Ipv4, K::Unknown, S::Public)},
      {"candidate:7 1 udp 5 not-an-address 9 typ prflx",
       candidate(T::Udp, F::Unknown, K::Prflx, S::Unknown)},
      // Unicode white space separates fields like ASCII white space.
      {"candidate:1\xE2\x80\x83"
       "1 udp 7 10.0.0.1 9\xC2\x85typ host",
       candidate(T::Udp, F::Ipv4, K::Host, S::Private)},
      // Numbers: a leading plus is fine, zero, overflow, signs and junk are not.
      {"candidate:1 +1 udp 7 10.0.0.1 9 typ host", candidate(T::Udp, F::Ipv4, K::Host, S::Private)},
      {"candidate:1 0 udp 7 10.0.0.1 9 typ host", kInvalid},
      {"candidate:1 1 udp 0 10.0.0.1 9 typ host", kInvalid},
      {"candidate:1 1 udp 7 10.0.0.1 0 typ host", kInvalid},
      {"candidate:1 1 udp 7 10.0.0.1 65536 typ host", kInvalid},
      {"candidate:1 1 udp 7 10.0.0.1 65535 typ host",
       candidate(T::Udp, F::Ipv4, K::Host, S::Private)},
      {"candidate:1 1 udp 18446744073709551615 10.0.0.1 9 typ host",
       candidate(T::Udp, F::Ipv4, K::Host, S::Private)},
      {"candidate:1 1 udp 18446744073709551616 10.0.0.1 9 typ host", kInvalid},
      {"candidate:1 4294967296 udp 7 10.0.0.1 9 typ host", kInvalid},
      {"candidate:1 + udp 7 10.0.0.1 9 typ host", kInvalid},
      {"candidate:1 -1 udp 7 10.0.0.1 9 typ host", kInvalid},
      {"candidate:1 ++1 udp 7 10.0.0.1 9 typ host", kInvalid},
      {"candidate:1 1 udp 7x 10.0.0.1 9 typ host", kInvalid},
      // Field count and the "typ" keyword.
      {"candidate:1 1 udp 7 10.0.0.1 9 typ", kInvalid},
      {"candidate:1 1 udp 7 10.0.0.1 9 type host", kInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_ice_candidate(c.line), c.expected) << c.line;
  }
}

TEST(IceClassification, OverLongLineIsInvalidEvenWhenWellFormed) {
  const std::string base = "candidate:1 1 udp 2122260223 192.168.1.20 54400 typ host";
  const std::string at_limit = base + std::string(kMaxIceCandidateBytes - base.size(), ' ');
  EXPECT_EQ(classify_ice_candidate(at_limit), candidate(T::Udp, F::Ipv4, K::Host, S::Private));
  EXPECT_EQ(classify_ice_candidate(at_limit + " "), kInvalid);
  EXPECT_EQ(classify_ice_candidate(std::string(kMaxIceCandidateBytes + 1, ' ')), kInvalid);
}

TEST(IceClassification, PackedFormAndNames) {
  const auto info = candidate(T::Tcp, F::Mdns, K::Relay, S::Loopback);
  EXPECT_EQ(info.packed(), 1u + 2u * 256 + 3u * 65536 + 4u * 16777216);
  EXPECT_EQ(kEnd.packed(), 3u);
  EXPECT_EQ(kInvalid.packed(), 4u);
  EXPECT_FALSE(kEnd.is_candidate());
  EXPECT_EQ(ice_scope_name(S::LinkLocal), "link-local");
  EXPECT_EQ(ice_kind_name(K::Srflx), "srflx");
  EXPECT_EQ(ice_family_name(F::Mdns), "mdns");
  EXPECT_EQ(ice_transport_name(T::Unknown), "unknown");
  EXPECT_EQ(parse_candidate_protocol(""), T::Unknown);
  EXPECT_EQ(parse_candidate_type("RELAY"), K::Relay);
}

struct AddressCase {
  std::string address;
  F family;
  S scope;
};

TEST(IceClassification, Addresses) {
  const AddressCase cases[] = {
      {"", F::Unknown, S::Unknown},
      {" [] ", F::Unknown, S::Unknown},
      {".local", F::Mdns, S::Unknown},
      {"ABC.LOCAL", F::Mdns, S::Unknown},
      {"local", F::Unknown, S::Unknown},
      // IPv4 scopes.
      {"0.0.0.0", F::Ipv4, S::Unknown},
      {"0.1.2.3", F::Ipv4, S::Unknown},
      {"224.0.0.1", F::Ipv4, S::Unknown},
      {"192.0.2.1", F::Ipv4, S::Unknown},
      {"198.51.100.1", F::Ipv4, S::Unknown},
      {"198.19.0.1", F::Ipv4, S::Unknown},
      {"198.20.0.1", F::Ipv4, S::Public},
      {"255.255.255.255", F::Ipv4, S::Unknown},
      {"100.64.0.0", F::Ipv4, S::Shared},
      {"100.127.255.255", F::Ipv4, S::Shared},
      {"100.128.0.0", F::Ipv4, S::Public},
      {"127.0.0.1", F::Ipv4, S::Loopback},
      {"169.254.3.4", F::Ipv4, S::LinkLocal},
      {"10.1.2.3", F::Ipv4, S::Private},
      {"172.31.0.1", F::Ipv4, S::Private},
      {"172.32.0.1", F::Ipv4, S::Public},
      {"192.168.255.1", F::Ipv4, S::Private},
      {"192.0.0.8", F::Ipv4, S::Public},
      // Strict dotted decimal.
      {"010.1.2.3", F::Unknown, S::Unknown},
      {"1.2.3", F::Unknown, S::Unknown},
      {"1.2.3.4.5", F::Unknown, S::Unknown},
      {"1.2.3.256", F::Unknown, S::Unknown},
      {"1.2.3.4x", F::Unknown, S::Unknown},
      // IPv6 scopes.
      {"::ffff:10.1.2.3", F::Ipv6, S::Private},
      {"::FFFF:1.2.3.4", F::Ipv6, S::Public},
      {"::ffff:a01:203", F::Ipv6, S::Private},
      {"fd00::1", F::Ipv6, S::Private},
      {"fe80::1", F::Ipv6, S::LinkLocal},
      {"fe80::1%eth0", F::Unknown, S::Unknown},
      {"ff02::1", F::Ipv6, S::Unknown},
      {"::", F::Ipv6, S::Unknown},
      {"::1", F::Ipv6, S::Loopback},
      {"[::1]", F::Ipv6, S::Loopback},
      {"2001:db8::5", F::Ipv6, S::Unknown},
      {"2001:4860:4860::8888", F::Ipv6, S::Public},
      {"1:2:3:4:5:6:7:8", F::Ipv6, S::Public},
      {"1:2:3:4:5:6:1.2.3.4", F::Ipv6, S::Public},
      {"1:2:3:4:5:6:7::", F::Ipv6, S::Public},
      // Malformed IPv6.
      {"1:2:3:4:5:6:7", F::Unknown, S::Unknown},
      {"1:2:3:4:5:6:7:8:9", F::Unknown, S::Unknown},
      {"1::2::3", F::Unknown, S::Unknown},
      {"12345::1", F::Unknown, S::Unknown},
      {":1:2:3:4:5:6:7", F::Unknown, S::Unknown},
      {"1:2:3:4:5:6:7:", F::Unknown, S::Unknown},
      {":::", F::Unknown, S::Unknown},
      {"g::1", F::Unknown, S::Unknown},
      {"1.2.3.4::", F::Unknown, S::Unknown},
      {"::1.2.3.4:5", F::Unknown, S::Unknown},
  };
  for (const auto& c : cases) {
    const auto [family, scope] = classify_candidate_address(c.address);
    EXPECT_EQ(family, c.family) << c.address;
    EXPECT_EQ(scope, c.scope) << c.address;
  }
}

}  // namespace
}  // namespace zorvel
