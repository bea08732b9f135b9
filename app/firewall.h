#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace zorvel::firewall {

// ---- The helper's protocol: one JSON record on its standard output ----

enum class FirewallAction { Inspect, Repair };
std::string_view action_text(FirewallAction action);

struct ProfileFact {
  std::string name;
  bool enabled = false;
  bool block_all_inbound = false;
  bool outbound_block = false;
};

struct AppRuleFact {
  std::string program;
  bool enabled = false;
  std::string action;
  std::string protocol;
  std::vector<std::string> profiles;
  bool restricted = false;
};

struct FirewallFacts {
  std::vector<std::string> active_profiles;
  std::vector<ProfileFact> profiles;
  std::vector<AppRuleFact> app_rules;
  bool managed_origin = false;
};

struct HelperCancelled {
  bool operator==(const HelperCancelled&) const = default;
};
// The helper's own reason word ("exception", "missing-arguments", ...).
struct ScriptFailed {
  std::string reason;
};
// The runner's reason word, one of the kReason texts below.
struct RunnerFailed {
  std::string reason;
};
using HelperOutcome = std::variant<FirewallFacts, HelperCancelled, ScriptFailed, RunnerFailed>;

inline constexpr std::string_view kReasonUntrusted = "system32-unavailable";
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonTruncated = "truncated";
inline constexpr std::string_view kReasonNoExitCode = "no-exit-code";
inline constexpr std::string_view kReasonMalformed = "malformed";
inline constexpr std::string_view kReasonUnexpectedExit = "unexpected-exit";

// Reads the helper's trimmed output as the record the exit code calls for.
std::optional<FirewallFacts> read_facts(std::string_view text);
// "requesterCancelled": true only; anything else is no marker.
bool read_cancelled_marker(std::string_view text);
std::optional<std::string> read_script_error(std::string_view text);

// ---- Running the helper ----

// The process on whose behalf a Repair runs: a descriptor that pins it (process::open_process),
// held by the caller for the whole run, and its id.
struct HelperRequester {
  int process = -1;
  uint32_t process_id = 0;
};

// How the helper is found and bounded. Only tests change these.
struct HelperRunner {
  std::string interpreter = "/bin/sh";
  // The only folders the helper takes tools from; also its PATH.
  std::vector<std::string> trusted_folders{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  uid_t owner = 0;
  std::string script;  // empty: the built-in helper
  std::chrono::milliseconds deadline{std::chrono::seconds(15)};
  // Runs after the interpreter was opened and checked, before it is started.
  std::function<void()> after_check;
};

inline constexpr size_t kHelperOutputCap = 16384;

// The built-in helper script.
std::string_view helper_script();

// The program's own executable with every link resolved.
Result<std::string> canonical_exe_path();

// Runs the helper once, blocking the calling thread for the whole run, and reads back what it
// printed. Nothing it started outlives the call.
HelperOutcome run_firewall_helper(FirewallAction action, const std::string& exe,
                                  std::optional<HelperRequester> requester,
                                  const HelperRunner& runner = {});

// ---- Diagnosis ----

enum class FirewallVerdict : uint8_t { Clear = 0, Blocked = 1, Inconclusive = 2, Unknown = 3 };

struct FirewallDiagnosis {
  std::string detail;
  bool repairable = false;
  FirewallVerdict verdict = FirewallVerdict::Unknown;
};

inline constexpr std::string_view kNoActiveProfile =
    "Could not determine the active network profile.";
inline constexpr std::string_view kUnrecognizedProfile =
    "Firewall diagnostic data reported an unrecognized network profile.";
inline constexpr std::string_view kProfileNotCovered =
    "Firewall diagnostic data did not cover every active network profile.";
inline constexpr std::string_view kFirewallOff =
    "Linux firewall is off for the active network profile.";
inline constexpr std::string_view kManagedPolicy =
    "Managed Linux firewall policy prevents a local Zorvel repair.";
inline constexpr std::string_view kBlockAllInbound =
    "Block all incoming connections is active for the active network profile.";
inline constexpr std::string_view kScopedRule =
    "A scoped local rule blocks Zorvel; it is not automatically repairable.";
inline constexpr std::string_view kLocalRule =
    "A local rule blocks Zorvel on the active network profile.";
inline constexpr std::string_view kOutboundBlock =
    "A default outbound block policy is active for the active network profile.";
inline constexpr std::string_view kNoBlockRule =
    "No matching inbound block rule found for Zorvel on the active network profile.";
inline constexpr std::string_view kNoExePath = "Could not determine the running executable's path.";
inline constexpr std::string_view kUnreadableFacts = "Firewall diagnostic data could not be read.";

bool is_matching_block_rule(const AppRuleFact& rule, std::string_view exe,
                            const std::set<std::string, std::less<>>& active);
FirewallDiagnosis classify_facts(const FirewallFacts& facts, std::string_view exe);
// Never fails: every problem is an Unknown diagnosis.
FirewallDiagnosis inspect_firewall(const HelperRunner& runner = {});

// ---- repair-network ----

struct RepairSettings {
  HelperRunner runner;
  std::string elevator = "/usr/bin/pkexec";
  std::chrono::milliseconds elevation_wait{std::chrono::seconds(55)};
};

// Exit statuses of repair-network.
inline constexpr int kRepaired = 0;
inline constexpr int kNothingToRepair = 2;
inline constexpr int kNotRepairable = 3;
inline constexpr int kElevationDeclined = 4;
inline constexpr int kRepairFailed = 5;
inline constexpr int kRequesterGone = 6;

// Starts the elevated copy through the elevator and waits for it: its exit status, or the
// status that stands for how the elevation failed.
int run_elevated_copy(const RepairSettings& settings, const std::string& exe, pid_t requester,
                      uint64_t requester_created);

int repair_network(bool elevated, std::optional<uint32_t> requester,
                   std::optional<uint64_t> requester_created, const RepairSettings& settings = {});

}  // namespace zorvel::firewall
