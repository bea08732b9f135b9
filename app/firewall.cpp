/*
 * Runs a shell helper under strict bounds, turns its JSON record into a firewall diagnosis, and on
 * request repairs a blocking rule through an elevated copy of the program. run_firewall_helper
 * checks the interpreter and folders, exchange moves the script and output through pipes, and
 * interpret reduces the finished run to one outcome. classify_facts then judges the facts by a
 * fixed order of precedence. A repair inspects first without privileges, starts the copy with the
 * caller's pid and start time, and the copy inspects again before it changes anything.
 */
#include "app/firewall.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <thread>

#include "app/firewall_helper_script.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "signal/json.h"

namespace zorvel::firewall {
namespace {

using Clock = std::chrono::steady_clock;

// Pause between looks at the helper while it runs.
constexpr auto kWaitPause = std::chrono::milliseconds(20);
// How long the output pipes may stay open after the helper's group has ended: only something
// that left the group can hold them, and its output is not waited for.
constexpr auto kPipeDrainLimit = std::chrono::seconds(2);
// Four full reads of this size reach kHelperOutputCap; one more byte marks the stream as
// truncated.
constexpr size_t kPipeReadSize = 4096;

// ---- Reading the helper's records ----

// The members named by `keys`, each present exactly once; other members are skipped.
template <size_t N>
std::optional<std::array<const json::Value*, N>> members_once(
    const json::Value& value, const std::array<std::string_view, N>& keys) {
  // The pointers handed back point into `value`, in the order of `keys`, so the parsed record must
  // outlive them.
  const auto* object = value.object();
  if (object == nullptr) return std::nullopt;
  std::array<const json::Value*, N> found{};
  for (const auto& member : *object) {
    for (size_t i = 0; i < N; ++i) {
      if (member.key != keys[i]) continue;
      // A repeated key refuses the whole record, so neither the first nor the last value silently
      // wins.
      if (found[i] != nullptr) return std::nullopt;
      found[i] = &member.value;
    }
  }
  for (const auto* item : found) {
    if (item == nullptr) return std::nullopt;
  }
  return found;
}

// Accepts a JSON boolean only: the number 1 or the string "true" gives nothing, which makes the
// record unreadable.
std::optional<bool> boolean(const json::Value* value) {
  const auto* b = std::get_if<bool>(&value->data);
  return b != nullptr ? std::optional<bool>(*b) : std::nullopt;
}

std::optional<std::string> text(const json::Value* value) {
  const auto* s = value->string();
  return s != nullptr ? std::optional<std::string>(*s) : std::nullopt;
}

// One element that is not a string refuses the whole list, while an empty array is a valid, empty
// list.
std::optional<std::vector<std::string>> texts(const json::Value* value) {
  const auto* array = value->array();
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : *array) {
    auto s = text(&item);
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  return out;
}

std::optional<ProfileFact> read_profile(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "enabled", "blockAllInbound",
                                                            "outboundBlock"};
  auto m = members_once(value, kKeys);
  if (!m) return std::nullopt;
  auto name = text((*m)[0]);
  auto enabled = boolean((*m)[1]);
  auto block_all = boolean((*m)[2]);
  auto outbound = boolean((*m)[3]);
  // These tests ask whether a value was read, not what it is: an `enabled` of false is present and
  // passes.
  if (!name || !enabled || !block_all || !outbound) return std::nullopt;
  return ProfileFact{std::move(*name), *enabled, *block_all, *outbound};
}

// The indexes below follow the order of kKeys, so a key added or moved there must be matched here.
std::optional<AppRuleFact> read_rule(const json::Value& value) {
  static constexpr std::array<std::string_view, 6> kKeys = {"program",  "enabled",  "action",
                                                            "protocol", "profiles", "restricted"};
  auto m = members_once(value, kKeys);
  if (!m) return std::nullopt;
  auto program = text((*m)[0]);
  auto enabled = boolean((*m)[1]);
  auto action = text((*m)[2]);
  auto protocol = text((*m)[3]);
  auto profiles = texts((*m)[4]);
  auto restricted = boolean((*m)[5]);
  if (!program || !enabled || !action || !protocol || !profiles || !restricted) return std::nullopt;
  return AppRuleFact{std::move(*program),  *enabled,   std::move(*action), std::move(*protocol),
                     std::move(*profiles), *restricted};
}

// Reads an array through `read` and gives up at the first bad item, so a diagnosis is not built on
// a partial list of profiles or rules.
template <class T, class Read>
std::optional<std::vector<T>> records(const json::Value* value, Read read) {
  const auto* array = value->array();
  if (array == nullptr) return std::nullopt;
  std::vector<T> out;
  for (const auto& item : *array) {
    auto record = read(item);
    if (!record) return std::nullopt;
    out.push_back(std::move(*record));
  }
  return out;
}

// Demands an object at the top level; a bare array or string is refused even when it is valid
// JSON.
std::optional<json::Value> parse_record(std::string_view text) {
  auto value = json::parse(text);
  if (!value || value->object() == nullptr) return std::nullopt;
  return std::move(*value);
}

// ---- The run ----

struct CapturedStream {
  process::OwnedFd pipe;
  // Holds at most kHelperOutputCap bytes; read_available computes the free room by subtraction and
  // relies on that.
  std::string kept;
  bool truncated = false;
  // Set at end of file or on a read error, together with closing the pipe.
  bool ended = false;
};

struct HelperRun {
  // Set when the requester ended, the deadline passed or waiting on the child failed.
  bool stopped = false;
  bool script_written = false;
  bool out_complete = false;
  bool err_complete = false;
  bool out_truncated = false;
  bool err_truncated = false;
  // Stays empty when the run was stopped, or when the helper ended without an exit code.
  std::optional<int> exit_code;
  std::string out;
};

// Reads until the pipe is empty for now or ended. The descriptor has to be non-blocking, or the
// loop would hang here and the deadline would go unchecked.
void read_available(CapturedStream& stream) {
  std::array<char, kPipeReadSize> chunk;
  while (!stream.ended) {
    const ssize_t n = ::read(stream.pipe.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      stream.ended = true;
      stream.pipe.reset();
      return;
    }
    // With 14000 bytes kept and 4096 read, room is 2384: that much is appended, 1712 bytes are
    // dropped and the stream counts as truncated. Once the cap is reached, room is 0 and later
    // reads append nothing.
    const size_t room = kHelperOutputCap - stream.kept.size();
    const size_t take = std::min(room, static_cast<size_t>(n));
    stream.kept.append(chunk.data(), take);
    // Bytes past the cap are read and dropped, so that the helper never blocks on a full pipe.
    if (take < static_cast<size_t>(n)) stream.truncated = true;
  }
}

// Feeds the script, drains both output streams and watches the helper, the requester and the
// deadline until the helper ends or is stopped; then ends its group and collects what is left.
void exchange(process::PipedChild& child, std::string_view script, Clock::time_point deadline,
              const std::optional<HelperRequester>& requester, HelperRun& run) {
  // The pipes are moved out of the child so that closing them is decided here, stream by stream.
  CapturedStream out{std::move(child.stdout_pipe)};
  CapturedStream err{std::move(child.stderr_pipe)};
  process::OwnedFd input = std::move(child.stdin_pipe);
  size_t written = 0;
  bool writing = true;

  // One bounded round of input and output. Streams that have ended are left out, so an item's
  // position varies and `role` records which stream it stands for: 0 output, 1 errors, 2 script.
  auto poll_once = [&](std::chrono::milliseconds timeout) {
    std::array<pollfd, 3> items{};
    nfds_t count = 0;
    std::array<int, 3> role{};
    if (!out.ended) items[count] = {out.pipe.get(), POLLIN, 0}, role[count++] = 0;
    if (!err.ended) items[count] = {err.pipe.get(), POLLIN, 0}, role[count++] = 1;
    if (writing) items[count] = {input.get(), POLLOUT, 0}, role[count++] = 2;
    // With no pipe left to poll, sleeping keeps the caller's loop from spinning while the helper
    // still runs.
    if (count == 0) {
      std::this_thread::sleep_for(timeout);
      return;
    }
    // A timeout and a failed or interrupted poll are treated alike: the caller looks at the helper
    // again and comes back.
    if (::poll(items.data(), count, static_cast<int>(timeout.count())) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      if (items[i].revents == 0) continue;
      if (role[i] == 0) read_available(out);
      if (role[i] == 1) read_available(err);
      if (role[i] == 2) {
        auto [n, error] = process::write_some_quietly(input.get(), script.substr(written));
        written += n;
        if (written == script.size() || error != 0 || (items[i].revents & (POLLERR | POLLHUP))) {
          // Writing also ends on an error or when the helper closed its input. The script counts
          // as written only if its last byte went out, and interpret refuses the output of a run
          // where it did not.
          run.script_written = written == script.size();
          writing = false;
          input.reset();  // the end of input lets "sh -s" finish
        }
      }
    }
  };

  auto requester_gone = [&] { return requester && !process::process_running(requester->process); };
  for (;;) {
    if (requester_gone()) {
      run.stopped = true;
      break;
    }
    // A failed result means the child cannot be watched any longer; an empty status inside a good
    // result means it is still running.
    auto status = child.child.try_wait();
    if (!status) {
      run.stopped = true;
      break;
    }
    if (*status) {
      run.exit_code = (*status)->code;
      break;
    }
    // Checked after the exit status, so a helper that has already ended is not reported as timed
    // out.
    if (Clock::now() >= deadline) {
      run.stopped = true;
      break;
    }
    // Wakes early when a pipe is ready; otherwise the requester, the child and the deadline are
    // looked at again after 20 ms.
    poll_once(kWaitPause);
  }
  // Ends the helper and everything left in its group.
  child.child.kill_and_reap();
  input.reset();
  const auto drain_until = Clock::now() + kPipeDrainLimit;
  // The helper may have exited with output still in the pipes, so both are read on to their end,
  // within the drain limit.
  while ((!out.ended || !err.ended) && Clock::now() < drain_until) {
    poll_once(std::chrono::milliseconds(1));
  }
  run.out_complete = out.ended;
  run.err_complete = err.ended;
  run.out_truncated = out.truncated;
  run.err_truncated = err.truncated;
  // The text of the error stream is not passed on; just its complete and truncated flags affect
  // the outcome.
  run.out = std::move(out.kept);
}

// The order matters: cancellation outranks every other result, and the exit code is consulted only
// once the run is known to be whole.
HelperOutcome interpret(const HelperRun& run, bool cancelled) {
  if (cancelled) return HelperCancelled{};
  // A child that could not be waited for has `stopped` set too and is reported with this same
  // reason.
  if (run.stopped) return RunnerFailed{std::string(kReasonTimeout)};
  // A helper that could not be started leaves the run at its defaults, with script_written false,
  // and so ends here as well.
  if (!run.script_written || !run.out_complete || !run.err_complete || run.out_truncated ||
      run.err_truncated) {
    return RunnerFailed{std::string(kReasonTruncated)};
  }
  if (!run.exit_code) return RunnerFailed{std::string(kReasonNoExitCode)};
  if (!valid_utf8(run.out)) return RunnerFailed{std::string(kReasonMalformed)};
  const std::string_view output = trim_white_space(run.out);
  // Exit code 1 calls for an error record. With code 0 the output must be either the facts or the
  // cancellation marker, and anything else is malformed.
  if (*run.exit_code == 1) {
    if (auto reason = read_script_error(output)) return ScriptFailed{std::move(*reason)};
    return RunnerFailed{std::string(kReasonMalformed)};
  }
  if (*run.exit_code != 0) return RunnerFailed{std::string(kReasonUnexpectedExit)};
  if (auto facts = read_facts(output)) return std::move(*facts);
  if (read_cancelled_marker(output)) return HelperCancelled{};
  return RunnerFailed{std::string(kReasonMalformed)};
}

FirewallDiagnosis diagnosis(FirewallVerdict verdict, std::string_view detail,
                            bool repairable = false) {
  return FirewallDiagnosis{std::string(detail), repairable, verdict};
}

}  // namespace

