/*
 * Tests the troubleshooting report at two levels. The command tests run the real binary as a child
 * with a prepared environment and parse its one-line JSON through read_report, which also checks
 * the format itself. The remaining tests call the STUN, ICE and record functions directly, running
 * coroutines through block_on and replacing DNS or the STUN server with local scripted ones.
 * Checks are addressed by their position in kIds, so the order of that list ties the two levels
 * together.
 */
#include "app/troubleshoot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "app/network_diagnostics.h"
#include "platform/runtime.h"
#include "platform/spawn.h"
#include "signal/json.h"
#include "tests/support/child.h"
#include "tests/support/relay_process.h"
#include "tests/support/stun_responder.h"
#include "tests/support/ws_server.h"

namespace zorvel::troubleshoot {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Reply = test::StunResponder::Reply;
using asio::ip::udp;

// The order is that of the printed report, and the tests below index into it: 0 is runtime, 5
// signalling, 6 stun, 7 ice and 8 firewall. Moving an entry shifts the meaning of those numbers.
constexpr std::array<std::string_view, 9> kIds = {
    "runtime", "capture", "encoder", "decoder", "audio", "signalling", "stun", "ice", "firewall"};

template <class T>
T block_on(asio::awaitable<T> operation) {
  // Each call builds its own runtime, so no pending work carries over from one probe to the next.
  auto runtime = build_runtime();
  EXPECT_TRUE(runtime);
  // The runtime expects a coroutine that yields a Result, so the plain operation is wrapped in
  // one. The lambda captures by reference, which holds because it and the operation both live
  // until this statement ends.
  auto out = (*runtime)->block_on(
      [&]() -> asio::awaitable<Result<T>> { co_return co_await std::move(operation); }());
  EXPECT_TRUE(out);
  return std::move(*out);
}

// A port on 127.0.0.1 where nothing listens.
uint16_t closed_port() {
  asio::io_context io;
  // Port 0 lets the kernel choose a free port. The acceptor closes when the function returns, so
  // the number is merely unused, not reserved, for the caller.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// One record of the report, with the status kept as the printed word. The strings are copies, so
// they outlive the parsed JSON. The same type also serves as an expectation, where the id stays
// empty.
struct Check {
  std::string id;
  std::string status;
  std::string detail;
  bool repairable = false;
};

// The report as printed: one line of compact JSON with nine records.
std::vector<Check> read_report(const std::string& out) {
  EXPECT_TRUE(out.ends_with("}\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto value = json::parse(out);
  EXPECT_TRUE(value) << out;
  if (!value) return {};
  const auto& top = *value->object();
  EXPECT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].key, "schema");
  EXPECT_EQ(std::get<std::uint64_t>(top[0].value.data), 2u);
  EXPECT_EQ(top[1].key, "checks");
  std::vector<Check> checks;
  for (const auto& item : *top[1].value.array()) {
    const auto& members = *item.object();
    // Members are read by position because their order is part of the format; the key checks that
    // follow confirm it. A record with fewer than three members makes at() throw, which gtest
    // reports as a failure.
    Check check{*members.at(0).value.string(), *members.at(1).value.string(),
                *members.at(2).value.string()};
    EXPECT_EQ(members.at(0).key, "id");
    EXPECT_EQ(members.at(1).key, "status");
    EXPECT_EQ(members.at(2).key, "detail");
    // The fourth member is written only for a repairable record, so its absence leaves the default
    // false.
    if (members.size() == 4) check.repairable = std::get<bool>(members[3].value.data);
    checks.push_back(std::move(check));
  }
  EXPECT_EQ(checks.size(), kIds.size());
  // The smaller of the two sizes bounds the loop, so a report with too few or too many records
  // fails the count above without reading past either array.
  for (size_t i = 0; i < std::min(checks.size(), kIds.size()); ++i)
    EXPECT_EQ(checks[i].id, kIds[i]);
  // Compact: re-serialising without spaces gives back the same text.
  std::string compact = R"({"schema":2,"checks":[)";
  for (size_t i = 0; i < checks.size(); ++i) {
    // A status word other than pass or fail becomes Inconclusive here. If the report printed some
    // unknown word, the rebuilt text would therefore differ from it and the comparison below would
    // fail.
    CheckResult record{kIds[i],
                       checks[i].status == "pass"   ? CheckStatus::Pass
                       : checks[i].status == "fail" ? CheckStatus::Fail
                                                    : CheckStatus::Inconclusive,
                       checks[i].detail, checks[i].repairable};
    compact += (i > 0 ? "," : "") + check_json(record);
  }
  EXPECT_EQ(compact + "]}\n", out);
  return checks;
}

// Points the child at the local responder and at the loopback address, so that the STUN and ICE
// results do not depend on the network around the machine.
test::EnvChanges network_env(const test::StunResponder& stun) {
  return {{"ZORVEL_STUN_SERVER", stun.endpoint()}, {"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"}};
}

TEST(TroubleshootCommand, ReportsNineChecksAgainstLocalServers) {
  test::RelayProcess relay;
  test::StunResponder stun;
  test::WsTestServer unanswered_close(test::WsTestServer::Options{.silent = true});
  asio::io_context io;
  // Accepts connections in the kernel but never answers the upgrade.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});

  // Two cases share this text: the verdict rests on the handshake alone, so a server that does not
  // answer the close still counts as a pass.
  const std::string kPass =
      "WebSocket handshake succeeded; room join and authentication were not tested.";
  struct Case {
    std::string name;
    std::string server;
    std::string status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"relay", fmt::format("ws://127.0.0.1:{}/ws", relay.port()), "pass", kPass},
      {"closed port", fmt::format("ws://127.0.0.1:{}/ws", closed_port()), "fail",
       "Signalling WebSocket handshake failed. Check server URL, connection, DNS or VPN, then "
       "retry."},
      {"silent listener", fmt::format("ws://127.0.0.1:{}/ws", silent.local_endpoint().port()),
       "fail",
       "Signalling WebSocket handshake timed out. Check connection, DNS or VPN, then retry."},
      {"unanswered close", unanswered_close.url(), "pass", kPass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child =
        test::run_zorvel({"troubleshoot", "--server", c.server}, {.env = network_env(stun)});
    // The exit status tells whether the report was produced, not what it found: the closed port
    // case has a failing check and still exits with 0.
    EXPECT_EQ(child.status, 0) << child.err;
    EXPECT_EQ(child.err, "");
    const auto checks = read_report(child.out);
    ASSERT_EQ(checks.size(), 9u);
    EXPECT_EQ(checks[0].status, "pass") << checks[0].detail;
    EXPECT_EQ(checks[5].status, c.status);
    EXPECT_EQ(checks[5].detail, c.detail);
    EXPECT_EQ(checks[6].status, "pass") << checks[6].detail;
    // Gathering passes here; only a machine too loaded to finish within the probe's 5 s may
    // time out (the probe itself is shown passing with a longer deadline below).
    EXPECT_TRUE(checks[7].status == "pass" || (checks[7].status == "inconclusive" &&
                                               checks[7].detail.starts_with("outcome=TimedOut")))
        << checks[7].detail;
    EXPECT_TRUE(checks[7].detail.ends_with("; peer connectivity untested.")) << checks[7].detail;
    // The firewall verdict depends on the machine running the test, so both pass and inconclusive
    // are accepted.
    EXPECT_NE(checks[8].status, "fail") << checks[8].detail;
    EXPECT_FALSE(checks[8].repairable);
  }
  // One responder serves all four runs, and each must have asked at least once. It is a lower
  // bound because a resent request adds to the count.
  EXPECT_GE(stun.requests().size(), cases.size());
}

// A report that cannot be written is a failure of the command, not a silent success.
TEST(TroubleshootCommand, FailsWhenStandardOutputIsClosed) {
  test::StunResponder stun;
  // With sh -c, the argument after the script becomes $0 and the next one $1, here the binary and
  // the server URL. The >&- closes standard output, and exec replaces the shell, so the exit
  // status is that of the command itself.
  const auto child =
      test::run_child("/bin/sh",
                      {"-c", "exec \"$0\" troubleshoot --server \"$1\" >&-", test::zorvel_binary(),
                       fmt::format("ws://127.0.0.1:{}/ws", closed_port())},
                      {.env = network_env(stun)});
  EXPECT_EQ(child.status, 1);
  EXPECT_NE(child.err.find("could not write the troubleshooting report"), std::string::npos)
      << child.err;
}

// A plugin folder holding links to the chosen plugins only, with a registry of its own. The
// `unloadable` plugins are registered, then made unloadable behind the registry's back (as a
// library they need that went missing or broke would): their size and time stay, so GStreamer
// keeps listing their factories without looking again.
class PluginSet {
 public:
  // Plugins in the first list are linked and those in the second are copied and later damaged. A
  // name must not be in both, since copy_file throws when the target already exists.
  explicit PluginSet(const std::vector<std::string>& plugins,
                     const std::vector<std::string>& unloadable = {}) {
    const fs::path system = "/usr/lib/x86_64-linux-gnu/gstreamer-1.0";
    fs::create_directory(folder());
    for (const auto& plugin : plugins) {
      fs::create_symlink(system / ("libgst" + plugin + ".so"),
                         folder() / ("libgst" + plugin + ".so"));
    }
    for (const auto& plugin : unloadable) {
      // This has to be a real copy: the overwrite below would follow a symbolic link and damage
      // the system's own library.
      fs::copy_file(system / ("libgst" + plugin + ".so"), folder() / ("libgst" + plugin + ".so"));
    }
    if (unloadable.empty()) return;
    // Any media command registers the plugins first; this one then stops at its first check.
    const auto registered = test::run_zorvel({"preview", "--fps", "0"}, {.env = env()});
    // Status 1 shows that the command stopped at the rejected frame rate, as intended, after the
    // plugins had been registered.
    EXPECT_EQ(registered.status, 1) << registered.err;
    for (const auto& plugin : unloadable) {
      const fs::path file = folder() / ("libgst" + plugin + ".so");
      // The time is read before the overwrite and put back after it; otherwise the registry would
      // see a changed file and scan it again.
      const auto written = fs::last_write_time(file);
      // Opening for both reading and writing keeps the existing contents, so the file size stays
      // the same. Zeroing the first 64 bytes wipes the ELF magic, without which the loader refuses
      // the library. The temporary stream closes at the end of the statement, so the data is
      // written before the time is restored.
      std::fstream(file, std::ios::in | std::ios::out | std::ios::binary)
          .write(std::string(64, '\0').data(), 64);
      fs::last_write_time(file, written);
    }
  }
  // GStreamer prefers the names ending in _1_0 over the plain ones, so both forms are dealt with.
  // The registry lies beside the plugin folder, which gives every set a plugin list of its own.
  test::EnvChanges env() const {
    return {{"GST_PLUGIN_SYSTEM_PATH_1_0", folder().string()},
            {"GST_PLUGIN_PATH_1_0", std::nullopt},
            {"GST_PLUGIN_PATH", std::nullopt},
            {"GST_REGISTRY_1_0", std::nullopt},
            {"GST_REGISTRY", (fs::path(dir_.path()) / "registry.bin").string()}};
  }

 private:
  fs::path folder() const { return fs::path(dir_.path()) / "plugins"; }
  test::TempDir dir_;
};

// What the machine lacks (a plugin that is registered but whose library cannot load counts as
// missing) and what the settings leave out: the report comes whole, naming it.
TEST(TroubleshootCommand, NamesWhatTheRuntimeLacks) {
  test::StunResponder stun;
  // With these seven plugins the runtime check passes, as the second case shows, so a case built
  // on them can fail one of the later checks without the rest being skipped.
  const std::vector<std::string> transport = {"coreelements", "webrtc", "nice", "dtls",
                                              "rtpmanager",   "srtp",   "sctp"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.end(), transport.begin(), transport.end());
    return more;
  };
  struct Case {
    std::string name;
    std::vector<std::string> plugins;
    // Pairs an index into kIds with the expected record. Only status and detail are compared;
    // records not listed may vary with the machine.
    std::vector<std::pair<size_t, Check>> expect;
    std::vector<std::string> unloadable = {};
    std::optional<std::string> stun_server = std::nullopt;  // the local responder when absent
  };
  const Check skipped{"", "inconclusive", std::string(kSkipped)};
  const Check stun_passes{"", "pass", std::string(stun_result(StunOutcome::Reachable).detail)};
  // The DTLS plugin goes into the unloadable list instead, and PluginSet cannot take one name in
  // both lists.
  std::vector<std::string> without_dtls = transport;
  std::erase(without_dtls, "dtls");
  // The first case leaves out nice and rtpmanager, which costs nicesrc, nicesink and rtpbin. The
  // runtime check then fails and the media checks and ICE are skipped. In the third case both
  // codecs are ready but nothing can present them, which gives inconclusive, whereas missing
  // decoders as well gives a fail.
  const std::vector<Case> cases = {
      {"nicesrc and rtpbin missing",
       {"coreelements", "webrtc", "dtls"},
       {{0,
         {"", "fail",
          "Missing runtime factories: nicesrc,nicesink,rtpbin. Repair or update Zorvel, then "
          "retry."}},
        {1, skipped},
        {2, skipped},
        {3, skipped},
        {4, skipped},
        {7, skipped}}},
      {"no decoders, no capture, no sound server plugins",
       with({"rtp", "audioconvert", "audioresample", "opus", "volume"}),
       {{0, {"", "pass", "Runtime and WebRTC transport factories are available for checks."}},
        {1,
         {"", "fail",
          "Missing capture factories: ximagesrc,videoconvert. Repair or update Zorvel, then "
          "retry."}},
        {2,
         {"", "fail",
          "No compatible zero-copy encoder found. Update GPU drivers, update Zorvel, or try "
          "another PC."}},
        {3,
         {"", "fail",
          "H265:missing H264:missing Render:missing; missing avdec_h264,avdec_h265,h264parse,"
          "h265parse,overlaycomposition,ximagesink. Repair/update Zorvel; update GPU drivers or "
          "try another PC for codec support."}},
        {4,
         {"", "fail",
          "Missing audio factories: alsasink,pulsesink,pulsesrc. Repair or update Zorvel, then "
          "retry."}}}},
      {"decoders without presentation",
       with({"rtp", "videoparsersbad", "libav", "pulseaudio"}),
       {{3,
         {"", "inconclusive",
          "H265:ready H264:ready Render:missing; missing overlaycomposition,ximagesink. "
          "Repair/update Zorvel; update GPU drivers or try another PC for codec support."}}}},
      // webrtcbin, handed no DTLS elements, would take the process down in the ICE probe.
      {"DTLS plugin registered but unloadable",
       without_dtls,
       {{0,
         {"", "fail",
          "Missing runtime factories: dtlssrtpenc,dtlssrtpdec. Repair or update Zorvel, then "
          "retry."}},
        {6, stun_passes},
        {7, skipped}},
       {"dtls"}},
      // The empty setting is the documented way to use no STUN server at all: nothing is sent.
      {"no STUN server",
       transport,
       {{6, {"", "inconclusive", std::string(kStunNotConfigured)}}},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PluginSet plugins(c.plugins, c.unloadable);
    auto env = plugins.env();
    // Later assignments win: the plugin settings come first, then the network ones, and last the
    // STUN server of the case, if it has one.
    for (auto& [name, value] : network_env(stun)) env[name] = value;
    if (c.stun_server) env["ZORVEL_STUN_SERVER"] = *c.stun_server;
    // The responder is shared by all cases, so its count so far is noted and later compared,
    // instead of expecting zero.
    const auto asked = stun.requests().size();
    const auto child = test::run_zorvel(
        {"troubleshoot", "--server", fmt::format("ws://127.0.0.1:{}/ws", closed_port())},
        {.env = env});
    EXPECT_EQ(child.status, 0) << child.err;
    const auto checks = read_report(child.out);
    ASSERT_EQ(checks.size(), 9u);
    for (const auto& [index, expected] : c.expect) {
      EXPECT_EQ(checks[index].status, expected.status) << kIds[index];
      EXPECT_EQ(checks[index].detail, expected.detail) << kIds[index];
    }
    // The STUN check runs whatever the runtime.
    if (!c.stun_server) {
      EXPECT_EQ(checks[6].status, "pass");
    } else if (c.stun_server->empty()) {
      EXPECT_EQ(stun.requests().size(), asked);
    }
  }
}

// ---- STUN ----

StunResolver fixed(StunResolution resolution, int* calls = nullptr) {
  // Gives the same answer for any host and port and counts the calls. The coroutine reads its
  // captures through the stored lambda, so the resolver, and the counter it points to, must live
  // until the awaitable has finished.
  return [resolution, calls](std::string, uint16_t) -> asio::awaitable<StunResolution> {
    if (calls != nullptr) ++*calls;
    co_return resolution;
  };
}

udp::endpoint local(uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

TEST(StunCheck, JudgesScriptedReplies) {
  // Three waits of 200 ms take about 600 ms, well inside the 1500 ms window. The limit of three
  // requests in the table therefore comes from the number of attempts, not from the time running
  // out.
  StunProbeConfig quick;
  quick.reply_timeout = 200ms;
  quick.overall_timeout = 1500ms;
  struct Case {
    std::string name;
    std::vector<Reply> script;
    StunOutcome outcome;
    size_t requests;
  };
  // A usable reply ends the probe at once, while a bad one or silence leads to another request, up
  // to three. One bad reply is enough to make the outcome InvalidReplies even when the later
  // attempts meet silence; NoResponse means that nothing came at all. The two padding rows differ
  // only in whether the declared length counts the padding, and get opposite verdicts.
  const std::vector<Case> cases = {
      {"good", {Reply::Good}, StunOutcome::Reachable, 1},
      {"mapped address only", {Reply::MappedOnly}, StunOutcome::Reachable, 1},
      {"family 2, then a good reply", {Reply::Ipv6Family, Reply::Good}, StunOutcome::Reachable, 2},
      {"wrong transaction id", {Reply::WrongId}, StunOutcome::InvalidReplies, 3},
      {"error response", {Reply::ErrorResponse}, StunOutcome::InvalidReplies, 3},
      {"19 bytes", {Reply::Short}, StunOutcome::InvalidReplies, 3},
      {"0 bytes", {Reply::Empty}, StunOutcome::InvalidReplies, 3},
      {"padding inside the length", {Reply::PaddingCounted}, StunOutcome::Reachable, 1},
      {"padding outside the length", {Reply::PaddingOutside}, StunOutcome::InvalidReplies, 3},
      {"bytes past the length", {Reply::Trailing}, StunOutcome::Reachable, 1},
      {"invalid, then silence", {Reply::WrongId, Reply::Silent}, StunOutcome::InvalidReplies, 3},
      {"silence", {Reply::Silent}, StunOutcome::NoResponse, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StunResponder responder(c.script);
    const auto outcome = block_on(probe_stun({local(responder.port())}, quick));
    EXPECT_EQ(static_cast<int>(outcome), static_cast<int>(c.outcome));
    const auto ids = responder.requests();
    EXPECT_EQ(ids.size(), c.requests);
    // The set drops repeats, so a resend that reused an id would make it smaller than the list.
    EXPECT_EQ(std::set(ids.begin(), ids.end()).size(), ids.size()) << "ids must be fresh";
  }
}

TEST(StunCheck, TriesAddressesInTurn) {
  test::StunResponder first({Reply::Silent});
  test::StunResponder second({Reply::Silent});
  StunProbeConfig quick;
  quick.reply_timeout = 200ms;
  // The three attempts alternate between the addresses: first, second, first. That is why the
  // counts below are 2 and 1.
  const auto outcome = block_on(probe_stun({local(first.port()), local(second.port())}, quick));
  EXPECT_EQ(outcome, StunOutcome::NoResponse);
  EXPECT_EQ(first.requests().size(), 2u);
  EXPECT_EQ(second.requests().size(), 1u);
  // No attempt starts once the window has passed: the first reply wait is cut to the window.
  StunProbeConfig short_window;
  short_window.overall_timeout = 250ms;
  test::StunResponder third({Reply::Silent});
  EXPECT_EQ(block_on(probe_stun({local(third.port())}, short_window)), StunOutcome::NoResponse);
  EXPECT_EQ(third.requests().size(), 1u);
  // A port where nothing listens refuses the datagram.
  EXPECT_EQ(block_on(probe_stun({local(static_cast<uint16_t>(closed_port()))}, quick)),
            StunOutcome::SocketFailed);
}

TEST(StunCheck, ResolvesTheEndpointFirst) {
  test::StunResponder responder;
  const auto v6 = udp::endpoint(asio::ip::make_address("::1"), responder.port());
  using Kind = StunResolution::Kind;
  struct Case {
    std::string endpoint;
    StunResolution resolution;
    std::string status;
    std::string detail;
    int resolver_calls;
  };
  const std::string invalid =
      "Configured STUN endpoint is invalid. Repair or update Zorvel, then retry.";
  const StunResolution good{Kind::Addresses, {local(responder.port())}};
  // Zero resolver calls shows that the endpoint is judged before any lookup. It needs a host and a
  // port: a leading plus is accepted before digits, but a lone plus, a minus, trailing letters and
  // 65536, one above the largest port, are not. When the lookup yields just an IPv6 address there
  // is nothing to ask, which is inconclusive and not a fail.
  const std::vector<Case> cases = {
      {"", good, "inconclusive", std::string(kStunNotConfigured), 0},
      {"stun.example", good, "fail", invalid, 0},
      {":19302", good, "fail", invalid, 0},
      {"stun.example:", good, "fail", invalid, 0},
      {"stun.example:+", good, "fail", invalid, 0},
      {"stun.example:-1", good, "fail", invalid, 0},
      {"stun.example:65536", good, "fail", invalid, 0},
      {"stun.example:19a", good, "fail", invalid, 0},
      {"stun.example:+19302", good, "pass", std::string(stun_result(StunOutcome::Reachable).detail),
       1},
      {"stun.example:19302",
       {Kind::TimedOut, {}},
       "fail",
       "IPv4 STUN DNS timed out. Check DNS, VPN or network path, then retry.",
       1},
      {"stun.example:19302",
       {Kind::Failed, {}},
       "fail",
       "IPv4 STUN DNS failed. Check DNS, VPN or network path, then retry.",
       1},
      {"stun.example:19302",
       {Kind::Addresses, {v6}},
       "inconclusive",
       "STUN DNS returned no IPv4 address. Check DNS/network setup, then retry.",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    int calls = 0;
    NetworkSettings settings;
    settings.stun_endpoint = c.endpoint;
    settings.resolver = fixed(c.resolution, &calls);
    const auto check = block_on(check_stun(settings));
    EXPECT_EQ(check.id, "stun");
    // Comparing the serialised records covers id, status and detail at once, and also that no
    // repairable member appears.
    EXPECT_EQ(check_json(check),
              check_json(CheckResult{"stun",
                                     c.status == "pass"   ? CheckStatus::Pass
                                     : c.status == "fail" ? CheckStatus::Fail
                                                          : CheckStatus::Inconclusive,
                                     c.detail}));
    EXPECT_EQ(calls, c.resolver_calls);
  }
  EXPECT_EQ(responder.requests().size(), 1u);  // only the resolved IPv4 address was asked
  // The system resolver takes IP literals as they are.
  NetworkSettings literal;
  literal.stun_endpoint = responder.endpoint();
  EXPECT_EQ(block_on(check_stun(literal)).status, CheckStatus::Pass);
}

TEST(StunCheck, CoturnAnswers) {
  const uint16_t port = closed_port();
  test::TempDir dir;
  // The program name is given twice because the argument list starts with argv[0]. Log, pid file
  // and database all go into the temporary folder, so the server needs no access to system
  // directories.
  auto server = process::spawn_plain(
      "/usr/bin/turnserver",
      {"turnserver", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
       fmt::format("--listening-port={}", port), "--stun-only", "--no-tls", "--no-dtls", "--no-cli",
       "--no-auth", "--simple-log", "--no-stdout-log", "--log-file=" + dir.path() + "/turn.log",
       "--pidfile=" + dir.path() + "/turn.pid", "--userdb=" + dir.path() + "/turn.db"});
  ASSERT_TRUE(server) << server.error().message();
  NetworkSettings settings;
  settings.stun_endpoint = fmt::format("127.0.0.1:{}", port);
  // turnserver needs a moment before it listens; a refused datagram reads as a socket failure.
  CheckResult check;
  const auto until = std::chrono::steady_clock::now() + 10s;
  do {
    // The loop checks before it looks at the clock, so at least one result exists. Any result
    // other than a pass is retried for up to ten seconds, and the last one is what the final
    // expectation reports.
    check = block_on(check_stun(settings));
    if (check.status == CheckStatus::Pass) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  EXPECT_EQ(check.status, CheckStatus::Pass) << check.detail;
}

// ---- Records ----

TEST(CheckRecords, WriteCompactJson) {
  struct Case {
    CheckResult check;
    std::string json;
  };
  // The value 7 matches no enumerator and must be written as inconclusive. In the last row the
  // quote, backslash, newline and control byte are escaped, while the slash and the accented
  // letter pass through unchanged. The slash also ends the \x01 escape in the C++ literal, as it
  // is not a hex digit.
  const std::vector<Case> cases = {
      {{"ice", CheckStatus::Pass, "ok"}, R"({"id":"ice","status":"pass","detail":"ok"})"},
      {{"firewall", CheckStatus::Fail, "x", true},
       R"({"id":"firewall","status":"fail","detail":"x","repairable":true})"},
      {{"stun", static_cast<CheckStatus>(7), ""},
       R"({"id":"stun","status":"inconclusive","detail":""})"},
      {{"audio", CheckStatus::Inconclusive, "a\"b\\c\nd\x01/é"},
       "{\"id\":\"audio\",\"status\":\"inconclusive\",\"detail\":\"a\\\"b\\\\c\\nd\\u0001/é\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_json(c.check), c.json);
}

TEST(CheckRecords, FirewallRecordIsRepairableOnlyForARepairableBlock) {
  using firewall::FirewallVerdict;
  struct Case {
    FirewallVerdict verdict;
    bool repairable;
    CheckStatus status;
    bool record_repairable;
  };
  // The input flag alone is not enough: a clear or inconclusive verdict drops it, and only Blocked
  // together with true gives a repairable record.
  const std::vector<Case> cases = {
      {FirewallVerdict::Clear, true, CheckStatus::Pass, false},
      {FirewallVerdict::Blocked, true, CheckStatus::Fail, true},
      {FirewallVerdict::Blocked, false, CheckStatus::Fail, false},
      {FirewallVerdict::Inconclusive, true, CheckStatus::Inconclusive, false},
      {FirewallVerdict::Unknown, false, CheckStatus::Inconclusive, false},
  };
  for (const auto& c : cases) {
    const auto record = firewall_result({"detail.", c.repairable, c.verdict});
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.repairable, c.record_repairable);
    EXPECT_EQ(record.detail, "detail.");
  }
}

// ---- ICE ----

TEST(IceProbe, CountsCandidateLines) {
  using network_diagnostics::IceCandidateCounts;
  struct Case {
    std::string line;
    IceCandidateCounts counts;
  };
  // The eight counts are, in order, UDP, TCP, IPv4, IPv6, host, srflx, prflx and relay. The first
  // line is a UDP host candidate with an IPv4 address, hence ones at positions 1, 3 and 5. A
  // .local name counts towards neither address family, and an unknown type still counts its
  // transport and address.
  const std::vector<Case> cases = {
      {"candidate:1 1 UDP 2122252543 192.168.1.2 50000 typ host", {1, 0, 1, 0, 1, 0, 0, 0}},
      {"a=candidate:2 1 udp 1686052607 203.0.113.9 50001 typ srflx raddr 0.0.0.0 rport 0",
       {1, 0, 1, 0, 0, 1, 0, 0}},
      {"candidate:3 1 TCP 1015021823 2001:db8::1 9 typ host tcptype active",
       {0, 1, 0, 1, 1, 0, 0, 0}},
      {"candidate:4 1 UDP 2122252543 abcd.local 50000 typ host", {1, 0, 0, 0, 1, 0, 0, 0}},
      {"candidate:5 1 UDP 1 203.0.113.9 50000 typ prflx", {1, 0, 1, 0, 0, 0, 1, 0}},
      {"candidate:6 1 UDP 1 203.0.113.9 50000 typ relay raddr 1.2.3.4 rport 5",
       {1, 0, 1, 0, 0, 0, 0, 1}},
      {"candidate:7 1 UDP 1 203.0.113.9 50000 typ other", {1, 0, 1, 0, 0, 0, 0, 0}},
      {"a=end-of-candidates", {}},
      {"not a candidate", {}},
  };
  for (const auto& c : cases) {
    IceCandidateCounts counts;
    network_diagnostics::count_ice_candidate_line(counts, c.line);
    EXPECT_EQ(counts, c.counts) << c.line;
  }
  // The fields that the first line would raise are already at their maximum. Counting must stop
  // there, because an unsigned increment would wrap round to 0.
  IceCandidateCounts full{UINT32_MAX, 0, UINT32_MAX, 0, UINT32_MAX, 0, 0, 0};
  network_diagnostics::count_ice_candidate_line(full, cases[0].line);
  EXPECT_EQ(full.udp, UINT32_MAX);
}

TEST(IceProbe, GathersLocalCandidates) {
  // check_ice runs inside this process, not in a child, so the variable is set here directly. It
  // stays set for tests that run later in the same process.
  setenv("ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1", 1);
  test::StunResponder stun;
  NetworkSettings settings;
  settings.stun_endpoint = stun.endpoint();
  // Generous, so that a loaded machine still finishes gathering.
  settings.ice_deadline = 30s;
  const auto passed = block_on(check_ice(true, settings));
  EXPECT_EQ(passed.status, CheckStatus::Pass) << passed.detail;
  EXPECT_TRUE(passed.detail.starts_with("outcome=Complete total=")) << passed.detail;
  // A pass must include at least one host candidate. A count such as 10 does not trip the search,
  // since "host=10" does not contain "host=0".
  EXPECT_EQ(passed.detail.find("host=0"), std::string::npos) << passed.detail;

  // A deadline of zero forces the timeout whatever the speed of the machine, and running out of
  // time must not count as a failure.
  settings.ice_deadline = 0ms;
  const auto timed_out = block_on(check_ice(true, settings));
  EXPECT_EQ(timed_out.status, CheckStatus::Inconclusive);
  EXPECT_TRUE(timed_out.detail.starts_with("outcome=TimedOut ")) << timed_out.detail;

  // The first argument says whether the runtime is usable. With false the result is the skipped
  // text, not the timeout that the zero deadline still in the settings would give.
  const auto skipped = block_on(check_ice(false, settings));
  EXPECT_EQ(skipped.status, CheckStatus::Inconclusive);
  EXPECT_EQ(skipped.detail, kSkipped);
}

}  // namespace
}  // namespace zorvel::troubleshoot
