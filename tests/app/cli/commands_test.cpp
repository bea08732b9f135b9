/*
 * Checks how command words become either a command with its field values or an exit with a text, a
 * status and a stream. The tests go through exit_of and command_of, which run cli_parse_words in
 * this process on a definition whose server variable is set or removed by definition(), so the
 * environment of the test run has no say. Reports are largely compared as whole texts, so a change
 * of wording, spacing or option order in the parser must be matched here. The last test starts the
 * real program, to cover raw argument bytes and the two output streams.
 */
#include "app/cli/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/child.h"

namespace zorvel {
namespace {

// Builds the program's own definition and then puts the server variable under the test's control.
// An empty string still counts as set; only nullopt removes the variable.
CliDef definition(std::optional<std::string> server_env = std::nullopt) {
  CliDef def = cli_command();
  if (server_env) {
    def.env[kServerEnv] = std::move(*server_env);
  } else {
    // Without this, a value already in the definition would change the help texts and the default
    // server that the tests expect.
    def.env.erase(kServerEnv);
  }
  return def;
}

// Parses words that must end in an exit. If they parse as a command instead, the failure is
// recorded but not fatal, and a default CliExit goes back so that a caller's loop still reaches
// its remaining cases.
CliExit exit_of(const std::vector<std::string>& words, const CliDef& def = definition()) {
  auto outcome = cli_parse_words(def, "zorvel", words);
  EXPECT_TRUE(std::holds_alternative<CliExit>(outcome)) << "parsed: " << words.size();
  // The alternative is tested again because EXPECT_TRUE does not leave the function, and std::get
  // on the wrong alternative would throw.
  return std::holds_alternative<CliExit>(outcome) ? std::get<CliExit>(outcome) : CliExit{};
}

// The counterpart of exit_of, for words that must parse. A refusal is reported with its text,
// which says more than the exception that follows when the caller asks the returned Logout for
// another command type.
Command command_of(const std::vector<std::string>& words, const CliDef& def = definition()) {
  auto outcome = cli_parse_words(def, "zorvel", words);
  if (auto* exit = std::get_if<CliExit>(&outcome)) {
    ADD_FAILURE() << "refused: " << exit->text;
    return command::Logout{};
  }
  return std::get<Cli>(outcome).command;
}

// The frame of a plain usage error; the caller gives the message without "error: " and the usage
// without "Usage: ". Reports that put more lines between the two, such as a list of missing
// arguments, possible values or a tip, are written out in full in their cases.
std::string usage_error(std::string_view message, std::string_view usage) {
  return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                     usage);
}

// The required --hwnd is spelled out after [OPTIONS] instead of being covered by it. The same line
// appears in the help and in the errors of record.
constexpr std::string_view kRecordUsage = "zorvel record [OPTIONS] --hwnd <HWND>";

// Shared by the in-process help cases and the run of the real program. characterize-bitrate-worker
// is deliberately absent from the list, although it parses and has a help text of its own.
// Descriptions start two spaces after the longest name, characterize-bitrate.
const std::string kTopHelp =
    "Low-overhead window streaming for friends\n"
    "\n"
    "Usage: zorvel <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  list                  List windows that can be captured\n"
    "  record                Record a window to a file. Diagnostic for the capture path\n"
    "  loopback              Send a window over WebRTC and receive it back in the same process. "
    "Diagnostic for the transport path, with no signalling involved\n"
    "  characterize-bitrate  Characterize H.265 bitrate changes while the encoder is PLAYING\n"
    "  serve                 Run the signalling relay. Carries handshakes only, never video\n"
    "  host                  Share a window. Prints a code for viewers to join with\n"
    "  login                 Sign in with Discord, so viewers and hosts see names instead of ids\n"
    "  logout                Forget the stored Discord session\n"
    "  watch                 Watch a shared window by code\n"
    "  troubleshoot          Run local troubleshooting checks without joining a room\n"
    "  repair-network        Repair a detected local Linux firewall block for Zorvel\n"
    "  preview               Open the viewer window with a synthetic stream. Design harness\n"
    "  help                  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "  -h, --help  Print help\n";

// Options with no short form are indented by six columns, so that their names line up with --help
// behind "-h, ". An option with neither description nor default, such as --hwnd, ends right after
// its value name, without trailing spaces.
const std::string kRecordHelp =
    "Record a window to a file. Diagnostic for the capture path\n"
    "\n"
    "Usage: zorvel record [OPTIONS] --hwnd <HWND>\n"
    "\n"
    "Options:\n"
    "      --hwnd <HWND>\n"
    "      --out <OUT>          [default: zorvel-capture.mkv]\n"
    "      --no-audio           Disable audio capture\n"
    "      --codec <CODEC>      [default: h265]\n"
    "      --bitrate <BITRATE>  Override the resolution/FPS-derived video bitrate, in kilobits per "
    "second\n"
    "      --fps <FPS>          Frames per second, capped at 120. Defaults to the captured "
    "window's display refresh, capped the same way\n"
    "      --scale <SCALE>      Downscale on the GPU, e.g. 1920x1080\n"
    "      --seconds <SECONDS>  [default: 10]\n"
    "  -h, --help               Print help\n";

TEST(CliHelp, StreamsTextsAndStatuses) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool to_stderr;
    std::string text;
  };
  // Calling the program with no words prints the same text as asking for help, but as an error:
  // status 2 on stderr instead of 0 on stdout. "help record" and "record --help" must agree to the
  // byte, and the worker's help opens with the usage because it has no description.
  const Case cases[] = {
      {{}, 2, true, kTopHelp},
      {{"-h"}, 0, false, kTopHelp},
      {{"--help"}, 0, false, kTopHelp},
      {{"help"}, 0, false, kTopHelp},
      {{"help", "record"}, 0, false, kRecordHelp},
      {{"record", "--help"}, 0, false, kRecordHelp},
      // Help takes effect where the parser reaches it, before the missing --hwnd is noticed.
      {{"record", "--out", "a.mkv", "-h"}, 0, false, kRecordHelp},
      {{"logout", "--help"},
       0,
       false,
       "Forget the stored Discord session\n\nUsage: zorvel logout\n\nOptions:\n"
       "  -h, --help  Print help\n"},
      {{"repair-network", "--help"},
       0,
       false,
       "Repair a detected local Linux firewall block for Zorvel\n\nUsage: zorvel repair-network\n"
       "\nOptions:\n  -h, --help  Print help\n"},
      {{"characterize-bitrate-worker", "--help"},
       0,
       false,
       "Usage: zorvel characterize-bitrate-worker --encoder <ENCODER>\n\nOptions:\n"
       "      --encoder <ENCODER>\n  -h, --help               Print help\n"},
  };
  for (const auto& c : cases) {
    const CliExit exit = exit_of(c.words);
    EXPECT_EQ(exit.status, c.status) << c.text;
    EXPECT_EQ(exit.to_stderr, c.to_stderr) << c.text;
    EXPECT_EQ(exit.text, c.text);
  }
}

