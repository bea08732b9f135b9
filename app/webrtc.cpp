#include "app/webrtc.h"

#include <fmt/format.h>
#include <gst/rtp/gstrtpbuffer.h>

#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/gst.h"
#include "app/media_diagnostics/progress.h"
#include "app/peer.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/text.h"

namespace zorvel {
namespace {

// ---- Text helpers for candidate lines ----

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0, at = 0;
  while (at < text.size()) {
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
    std::size_t end = i < 3 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(0, end);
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
  const std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head, tail;
  if (gap == std::string_view::npos) {
    if (!parse_ipv6_groups(text, true, head) || head.size() != 8) return std::nullopt;
  } else {
    const std::string_view after = text.substr(gap + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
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
  if (a[0] == 0x2001 && a[1] == 0x0DB8) return IceAddressScope::Unknown;
  if ((a[0] & 0xFF00) == 0xFF00) return IceAddressScope::Unknown;
  if (first_80_zero && a[5] == 0 && a[6] == 0 && a[7] == 1) return IceAddressScope::Loopback;
  if ((a[0] & 0xFFC0) == 0xFE80) return IceAddressScope::LinkLocal;
  if ((a[0] & 0xFE00) == 0xFC00) return IceAddressScope::Private;
  return IceAddressScope::Public;
}

}  // namespace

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

std::pair<IceAddressFamily, IceAddressScope> classify_candidate_address(std::string_view address) {
  std::string_view text = trim_white_space(address);
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == '[') text.remove_suffix(1);
  while (!text.empty() && text.front() == ']') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);
  constexpr std::pair unknown{IceAddressFamily::Unknown, IceAddressScope::Unknown};
  if (text.empty()) return unknown;
  const std::string lowered = ascii_lower(text);
  if (lowered.size() >= 6 && lowered.ends_with(".local")) {
    return {IceAddressFamily::Mdns, IceAddressScope::Unknown};
  }
  if (auto v4 = parse_ipv4(text)) return {IceAddressFamily::Ipv4, ipv4_scope(*v4)};
  if (auto v6 = parse_ipv6(text)) return {IceAddressFamily::Ipv6, ipv6_scope(*v6)};
  return unknown;
}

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
  if (line.size() > kMaxIceCandidateBytes) return IceCandidateInfo::invalid();
  std::string_view text = trim_white_space(line);
  if (text.empty() || equal_ignoring_ascii_case(text, "end-of-candidates") ||
      equal_ignoring_ascii_case(text, "a=end-of-candidates")) {
    return IceCandidateInfo::end_of_candidates();
  }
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

// ---- Receive jitter buffers ----

namespace {

// What a probe learnt about a stream: video (drop late packets), audio (keep them) or nothing.
enum class StreamMedia { Undecided, Video, Audio };

StreamMedia media_of_payload_type(int payload_type) {
  if (payload_type == kVideoPayloadType || payload_type == kVideoPayloadTypeAlt) {
    return StreamMedia::Video;
  }
  if (payload_type == kOpusPayloadType) return StreamMedia::Audio;
  return StreamMedia::Undecided;
}

StreamMedia media_of_buffer(GstBuffer* buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return StreamMedia::Undecided;
  StreamMedia media = StreamMedia::Undecided;
  // RTP version 2: the first byte is 0x80 to 0xBF, i.e. below -64 as a signed byte.
  if (map.size >= 2 && static_cast<std::int8_t>(map.data[0]) < -64) {
    media = media_of_payload_type(map.data[1] & 0x7F);
  }
  gst_buffer_unmap(buffer, &map);
  return media;
}

StreamMedia media_of_caps(GstCaps* caps) {
  if (caps == nullptr || gst_caps_get_size(caps) == 0) return StreamMedia::Undecided;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  std::optional<std::int64_t> payload;
  gint signed_value = 0;
  guint unsigned_value = 0;
  if (gst_structure_get_int(s, "payload", &signed_value)) {
    payload = signed_value;
  } else if (gst_structure_get_uint(s, "payload", &unsigned_value)) {
    payload = unsigned_value;
  }
  if (payload && *payload < 256) {
    const StreamMedia media = media_of_payload_type(static_cast<int>(*payload));
    if (media != StreamMedia::Undecided) return media;
  }
  const char* name = gst_structure_get_string(s, "encoding-name");
  if (name == nullptr) return StreamMedia::Undecided;
  const auto kind = stream_kind_of_encoding(std::string(name));
  if (!kind) return StreamMedia::Undecided;
  return *kind == StreamKind::Audio ? StreamMedia::Audio : StreamMedia::Video;
}

// rtcp-sync "never" came after GStreamer 1.22. There "rtp-info" is the nearest: WebRTC streams
// carry no RTP-Info, so RTCP is then not used to synchronise them either.
constexpr const char* kRtcpSyncNever = "never";
constexpr const char* kRtcpSyncFallback = "rtp-info";

void set_rtcp_sync_never(GstElement* rtpbin) {
  if (gst::set_enum_by_nick(rtpbin, "rtcp-sync", kRtcpSyncNever)) return;
  const bool fallback = gst::set_enum_by_nick(rtpbin, "rtcp-sync", kRtcpSyncFallback);
  static std::once_flag said;
  std::call_once(said, [&] {
    console::err_line(fallback ? fmt::format("[webrtc] rtpbin has no rtcp-sync mode \"{}\"; using "
                                             "\"{}\"",
                                             kRtcpSyncNever, kRtcpSyncFallback)
                               : fmt::format("[webrtc] rtpbin has no rtcp-sync mode \"{}\"; "
                                             "keeping its default",
                                             kRtcpSyncNever));
  });
}

}  // namespace

Result<> configure_jitterbuffer(GstElement* webrtcbin, bool live) {
  if (!live) return {};
  gst::set_uint_property(webrtcbin, "latency", kLiveLatencyMs);
  if (!GST_IS_BIN(webrtcbin)) return fail("webrtcbin is not a GstBin");
  gst::Element rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin"));
  if (!rtpbin) return fail("webrtcbin has no internal rtpbin");
  gst::set_uint_property(rtpbin.get(), "latency", kLiveLatencyMs);
  gst::set_bool_property(rtpbin.get(), "drop-on-latency", false);
  // The handler lives as long as the rtpbin and holds nothing.
  g_signal_connect(rtpbin.get(), "new-jitterbuffer", G_CALLBACK(on_new_jitterbuffer), nullptr);
  if (env_text("ZORVEL_RTP_BUFFER_MODE") == "none") {
    gst::set_enum_by_nick(rtpbin.get(), "buffer-mode", "none");
    set_rtcp_sync_never(rtpbin.get());
  }
  return {};
}

void on_new_jitterbuffer(GstElement* /*rtpbin*/, GstElement* jitterbuffer, guint /*session*/,
                         guint /*ssrc*/, gpointer /*user_data*/) {
  if (jitterbuffer == nullptr || !GST_IS_ELEMENT(jitterbuffer)) return;
  gst::set_uint_property(jitterbuffer, "latency", kLiveLatencyMs);
  gst::set_bool_property(jitterbuffer, "do-lost", true);
  gst::set_bool_property(jitterbuffer, "drop-on-latency", false);
  gst::Pad sink(gst_element_get_static_pad(jitterbuffer, "sink"));
  if (!sink) return;
  install_probe(
      sink.get(),
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      jitterbuffer_caps_probe, std::make_unique<gst::WeakRef>(jitterbuffer), weak_ref_destroy);
}

GstPadProbeReturn jitterbuffer_caps_probe(GstPad* /*pad*/, GstPadProbeInfo* info, gpointer data) {
  auto jitterbuffer = static_cast<gst::WeakRef*>(data)->lock();
  if (!jitterbuffer) return GST_PAD_PROBE_OK;
  StreamMedia media = StreamMedia::Undecided;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    if (GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info)) media = media_of_buffer(buffer);
  } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
             event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_CAPS) {
    GstCaps* caps = nullptr;
    gst_event_parse_caps(event, &caps);
    media = media_of_caps(caps);
  }
  if (media == StreamMedia::Undecided) return GST_PAD_PROBE_OK;
  gst::set_bool_property(jitterbuffer.get(), "drop-on-latency", media == StreamMedia::Video);
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace zorvel