// The returned word is what the script receives in ZORVEL_FW_ACTION, so it is part of the protocol
// and not just display text.
std::string_view action_text(FirewallAction action) {
  return action == FirewallAction::Inspect ? "Inspect" : "Repair";
}

// All four members must be present once and well formed. Empty lists are accepted here;
// classify_facts decides what a missing active profile means.
std::optional<FirewallFacts> read_facts(std::string_view text) {
  auto value = parse_record(text);
  if (!value) return std::nullopt;
  static constexpr std::array<std::string_view, 4> kKeys = {"activeProfiles", "profiles",
                                                            "appRules", "managedOrigin"};
  auto m = members_once(*value, kKeys);
  if (!m) return std::nullopt;
  auto active = texts((*m)[0]);
  auto profiles = records<ProfileFact>((*m)[1], read_profile);
  auto rules = records<AppRuleFact>((*m)[2], read_rule);
  auto managed = boolean((*m)[3]);
  if (!active || !profiles || !rules || !managed) return std::nullopt;
  return FirewallFacts{std::move(*active), std::move(*profiles), std::move(*rules), *managed};
}

bool read_cancelled_marker(std::string_view text) {
  auto value = parse_record(text);
  if (!value) return false;
  static constexpr std::array<std::string_view, 1> kKeys = {"requesterCancelled"};
  auto m = members_once(*value, kKeys);
  // Comparing with an optional true rejects both a false marker and one that is not a boolean.
  return m && boolean((*m)[0]) == std::optional<bool>(true);
}

