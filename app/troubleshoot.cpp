/*
 * Runs the troubleshooting checks and writes their outcome as one JSON report. The runtime check
 * comes first because it initialises GStreamer, and its outcome decides whether the checks that
 * need GStreamer run or are marked as skipped. The signalling, STUN, ICE and firewall checks then
 * run concurrently as coroutines, with blocking work moved off to a pool, and the remaining
 * factory checks follow. Findings become pass, fail or inconclusive entries with a detail text, so
 * a failed check does not make the command itself fail.
 */
#include "app/troubleshoot.h"

#include <fmt/format.h>
#include <glib.h>
#include <gst/gst.h>
#include <netdb.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "app/gst/handles.h"
#include "app/network_diagnostics.h"
#include "app/peer.h"
#include "app/pipeline.h"
#include "app/quality.h"
#include "app/webrtc/negotiation.h"
#include "platform/console.h"
#include "platform/runtime.h"
#include "platform/text.h"
#include "signal/client.h"
#include "signal/json.h"

namespace zorvel::troubleshoot {
namespace {

using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// ---- Factory lists of the local checks ----

constexpr std::array<std::string_view, 6> kRuntimeTransport = {
    "webrtcbin", "nicesrc", "nicesink", "dtlssrtpenc", "dtlssrtpdec", "rtpbin"};
constexpr std::array<std::string_view, 2> kCapture = {"ximagesrc", "videoconvert"};
constexpr std::array<std::string_view, 3> kH265Decode = {"rtph265depay", "h265parse", "avdec_h265"};
constexpr std::array<std::string_view, 3> kH264Decode = {"rtph264depay", "h264parse", "avdec_h264"};
constexpr std::array<std::string_view, 2> kRender = {"overlaycomposition", "ximagesink"};
constexpr std::array<std::string_view, 5> kHostAudio = {"pulsesrc", "audioconvert", "audioresample",
                                                        "opusenc", "rtpopuspay"};
constexpr std::array<std::string_view, 3> kReceiveAudio = {"rtpopusdepay", "opusdec", "volume"};
constexpr std::string_view kAudioSink = "pulsesink";
constexpr std::string_view kAudioSinkFallback = "alsasink";

constexpr auto kSignallingConnectLimit = std::chrono::seconds(3);
constexpr auto kSignallingCloseLimit = std::chrono::seconds(1);
// Counted from the construction of the Lookup in resolve_stun_host, so time spent waiting for a
// free pool thread is included.
constexpr auto kStunResolveLimit = std::chrono::milliseconds(900);
// A longer datagram is cut to this size, and is_binding_success then refuses it if its header
// announces more bytes than arrived.
constexpr size_t kStunReceiveBuffer = 1500;

constexpr std::string_view kSignallingPass =
    "WebSocket handshake succeeded; room join and authentication were not tested.";
constexpr std::string_view kSignallingFailed =
    "Signalling WebSocket handshake failed. Check server URL, connection, DNS or VPN, then retry.";
constexpr std::string_view kSignallingTimedOut =
    "Signalling WebSocket handshake timed out. Check connection, DNS or VPN, then retry.";
constexpr std::string_view kStunEndpointInvalid =
    "Configured STUN endpoint is invalid. Repair or update Zorvel, then retry.";
constexpr std::string_view kFirewallAborted = "Linux connection settings could not be inspected.";

// The repairable flag starts false; firewall_result sets it afterwards where it applies.
CheckResult result(std::string_view id, CheckStatus status, std::string detail) {
  return CheckResult{id, status, std::move(detail), false};
}

// Registered, and its plugin's library loads. The registry keeps a plugin that loaded once even
// when a library it needs has since become unloadable; such a factory is as missing as one
// never installed (webrtcbin, for one, does not survive being handed no DTLS elements).
bool factory_exists(std::string_view name) {
  // The name is copied because GStreamer wants a terminated string, which a string_view does not
  // promise.
  gst::Ptr<GstElementFactory> factory(gst_element_factory_find(std::string(name).c_str()));
  if (!factory) return false;
  gst::Ptr<GstPluginFeature> loaded(gst_plugin_feature_load(GST_PLUGIN_FEATURE(factory.get())));
  return loaded != nullptr;
}

// Sorted byte-wise without repeats once there are two names or more.
std::string sorted_names(std::vector<std::string_view> names) {
  if (names.size() > 1) {
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
  return fmt::format("{}", fmt::join(names, ","));
}

// ---- STUN ----

TransactionId new_transaction_id() {
  // Fills the 12 bytes from three 32-bit random numbers, highest byte first: shifts of 24, 16, 8
  // and 0 turn 0x01020304 into 1, 2, 3, 4.
  TransactionId id{};
  for (size_t word = 0; word < 3; ++word) {
    const uint32_t value = g_random_int();
    for (size_t i = 0; i < 4; ++i) id[word * 4 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
  }
  return id;
}

// "host:port" split at the last colon; the port is decimal, an optional "+" in front.
std::optional<std::pair<std::string, uint16_t>> split_endpoint(std::string_view endpoint) {
  // Splitting at the last colon leaves earlier ones in the host: "a:b:19" gives "a:b" and 19. A
  // colon in front would mean an empty host and is refused.
  const auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto port = parse_decimal<uint16_t>(endpoint.substr(colon + 1));
  if (!port) return std::nullopt;
  return std::pair{std::string(endpoint.substr(0, colon)), *port};
}

// use_tuple returns the wait's error as a value, which is dropped, so a cancelled wait does not
// throw from here. That matters because this is the losing side whenever the work it limits
// finishes first.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  (void)co_await timer.async_wait(use_tuple);
}

}  // namespace

// ---- Records ----

CheckResult skip_result(std::string_view id) {
  return result(id, CheckStatus::Inconclusive, std::string(kSkipped));
}

std::string check_json(const CheckResult& check) {
  std::string out = "{\"id\":";
  json::append_string(out, check.id);
  out += ",\"status\":";
  switch (check.status) {
    case CheckStatus::Pass:
      out += "\"pass\"";
      break;
    case CheckStatus::Fail:
      out += "\"fail\"";
      break;
    // A status other than pass or fail is written as inconclusive, so the field is filled in
    // whatever the value.
    default:
      out += "\"inconclusive\"";
      break;
  }
  out += ",\"detail\":";
  json::append_string(out, check.detail);
  // The key is present only when true; a reader has to take its absence as false.
  if (check.repairable) out += ",\"repairable\":true";
  out += '}';
  return out;
}

std::string report_json(const TroubleshootReport& report) {
  // Doubled braces are fmt's escape for one literal brace. The closing text is appended without
  // fmt, so its brace is single.
  std::string out = fmt::format("{{\"schema\":{},\"checks\":[", report.schema);
  for (size_t i = 0; i < report.checks.size(); ++i) {
    if (i > 0) out += ',';
    out += check_json(report.checks[i]);
  }
  out += "]}\n";
  return out;
}

// ---- Local checks ----

std::vector<std::string_view> missing_factories(std::span<const std::string_view> names) {
  // Keeps the order of the list given, so the message names factories in the order of the
  // constants above.
  std::vector<std::string_view> missing;
  for (const auto name : names) {
    if (!factory_exists(name)) missing.push_back(name);
  }
  return missing;
}

CheckResult check_runtime() {
  // gst_init_check reports a failure, where gst_init would end the process and no report would be
  // written. The error it hands over belongs to the caller and is freed here.
  GError* error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &error)) {
    if (error != nullptr) g_error_free(error);
    return result("runtime", CheckStatus::Fail,
                  "GStreamer runtime could not initialize. Repair or update Zorvel, then retry.");
  }
  auto missing = missing_factories(kRuntimeTransport);
  if (!missing.empty()) {
    return result("runtime", CheckStatus::Fail,
                  fmt::format("Missing runtime factories: {}. Repair or update Zorvel, then retry.",
                              fmt::join(missing, ",")));
  }
  return result("runtime", CheckStatus::Pass,
                "Runtime and WebRTC transport factories are available for checks.");
}

