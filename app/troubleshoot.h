#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/firewall.h"
#include "platform/error.h"

namespace zorvel::troubleshoot {

// ---- Check records ----

enum class CheckStatus : uint8_t { Pass = 0, Fail = 1, Inconclusive = 2 };

struct CheckResult {
  std::string_view id;
  CheckStatus status = CheckStatus::Inconclusive;
  std::string detail;
  bool repairable = false;
};

inline constexpr std::string_view kSkipped =
    "Skipped because runtime is unavailable. Repair or update Zorvel, then retry.";
CheckResult skip_result(std::string_view id);

struct TroubleshootReport {
  uint8_t schema = 2;
  std::vector<CheckResult> checks;
};

// One compact JSON object; "repairable" appears only when true.
std::string check_json(const CheckResult& check);
// The whole report as one line, line feed included.
std::string report_json(const TroubleshootReport& report);

// ---- Local checks ----

// The names the GStreamer registry has no factory for, in the order given.
std::vector<std::string_view> missing_factories(std::span<const std::string_view> names);

CheckResult check_runtime();
CheckResult check_capture(bool runtime_ok);
CheckResult check_encoder(bool runtime_ok);
CheckResult check_decoder(bool runtime_ok);
CheckResult check_audio(bool runtime_ok);

// ---- Network checks ----

enum class StunOutcome : uint8_t {
  Reachable = 0,
  DnsTimedOut = 1,
  DnsFailed = 2,
  NoIpv4Address = 3,
  SocketFailed = 4,
  InvalidReplies = 5,
  NoResponse = 6,
};
CheckResult stun_result(StunOutcome outcome);

// The STUN check's result when the setting names no STUN server: WebRTC then uses none either.
inline constexpr std::string_view kStunNotConfigured =
    "No STUN server is configured (ZORVEL_STUN_SERVER is empty); STUN reachability was not "
    "checked.";

struct StunProbeConfig {
  unsigned attempts = 3;
  std::chrono::milliseconds reply_timeout{900};
  std::chrono::milliseconds send_timeout{250};
  std::chrono::milliseconds overall_timeout{3000};
};

using TransactionId = std::array<uint8_t, 12>;
std::array<uint8_t, 20> binding_request(const TransactionId& id);
bool is_binding_success(std::span<const uint8_t> datagram, const TransactionId& id);

// What name resolution gave: addresses in the resolver's order, or how it failed.
struct StunResolution {
  enum class Kind { Addresses, TimedOut, Failed };
  Kind kind = Kind::Failed;
  std::vector<boost::asio::ip::udp::endpoint> endpoints;
};
using StunResolver =
    std::function<boost::asio::awaitable<StunResolution>(std::string host, uint16_t port)>;

// The system resolver on the runtime's blocking pool, given up after 900 ms; IP literals
// resolve to themselves.
boost::asio::awaitable<StunResolution> resolve_stun_host(std::string host, uint16_t port);

// "host:port" of the STUN server that webrtcbin is given too; empty when the setting is.
std::string stun_endpoint();

struct NetworkSettings {
  std::string stun_endpoint = troubleshoot::stun_endpoint();
  StunResolver resolver = resolve_stun_host;
  StunProbeConfig stun;
  std::chrono::milliseconds ice_deadline{std::chrono::seconds(5)};
  firewall::HelperRunner firewall;
};

boost::asio::awaitable<StunOutcome> probe_stun(std::vector<boost::asio::ip::udp::endpoint> targets,
                                               StunProbeConfig config);

boost::asio::awaitable<CheckResult> check_signalling(std::string server);
boost::asio::awaitable<CheckResult> check_stun(const NetworkSettings& settings);
boost::asio::awaitable<CheckResult> check_ice(bool runtime_ok, const NetworkSettings& settings);
boost::asio::awaitable<CheckResult> check_firewall(const NetworkSettings& settings);
CheckResult firewall_result(const firewall::FirewallDiagnosis& diagnosis);

// The four network checks at once; records in the order signalling, stun, ice, firewall.
boost::asio::awaitable<std::array<CheckResult, 4>> run_network_checks(
    std::string server, bool runtime_ok, const NetworkSettings& settings);

// The whole command: nine checks, one JSON line on standard output. Fails only when the report
// cannot be written.
boost::asio::awaitable<Result<>> run(std::string server);

}  // namespace zorvel::troubleshoot
