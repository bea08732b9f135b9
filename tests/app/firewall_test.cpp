/*
 * Tests the firewall helper at each level, from the process that runs it up to the exit status of
 * the repair-network command. Small shell scripts stand in for the helper, for the system's
 * firewall tools or for the elevation program, and the tests compare the outcome, verdict or
 * status that comes back. Runner outcomes are first turned into short text by describe, so
 * expected and actual results compare as strings. The diagnosis tests start no process and pass
 * hand-built facts straight to the classifier. Several tests race a sleeping script against a
 * deadline or a killed requester, so their time limits are part of what is checked.
 */
#include "app/firewall.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/spawn.h"
#include "tests/support/child.h"

namespace zorvel::firewall {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Valid facts with one enabled profile and no rules, which the diagnosis classes as clear. The
// repair tests also use them as what a successful repair prints.
constexpr std::string_view kCleanFacts =
    R"({"schema":2,"activeProfiles":["Public"],"profiles":[{"name":"Public","enabled":true,)"
    R"("blockAllInbound":false,"outboundBlock":false}],"appRules":[],"managedOrigin":false})";

// Prints facts with an enabled, unscoped block rule for the path the helper was given.
constexpr std::string_view kBlockedFactsCommand =
    R"(printf '{"schema":2,"activeProfiles":["Public"],"profiles":[{"name":"Public","enabled":true,)"
    R"("blockAllInbound":false,"outboundBlock":false}],"appRules":[{"program":"%s","enabled":true,)"
    R"("action":"Block","protocol":"TCP","profiles":["Public"],"restricted":false}],)"
    R"("managedOrigin":false}\n' "$ZORVEL_FW_EXE")";

// The text is passed as a %s argument, so percent signs and backslashes in it reach the output
// unchanged, and no newline is added. A single quote closes the quoted string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'.
std::string print(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return "printf '%s' " + quoted + "'\n";
}

// The stream is a temporary, so the file is flushed and closed before its mode is set. That
// matters for scripts run straight afterwards, because Linux refuses to execute a file that is
// still open for writing.
void write_file(const fs::path& path, std::string_view content, fs::perms mode) {
  std::ofstream(path) << content;
  fs::permissions(path, mode);
}

// Mode 0755. Nobody but the owner may write, which is what the trust checks on the interpreter and
// its folders accept.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec;

// An expected outcome in short form: 0 is facts, 1 cancelled, 2 a script failure and 3 a runner
// failure. The reason counts for 2 and 3 and is ignored for the others.
struct Expect {
  int kind;  // index into HelperOutcome
  std::string reason = {};
};

// The contents of returned facts are left out, so a match on "facts" proves that the output was
// accepted, not what it said. The default branch reads RunnerFailed, and std::get throws if the
// variant holds anything else.
std::string describe(const HelperOutcome& outcome) {
  switch (outcome.index()) {
    case 0:
      return "facts";
    case 1:
      return "cancelled";
    case 2:
      return "script-failed " + std::get<ScriptFailed>(outcome).reason;
    default:
      return "failed " + std::get<RunnerFailed>(outcome).reason;
  }
}

// Builds a real outcome and passes it to the other overload, so both sides of a comparison share
// one wording. A kind outside 1 to 3 stays at the initial facts.
std::string describe(const Expect& expect) {
  HelperOutcome outcome = FirewallFacts{};
  if (expect.kind == 1) outcome = HelperCancelled{};
  if (expect.kind == 2) outcome = ScriptFailed{expect.reason};
  if (expect.kind == 3) outcome = RunnerFailed{expect.reason};
  return describe(outcome);
}

// Runs an Inspect with no requester and with the runner's default interpreter and trusted folders,
// so the script and the deadline are the only things that vary.
HelperOutcome run_script(const std::string& script, std::chrono::milliseconds deadline = 15s) {
  HelperRunner runner;
  runner.script = script;
  runner.deadline = deadline;
  return run_firewall_helper(FirewallAction::Inspect, "/opt/zorvel/zorvel", std::nullopt, runner);
}

TEST(FirewallRunner, ReadsWhatFakeHelpersPrint) {
  const std::string facts(kCleanFacts);
  // Fills the output up to exactly total bytes with trailing spaces, which the JSON reader
  // accepts, so size alone decides the result. The total must not be below the size of the facts,
  // or the unsigned subtraction wraps around.
  auto padded = [&](size_t total) {
    return print(facts) + "head -c " + std::to_string(total - facts.size()) +
           " /dev/zero | tr '\\0' ' '\n";
  };
  // The shell leaves at the first line while about 1 MiB of comment is still unread. That is more
  // than a pipe normally holds, so the side feeding the script meets a closed standard input.
  const std::string big_script = "exit 0\n" + std::string(1 << 20, '#') + "\n";
  struct Case {
    std::string name;
    std::string script;
    Expect expect;
    std::chrono::milliseconds deadline = 15s;
  };
  // The pairs of cases show which check wins. Bytes that are not UTF-8 are malformed even with
  // exit 2, while good facts with exit 2 are an unexpected exit. An error object needs exit 1 and
  // facts need exit 0; swapping them is malformed. Complete facts do not save a run that passes
  // its deadline or overflows standard error. In the setsid case the half-second sleep gives the
  // grandchild time to leave the process group before the shell ends. The environment case sends
  // its values back through the error reason, and HOME or the requester pid would add a word after
  // the slash if set.
  const std::vector<Case> cases = {
      {"facts", print(facts), {0}},
      {"facts with blank lines around",
       "printf '\\n  '\n" + print(facts) + "printf '\\r\\n\\n'\n",
       {0}},
      {"output of exactly the cap", padded(kHelperOutputCap), {0}},
      {"one byte over the cap", padded(kHelperOutputCap + 1), {3, "truncated"}},
      {"standard error over the cap",
       print(facts) + "head -c 20000 /dev/zero >&2\n",
       {3, "truncated"}},
      {"not UTF-8, exit 2", "printf '\\377'\nexit 2\n", {3, "malformed"}},
      {"byte-order mark", "printf '\\357\\273\\277'\n" + print(facts), {3, "malformed"}},
      {"second value", print(facts) + print(" {}"), {3, "malformed"}},
      {"duplicate key",
       print(R"({"activeProfiles":[],"activeProfiles":[],"profiles":[],)"
             R"("appRules":[],"managedOrigin":false})"),
       {3, "malformed"}},
      {"enabled given as 1",
       print(R"({"activeProfiles":["Public"],"profiles":[{"name":"Public","enabled":1,)"
             R"("blockAllInbound":false,"outboundBlock":false}],"appRules":[],)"
             R"("managedOrigin":false})"),
       {3, "malformed"}},
      {"script error",
       print(R"({"error":"scan-limit","schema":2})") + "exit 1\n",
       {2, "scan-limit"}},
      {"facts with exit 1", print(facts) + "exit 1\n", {3, "malformed"}},
      {"script error with exit 0", print(R"({"schema":2,"error":"exception"})"), {3, "malformed"}},
      {"exit 2 with facts", print(facts) + "exit 2\n", {3, "unexpected-exit"}},
      {"cancelled marker", print(R"({"schema":2,"requesterCancelled":true})"), {1}},
      {"cancelled false", print(R"({"schema":2,"requesterCancelled":false})"), {3, "malformed"}},
      {"killed by a signal", "kill -9 $$\n", {3, "no-exit-code"}},
      {"past the deadline", print(facts) + "sleep 5\n", {3, "timeout"}, 300ms},
      {"a child left in the group", "sleep 30 &\n" + print(facts), {0}},
      {"a grandchild that left the group holds the pipe",
       "setsid sleep 4 &\nsleep 0.5\n" + print(facts),
       {3, "truncated"}},
      {"standard input closed early", big_script, {3, "truncated"}},
      // The environment is built from nothing: only the helper's inputs, PATH and LC_ALL.
      {"environment",
       R"(printf '{"error":"%s|%s|%s|%s|%s"}' "$ZORVEL_FW_ACTION" "$ZORVEL_FW_SYSTEM32" "$PATH" )"
       R"("$LC_ALL" "$(pwd)${HOME+home}${ZORVEL_FW_REQUESTER_PID+pid}"; exit 1)",
       {2, "Inspect|/usr/sbin:/usr/bin:/sbin:/bin|/usr/sbin:/usr/bin:/sbin:/bin|C|/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit also gives the leftover child its meaning: that child sleeps 30 seconds, and 15 s
    // plus 10 s is 25 s, so waiting for it to end would fail here.
    const auto started = Clock::now();
    const auto outcome = run_script(c.script, c.deadline);
    EXPECT_EQ(describe(outcome), describe(c.expect));
    // Nothing hangs on a helper or a pipe that never ends.
    EXPECT_LT(Clock::now() - started, c.deadline + 10s);
  }
}

TEST(FirewallRunner, StartsOnlyATrustedInterpreterAndRunsTheFileItChecked) {
  test::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "bin";
  fs::create_directory(folder);
  fs::permissions(folder, kExecutable);
  const fs::path shell = folder / "sh";
  // A private copy belongs to the user running the test, so its mode can be changed and the file
  // replaced without touching the system shell.
  fs::copy_file("/bin/sh", shell);
  fs::permissions(shell, kExecutable);
  const fs::path open_folder = fs::path(dir.path()) / "open";
  fs::create_directory(open_folder);
  // Modes are set explicitly because the umask would otherwise strip the write bits that make this
  // folder unacceptable.
  fs::permissions(open_folder, fs::perms::all);

  // Sets the three inputs of the trust check: which interpreter to start, which folders are
  // trusted and which user must own them. The script prints clean facts, so a run that gets past
  // the check ends in facts.
  auto runner_for = [&](fs::path interpreter, std::vector<std::string> folders, uid_t owner) {
    HelperRunner runner;
    runner.interpreter = interpreter;
    runner.trusted_folders = std::move(folders);
    runner.owner = owner;
    runner.script = print(kCleanFacts) + "\n";
    return runner;
  };
  struct Case {
    std::string name;
    HelperRunner runner;
    std::function<void()> before = {};
    Expect expect;
  };
  const uid_t me = getuid();
  const std::vector<std::string> trusted{folder.string()};
  // The cases share one shell file and depend on their order. The second makes it writable by
  // others, the third restores its mode so that ownership is the only thing wrong, and the swap
  // comes last because it replaces the file for good.
  std::vector<Case> cases;
  cases.push_back({"trusted", runner_for(shell, trusted, me), {}, {0}});
  cases.push_back({"interpreter writable by others",
                   runner_for(shell, trusted, me),
                   [&] { fs::permissions(shell, kExecutable | fs::perms::others_write); },
                   {3, "system32-unavailable"}});
  cases.push_back({"interpreter owned by another user",
                   runner_for(shell, trusted, me + 1),
                   [&] { fs::permissions(shell, kExecutable); },
                   {3, "system32-unavailable"}});
  cases.push_back({"interpreter missing",
                   runner_for(folder / "none", trusted, me),
                   {},
                   {3, "system32-unavailable"}});
  // The interpreter itself is in the good folder. One unacceptable entry in the list is enough to
  // refuse the run.
  cases.push_back({"folder writable by others",
                   runner_for(shell, {folder.string(), open_folder.string()}, me),
                   {},
                   {3, "system32-unavailable"}});
  // A file put in the interpreter's place after the check never runs: the checked one does.
  auto swapped = runner_for(shell, trusted, me);
  // The rename replaces the name in one step, while a descriptor opened earlier still refers to
  // the old file. If the runner went back to the path, the output would be "swapped", which is not
  // JSON, and the case would fail.
  swapped.after_check = [&] {
    const fs::path other = folder / "other";
    write_file(other, "#!/bin/sh\necho swapped\n", kExecutable);
    fs::rename(other, shell);
  };
  cases.push_back({"swapped after the check", swapped, {}, {0}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    const auto outcome =
        run_firewall_helper(FirewallAction::Inspect, "/opt/zorvel/zorvel", std::nullopt, c.runner);
    EXPECT_EQ(describe(outcome), describe(c.expect));
  }
}

// A requester that goes away makes a Repair run Cancelled, whatever the helper did.
TEST(FirewallRunner, RepairEndsWithItsRequester) {
  auto requester = process::spawn_plain("/bin/sleep", {"sleep", "600"});
  ASSERT_TRUE(requester);
  // The handle is taken while the requester is alive, so it goes on referring to that process
  // after the kill.
  auto pinned = process::open_process(requester->pid());
  ASSERT_TRUE(pinned);
  HelperRunner runner;
  runner.script = "sleep 10\n";
  // The assertions come before this thread on purpose: a failed ASSERT returns from the test, and
  // destroying a thread that has not been joined terminates the program.
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    requester->kill_and_reap();
  });
  const auto started = Clock::now();
  const auto outcome = run_firewall_helper(
      FirewallAction::Repair, "/opt/zorvel/zorvel",
      HelperRequester{pinned->get(), static_cast<uint32_t>(requester->pid())}, runner);
  killer.join();
  EXPECT_EQ(describe(outcome), "cancelled");
  // The kill comes at 0.3 s and the helper would sleep for 10 s, so finishing within 3 s shows
  // that the requester's end cut the run short.
  EXPECT_LT(Clock::now() - started, 3s);
  // Gone before the start: the helper never runs.
  runner.script = "touch /tmp/zorvel-helper-ran\n";
  // The handle refers to the dead requester while the number passed is 1, a pid that is always in
  // use. The result must still be cancelled, so the handle decides and not the number.
  EXPECT_EQ(describe(run_firewall_helper(FirewallAction::Repair, "/x",
                                         HelperRequester{pinned->get(), 1}, runner)),
            "cancelled");
}

// ---- The real helper ----

struct FixtureTool {
  std::string name;
  std::string body;  // sh commands
};

// Builds a folder holding a shell, three text utilities and the fake firewall tools of one case.
// The helper searches only there, so a tool that is not listed counts as not installed, whatever
// the machine has.
class HelperFixture {
 public:
  explicit HelperFixture(const std::vector<FixtureTool>& tools) {
    folder_ = fs::path(dir_.path()) / "bin";
    fs::create_directory(folder_);
    fs::permissions(folder_, kExecutable);
    fs::copy_file("/bin/sh", folder_ / "sh");
    fs::permissions(folder_ / "sh", kExecutable);
    // The links point at the final targets, since names such as awk are often links themselves.
    // The fixture throws if one of the three is missing from /usr/bin.
    for (const char* tool : {"awk", "head", "tr"}) {
      fs::create_symlink(fs::canonical(fs::path("/usr/bin") / tool), folder_ / tool);
    }
    for (const auto& tool : tools) {
      write_file(folder_ / tool.name, "#!/bin/sh\n" + tool.body + "\n", kExecutable);
    }
  }
  // The script is left at its default, so these runs exercise the real helper instead of a fake
  // one.
  HelperRunner runner() const {
    HelperRunner runner;
    runner.interpreter = (folder_ / "sh").string();
    runner.trusted_folders = {folder_.string()};
    runner.owner = getuid();
    return runner;
  }

 private:
  test::TempDir dir_;
  fs::path folder_;
};

// Prints a rule set with the shell's own printf: fixture tools see only the trusted folder.
std::string heredoc(std::string_view text) { return "printf '%s\\n' '" + std::string(text) + "'"; }

// Incoming traffic is dropped by default, but replies to connections opened from this machine are
// accepted. Outgoing connections therefore work, and the expected verdict is clear.
constexpr std::string_view kNftInputDropEstablished = R"(table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		ct state established,related accept
		iif "lo" accept
	}
	chain output {
		type filter hook output priority filter; policy accept;
	}
})";