CheckResult check_capture(bool runtime_ok) {
  if (!runtime_ok) return skip_result("capture");
  auto missing = missing_factories(kCapture);
  if (!missing.empty()) {
    return result("capture", CheckStatus::Fail,
                  fmt::format("Missing capture factories: {}. Repair or update Zorvel, then retry.",
                              fmt::join(missing, ",")));
  }
  return result("capture", CheckStatus::Pass,
                "Capture factories are available; no capture was started.");
}

CheckResult check_encoder(bool runtime_ok) {
  if (!runtime_ok) return skip_result("encoder");
  auto choice = select_zero_copy_encoder(std::nullopt);
  if (!choice) {
    return result("encoder", CheckStatus::Fail,
                  "No compatible zero-copy encoder found. Update GPU drivers, update Zorvel, or "
                  "try another PC.");
  }
  const EncoderAdapter& encoder = **choice;
  // An encoder alone cannot send anything, so the parser and payloader that go with its codec are
  // looked up with it. A gap in this chain fails the check even though an encoder was selected.
  const std::array<std::string_view, 3> chain = {encoder.factory, parser_for(encoder.codec),
                                                 payloader_factory(encoder.codec)};
  const std::string_view codec = codec_printed(encoder.codec);
  auto missing = missing_factories(chain);
  if (!missing.empty()) {
    return result(
        "encoder", CheckStatus::Fail,
        fmt::format("Selected {} via {}, but missing {}. Repair/update Zorvel; update GPU "
                    "drivers or try another PC.",
                    codec, encoder.factory, fmt::join(missing, ",")));
  }
  return result("encoder", CheckStatus::Pass,
                fmt::format("Auto-selected {} via {}; parser/payloader present. Availability only, "
                            "no encode run.",
                            codec, encoder.factory));
}