std::optional<std::string> read_script_error(std::string_view text) {
  auto value = parse_record(text);
  if (!value) return std::nullopt;
  static constexpr std::array<std::string_view, 1> kKeys = {"error"};
  auto m = members_once(*value, kKeys);
  if (!m) return std::nullopt;
  // Qualified because the parameter `text` hides the function of that name.
  return firewall::text((*m)[0]);
}

std::string_view helper_script() { return kFirewallHelperScript; }

// Resolves the kernel's link to the running executable. The result is the path that rules are
// compared with and the one the elevator is told to start.
Result<std::string> canonical_exe_path() {
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) return fail(os_error(errno));
  return std::string(resolved);
}

// Refuses an untrusted setup before anything is started, then spawns the helper, exchanges data
// with it and interprets the run. A requester's descriptor is borrowed and must stay open until
// this returns.
HelperOutcome run_firewall_helper(FirewallAction action, const std::string& exe,
                                  std::optional<HelperRequester> requester,
                                  const HelperRunner& runner) {
  auto requester_gone = [&] { return requester && !process::process_running(requester->process); };
  // The interpreter and every folder its tools come from must be the system's own: a file that
  // another user may change could run as us, or as root in an elevated repair.
  for (const auto& folder : runner.trusted_folders) {
    if (!process::check_trusted_folder(folder, runner.owner)) {
      return RunnerFailed{std::string(kReasonUntrusted)};
    }
  }
  // The helper is spawned from this open descriptor, so the file that was checked is the one used
  // even if the path is changed afterwards.
  auto program = process::open_trusted_program(runner.interpreter, runner.owner);
  if (!program || runner.trusted_folders.empty())
    return RunnerFailed{std::string(kReasonUntrusted)};
  if (runner.after_check) runner.after_check();

  // Joined in search order, by default "/usr/sbin:/usr/bin:/sbin:/bin".
  std::string folders;
  for (const auto& folder : runner.trusted_folders) {
    if (!folders.empty()) folders += ':';
    folders += folder;
  }
  // Built from nothing, so that no inherited variable can steer the shell or its tools.
  std::vector<std::string> env{
      fmt::format("ZORVEL_FW_ACTION={}", action_text(action)),
      "ZORVEL_FW_EXE=" + exe,
      "ZORVEL_FW_SYSTEM32=" + folders,
      "PATH=" + folders,
      "LC_ALL=C",
  };
  // An Inspect run is not told about a requester, since it has nothing to call off.
  if (action == FirewallAction::Repair && requester) {
    env.push_back(fmt::format("ZORVEL_FW_REQUESTER_PID={}", requester->process_id));
  }
  const auto deadline = Clock::now() + runner.deadline;
  const std::string_view script = runner.script.empty() ? helper_script() : runner.script;

  HelperRun run;
  // Nothing is started for a requester that has already ended; the check below then reports the
  // run as cancelled.
  if (!requester_gone()) {
    // "-s" makes the shell read the script from its standard input, which exchange feeds.
    auto child = process::spawn_piped(program->get(), {runner.interpreter, "-s"}, env, "/");
    if (child) exchange(*child, script, deadline, requester, run);
  }
  // The requester is looked at once more, so one that ended during the run gives HelperCancelled
  // whatever the helper printed.
  return interpret(run, requester_gone());
}