// The two help forms differ for preview: -h gives the short text, --help the long one. The first
// sentence ends with a full stop only in the long form, where a paragraph follows it.
TEST(CliHelp, PreviewLongFormAddsItsSecondParagraph) {
  const std::string short_help = exit_of({"preview", "-h"}).text;
  const std::string long_help = exit_of({"preview", "--help"}).text;
  // The help subcommand takes the long form, not the short one.
  EXPECT_EQ(exit_of({"help", "preview"}).text, long_help);
  EXPECT_TRUE(short_help.starts_with(
      "Open the viewer window with a synthetic stream. Design harness\n\nUsage:"));
  EXPECT_TRUE(long_help.starts_with(
      "Open the viewer window with a synthetic stream. Design harness.\n\nSame window, same "
      "overlay, same sink as `watch`, but with no capture, no encode and no network - so the "
      "controls can be iterated on in seconds rather than by waiting out a full loopback.\n\n"
      "Usage: zorvel preview [OPTIONS]\n"));
  // The short form must tell the reader that a longer one exists.
  EXPECT_NE(short_help.find("Print help (see more with '--help')"), std::string::npos);
  // The search text includes the indentation and the gap, so it also proves that the long form
  // keeps the description on the option's own row.
  EXPECT_NE(long_help.find("      --pin                Hold the controls open"), std::string::npos);
}

// With the variable unset the help shows its bare name; when set, it shows name=value. The
// built-in default is printed in both cases, even where the variable would override it.
TEST(CliHelp, ServerShowsItsVariableAndWatchItsProfiles) {
  const std::string unset = exit_of({"watch", "--help"}).text;
  EXPECT_NE(unset.find("      --server <SERVER>    [env: ZORVEL_SERVER] [default: "
                       "ws://127.0.0.1:9000/ws]\n"),
            std::string::npos)
      << unset;
  EXPECT_NE(unset.find("[default: friend] [possible values: friend, monitor]"), std::string::npos);
  const std::string set = exit_of({"login", "--help"}, definition("ws://relay:1/ws")).text;
  EXPECT_NE(set.find("[env: ZORVEL_SERVER=ws://relay:1/ws] [default: ws://127.0.0.1:9000/ws]"),
            std::string::npos)
      << set;
}