CheckResult check_decoder(bool runtime_ok) {
  if (!runtime_ok) return skip_result("decoder");
  auto h265 = missing_factories(kH265Decode);
  auto h264 = missing_factories(kH264Decode);
  auto render = missing_factories(kRender);
  if (h265.empty() && h264.empty() && render.empty()) {
    return result("decoder", CheckStatus::Pass,
                  "H265/H264 decode and presentation factories are available; no decode/display "
                  "output was run.");
  }
  // Only the loss of both codecs is a failure. With H265 incomplete but H264 complete, or with
  // only a render factory missing, the result is inconclusive.
  const CheckStatus status =
      !h265.empty() && !h264.empty() ? CheckStatus::Fail : CheckStatus::Inconclusive;
  auto state = [](const auto& missing) { return missing.empty() ? "ready" : "missing"; };
  // The three lists are merged so that the message has one sorted run of names, while the state
  // words before it still tell which group is affected.
  std::vector<std::string_view> all = h265;
  all.insert(all.end(), h264.begin(), h264.end());
  all.insert(all.end(), render.begin(), render.end());
  return result("decoder", status,
                fmt::format("H265:{} H264:{} Render:{}; missing {}. Repair/update Zorvel; update "
                            "GPU drivers or try another PC for codec support.",
                            state(h265), state(h264), state(render), sorted_names(std::move(all))));
}

CheckResult check_audio(bool runtime_ok) {
  if (!runtime_ok) return skip_result("audio");
  auto missing = missing_factories(kHostAudio);
  auto receive = missing_factories(kReceiveAudio);
  missing.insert(missing.end(), receive.begin(), receive.end());
  // One of the two sinks is enough. When neither is there, both names go into the list, since
  // installing either would do.
  const bool sink = factory_exists(kAudioSink) || factory_exists(kAudioSinkFallback);
  if (missing.empty() && sink) {
    return result("audio", CheckStatus::Pass,
                  "Host and receive audio factories are available with a PulseAudio or ALSA sink; "
                  "no audio output was played.");
  }
  if (!sink) {
    missing.push_back(kAudioSink);
    missing.push_back(kAudioSinkFallback);
  }
  return result("audio", CheckStatus::Fail,
                fmt::format("Missing audio factories: {}. Repair or update Zorvel, then retry.",
                            sorted_names(std::move(missing))));
}