bool is_matching_block_rule(const AppRuleFact& rule, std::string_view exe,
                            const std::set<std::string, std::less<>>& active) {
  if (!rule.enabled) return false;
  if (rule.action != "Block") return false;
  if (rule.protocol != "TCP" && rule.protocol != "UDP" && rule.protocol != "Any") return false;
  // Linux paths are case-sensitive: byte for byte after trimming.
  if (trim_white_space(rule.program) != trim_white_space(exe)) return false;
  // One profile in common with the active set is enough; a rule that lists no profiles does not
  // match.
  return std::ranges::any_of(rule.profiles,
                             [&](const std::string& name) { return active.contains(name); });
}

// The first condition that holds decides. Gaps in the data come first, then a firewall that is
// off, then policies a local repair cannot change, then the rules for this program, and last the
// outbound default.
FirewallDiagnosis classify_facts(const FirewallFacts& facts, std::string_view exe) {
  using enum FirewallVerdict;
  if (facts.active_profiles.empty()) return diagnosis(Unknown, kNoActiveProfile);
  static constexpr std::array<std::string_view, 3> kNames = {"Domain", "Private", "Public"};
  for (const auto& name : facts.active_profiles) {
    if (std::ranges::find(kNames, name) == kNames.end()) {
      return diagnosis(Unknown, kUnrecognizedProfile);
    }
  }
  // The set drops repeated names, so each active profile is checked for coverage once.
  const std::set<std::string, std::less<>> active(facts.active_profiles.begin(),
                                                  facts.active_profiles.end());
  for (const auto& name : active) {
    if (std::ranges::none_of(facts.profiles, [&](const auto& p) { return p.name == name; })) {
      return diagnosis(Unknown, kProfileNotCovered);
    }
  }
  std::vector<const ProfileFact*> active_facts;
  for (const auto& profile : facts.profiles) {
    if (active.contains(profile.name)) active_facts.push_back(&profile);
  }
  // Clear needs the firewall off on every active profile. With Private off and Public on, the
  // checks below still run.
  if (std::ranges::none_of(active_facts, [](const auto* p) { return p->enabled; })) {
    return diagnosis(Clear, kFirewallOff);
  }
  if (facts.managed_origin) return diagnosis(Inconclusive, kManagedPolicy);
  if (std::ranges::any_of(active_facts, [](const auto* p) { return p->block_all_inbound; })) {
    return diagnosis(Inconclusive, kBlockAllInbound);
  }
  // The loop does not stop at the first match, because a later restricted rule changes the answer:
  // one plain and one restricted match give kScopedRule, which is not repairable.
  bool matched = false;
  bool restricted = false;
  for (const auto& rule : facts.app_rules) {
    if (!is_matching_block_rule(rule, exe, active)) continue;
    matched = true;
    restricted = restricted || rule.restricted;
  }
  if (matched && restricted) return diagnosis(Blocked, kScopedRule);
  // The one diagnosis marked repairable, and so the one that lets a repair go ahead.
  if (matched) return diagnosis(Blocked, kLocalRule, true);
  if (std::ranges::any_of(active_facts, [](const auto* p) { return p->outbound_block; })) {
    return diagnosis(Inconclusive, kOutboundBlock);
  }
  return diagnosis(Clear, kNoBlockRule);
}