// Only new connections to port 22 get in. Replies to outgoing connections are dropped as well,
// which is why this counts as blocking all inbound traffic.
constexpr std::string_view kNftInputDropOnly = R"(table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		tcp dport 22 accept
	}
})";

// Replies are accepted here too, written in the set form with braces, so the input chain is not
// the problem and the output policy alone gives the verdict.
constexpr std::string_view kNftOutputDrop = R"(table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		ct state { established, related } accept
	}
	chain output {
		type filter hook output priority filter; policy drop;
	}
})";

// The same policy as the first nft rule set, in the format of iptables-save. It also serves as
// output for the IPv6 and legacy variants, which share that format.
constexpr std::string_view kIptables = R"(*filter
:INPUT DROP [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT
-A INPUT -i lo -j ACCEPT
COMMIT)";

// The iptables counterpart of the input drop without an accept for established connections.
constexpr std::string_view kIptablesInputDropOnly = R"(*filter
:INPUT DROP [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT
COMMIT)";

TEST(FirewallHelper, InspectsFixtureFilters) {
  const std::string denied = "echo 'Error: Operation not permitted' >&2; exit 1";
  // Answers the state query and fails the rest, and for firewalld's query options a non-zero exit
  // means no. The panic and lockdown cases each turn one of those answers into a yes.
  const std::string running = R"(case "$1" in --state) echo running ;; *) exit 1 ;; esac)";
  struct Case {
    std::string name;
    std::vector<FixtureTool> tools;
    FirewallVerdict verdict;
    std::string_view detail;
  };
  // Sources are combined, and the worst one wins. An empty nft rule set does not hide a drop found
  // by a legacy or IPv6 tool, and one unreadable source makes the verdict unknown even when
  // another reads as clear. A tool that runs and prints nothing means the firewall is off, whereas
  // having no tools at all is unknown.
  const std::vector<Case> cases = {
      {"no tools", {}, FirewallVerdict::Unknown, kUnreadableFacts},
      {"empty rule set", {{"nft", "exit 0"}}, FirewallVerdict::Clear, kFirewallOff},
      {"input drop with established accept",
       {{"nft", heredoc(kNftInputDropEstablished)}},
       FirewallVerdict::Clear,
       kNoBlockRule},
      {"input drop alone",
       {{"nft", heredoc(kNftInputDropOnly)}},
       FirewallVerdict::Inconclusive,
       kBlockAllInbound},
      {"output drop",
       {{"nft", heredoc(kNftOutputDrop)}},
       FirewallVerdict::Inconclusive,
       kOutboundBlock},
      {"iptables when nft is missing",
       {{"iptables-save", heredoc(kIptables)}},
       FirewallVerdict::Clear,
       kNoBlockRule},
      {"legacy iptables rules that nft does not show",
       {{"nft", "exit 0"}, {"iptables-legacy-save", heredoc(kIptablesInputDropOnly)}},
       FirewallVerdict::Inconclusive,
       kBlockAllInbound},
      {"IPv6 rules beside open IPv4 ones",
       {{"nft", "exit 0"},
        {"iptables-save", heredoc(kIptables)},
        {"ip6tables-save", heredoc(kIptablesInputDropOnly)}},
       FirewallVerdict::Inconclusive,
       kBlockAllInbound},
      {"rules in both back ends",
       {{"nft", heredoc(kNftInputDropEstablished)},
        {"iptables-legacy-save", heredoc(kIptables)},
        {"ip6tables-legacy-save", "exit 0"}},
       FirewallVerdict::Clear,
       kNoBlockRule},
      {"one source that cannot be read",
       {{"nft", heredoc(kNftInputDropEstablished)}, {"iptables-legacy-save", denied}},
       FirewallVerdict::Unknown,
       kUnreadableFacts},
      {"firewalld panic",
       {{"firewall-cmd",
         R"(case "$1" in --state) echo running ;; --query-panic) exit 0 ;; *) exit 1 ;; esac)"}},
       FirewallVerdict::Inconclusive,
       kBlockAllInbound},
      {"firewalld lockdown",
       {{"firewall-cmd",
         R"(case "$1" in --state) echo running ;; --query-lockdown) exit 0 ;; *) exit 1 ;; esac)"}},
       FirewallVerdict::Inconclusive,
       kManagedPolicy},
      {"firewalld running", {{"firewall-cmd", running}}, FirewallVerdict::Clear, kNoBlockRule},
      {"ufw denying outgoing",
       {{"ufw",
         "printf 'Status: active\\nDefault: deny (incoming), deny (outgoing), disabled "
         "(routed)\\n'"}},
       FirewallVerdict::Inconclusive,
       kOutboundBlock},
      {"permission denied",
       {{"nft", denied},
        {"iptables-save", denied},
        {"ufw", "echo 'ERROR: You need to be root'; exit 1"}},
       FirewallVerdict::Unknown,
       kUnreadableFacts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperFixture fixture(c.tools);
    const auto found = inspect_firewall(fixture.runner());
    EXPECT_EQ(found.verdict, c.verdict);
    EXPECT_EQ(found.detail, c.detail);
    EXPECT_FALSE(found.repairable);
  }
}

TEST(FirewallHelper, RepairChangesNothing) {
  HelperFixture fixture({{"nft", heredoc(kNftInputDropEstablished)}});
  // The test process acts as its own requester, so it is certainly alive and the run cannot end as
  // cancelled. What remains is the error that the real helper reports for Repair.
  auto self = process::open_process(getpid());
  ASSERT_TRUE(self);
  const auto outcome = run_firewall_helper(
      FirewallAction::Repair, "/opt/zorvel/zorvel",
      HelperRequester{self->get(), static_cast<uint32_t>(getpid())}, fixture.runner());
  EXPECT_EQ(describe(outcome), "script-failed exception");
}

TEST(FirewallHelper, OnThisMachineNeverFindsABlock) {
  // Uses the machine's own tools, so the verdict depends on where the test runs. Unknown is
  // accepted because reading the rules often needs root.
  const auto found = inspect_firewall();
  EXPECT_TRUE(found.verdict == FirewallVerdict::Clear || found.verdict == FirewallVerdict::Unknown)
      << found.detail;
  EXPECT_FALSE(found.repairable);
}

// ---- Diagnosis ----

ProfileFact profile(std::string name, bool enabled, bool block_all = false, bool outbound = false) {
  return ProfileFact{std::move(name), enabled, block_all, outbound};
}

// The defaults describe a rule that blocks, so a case names only what it changes. The parameters
// are not in field order: restricted comes second and enabled last, while the structure is filled
// by position.
AppRuleFact rule(std::string program, bool restricted = false, std::string action = "Block",
                 std::string protocol = "TCP", std::vector<std::string> profiles = {"Public"},
                 bool enabled = true) {
  return AppRuleFact{std::move(program),  enabled,   std::move(action), std::move(protocol),
                     std::move(profiles), restricted};
}

TEST(FirewallDiagnosisTest, ClassifiesFactsInOrder) {
  const std::string exe = "/opt/zorvel/zorvel";
  const std::vector<ProfileFact> on = {profile("Public", true)};
  struct Case {
    std::string name;
    FirewallFacts facts;
    FirewallVerdict verdict;
    std::string_view detail;
    bool repairable = false;
  };
  using enum FirewallVerdict;
  // Facts are given as active profiles, profile list, rules and managed flag. Many cases meet
  // several conditions at once to fix their precedence: a disabled active profile beats the
  // managed flag, the managed flag beats a matching rule, and a matching rule beats an outbound
  // block. A scoped rule beside a plain one makes the result unrepairable; a plain local rule is
  // the one case here that can be repaired. Block-all counts even on a disabled profile as long as
  // another active profile is enabled.
  const std::vector<Case> cases = {
      {"no active profile", {{}, on, {}, false}, Unknown, kNoActiveProfile},
      {"lower-case profile",
       {{"public"}, {profile("public", true)}, {}, false},
       Unknown,
       kUnrecognizedProfile},
      {"profile not covered",
       {{"Public"}, {profile("Private", true)}, {}, false},
       Unknown,
       kProfileNotCovered},
      {"no profiles", {{"Public"}, {}, {}, false}, Unknown, kProfileNotCovered},
      {"off on the active profile",
       {{"Private"}, {profile("Private", false), profile("Public", true)}, {rule(exe)}, true},
       Clear,
       kFirewallOff},
      {"managed", {{"Public"}, on, {rule(exe)}, true}, Inconclusive, kManagedPolicy},
      {"block all on a disabled active profile",
       {{"Domain", "Private"},
        {profile("Domain", false, true), profile("Private", true)},
        {},
        false},
       Inconclusive,
       kBlockAllInbound},
      {"scoped rule", {{"Public"}, on, {rule(exe), rule(exe, true)}, false}, Blocked, kScopedRule},
      {"local rule with outbound block",
       {{"Public"}, {profile("Public", true, false, true)}, {rule(" " + exe + "\t")}, false},
       Blocked,
       kLocalRule,
       true},
      {"outbound block",
       {{"Public"}, {profile("Public", true, false, true)}, {}, false},
       Inconclusive,
       kOutboundBlock},
      {"rule for an inactive profile",
       {{"Public"}, on, {rule(exe, false, "Block", "TCP", {"Private"})}, false},
       Clear,
       kNoBlockRule},
      {"nothing", {{"Public"}, on, {}, false}, Clear, kNoBlockRule},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = classify_facts(c.facts, exe);
    EXPECT_EQ(found.verdict, c.verdict);
    EXPECT_EQ(found.detail, c.detail);
    EXPECT_EQ(found.repairable, c.repairable);
  }
}

TEST(FirewallDiagnosisTest, MatchesBlockRulesByExactPath) {
  const std::string exe = "/opt/zorvel/zorvel";
  const std::set<std::string, std::less<>> active = {"Public"};
  struct Case {
    AppRuleFact rule;
    bool matches;
  };
  // Blanks around the program path are trimmed, but path and action are compared with case. TCP,
  // UDP and Any match as protocols while Other does not, and one profile shared with the active
  // set is enough.
  const std::vector<Case> cases = {
      {rule(exe), true},
      {rule("  /opt/zorvel/zorvel \n"), true},
      {rule("/opt/zorvel/Zorvel"), false},  // Linux paths are case-sensitive
      {rule(exe, false, "Allow"), false},
      {rule(exe, false, "block"), false},
      {rule(exe, false, "Block", "Other"), false},
      {rule(exe, false, "Block", "Any"), true},
      {rule(exe, false, "Block", "UDP", {"Private", "Public"}), true},
      {rule(exe, false, "Block", "TCP", {"Public"}, false), false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(is_matching_block_rule(cases[i].rule, exe, active), cases[i].matches) << "case " << i;
  }
}

// ---- repair-network ----

TEST(RepairNetwork, CommandEndsAsTheInspectionFound) {
  const auto found = inspect_firewall();
  // The command inspects the same machine as the call above, so the expected status is worked out
  // at run time: 2 when nothing blocks, 3 for any other verdict.
  const int expected = found.verdict == FirewallVerdict::Clear ? 2 : 3;
  auto requester = process::spawn_plain("/bin/sleep", {"sleep", "600"});
  ASSERT_TRUE(requester);
  auto started = process::process_start_time(requester->pid());
  ASSERT_TRUE(started);
  // Only the number outlives the block; the object for the finished child is destroyed at its end.
  pid_t dead = 0;
  {
    auto gone = process::spawn_plain("/bin/true", {"true"});
    ASSERT_TRUE(gone);
    dead = gone->pid();
  }
  const std::string pid = std::to_string(requester->pid());
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The elevated role needs a pid and a start time that belong to the same live process. Leaving
  // one out, naming a dead process or being off by a single unit gives 6, and only the exact pair
  // goes on to the inspection. The start time guards against a pid that has been reused.
  const std::vector<Case> cases = {
      {{"repair-network"}, expected},
      {{"repair-network", "--elevated", "--requester", pid}, 6},
      {{"repair-network", "--elevated", "--requester-created", std::to_string(*started)}, 6},
      {{"repair-network", "--elevated", "--requester", std::to_string(dead), "--requester-created",
        std::to_string(*started)},
       6},
      {{"repair-network", "--elevated", "--requester", pid, "--requester-created",
        std::to_string(*started + 1)},
       6},
      {{"repair-network", "--elevated", "--requester", pid, "--requester-created",
        std::to_string(*started)},
       expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto child =
        test::run_zorvel(c.args, {.env = {{"ZORVEL_MEDIA_DIAGNOSTICS", "/nonexistent/x"}}});
    EXPECT_EQ(child.status, c.status);
    // The result is carried by the exit status alone, so both output streams must stay empty.
    EXPECT_EQ(child.out, "");
    EXPECT_EQ(child.err, "");
  }
}

class RepairWithFakes : public ::testing::Test {
 protected:
  // The script branches on the action. Inspect reports a repairable block rule for whatever path
  // it is given, which leads the code on to the repair, and any other action runs the given
  // command.
  RepairSettings settings(std::string_view repair_command) {
    RepairSettings out;
    out.runner.script = script_ = "case \"$ZORVEL_FW_ACTION\" in Inspect) " +
                                  std::string(kBlockedFactsCommand) + " ;; *) " +
                                  std::string(repair_command) + " ;; esac\n";
    return out;
  }
  // The counter gives each script a new name, elevator0, elevator1 and so on, so a later one never
  // overwrites a file that may still be running.
  std::string elevator(std::string_view body) {
    const fs::path path = fs::path(dir_.path()) / ("elevator" + std::to_string(count_++));
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n", kExecutable);
    return path.string();
  }

  test::TempDir dir_;
  std::string script_;
  int count_ = 0;
};

TEST_F(RepairWithFakes, RequestingRoleRelaysTheElevatedCopy) {
  auto created = process::process_start_time(getpid());
  ASSERT_TRUE(created);
  auto exe = canonical_exe_path();
  ASSERT_TRUE(exe);
  // The elevated copy is asked for with the requester's pid and start time.
  const std::string checked = fmt::format(
      R"([ "$1" = "{}" ] && [ "$2 $3 $4 $5 $6 $7" = "repair-network --elevated --requester {} )"
      R"(--requester-created {}" ] || exit 99)",
      *exe, getpid(), *created);
  struct Case {
    std::string body;
    int status;
  };
  // Most statuses pass through unchanged, as 42 shows, while 126 becomes 4, and 127 or death by a
  // signal becomes 5. If the arguments are wrong, the first script exits with 99, which would show
  // up here in place of 0.
  const std::vector<Case> cases = {
      {checked + "\nexit 0", 0}, {"exit 126", 4},   {"exit 127", 5}, {"exit 2", 2}, {"exit 6", 6},
      {"exit 42", 42},           {"kill -9 $$", 5},
  };
  // The fake helper's own repair fails, so a status of 0 can only have come from the elevator
  // script.
  auto repair = settings("exit 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    repair.elevator = elevator(c.body);
    EXPECT_EQ(repair_network(false, std::nullopt, std::nullopt, repair), c.status);
  }
  repair.elevator = (fs::path(dir_.path()) / "missing").string();
  EXPECT_EQ(repair_network(false, std::nullopt, std::nullopt, repair), 5);
  repair.elevator = elevator("sleep 5");
  // The script sleeps for 5 s against a wait of 200 ms, so giving up on the elevated copy ends
  // with the same status as failing to start it.
  repair.elevation_wait = 200ms;
  EXPECT_EQ(repair_network(false, std::nullopt, std::nullopt, repair), 5);
}