// ---- Signalling ----

asio::awaitable<CheckResult> check_signalling(std::string server) {
  // With the limit at 3 seconds, the client's own deadline becomes 4, so the sleep below wins a
  // connection that hangs and the message says timed out rather than failed.
  SignalClientOptions options;
  // The client's own bound only backs up the check's limit, which decides.
  options.connect_deadline = kSignallingConnectLimit + std::chrono::seconds(1);
  // Whichever side finishes first cancels the other. Index 0 holds the connection's result, which
  // may still be an error, and index 1 means that the limit passed.
  auto connected = co_await (SignalClient::connect(std::move(server), options) ||
                             sleep_for(kSignallingConnectLimit));
  if (connected.index() == 1) {
    co_return result("signalling", CheckStatus::Fail, std::string(kSignallingTimedOut));
  }
  auto& client = std::get<0>(connected);
  if (!client) co_return result("signalling", CheckStatus::Fail, std::string(kSignallingFailed));
  (void)co_await (SignalClient::close(std::move(*client)) || sleep_for(kSignallingCloseLimit));
  co_return result("signalling", CheckStatus::Pass, std::string(kSignallingPass));
}

// ---- STUN ----

CheckResult stun_result(StunOutcome outcome) {
  switch (outcome) {
    case StunOutcome::Reachable:
      return result("stun", CheckStatus::Pass,
                    "STUN server reachability succeeded over IPv4; friend connectivity is still "
                    "untested.");
    case StunOutcome::DnsTimedOut:
      return result("stun", CheckStatus::Fail,
                    "IPv4 STUN DNS timed out. Check DNS, VPN or network path, then retry.");
    case StunOutcome::DnsFailed:
      return result("stun", CheckStatus::Fail,
                    "IPv4 STUN DNS failed. Check DNS, VPN or network path, then retry.");
    case StunOutcome::NoIpv4Address:
      return result("stun", CheckStatus::Inconclusive,
                    "STUN DNS returned no IPv4 address. Check DNS/network setup, then retry.");
    case StunOutcome::SocketFailed:
      return result("stun", CheckStatus::Fail,
                    "IPv4 STUN UDP socket failed. Check connection, VPN or network path, then "
                    "retry.");
    case StunOutcome::InvalidReplies:
      return result("stun", CheckStatus::Fail,
                    "IPv4 STUN replies were invalid. Retry; if it persists, check VPN/network "
                    "path.");
    // Leaves the switch for the return below, which also serves a value outside the enumeration.
    case StunOutcome::NoResponse:
      break;
  }
  return result("stun", CheckStatus::Inconclusive,
                "No valid IPv4 STUN response before deadline. Check connection, DNS or VPN, then "
                "retry.");
}

std::string stun_endpoint() { return stun_server_setting().value_or(""); }