// However the helper failed, the caller sees the same Unknown diagnosis; the reason word is not
// passed on.
FirewallDiagnosis inspect_firewall(const HelperRunner& runner) {
  auto exe = canonical_exe_path();
  if (!exe) return diagnosis(FirewallVerdict::Unknown, kNoExePath);
  auto outcome = run_firewall_helper(FirewallAction::Inspect, *exe, std::nullopt, runner);
  if (const auto* facts = std::get_if<FirewallFacts>(&outcome)) return classify_facts(*facts, *exe);
  return diagnosis(FirewallVerdict::Unknown, kUnreadableFacts);
}

namespace {

// 2 for Clear, 3 for anything but a repairable block, nothing to go on with.
std::optional<int> status_before_repair(const FirewallDiagnosis& found) {
  if (found.verdict == FirewallVerdict::Clear) return kNothingToRepair;
  // A block by a scoped rule lands here with the Inconclusive and Unknown verdicts.
  if (found.verdict != FirewallVerdict::Blocked || !found.repairable) return kNotRepairable;
  return std::nullopt;
}

// Runs in the privileged copy. It first ties itself to the process that asked, and a requester
// found gone at any of the checks gives kRequesterGone.
int elevated_repair(uint32_t requester, uint64_t requester_created,
                    const RepairSettings& settings) {
  // The descriptor pins the process; its start time, read after opening it, proves that the
  // pid still names the requester and not a newer process that got its id.
  auto pinned = process::open_process(static_cast<pid_t>(requester));
  if (!pinned) return kRequesterGone;
  auto started = process::process_start_time(static_cast<pid_t>(requester));
  if (!started || *started != requester_created) return kRequesterGone;
  if (!process::process_running(pinned->get())) return kRequesterGone;
  // The copy inspects for itself instead of relying on the finding of the process that started it.
  if (auto status = status_before_repair(inspect_firewall(settings.runner))) return *status;
  // The inspection may have taken seconds, so the requester is checked again right before the
  // repair.
  if (!process::process_running(pinned->get())) return kRequesterGone;
  auto exe = canonical_exe_path();
  if (!exe) return kRepairFailed;
  auto outcome = run_firewall_helper(FirewallAction::Repair, *exe,
                                     HelperRequester{pinned->get(), requester}, settings.runner);
  if (std::holds_alternative<HelperCancelled>(outcome)) return kRequesterGone;
  const auto* facts = std::get_if<FirewallFacts>(&outcome);
  if (facts == nullptr) return kRepairFailed;
  // The facts printed by the Repair run are classified afresh; success means the result is Clear,
  // not merely that the helper exited with 0.
  return classify_facts(*facts, *exe).verdict == FirewallVerdict::Clear ? kRepaired : kRepairFailed;
}

}  // namespace