TEST(CliUsageErrors, ExactReports) {
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  // The --hwnd numbers sit at the signed 64-bit edge: 9223372036854775808 and 0x8000000000000000
  // are the same value, one above the largest. A bare "0x" leaves no digits, hence the
  // empty-string text, and a sign before the hex prefix is refused. A separate "-1" is read as an
  // unknown option, while an attached one reaches the value check. For --cascade, -1 gets a range
  // message, but -5 for --requester-created fails as a bad digit. "a\xC3" ends inside a two-byte
  // UTF-8 sequence, and such reports do not quote the bytes.
  const Case cases[] = {
      {{"record"},
       "error: the following required arguments were not provided:\n  --hwnd <HWND>\n\nUsage: "
       "zorvel record [OPTIONS] --hwnd <HWND>\n\nFor more information, try '--help'.\n"},
      {{"record", "--hwnd", "5", "--out", "a.mkv", "--out", "b.mkv"},
       usage_error("the argument '--out <OUT>' cannot be used multiple times", kRecordUsage)},
      {{"list", "--json", "--json"},
       usage_error("the argument '--json' cannot be used multiple times", "zorvel list [OPTIONS]")},
      {{"list", "--json=yes"},
       usage_error("unexpected value 'yes' for '--json' found; no more were expected",
                   "zorvel list [OPTIONS]")},
      {{"record", "--hwnd", "-1"}, usage_error("unexpected argument '-1' found", kRecordUsage)},
      {{"record", "--hwnd", "x"},
       usage_error("invalid value 'x' for '--hwnd <HWND>': invalid digit found in string",
                   kRecordUsage)},
      {{"record", "--hwnd=0x1G"},
       usage_error("invalid value '0x1G' for '--hwnd <HWND>': invalid digit found in string",
                   kRecordUsage)},
      {{"record", "--hwnd=0x"},
       usage_error("invalid value '0x' for '--hwnd <HWND>': cannot parse integer from empty string",
                   kRecordUsage)},
      {{"record", "--hwnd=-0x1A"},
       usage_error("invalid value '-0x1A' for '--hwnd <HWND>': invalid digit found in string",
                   kRecordUsage)},
      {{"record", "--hwnd=0x8000000000000000"},
       usage_error("invalid value '0x8000000000000000' for '--hwnd <HWND>': number too large to "
                   "fit in target type",
                   kRecordUsage)},
      {{"record", "--hwnd=12ab"},
       usage_error("invalid value '12ab' for '--hwnd <HWND>': invalid digit found in string",
                   kRecordUsage)},
      {{"record", "--hwnd=9223372036854775808"},
       usage_error("invalid value '9223372036854775808' for '--hwnd <HWND>': number too large to "
                   "fit in target type",
                   kRecordUsage)},
      {{"record", "--hwnd"},
       usage_error("a value is required for '--hwnd <HWND>' but none was supplied", kRecordUsage)},
      {{"record", "--hwnd", "--out", "a"},
       usage_error("a value is required for '--hwnd <HWND>' but none was supplied", kRecordUsage)},
      {{"record", "--hwnd", "1", "extra"},
       usage_error("unexpected argument 'extra' found", kRecordUsage)},
      {{"record", "--version"}, usage_error("unexpected argument '--version' found", kRecordUsage)},
      {{"--version"}, usage_error("unexpected argument '--version' found", "zorvel <COMMAND>")},
      {{"List"},
       "error: unrecognized subcommand 'List'\n\n  tip: a similar subcommand exists: 'list'\n\n"
       "Usage: zorvel <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"watch", "--code", "K", "--cascade", "4294967296"},
       usage_error("invalid value '4294967296' for '--cascade <CASCADE>': 4294967296 is not in "
                   "0..=4294967295",
                   "zorvel watch [OPTIONS] --code <CODE>")},
      {{"watch", "--code", "K", "--cascade=-1"},
       usage_error("invalid value '-1' for '--cascade <CASCADE>': -1 is not in 0..=4294967295",
                   "zorvel watch [OPTIONS] --code <CODE>")},
      {{"watch", "--code", "K", "--profile", "MONITOR"},
       "error: invalid value 'MONITOR' for '--profile <PROFILE>'\n  [possible values: friend, "
       "monitor]\n\nUsage: zorvel watch [OPTIONS] --code <CODE>\n\nFor more information, try "
       "'--help'.\n"},
      {{"repair-network", "--requester-created=-5"},
       usage_error("invalid value '-5' for '--requester-created <REQUESTER_CREATED>': invalid "
                   "digit found in string",
                   "zorvel repair-network")},
      {{"characterize-bitrate-worker"},
       "error: the following required arguments were not provided:\n  --encoder <ENCODER>\n\n"
       "Usage: zorvel characterize-bitrate-worker --encoder <ENCODER>\n\nFor more information, "
       "try '--help'.\n"},
      {{"record", "--hwnd", "1", "--\xFF"},
       usage_error("invalid UTF-8 was detected in one or more arguments", kRecordUsage)},
      {{"record", "--hwnd", "1", "--out", "a\xC3"},
       usage_error("invalid UTF-8 was detected in one or more arguments", kRecordUsage)},
  };
  for (const auto& c : cases) {
    const CliExit exit = exit_of(c.words);
    // Status and stream are the same for the whole table, so the cases hold just words and text.
    EXPECT_EQ(exit.status, 2) << c.text;
    EXPECT_TRUE(exit.to_stderr) << c.text;
    EXPECT_EQ(exit.text, c.text);
  }
}