// Turns a host into endpoints within kStunResolveLimit. getaddrinfo cannot be interrupted, so it
// runs on a pool thread while the coroutine waits on a timer that the finished lookup cancels;
// whether an answer was stored then decides the result.
asio::awaitable<StunResolution> resolve_stun_host(std::string host, uint16_t port) {
  using Kind = StunResolution::Kind;
  // A host that is already a numeric address needs no lookup and skips the pool.
  boost::system::error_code literal_error;
  const auto literal = asio::ip::make_address(host, literal_error);
  if (!literal_error) co_return StunResolution{Kind::Addresses, {udp::endpoint(literal, port)}};

  // The lookup runs on the blocking pool and may finish after the check gave up on it; what it
  // shares with the check lives until both are done with it.
  struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : timer(executor, kStunResolveLimit) {}
    std::mutex mutex;
    std::optional<StunResolution> answer;
    asio::steady_timer timer;
  };
  auto executor = co_await asio::this_coro::executor;
  auto lookup = std::make_shared<Lookup>(executor);
  auto& context = asio::query(executor, asio::execution::context);
  // Everything is captured by value, because this job can outlive the coroutine's frame when the
  // lookup takes longer than the limit.
  asio::post(asio::use_service<BlockingPool>(context).pool(), [lookup, host, port, executor] {
    addrinfo hints{};
    // IPv6 addresses are asked for as well, so that check_stun can tell a host without an IPv4
    // address from a lookup that failed.
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    StunResolution answer;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) == 0) {
      answer.kind = Kind::Addresses;
      for (auto* item = found; item != nullptr; item = item->ai_next) {
        udp::endpoint endpoint;
        // Guards the raw copy below: an address larger than the endpoint's storage is left out.
        if (item->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), item->ai_addr, item->ai_addrlen);
        endpoint.resize(item->ai_addrlen);
        answer.endpoints.push_back(endpoint);
      }
      ::freeaddrinfo(found);
    }
    {
      // The answer is stored before the cancel is posted, so a coroutine woken by that cancel
      // finds it.
      std::lock_guard lock(lookup->mutex);
      lookup->answer = std::move(answer);
    }
    // The cancel is posted to the check's executor because a timer must not be used from two
    // threads at once. The captured pointer keeps the timer alive even if the check has already
    // returned.
    asio::post(executor, [lookup] { lookup->timer.cancel(); });
  });
  (void)co_await lookup->timer.async_wait(use_tuple);
  std::lock_guard lock(lookup->mutex);
  // The stored answer decides, not the reason the timer ended, so an answer that arrives just as
  // the limit passes is still used.
  if (!lookup->answer) co_return StunResolution{Kind::TimedOut, {}};
  co_return std::move(*lookup->answer);
}

// Sends up to config.attempts binding requests and stops at the first valid reply. Failures on the
// way are only remembered, and they choose the outcome once the attempts or the overall time run
// out.
asio::awaitable<StunOutcome> probe_stun(std::vector<udp::endpoint> targets,
                                        StunProbeConfig config) {
  if (targets.empty()) co_return StunOutcome::NoIpv4Address;
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + config.overall_timeout;
  bool saw_socket_failure = false;
  bool saw_invalid_reply = false;
  std::array<uint8_t, kStunReceiveBuffer> buffer{};
  for (unsigned attempt = 0; attempt < config.attempts; ++attempt) {
    if (Clock::now() >= deadline) break;
    // Attempts take turns over the addresses: with two targets and three attempts the order is 0,
    // 1, 0. A failed attempt uses up its turn, so the next one tries another address if there is
    // one.
    const auto& target = targets[attempt % targets.size()];
    // A new socket for each attempt gets its own local port, so a late reply to an earlier attempt
    // does not reach this one.
    udp::socket socket(executor);
    boost::system::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) socket.bind(udp::endpoint(udp::v4(), 0), ec);
    // Connecting a UDP socket sends nothing. It makes the kernel deliver only datagrams from this
    // target and report its ICMP errors on the socket.
    if (!ec) socket.connect(target, ec);
    if (ec) {
      saw_socket_failure = true;
      continue;
    }
    const auto request = binding_request(new_transaction_id());
    // Reads the identifier back from bytes 8 to 19 of the request, so the reply is compared with
    // exactly what was sent.
    const auto id = [&] {
      TransactionId out{};
      std::copy(request.begin() + 8, request.end(), out.begin());
      return out;
    }();
    asio::steady_timer send_timer(executor, config.send_timeout);
    auto sent = co_await (socket.async_send(asio::buffer(request), use_tuple) ||
                          send_timer.async_wait(use_tuple));
    // Index 1 means that the send did not finish in time; otherwise the first tuple element is the
    // send's error. Both count as a socket failure.
    if (sent.index() == 1 || std::get<0>(std::get<0>(sent))) {
      saw_socket_failure = true;
      continue;
    }
    // The wait ends at the window's end exactly: a wait rounded down would wake just before it
    // and start one more attempt.
    const auto sent_at = Clock::now();
    if (sent_at >= deadline) break;
    buffer.fill(0);
    // The wait is capped by the overall deadline: with 200 ms left and a reply timeout of 500 ms
    // it lasts 200 ms.
    asio::steady_timer reply_timer(executor, std::min(deadline, sent_at + config.reply_timeout));
    auto received = co_await (socket.async_receive(asio::buffer(buffer), use_tuple) ||
                              reply_timer.async_wait(use_tuple));
    // Silence sets neither flag, so if that is all that happens the outcome is NoResponse.
    if (received.index() == 1) continue;
    auto [receive_error, size] = std::get<0>(received);
    // On a connected UDP socket an ICMP "port unreachable" shows up here as a receive error.
    if (receive_error) {
      saw_socket_failure = true;
    } else if (is_binding_success(std::span<const uint8_t>(buffer.data(), size), id)) {
      co_return StunOutcome::Reachable;
    } else {
      // One datagram is read per attempt. After an invalid one the loop goes straight to a new
      // request instead of waiting out the window.
      saw_invalid_reply = true;
    }
  }
  // An invalid reply outranks a socket failure because it shows that something did answer, even if
  // other attempts could not be sent.
  if (saw_invalid_reply) co_return StunOutcome::InvalidReplies;
  if (saw_socket_failure) co_return StunOutcome::SocketFailed;
  co_return StunOutcome::NoResponse;
}