TEST_F(RepairWithFakes, ElevatedRoleRepairsForALiveRequester) {
  auto requester = process::spawn_plain("/bin/sleep", {"sleep", "600"});
  ASSERT_TRUE(requester);
  const auto pid = static_cast<uint32_t>(requester->pid());
  auto created = process::process_start_time(requester->pid());
  ASSERT_TRUE(created);
  struct Case {
    std::string repair;
    int status;
  };
  // The facts printed by the repair decide the status. Clean facts give 0, a block rule that is
  // still there gives 5 just as a script error does, and a cancelled marker gives 6 although the
  // requester is alive.
  const std::vector<Case> cases = {
      {print(kCleanFacts), 0},
      {std::string(kBlockedFactsCommand), 5},
      {R"(printf '{"error":"policy-changed"}'; exit 1)", 5},
      {print(R"({"requesterCancelled":true})"), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repair);
    EXPECT_EQ(repair_network(true, pid, *created, settings(c.repair)), c.status);
  }
  // The requester killed while the helper repairs.
  std::thread killer([&] {
    // Half a second lets the helper get into its 10 s sleep. Returning 6 in under 5 s then shows
    // that the requester's death ended the run.
    std::this_thread::sleep_for(500ms);
    requester->kill_and_reap();
  });
  const auto started = Clock::now();
  EXPECT_EQ(repair_network(true, pid, *created, settings("sleep 10")), 6);
  EXPECT_LT(Clock::now() - started, 5s);
  killer.join();
}

}  // namespace
}  // namespace zorvel::firewall