// The tip depends on the mistake: a misspelled command, option or value gets the nearest name, an
// option placed before its command is shown behind it, and a command after "--" is told to drop
// the dashes.
TEST(CliUsageErrors, TipsPointAtWhatWasMeant) {
  struct Case {
    std::vector<std::string> words;
    std::string tip;
  };
  const Case cases[] = {
      {{"recrod"}, "  tip: a similar subcommand exists: 'record'\n"},
      {{"--hwnd", "5", "record"}, "  tip: 'record --hwnd' exists\n"},
      {{"--", "record"},
       "  tip: subcommand 'record' exists; to use it, remove the '--' before it\n"},
      {{"record", "--hwdn", "5"}, "  tip: a similar argument exists: '--hwnd'\n"},
      {{"watch", "--code", "K", "--profile", "monitr"},
       "  tip: a similar value exists: 'monitor'\n"},
  };
  for (const auto& c : cases) {
    const std::string text = exit_of(c.words).text;
    // The tip brings its own line end, so the match requires a blank line before it and another
    // between it and the usage. A tip glued to the message would fail.
    EXPECT_NE(text.find("\n\n" + c.tip + "\nUsage: "), std::string::npos) << text;
  }
}

// Goes through the commands one by one. std::get doubles as a check that the words led to the
// expected command type, since it throws on another one.
TEST(CliValues, FieldsDefaultsAndLists) {
  // The negative id has to be attached with "="; as a separate word it would be taken for an
  // option.
  auto record = std::get<command::Record>(command_of({"record", "--hwnd=-65538"}));
  EXPECT_EQ(record.hwnd, -65538);
  EXPECT_EQ(record.out, "zorvel-capture.mkv");
  EXPECT_EQ(record.seconds, 10u);
  EXPECT_EQ(record.quality.codec, "h265");
  EXPECT_FALSE(record.quality.no_audio);
  // These three stay unset instead of getting a default, so later code can tell "not given" from a
  // given value.
  EXPECT_FALSE(record.quality.bitrate || record.quality.fps || record.quality.scale);

  // An explicit plus sign is accepted, and zero is a valid number to the parser.
  EXPECT_EQ(std::get<command::Record>(command_of({"record", "--hwnd", "+42"})).hwnd, 42);
  EXPECT_EQ(std::get<command::Record>(command_of({"record", "--hwnd", "0"})).hwnd, 0);
  // Window ids as X tools print them, for every command that takes one.
  EXPECT_EQ(std::get<command::Record>(command_of({"record", "--hwnd", "0x20000c"})).hwnd, 0x20000c);
  // The prefix may be written 0X and the digits in lower case: 0X1a is 1 * 16 + 10 = 26.
  EXPECT_EQ(std::get<command::Loopback>(command_of({"loopback", "--hwnd", "0X1a"})).hwnd, 0x1a);
  // The largest hex value that fits; one more is in the table of refused numbers.
  EXPECT_EQ(std::get<command::Host>(command_of({"host", "--hwnd=0x7fffffffffffffff"})).hwnd,
            INT64_MAX);
  EXPECT_EQ(std::get<command::Host>(command_of({"host", "--hwnd", "0x0"})).hwnd, 0);

  // Mixes attached and separate values and puts the required option in the middle, since order
  // must not matter. The parser keeps codec and scale as typed, so "AV1" and "whatever" pass here,
  // and zero is accepted for bitrate and fps.
  auto loopback = std::get<command::Loopback>(
      command_of({"loopback", "--seconds", "3", "--hwnd", "7", "--show", "--no-audio", "--codec",
                  "AV1", "--bitrate", "0", "--fps=0", "--scale", "whatever"}));
  EXPECT_EQ(loopback.hwnd, 7);
  EXPECT_TRUE(loopback.show);
  EXPECT_EQ(loopback.out, "zorvel-loopback.mkv");
  EXPECT_EQ(loopback.seconds, 3u);
  EXPECT_TRUE(loopback.quality.no_audio);
  EXPECT_EQ(loopback.quality.codec, "AV1");
  EXPECT_EQ(loopback.quality.bitrate, 0u);
  EXPECT_EQ(loopback.quality.fps, 0u);
  EXPECT_EQ(loopback.quality.scale, "whatever");

  // A list option splits its value at commas and may also be repeated, unlike --out or --json,
  // which are refused the second time. The pieces add up in order: "11,22" and then "33" give
  // three entries.
  auto host = std::get<command::Host>(
      command_of({"host", "--hwnd", "5", "--visible-to", "11,22", "--visible-to=33"}));
  EXPECT_EQ(host.visible_to, (std::vector<std::string>{"11", "22", "33"}));
  EXPECT_EQ(host.server, kDefaultServer);
  // Without the option the list has no entries at all, as opposed to one empty entry.
  EXPECT_TRUE(std::get<command::Host>(command_of({"host", "--hwnd", "5"})).visible_to.empty());
  // Pieces keep their text, empty ones included.
  EXPECT_EQ(std::get<command::Host>(command_of({"host", "--hwnd", "5", "--visible-to", "a,,b"}))
                .visible_to,
            (std::vector<std::string>{"a", "", "b"}));

  auto watch = std::get<command::Watch>(command_of({"watch", "--code", "K"}));
  EXPECT_EQ(watch.code, "K");
  // Here --out has no default file name, unlike in record and loopback.
  EXPECT_FALSE(watch.out);
  EXPECT_EQ(watch.cascade, 0u);
  EXPECT_EQ(watch.profile, PlaybackProfile::Friend);
  // A lone "-" is accepted as a separate value, although "-1" in that position is not. 4294967295
  // is the top of the cascade range, one below the refused number.
  auto monitor = std::get<command::Watch>(command_of(
      {"watch", "--code", "K", "--profile", "monitor", "--cascade", "4294967295", "--out", "-"}));
  EXPECT_EQ(monitor.profile, PlaybackProfile::Monitor);
  EXPECT_EQ(monitor.cascade, 4294967295u);
  EXPECT_EQ(monitor.out, "-");
  // A value beginning with "-" is taken when attached.
  EXPECT_EQ(std::get<command::Watch>(command_of({"watch", "--code=-x1"})).code, "-x1");

  // These three options parse but are left out of the command's help, which lists nothing but
  // --help. A plain call must leave them all unset.
  auto repair = std::get<command::RepairNetwork>(command_of({"repair-network"}));
  EXPECT_FALSE(repair.elevated || repair.requester || repair.requester_created);
  repair = std::get<command::RepairNetwork>(command_of(
      {"repair-network", "--elevated", "--requester", "4321", "--requester-created", "99"}));
  EXPECT_TRUE(repair.elevated);
  EXPECT_EQ(repair.requester, 4321u);
  EXPECT_EQ(repair.requester_created, 99u);

  // The encoder is optional for this command but required for its worker, so here its absence is a
  // valid state.
  EXPECT_FALSE(
      std::get<command::CharacterizeBitrate>(command_of({"characterize-bitrate"})).encoder);
  EXPECT_EQ(std::get<command::CharacterizeBitrateWorker>(
                command_of({"characterize-bitrate-worker", "--encoder", "x265enc"}))
                .encoder,
            "x265enc");
  EXPECT_EQ(std::get<command::Serve>(command_of({"serve"})).addr, "0.0.0.0:9000");

  // The pattern is not checked against known names at this stage, and the two sizes stay text.
  auto preview = std::get<command::Preview>(command_of({"preview", "--pattern", "anything"}));
  EXPECT_EQ(preview.size, "1920x1080");
  EXPECT_EQ(preview.window, "1280x720");
  EXPECT_EQ(preview.pattern, "anything");
  EXPECT_EQ(preview.fps, 60u);
  EXPECT_FALSE(preview.image || preview.pin);
}