asio::awaitable<CheckResult> check_stun(const NetworkSettings& settings) {
  // The setting's empty text means no STUN server at all, for WebRTC as well: nothing to reach.
  if (settings.stun_endpoint.empty()) {
    co_return result("stun", CheckStatus::Inconclusive, std::string(kStunNotConfigured));
  }
  auto endpoint = split_endpoint(settings.stun_endpoint);
  if (!endpoint) co_return result("stun", CheckStatus::Fail, std::string(kStunEndpointInvalid));
  auto resolved = co_await settings.resolver(endpoint->first, endpoint->second);
  if (resolved.kind == StunResolution::Kind::TimedOut)
    co_return stun_result(StunOutcome::DnsTimedOut);
  if (resolved.kind == StunResolution::Kind::Failed) co_return stun_result(StunOutcome::DnsFailed);
  // probe_stun opens IPv4 sockets, so other addresses are dropped first, keeping the resolver's
  // order.
  std::vector<udp::endpoint> ipv4;
  std::ranges::copy_if(resolved.endpoints, std::back_inserter(ipv4),
                       [](const udp::endpoint& e) { return e.address().is_v4(); });
  if (ipv4.empty()) co_return stun_result(StunOutcome::NoIpv4Address);
  co_return stun_result(co_await probe_stun(std::move(ipv4), settings.stun));
}

// ---- ICE ----

asio::awaitable<CheckResult> check_ice(bool runtime_ok, const NetworkSettings& settings) {
  if (!runtime_ok) co_return skip_result("ice");
  const std::string url =
      settings.stun_endpoint.empty() ? std::string() : "stun://" + settings.stun_endpoint;
  const auto deadline = settings.ice_deadline;
  // Only references go into the blocking job: it ends before this frame does.
  const auto probe = co_await run_blocking(
      [&url, deadline] { return network_diagnostics::probe_ice_gathering(url, deadline); });
  const auto& c = probe.counts;
  // Adds in 64 bits and stops at UINT32_MAX, so huge counts cannot wrap round to a total of 0 and
  // turn a pass into a failure.
  auto add = [](uint32_t a, uint32_t b) {
    const uint64_t sum = uint64_t{a} + b;
    return static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  };
  // The total is taken over the four candidate types. The udp, tcp, ipv4 and ipv6 figures are
  // printed but not added, and prflx and relay show up only through the total.
  const uint32_t total = add(add(add(c.host, c.srflx), c.prflx), c.relay);
  // A pass needs both a completed gathering and at least one candidate. Completing with none is a
  // failure, while a timeout is inconclusive even if some candidates were found.
  CheckStatus status = CheckStatus::Fail;
  if (probe.outcome == network_diagnostics::IceProbeOutcome::Complete && total >= 1) {
    status = CheckStatus::Pass;
  } else if (probe.outcome == network_diagnostics::IceProbeOutcome::TimedOut) {
    status = CheckStatus::Inconclusive;
  }
  std::string summary =
      fmt::format("outcome={} total={} udp={} tcp={} ipv4={} ipv6={} host={} srflx={}",
                  network_diagnostics::outcome_text(probe.outcome), total, c.udp, c.tcp, c.ipv4,
                  c.ipv6, c.host, c.srflx);
  // Cut before the closing remark is added, so that remark stays whole.
  if (summary.size() > 240) summary.resize(240);
  co_return result("ice", status, summary + "; peer connectivity untested.");
}

