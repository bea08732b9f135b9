/*
 * Reduces an ICE candidate line to transport, address family, candidate type and address scope.
 * The classifier trims the line, settles the end-of-candidates forms, cuts the rest into fields at
 * white space and checks the numeric ones before it looks at the address. The address goes through
 * a name test, then the IPv4 parser, then the IPv6 parser, and the parsed bytes or groups are
 * matched against prefix ranges to find the scope. A malformed line is invalid, while an
 * unrecognised transport, type or address in a well-formed line only gives Unknown in that place.
 * No state is kept between calls.
 */
#include "app/ice_candidate.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"

namespace zorvel {
namespace {

// ---- Text helpers for candidate lines ----

std::vector<std::string_view> split_fields(std::string_view text) {
  // The fields are views into the text, so they must not outlive it. A run of white space gives no
  // empty field: after a separator, start equals at, and nothing is pushed until a field byte has
  // been passed.
  std::vector<std::string_view> fields;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
    // The result is the length of the white space found here, which is how far to step; 0 means a
    // field byte.
    if (std::size_t n = white_space_at(text, at)) {
      if (at > start) fields.push_back(text.substr(start, at - start));
      at += n;
      start = at;
    } else {
      ++at;
    }
  }
  if (at > start) fields.push_back(text.substr(start));
  return fields;
}

// ---- Addresses ----

// Dotted decimal, four octets of one to three digits, each at most 255, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) {
  std::array<std::uint8_t, 4> octets{};
  for (std::size_t i = 0; i < 4; ++i) {
    // The last octet takes all the remaining text, so "1.2.3.4.5" leaves "4.5" for it and fails at
    // the digit test.
    std::size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, end);
    // The length limit also keeps the sum below small: three digits give at most 999, so value
    // cannot overflow before the check against 255.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    octets[i] = static_cast<std::uint8_t>(value);
    text.remove_prefix(i < 3 ? end + 1 : end);
  }
  return octets;
}

using Ipv6 = std::array<std::uint16_t, 8>;