// The option wins over the variable, and the variable wins over the built-in default. The same
// definition serves several commands, to show that the rule is not tied to login.
TEST(CliValues, ServerComesFromOptionThenVariableThenDefault) {
  const CliDef with_env = definition("ws://from-env:1/ws");
  EXPECT_EQ(std::get<command::Login>(command_of({"login"}, with_env)).server, "ws://from-env:1/ws");
  EXPECT_EQ(
      std::get<command::Login>(command_of({"login", "--server", "ws://opt/ws"}, with_env)).server,
      "ws://opt/ws");
  EXPECT_EQ(std::get<command::Login>(command_of({"login"})).server, kDefaultServer);
  EXPECT_EQ(std::get<command::Troubleshoot>(command_of({"troubleshoot"}, with_env)).server,
            "ws://from-env:1/ws");
  // serve has an address to listen on, not a server to reach, so the variable must leave it alone.
  EXPECT_EQ(std::get<command::Serve>(command_of({"serve"}, with_env)).addr, "0.0.0.0:9000");
  // The variable's bytes are checked like an argument's. The report is the same even though the
  // words themselves are fine, and it carries the usage of the command being parsed.
  const CliExit bad = exit_of({"watch", "--code", "K"}, definition("ws://\xFF"));
  EXPECT_EQ(bad.text, usage_error("invalid UTF-8 was detected in one or more arguments",
                                  "zorvel watch [OPTIONS] --code <CODE>"));
}