// ---- Firewall ----

CheckResult firewall_result(const firewall::FirewallDiagnosis& diagnosis) {
  using firewall::FirewallVerdict;
  CheckStatus status = CheckStatus::Inconclusive;
  if (diagnosis.verdict == FirewallVerdict::Clear) status = CheckStatus::Pass;
  if (diagnosis.verdict == FirewallVerdict::Blocked) status = CheckStatus::Fail;
  CheckResult out = result("firewall", status, diagnosis.detail);
  // A repair is offered only for a blocked verdict, even if the diagnosis sets its flag with
  // another one.
  out.repairable = diagnosis.verdict == FirewallVerdict::Blocked && diagnosis.repairable;
  return out;
}

// An exception from the inspection becomes an empty diagnosis inside the job, and the outer
// handler does the same for a failure of run_blocking itself. Either way the check reports
// inconclusive instead of throwing into run_network_checks, where it would take the other checks
// down.
asio::awaitable<CheckResult> check_firewall(const NetworkSettings& settings) {
  std::optional<firewall::FirewallDiagnosis> diagnosis;
  try {
    diagnosis = co_await run_blocking([&settings]() -> std::optional<firewall::FirewallDiagnosis> {
      try {
        return firewall::inspect_firewall(settings.firewall);
      } catch (...) {
        return std::nullopt;
      }
    });
  } catch (...) {
  }
  if (!diagnosis)
    co_return result("firewall", CheckStatus::Inconclusive, std::string(kFirewallAborted));
  co_return firewall_result(*diagnosis);
}

asio::awaitable<std::array<CheckResult, 4>> run_network_checks(std::string server, bool runtime_ok,
                                                               const NetworkSettings& settings) {
  // The && operator starts all four checks together and waits for them, so the time taken is about
  // that of the slowest. Results come in operand order, not in order of completion, so the names
  // on the left must match the calls. An exception that leaves one check cancels the others.
  auto [signalling, stun, ice, firewall] =
      co_await (check_signalling(std::move(server)) && check_stun(settings) &&
                check_ice(runtime_ok, settings) && check_firewall(settings));
  co_return std::array<CheckResult, 4>{std::move(signalling), std::move(stun), std::move(ice),
                                       std::move(firewall)};
}

asio::awaitable<Result<>> run(std::string server) {
  TroubleshootReport report;
  // Must come before anything that looks up a factory, since GStreamer has to be initialised
  // first.
  CheckResult runtime = check_runtime();
  const bool runtime_ok = runtime.status == CheckStatus::Pass;
  // The checks take this by reference, so it has to stay in this frame until they have all
  // finished.
  const NetworkSettings settings;
  auto network = co_await run_network_checks(std::move(server), runtime_ok, settings);
  // The order of these calls is the order of the report: runtime, the four factory checks, then
  // signalling, STUN, ICE and firewall, although the network checks have already run.
  report.checks.push_back(std::move(runtime));
  report.checks.push_back(check_capture(runtime_ok));
  report.checks.push_back(check_encoder(runtime_ok));
  report.checks.push_back(check_decoder(runtime_ok));
  report.checks.push_back(check_audio(runtime_ok));
  for (auto& check : network) report.checks.push_back(std::move(check));
  // Failing to write the report is the one error returned here; failed checks still end in
  // success.
  if (!console::out_write(report_json(report))) {
    co_return fail("could not write the troubleshooting report");
  }
  co_return Result<>{};
}

}  // namespace zorvel::troubleshoot