// Groups separated by single colons; the last one may be a dotted IPv4 tail when allowed.
bool parse_ipv6_groups(std::string_view text, bool allow_ipv4_tail,
                       std::vector<std::uint16_t>& out) {
  // Empty text is valid because either side of "::" may be empty. An address without "::" still
  // fails on it, since the caller then wants eight groups.
  if (text.empty()) return true;
  while (true) {
    const std::size_t colon = text.find(':');
    const std::string_view part = text.substr(0, colon);
    if (colon == std::string_view::npos && allow_ipv4_tail && part.find('.') != part.npos) {
      auto v4 = parse_ipv4(part);
      if (!v4) return false;
      out.push_back(static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      out.push_back(static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      return true;
    }
    // An empty part means a leading or doubled colon. Four hex digits at most keep the value
    // within 16 bits, so the cast below loses nothing.
    if (part.empty() || part.size() > 4) return false;
    unsigned value = 0;
    for (char c : part) {
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    out.push_back(static_cast<std::uint16_t>(value));
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
    if (text.empty()) return false;  // a trailing single colon
  }
}

// The text form of RFC 4291 section 2.2, without a zone index.
std::optional<Ipv6> parse_ipv6(std::string_view text) {
  // The text is cut at the first "::". The groups before it fill the address from the front and
  // those after it fill it from the back, leaving zeros between: "fe80::1" gives head {0xFE80} and
  // tail {1}, so a[0] is 0xFE80, a[7] is 1 and the rest are 0.
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!parse_ipv6_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
    // A dotted tail is refused before the gap because it may only end the whole address. At most
    // seven explicit groups are allowed, so "::" stands for at least one zero group, and the two
    // copies below cannot overlap.
    if (!parse_ipv6_groups(text.substr(0, gap), false, head) ||
        !parse_ipv6_groups(after, true, tail) || head.size() + tail.size() > 7) {
      return std::nullopt;
    }
  }
  Ipv6 address{};
  std::copy(head.begin(), head.end(), address.begin());
  std::copy(tail.begin(), tail.end(), address.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return address;
}

IceAddressScope ipv6_scope(const Ipv6& a) {
  const bool first_80_zero = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0 && a[4] == 0;
  if (first_80_zero && a[5] == 0xFFFF) {
    return ipv4_scope({static_cast<std::uint8_t>(a[6] >> 8), static_cast<std::uint8_t>(a[6]),
                       static_cast<std::uint8_t>(a[7] >> 8), static_cast<std::uint8_t>(a[7])});
  }
  if (first_80_zero && a[5] == 0 && a[6] == 0 && a[7] == 0) return IceAddressScope::Unknown;
  // 2001:db8::/32 is the documentation prefix, and ff00::/8 below is multicast; neither names a
  // host that could be reached as Public.
  if (a[0] == 0x2001 && a[1] == 0x0DB8) return IceAddressScope::Unknown;
  if ((a[0] & 0xFF00) == 0xFF00) return IceAddressScope::Unknown;
  if (first_80_zero && a[5] == 0 && a[6] == 0 && a[7] == 1) return IceAddressScope::Loopback;
  // The mask keeps the top ten bits, so fe80 to febf match. The next one keeps seven, which covers
  // both fc and fd.
  if ((a[0] & 0xFFC0) == 0xFE80) return IceAddressScope::LinkLocal;
  if ((a[0] & 0xFE00) == 0xFC00) return IceAddressScope::Private;
  return IceAddressScope::Public;
}

}  // namespace

// Matches the address against IPv4 prefixes, with Public for what none of them claims. Ranges that
// lead to different scopes do not overlap, so a new range inside an existing one has to be tested
// before it.
IceAddressScope ipv4_scope(std::array<std::uint8_t, 4> o) {
  const auto in = [&](std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
    const std::uint32_t value = (std::uint32_t{o[0]} << 24) | (o[1] << 16) | (o[2] << 8) | o[3];
    const std::uint32_t net = (std::uint32_t{a} << 24) | (b << 16) | (c << 8) | d;
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (value & mask) == (net & mask);
  };
  if (in(0, 0, 0, 0, 32)) return IceAddressScope::Unknown;
  if (in(224, 0, 0, 0, 4)) return IceAddressScope::Unknown;
  if (in(192, 0, 2, 0, 24) || in(198, 51, 100, 0, 24) || in(203, 0, 113, 0, 24)) {
    return IceAddressScope::Unknown;
  }
  if (in(198, 18, 0, 0, 15)) return IceAddressScope::Unknown;
  if (in(0, 0, 0, 0, 8) || in(240, 0, 0, 0, 4)) return IceAddressScope::Unknown;
  if (in(100, 64, 0, 0, 10)) return IceAddressScope::Shared;
  if (in(127, 0, 0, 0, 8)) return IceAddressScope::Loopback;
  if (in(169, 254, 0, 0, 16)) return IceAddressScope::LinkLocal;
  if (in(10, 0, 0, 0, 8) || in(172, 16, 0, 0, 12) || in(192, 168, 0, 0, 16)) {
    return IceAddressScope::Private;
  }
  return IceAddressScope::Public;
}

// A mapped IPv4 address keeps the family Ipv6 although its scope comes from the IPv4 table. A zone
// index is not accepted: in "fe80::1%eth0" the last group is too long, so the result is unknown.
std::pair<IceAddressFamily, IceAddressScope> classify_candidate_address(std::string_view address) {
  // Brackets are stripped after the white space, so "[::1]" is read as ::1. White space inside the
  // brackets stays and makes the address unknown.
  std::string_view text = trim_white_space(address);
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == '[') text.remove_suffix(1);
  while (!text.empty() && text.front() == ']') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  constexpr std::pair unknown{IceAddressFamily::Unknown, IceAddressScope::Unknown};
  if (text.empty()) return unknown;
  const std::string lowered = ascii_lower(text);
  // A .local name is recognised by its suffix alone and is not resolved, so its scope stays
  // Unknown.
  if (lowered.size() >= 6 && lowered.ends_with(".local")) {
    return {IceAddressFamily::Mdns, IceAddressScope::Unknown};
  }
  if (auto v4 = parse_ipv4(text)) return {IceAddressFamily::Ipv4, ipv4_scope(*v4)};
  if (auto v6 = parse_ipv6(text)) return {IceAddressFamily::Ipv6, ipv6_scope(*v6)};
  return unknown;
}

// Ignores ASCII case but does not trim, so the caller passes a bare field.
IceCandidateKind parse_candidate_type(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (lowered == "host") return IceCandidateKind::Host;
  if (lowered == "srflx") return IceCandidateKind::Srflx;
  if (lowered == "prflx") return IceCandidateKind::Prflx;
  if (lowered == "relay") return IceCandidateKind::Relay;
  return IceCandidateKind::Unknown;
}

IceTransport parse_candidate_protocol(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (lowered == "udp") return IceTransport::Udp;
  if (lowered == "tcp") return IceTransport::Tcp;
  return IceTransport::Unknown;
}

IceCandidateInfo classify_ice_candidate(std::string_view line) {
  // The limit applies to the line as received, before trimming, so an overlong line of blanks is
  // invalid rather than end-of-candidates.
  if (line.size() > kMaxIceCandidateBytes) return IceCandidateInfo::invalid();
  std::string_view text = trim_white_space(line);
  // An empty or blank line counts as end-of-candidates, not as an error.
  if (text.empty() || equal_ignoring_ascii_case(text, "end-of-candidates") ||
      equal_ignoring_ascii_case(text, "a=end-of-candidates")) {
    return IceCandidateInfo::end_of_candidates();
  }
  // One "a=" is optional. It and "candidate:" are matched with exact case, unlike the
  // end-of-candidates texts and "typ".
  if (text.starts_with("a=")) text.remove_prefix(2);
  constexpr std::string_view kPrefix = "candidate:";
  if (!text.starts_with(kPrefix)) return IceCandidateInfo::invalid();
  const auto fields = split_fields(text.substr(kPrefix.size()));
  if (fields.size() < 8) return IceCandidateInfo::invalid();
  const auto component = parse_decimal<std::uint32_t>(fields[1]);
  const auto priority = parse_decimal<std::uint64_t>(fields[3]);
  const auto port = parse_decimal<std::uint16_t>(fields[5]);
  if (!component || !priority || !port || !equal_ignoring_ascii_case(fields[6], "typ")) {
    return IceCandidateInfo::invalid();
  }
  if (*component == 0 || *priority == 0 || *port == 0) return IceCandidateInfo::invalid();
  const auto [family, scope] = classify_candidate_address(fields[4]);
  return IceCandidateInfo::candidate(parse_candidate_protocol(fields[2]), family,
                                     parse_candidate_type(fields[7]), scope);
}

// The switch has no default, so a compiler can warn when an enumerator is added. Values outside
// the enum, such as transport() of an end-of-candidates line, come out as "unknown"; the name
// functions below work the same way.
std::string_view ice_transport_name(IceTransport transport) {
  switch (transport) {
    case IceTransport::Udp:
      return "udp";
    case IceTransport::Tcp:
      return "tcp";
    case IceTransport::Unknown:
      break;
  }
  return "unknown";
}

std::string_view ice_family_name(IceAddressFamily family) {
  switch (family) {
    case IceAddressFamily::Ipv4:
      return "ipv4";
    case IceAddressFamily::Ipv6:
      return "ipv6";
    case IceAddressFamily::Mdns:
      return "mdns";
    case IceAddressFamily::Unknown:
      break;
  }
  return "unknown";
}

std::string_view ice_kind_name(IceCandidateKind kind) {
  switch (kind) {
    case IceCandidateKind::Host:
      return "host";
    case IceCandidateKind::Srflx:
      return "srflx";
    case IceCandidateKind::Prflx:
      return "prflx";
    case IceCandidateKind::Relay:
      return "relay";
    case IceCandidateKind::Unknown:
      break;
  }
  return "unknown";
}

std::string_view ice_scope_name(IceAddressScope scope) {
  switch (scope) {
    case IceAddressScope::Public:
      return "public";
    case IceAddressScope::Private:
      return "private";
    case IceAddressScope::Shared:
      return "shared";
    case IceAddressScope::LinkLocal:
      return "link-local";
    case IceAddressScope::Loopback:
      return "loopback";
    case IceAddressScope::Unknown:
      break;
  }
  return "unknown";
}

}  // namespace zorvel