TEST(CliStyling, RulesInOrder) {
  struct Case {
    StyleEnv env;
    bool tty;
    bool styled;
  };
  // The first matching rule decides. A non-empty no_color beats even clicolor_force, while an
  // empty one counts as unset. clicolor_force turns styling on without a terminal, and clicolor
  // "0" turns it off on one. A dumb terminal gets no styling unless clicolor or ci is set, as the
  // last two rows show.
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{.no_color = "1", .clicolor_force = "1"}, true, false},
      {{.no_color = ""}, true, true},
      {{.clicolor_force = "1"}, false, true},
      {{.clicolor = "0"}, true, false},
      {{.term = "dumb"}, true, false},
      {{.clicolor = "1", .term = "dumb"}, true, true},
      {{.term = "dumb", .ci = "true"}, true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_styled(c.env, c.tty), c.styled);
  // Styling is chosen per stream. An unknown command is reported on stderr, so err is the flag
  // that counts, and the prefix must be bold, then red, then reset.
  const CliExit styled = std::get<CliExit>(
      cli_parse_words(definition(), "zorvel", {"nope"}, Styling{.out = false, .err = true}));
  EXPECT_TRUE(styled.text.starts_with("\x1b[1m\x1b[31merror:\x1b[0m")) << styled.text;
}

// Covers what in-process parsing cannot: the process status, which stream receives the text, and
// argument bytes passed through the system. The expected texts are plain, so styling must stay off
// when the output is captured.
TEST(CliProcess, RealArgumentsStreamsAndDisplayName) {
  auto bare = test::run_zorvel({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, kTopHelp);

  auto help = test::run_zorvel({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kTopHelp);
  EXPECT_EQ(help.err, "");

  // Neither byte can occur in UTF-8, so this proves that raw arguments reach the parser's check
  // and end in a normal usage error.
  auto bad = test::run_zorvel({"record", "--hwnd", "1", "--out", "\xFF\xFE"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            usage_error("invalid UTF-8 was detected in one or more arguments", kRecordUsage));

  // The shown name is the last path component, so directories and their spaces do not matter and a
  // renamed program keeps its new name. A name that is not UTF-8 falls back to "zorvel".
  EXPECT_EQ(display_name_of("/opt/some dir/zorvel"), "zorvel");
  EXPECT_EQ(display_name_of("zorvel-dev"), "zorvel-dev");
  EXPECT_EQ(display_name_of("/bin/\xFF"), "zorvel");
}

}  // namespace
}  // namespace zorvel