// The pid and start time travel as arguments, and the copy compares them with the live process
// before it acts.
int run_elevated_copy(const RepairSettings& settings, const std::string& exe, pid_t requester,
                      uint64_t requester_created) {
  // pkexec's own statuses: 126 when the dialog was dismissed, 127 when not authorised.
  constexpr int kDismissed = 126;
  constexpr int kNotAuthorised = 127;
  auto child = process::spawn_plain(
      settings.elevator,
      {settings.elevator, exe, "repair-network", "--elevated", "--requester",
       std::to_string(requester), "--requester-created", std::to_string(requester_created)});
  if (!child) return kRepairFailed;
  const auto deadline = Clock::now() + settings.elevation_wait;
  for (;;) {
    auto status = child->try_wait();
    if (!status) return kRepairFailed;
    if (*status) {
      const auto& ended = **status;
      // A child that ended without an exit code, for instance by a signal, has no status to pass
      // on.
      if (!ended.code) return kRepairFailed;
      if (*ended.code == kDismissed) return kElevationDeclined;
      if (*ended.code == kNotAuthorised) return kRepairFailed;
      // Other codes are returned unchanged, so the copy's own result reaches the caller: 0 for
      // repaired, 2 for nothing to repair.
      return *ended.code;
    }
    // The wait includes the time the user spends on the authorisation dialog.
    if (Clock::now() >= deadline) {
      // Not stopped: the copy finds its requester gone at its next look and ends by itself.
      child->detach();
      return kRepairFailed;
    }
    std::this_thread::sleep_for(kWaitPause);
  }
}

int repair_network(bool elevated, std::optional<uint32_t> requester,
                   std::optional<uint64_t> requester_created, const RepairSettings& settings) {
  if (elevated) {
    // Without both the pid and the start time the requester cannot be identified, so the copy
    // stops before inspecting.
    if (!requester || !requester_created) return kRequesterGone;
    return elevated_repair(*requester, *requester_created, settings);
  }
  // Inspecting without privileges first spares the user a dialog when there is nothing that can be
  // repaired.
  if (auto status = status_before_repair(inspect_firewall(settings.runner))) return *status;
  auto exe = canonical_exe_path();
  if (!exe) return kRepairFailed;
  // Together with the pid, the start time identifies this process even if the number is reused
  // later.
  auto created = process::process_start_time(::getpid());
  if (!created) return kRepairFailed;
  return run_elevated_copy(settings, *exe, ::getpid(), *created);
}

}  // namespace zorvel::firewall
