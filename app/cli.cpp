/*
 * Turns the words of the command line into one typed command, or into a text with an exit status.
 * A table of subcommands and options drives the work: the parser looks names up in it, and help,
 * usage lines and spelling tips are drawn from it. Parser::run settles the first word,
 * Parser::subcommand collects checked values into Matches and fills gaps from the environment and
 * the defaults, and build_command then reads them without checking again, so that order must hold.
 * Up to that point results are returned as data; cli_parse is where text is printed and the
 * process ended.
 */
#include "app/cli.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/url.h"

namespace zorvel {
namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// ---------------------------------------------------------------------------------------------
// The definition.

OptionDef server_option() {
  return {.name = "server",
          .value_name = "SERVER",
          .kind = ValueKind::Text,
          .default_value = kDefaultServer,
          .server_env = true};
}

// A negative handle has to be attached, as in --hwnd=-5: in "--hwnd -5" the second word looks like
// an option and is refused before its number is read.
OptionDef handle_option() {
  return {.name = "hwnd", .value_name = "HWND", .kind = ValueKind::Handle, .required = true};
}

OptionDef seconds_option() {
  return {
      .name = "seconds", .value_name = "SECONDS", .kind = ValueKind::U64, .default_value = "10"};
}

// Table order is the order shown in the help and the order in which tips are searched. Each name
// is matched again as a string in build_command, which treats a name it does not test for as
// preview, so a new entry needs a branch there, and its option names must equal the ones Matches
// is asked for.
std::vector<SubcommandDef> subcommand_table() {
  std::vector<SubcommandDef> subs;

  subs.push_back(
      {.name = "list",
       .about = "List windows that can be captured",
       .options = {{.name = "json", .help = "Emit JSON, for the client UI to consume"}}});

  SubcommandDef record{.name = "record",
                       .about = "Record a window to a file. Diagnostic for the capture path",
                       .options = {handle_option(),
                                   {.name = "out",
                                    .value_name = "OUT",
                                    .kind = ValueKind::Text,
                                    .default_value = "zorvel-capture.mkv"}}};
  quality_augment_args(record).options.push_back(seconds_option());
  subs.push_back(std::move(record));

  SubcommandDef loopback{
      .name = "loopback",
      .about =
          "Send a window over WebRTC and receive it back in the same process. Diagnostic for "
          "the transport path, with no signalling involved",
      .options = {handle_option(),
                  {.name = "show",
                   .help = "Render the received stream in a window instead of writing a file"},
                  {.name = "out",
                   .value_name = "OUT",
                   .kind = ValueKind::Text,
                   .default_value = "zorvel-loopback.mkv"}}};
  quality_augment_args(loopback).options.push_back(seconds_option());
  subs.push_back(std::move(loopback));

  subs.push_back(
      {.name = "characterize-bitrate",
       .about = "Characterize H.265 bitrate changes while the encoder is PLAYING",
       .options = {{.name = "encoder",
                    .value_name = "ENCODER",
                    .kind = ValueKind::Text,
                    .help = "Test one encoder; omitted tests each available H.265 encoder "
                            "independently"}}});

  // Being hidden keeps it out of the command list and the spelling tips; typing the exact name
  // still runs it.
  subs.push_back({.name = "characterize-bitrate-worker",
                  .hidden = true,
                  .options = {{.name = "encoder",
                               .value_name = "ENCODER",
                               .kind = ValueKind::Text,
                               .required = true}}});

  subs.push_back({.name = "serve",
                  .about = "Run the signalling relay. Carries handshakes only, never video",
                  .options = {{.name = "addr",
                               .value_name = "ADDR",
                               .kind = ValueKind::Text,
                               .default_value = "0.0.0.0:9000"}}});

  // visible-to may be given several times, and each value may hold commas: "--visible-to=1,2
  // --visible-to=3" yields the list 1, 2, 3.
  SubcommandDef host{
      .name = "host",
      .about = "Share a window. Prints a code for viewers to join with",
      .options = {handle_option(),
                  server_option(),
                  {.name = "visible-to",
                   .value_name = "VISIBLE_TO",
                   .kind = ValueKind::Text,
                   .repeated_list = true,
                   .help = "Discord ids allowed to see this stream in their friends list and be "
                           "handed the code without being told it. The roster lives with the "
                           "client, which owns preferences; this process is only the messenger"}}};
  subs.push_back(std::move(quality_augment_args(host)));

  subs.push_back({.name = "login",
                  .about = "Sign in with Discord, so viewers and hosts see names instead of ids",
                  .options = {server_option()}});
  subs.push_back({.name = "logout", .about = "Forget the stored Discord session"});

  subs.push_back(
      {.name = "watch",
       .about = "Watch a shared window by code",
       .options = {
           {.name = "code", .value_name = "CODE", .kind = ValueKind::Text, .required = true},
           server_option(),
           {.name = "out",
            .value_name = "OUT",
            .kind = ValueKind::Text,
            .help = "Write to a file instead of rendering. For headless verification"},
           {.name = "cascade",
            .value_name = "CASCADE",
            .kind = ValueKind::U32,
            .default_value = "0",
            .help = "Offset this viewer from earlier viewer windows"},
           {.name = "profile",
            .value_name = "PROFILE",
            .kind = ValueKind::Profile,
            .default_value = "friend",
            .help = "Playback behavior for an ordinary viewer or the local live monitor"}}});

  subs.push_back({.name = "troubleshoot",
                  .about = "Run local troubleshooting checks without joining a room",
                  .options = {server_option()}});

  // The firewall named here is the Linux one the repair inspects.
  subs.push_back(
      {.name = "repair-network",
       .about = "Repair a detected local Linux firewall block for Zorvel",
       .options = {
           {.name = "elevated", .hidden = true},
           {.name = "requester", .value_name = "REQUESTER", .kind = ValueKind::U32, .hidden = true},
           {.name = "requester-created",
            .value_name = "REQUESTER_CREATED",
            .kind = ValueKind::U64,
            .hidden = true}}});

  // This is the one entry with a long_about, which makes its two help texts differ: -h prints
  // about, while --help and "help preview" print the longer text.
  subs.push_back(
      {.name = "preview",
       .about = "Open the viewer window with a synthetic stream. Design harness",
       .long_about =
           "Open the viewer window with a synthetic stream. Design harness.\n\nSame window, same "
           "overlay, same sink as `watch`, but with no capture, no encode and no network - so the "
           "controls can be iterated on in seconds rather than by waiting out a full loopback.",
       .options = {
           {.name = "size",
            .value_name = "SIZE",
            .kind = ValueKind::Text,
            .default_value = "1920x1080",
            .help = "Stream resolution to design against, e.g. 3840x2160. This is the overlay's "
                    "coordinate space, so the controls scale with it"},
           {.name = "window",
            .value_name = "WINDOW",
            .kind = ValueKind::Text,
            .default_value = "1280x720",
            .help = "The viewer window's size on screen"},
           {.name = "pattern",
            .value_name = "PATTERN",
            .kind = ValueKind::Text,
            .default_value = "smpte",
            .help = "videotestsrc pattern: smpte, ball, snow, black, white, gradient"},
           {.name = "image",
            .value_name = "IMAGE",
            .kind = ValueKind::Text,
            .help = "Use a still image as the backdrop instead, so the controls can be judged "
                    "over real content rather than colour bars"},
           {.name = "fps",
            .value_name = "FPS",
            .kind = ValueKind::U32,
            .default_value = "60",
            .help = "Synthetic preview rate. Real capture follows the source display"},
           {.name = "pin",
            .help = "Hold the controls open instead of fading after pointer activity stops"}}});
  return subs;
}

// ---------------------------------------------------------------------------------------------
// Styling and help.

struct Style {
  bool on;
  std::string error(std::string_view t) const { return wrap("\x1b[1m\x1b[31m", t); }
  std::string tip(std::string_view t) const { return wrap("\x1b[32m", t); }
  std::string header(std::string_view t) const { return wrap("\x1b[1m\x1b[4m", t); }
  std::string literal(std::string_view t) const { return wrap("\x1b[1m", t); }
  std::string quoted(std::string_view t) const { return wrap("\x1b[33m", t); }

 private:
  // The closing code resets everything at once, which covers the two opening codes of error and
  // header as well. Styled text must not be nested inside other styled text, as the inner reset
  // would end the outer style too.
  std::string wrap(std::string_view code, std::string_view t) const {
    return on ? fmt::format("{}{}\x1b[0m", code, t) : std::string(t);
  }
};

// Looks at hidden options too, which is how they stay usable while help leaves them out. Null
// means no exact match; otherwise the pointer refers into the definition and lasts as long as that
// does.
const OptionDef* find_option(const SubcommandDef& sub, std::string_view name) {
  for (const auto& opt : sub.options) {
    if (opt.name == name) return &opt;
  }
  return nullptr;
}

const SubcommandDef* find_subcommand(const CliDef& def, std::string_view name) {
  for (const auto& sub : def.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// "--hwnd <HWND>" for an option with a value, the bare option for a flag.
std::string usage_form(const OptionDef& opt) {
  if (opt.kind == ValueKind::Flag) return fmt::format("--{}", opt.name);
  return fmt::format("--{} <{}>", opt.name, opt.value_name);
}

std::string top_usage(std::string_view program) { return fmt::format("{} <COMMAND>", program); }

// Required options are spelled out and the others fold into [OPTIONS], which is dropped if no
// visible option is optional: record gives "zorvel record [OPTIONS] --hwnd <HWND>", logout just
// "zorvel logout".
std::string sub_usage(std::string_view program, const SubcommandDef& sub) {
  std::string usage = fmt::format("{} {}", program, sub.name);
  const bool optional =
      std::ranges::any_of(sub.options, [](const OptionDef& o) { return !o.required && !o.hidden; });
  if (optional) usage += " [OPTIONS]";
  for (const auto& opt : sub.options) {
    if (opt.required) usage += " " + usage_form(opt);
  }
  return usage;
}

std::string help_usage(std::string_view program) {
  return fmt::format("{} help [COMMAND]...", program);
}

struct Row {
  // Stays unstyled, since render_rows measures it and escape codes would count towards the column
  // width.
  std::string spec;
  std::string text;
};

// Two-column layout: names padded to the widest, two spaces, then the text.
std::string render_rows(const std::vector<Row>& rows, const Style& style) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.spec.size());
  std::string out;
  for (const auto& row : rows) {
    std::string line = "  " + style.literal(row.spec);
    // In the command list the widest name is "characterize-bitrate" with 20 characters, so "list"
    // gets 20 - 4 + 2 = 18 spaces before its text. A row without text gets no padding and so no
    // trailing blanks.
    if (!row.text.empty()) {
      line += std::string(width - row.spec.size() + 2, ' ') + row.text;
    }
    out += line + "\n";
  }
  return out;
}

// Joins help text, environment, default and permitted values in this order, each only if it
// applies, with single spaces between. The line for --profile ends in "[default: friend] [possible
// values: friend, monitor]".
std::string option_text(const CliDef& def, const OptionDef& opt) {
  std::vector<std::string> parts;
  if (!opt.help.empty()) parts.emplace_back(opt.help);
  if (opt.server_env) {
    // The variable's value comes from outside, so it passes through url_for_display and then the
    // escaping before it enters the help text. The default is listed as well, even when this value
    // overrides it.
    parts.push_back(def.server_env ? fmt::format("[env: {}={}]", kServerEnv,
                                                 escape_foreign(url_for_display(*def.server_env)))
                                   : fmt::format("[env: {}]", kServerEnv));
  }
  if (opt.default_value) parts.push_back(fmt::format("[default: {}]", *opt.default_value));
  // The same two words are tested in accept_value and mapped in build_command; a further profile
  // needs a change in all three places.
  if (opt.kind == ValueKind::Profile) parts.emplace_back("[possible values: friend, monitor]");
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

std::string top_help(const CliDef& def, std::string_view program, const Style& style) {
  std::vector<Row> commands;
  for (const auto& sub : def.subcommands) {
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  // help is not in the table, because Parser::run handles it before the lookup, so its row is
  // added by hand.
  commands.push_back({"help", std::string(kHelpAbout)});
  return fmt::format("{}\n\n{} {}\n\n{}\n{}\n{}\n{}", def.about, style.header("Usage:"),
                     top_usage(program), style.header("Commands:"), render_rows(commands, style),
                     style.header("Options:"), render_rows({{"-h, --help", "Print help"}}, style));
}

std::string sub_help(const CliDef& def, std::string_view program, const SubcommandDef& sub,
                     bool long_form, const Style& style) {
  std::string out;
  const std::string_view about = long_form && !sub.long_about.empty() ? sub.long_about : sub.about;
  if (!about.empty()) out += fmt::format("{}\n\n", about);
  out += fmt::format("{} {}\n\n{}\n", style.header("Usage:"), sub_usage(program, sub),
                     style.header("Options:"));
  std::vector<Row> rows;
  for (const auto& opt : sub.options) {
    // The four spaces take the width of "-h, ", so the long names line up with --help in the last
    // row.
    if (!opt.hidden) rows.push_back({"    " + usage_form(opt), option_text(def, opt)});
  }
  std::string help_text = "Print help";
  if (!sub.long_about.empty()) {
    help_text =
        long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  }
  rows.push_back({"-h, --help", help_text});
  return out + render_rows(rows, style);
}

std::string help_help(std::string_view program, const Style& style) {
  return fmt::format("{}\n\n{} {}\n\n{}\n{}", kHelpAbout, style.header("Usage:"),
                     help_usage(program), style.header("Arguments:"),
                     render_rows({{"[COMMAND]...", "Print help for the subcommand(s)"}}, style));
}

// ---------------------------------------------------------------------------------------------
// Usage errors.

struct UsageError {
  // Error sites fill this struct by position, as {message} or {message, context}, so the order of
  // the fields matters. Any styling inside the message has already been applied.
  std::string message;
  std::vector<std::string> context;  // indented lines under the message
  std::vector<std::string> tips;
};

// Counts the fewest single-byte insertions, removals and replacements that turn a into b, keeping
// just one row of the usual table. At the start of round i, row[j] is the distance from the first
// i - 1 bytes of a to the first j of b. For "ab" and "b" the row goes [0,1], [1,1], [2,1], so the
// answer is 1.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before the overwrite, since the next column needs the old value as its diagonal.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A candidate counts as similar when a third of its letters (at least one) would fix the word.
std::optional<std::string> similar_tip(std::string_view word, std::string_view kind,
                                       const std::vector<std::string>& candidates) {
  std::vector<std::string> close;
  for (const auto& c : candidates) {
    // The division is a whole-number one: "watch" allows 5 / 3 = 1 edit, so "wach" finds it;
    // "host" also allows 1, so "hots", two edits away, does not. The limit follows the candidate's
    // length, not that of the typed word, and the dashes of an option name count.
    if (edit_distance(word, c) <= std::max<size_t>(1, c.size() / 3)) close.push_back(c);
  }
  if (close.empty()) return std::nullopt;
  if (close.size() == 1) return fmt::format("a similar {} exists: '{}'", kind, close[0]);
  std::string names;
  for (const auto& c : close) names += (names.empty() ? "'" : ", '") + c + "'";
  return fmt::format("some similar {}s exist: {}", kind, names);
}

std::string render_error(const UsageError& error, std::string_view usage, const Style& style) {
  std::string out = fmt::format("{} {}\n", style.error("error:"), error.message);
  for (const auto& line : error.context) out += fmt::format("  {}\n", line);
  if (!error.tips.empty()) {
    out += "\n";
    for (const auto& tip : error.tips) out += fmt::format("  {} {}\n", style.tip("tip:"), tip);
  }
  out += fmt::format("\n{} {}\n\nFor more information, try '{}'.\n", style.header("Usage:"), usage,
                     style.literal("--help"));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Values.

// The number reader's refusal, or nothing when the text reads as a T.
template <class T>
std::optional<std::string> parse_integer(std::string_view text, T& out) {
  auto value = parse_decimal<T>(text);
  if (!value) return value.error().message();
  out = *value;
  return std::nullopt;
}

// Checks a value against its kind; the reason of a refusal, or nothing when it is good.
std::optional<std::string> check_value(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::U32: {
      // Read as a 64-bit number first, so that 4294967296 gets the message naming the range
      // instead of the number reader's own refusal.
      int64_t wide;
      if (auto reason = parse_integer(text, wide)) return reason;
      if (wide < 0 || wide > 4294967295LL) return fmt::format("{} is not in 0..=4294967295", wide);
      return std::nullopt;
    }
    case ValueKind::U64: {
      uint64_t value;
      return parse_integer(text, value);
    }
    case ValueKind::Handle: {
      int64_t value;
      return parse_integer(text, value);
    }
    // Text takes anything, and a profile has been matched against its two words by accept_value
    // before it gets here.
    default:
      return std::nullopt;
  }
}

// A lone "-" counts as a plain word, while "-5" and "--" count as options; where "--" has a
// meaning of its own, callers test for it separately.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

struct Matches {
  const SubcommandDef* sub = nullptr;
  // Raw texts by option name, stored once accept_value has passed them. An ordinary option holds
  // one text, a repeated_list option may hold more. The keys are views of the names in the
  // definition, which must outlive this.
  std::map<std::string_view, std::vector<std::string>> values;
  std::set<std::string_view> flags;

  const std::string* one(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
  }
  // Dereferences without a test, so it may be asked only for options that are required or have a
  // default; Parser::subcommand makes sure those have a value before build_command runs.
  std::string text(std::string_view name) const { return *one(name); }
  std::optional<std::string> optional_text(std::string_view name) const {
    const auto* v = one(name);
    return v ? std::optional(*v) : std::nullopt;
  }
  template <class T>
  T number(std::string_view name) const {
    // Has the same precondition as text. A refusal is ignored below, as check_value accepted this
    // very text before it was stored.
    const auto& v = *one(name);
    // Mirrors check_value, which reads a U32 through int64_t and limits it to 0..=4294967295, so
    // the cast loses nothing.
    if constexpr (std::is_same_v<T, uint32_t>) {
      int64_t wide = 0;
      parse_integer(v, wide);
      return static_cast<uint32_t>(wide);
    } else {
      T out{};
      parse_integer(v, out);
      return out;
    }
  }
  template <class T>
  std::optional<T> optional_number(std::string_view name) const {
    return one(name) ? std::optional(number<T>(name)) : std::nullopt;
  }
  bool flag(std::string_view name) const { return flags.contains(name); }

  // Fits only subcommands extended by quality_augment_args, since codec relies on the default set
  // there. The other values may be absent and become an empty optional, or false for no-audio.
  QualityArgs quality() const {
    return {.no_audio = flag("no-audio"),
            .codec = text("codec"),
            .bitrate = optional_number<uint32_t>("bitrate"),
            .fps = optional_number<uint32_t>("fps"),
            .scale = optional_text("scale")};
  }
};

// Maps the checked values to the struct of the named command. It has no way to report an error, so
// whatever can be refused must have been refused in Parser::subcommand.
Command build_command(const Matches& m) {
  const std::string_view name = m.sub->name;
  using namespace command;
  if (name == "list") return List{.json = m.flag("json")};
  if (name == "record") {
    return Record{.hwnd = m.number<int64_t>("hwnd"),
                  .out = m.text("out"),
                  .quality = m.quality(),
                  .seconds = m.number<uint64_t>("seconds")};
  }
  if (name == "loopback") {
    return Loopback{.hwnd = m.number<int64_t>("hwnd"),
                    .show = m.flag("show"),
                    .out = m.text("out"),
                    .quality = m.quality(),
                    .seconds = m.number<uint64_t>("seconds")};
  }
  if (name == "characterize-bitrate") return CharacterizeBitrate{m.optional_text("encoder")};
  if (name == "characterize-bitrate-worker") return CharacterizeBitrateWorker{m.text("encoder")};
  if (name == "serve") return Serve{m.text("addr")};
  if (name == "host") {
    std::vector<std::string> visible_to;
    if (auto it = m.values.find("visible-to"); it != m.values.end()) visible_to = it->second;
    return Host{.hwnd = m.number<int64_t>("hwnd"),
                .server = m.text("server"),
                .visible_to = std::move(visible_to),
                .quality = m.quality()};
  }
  if (name == "login") return Login{m.text("server")};
  if (name == "logout") return Logout{};
  if (name == "watch") {
    // accept_value lets through just "friend" and "monitor", so a profile that is not "monitor" is
    // "friend".
    return Watch{.code = m.text("code"),
                 .server = m.text("server"),
                 .out = m.optional_text("out"),
                 .cascade = m.number<uint32_t>("cascade"),
                 .profile = m.text("profile") == "monitor" ? PlaybackProfile::Monitor
                                                           : PlaybackProfile::Friend};
  }
  if (name == "troubleshoot") return Troubleshoot{m.text("server")};
  if (name == "repair-network") {
    return RepairNetwork{.elevated = m.flag("elevated"),
                         .requester = m.optional_number<uint32_t>("requester"),
                         .requester_created = m.optional_number<uint64_t>("requester-created")};
  }
  return Preview{.size = m.text("size"),
                 .window = m.text("window"),
                 .pattern = m.text("pattern"),
                 .image = m.optional_text("image"),
                 .fps = m.number<uint32_t>("fps"),
                 .pin = m.flag("pin")};
}

class Parser {
 public:
  // Keeps references to def and words and a view of program, so all three must outlive the parser;
  // cli_parse_words makes one and runs it within a single expression.
  Parser(const CliDef& def, std::string_view program, const std::vector<std::string>& words,
         Styling styling)
      : def_(def),
        program_(program),
        words_(words),
        out_style_{styling.out},
        err_style_{styling.err} {}

  std::variant<Cli, CliExit> run() {
    // A call without arguments prints the full help, but as a failure: status 2, on stderr and in
    // the style of stderr.
    if (words_.empty()) return CliExit{2, true, top_help(def_, program_, err_style_)};
    const std::string& first = words_[0];
    if (!valid_utf8(first)) return top_error({std::string(kInvalidUtf8)});
    if (first == "-h" || first == "--help") return help(top_help(def_, program_, out_style_));
    if (first == "help") return help_command();
    // Must come before the next test, which would take "--" for an unknown option.
    if (first == "--") return dash_dash_at_top();
    if (looks_like_option(first)) return unknown_top_option(first);
    const SubcommandDef* sub = find_subcommand(def_, first);
    if (sub == nullptr) {
      UsageError error{fmt::format("unrecognized subcommand '{}'", err_style_.quoted(first))};
      if (auto tip = similar_tip(first, "subcommand", visible_subcommand_names())) {
        error.tips.push_back(*tip);
      }
      return top_error(std::move(error));
    }
    return subcommand(*sub);
  }

 private:
  // Help that was asked for goes to stdout with status 0; the two functions below send errors to
  // stderr with status 2.
  CliExit help(std::string text) const { return CliExit{0, false, std::move(text)}; }
  CliExit top_error(UsageError error) const {
    return CliExit{2, true, render_error(error, top_usage(program_), err_style_)};
  }
  CliExit sub_error(const SubcommandDef& sub, UsageError error) const {
    return CliExit{2, true, render_error(error, sub_usage(program_, sub), err_style_)};
  }
  std::string unexpected(std::string_view word) const {
    return fmt::format("unexpected argument '{}' found", err_style_.quoted(word));
  }

  std::vector<std::string> visible_subcommand_names() const {
    std::vector<std::string> names;
    for (const auto& sub : def_.subcommands) {
      if (!sub.hidden) names.emplace_back(sub.name);
    }
    return names;
  }

  // A leading "--" is refused in either case. For "zorvel -- list" the tip says to remove the
  // dashes, as list would have been found without them.
  CliExit dash_dash_at_top() const {
    if (words_.size() < 2) {
      return top_error({"a subcommand is required but one was not provided"});
    }
    UsageError error{unexpected(words_[1])};
    if (find_subcommand(def_, words_[1]) != nullptr || words_[1] == "help") {
      error.tips.push_back(
          fmt::format("subcommand '{}' exists; to use it, remove the '--' before it", words_[1]));
    }
    return top_error(std::move(error));
  }

  CliExit unknown_top_option(std::string_view word) const {
    if (word.starts_with("--help=")) {
      return top_error(
          {fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                       err_style_.quoted(word.substr(7)))});
    }
    const std::string_view name = word.substr(0, word.find('='));
    UsageError error{unexpected(name)};
    if (name.starts_with("--")) {
      // Stops at the first visible subcommand that knows the option: "--server" yields the tip
      // "'host --server' exists", although login, watch and troubleshoot take it as well.
      for (const auto& sub : def_.subcommands) {
        if (!sub.hidden && find_option(sub, name.substr(2)) != nullptr) {
          error.tips.push_back(fmt::format("'{} {}' exists", sub.name, name));
          break;
        }
      }
    }
    return top_error(std::move(error));
  }

  std::variant<Cli, CliExit> help_command() const {
    if (words_.size() == 1) return help(top_help(def_, program_, out_style_));
    const std::string& target = words_[1];
    if (!valid_utf8(target)) return top_error({std::string(kInvalidUtf8)});
    if (target == "-h" || target == "--help") return help(help_help(program_, out_style_));
    const SubcommandDef* sub = find_subcommand(def_, target);
    if (sub == nullptr) {
      UsageError error{fmt::format("unrecognized subcommand '{}'", err_style_.quoted(target))};
      if (auto tip = similar_tip(target, "subcommand", visible_subcommand_names())) {
        error.tips.push_back(*tip);
      }
      return CliExit{2, true, render_error(error, help_usage(program_), err_style_)};
    }
    if (words_.size() > 2) {
      return CliExit{
          2, true,
          render_error({fmt::format("unrecognized subcommand '{}'", err_style_.quoted(words_[2]))},
                       help_usage(program_), err_style_)};
    }
    return help(sub_help(def_, program_, *sub, true, out_style_));
  }

  // Works in two passes: the loop takes the typed words from left to right and stops at the first
  // fault or help request, then absent options get their fallback. So "record --bogus -h" reports
  // --bogus, while "record -h --bogus" prints help. Matches is complete, and fit for
  // build_command, only at the end.
  std::variant<Cli, CliExit> subcommand(const SubcommandDef& sub) {
    Matches matches{.sub = &sub};
    bool after_dash_dash = false;
    for (size_t i = 1; i < words_.size(); ++i) {
      const std::string& word = words_[i];
      if (!valid_utf8(word)) return sub_error(sub, {std::string(kInvalidUtf8)});
      // No subcommand takes positional arguments, so a plain word is refused here, and so is
      // whatever follows "--".
      if (after_dash_dash || !looks_like_option(word)) return sub_error(sub, {unexpected(word)});
      if (word == "--") {
        after_dash_dash = true;
        continue;
      }
      if (word == "-h") return help(sub_help(def_, program_, sub, false, out_style_));
      if (word == "--help") return help(sub_help(def_, program_, sub, true, out_style_));
      if (!word.starts_with("--")) return sub_error(sub, {unexpected(word)});

      const size_t eq = word.find('=');
      // "--out=a=b" splits at the first '=' into "out" and "a=b". Without a '=', eq - 2 is still a
      // huge count and substr runs to the end of the word.
      const std::string_view name = std::string_view(word).substr(2, eq - 2);
      std::optional<std::string> attached;
      // An attached but empty value, as in "--out=", is kept apart from no value at all: the
      // option then does not take the next word.
      if (eq != std::string::npos) attached = word.substr(eq + 1);

      // attached is set in this branch, because a bare "--help" has already returned above.
      if (name == "help") {
        return sub_error(sub, {fmt::format("unexpected value '{}' for '--help' found; no more were "
                                           "expected",
                                           err_style_.quoted(*attached))});
      }
      const OptionDef* opt = find_option(sub, name);
      if (opt == nullptr) {
        const std::string shown = fmt::format("--{}", name);
        UsageError error{unexpected(shown)};
        std::vector<std::string> names;
        for (const auto& o : sub.options) {
          if (!o.hidden) names.push_back(fmt::format("--{}", o.name));
        }
        if (auto tip = similar_tip(shown, "argument", names)) error.tips.push_back(*tip);
        return sub_error(sub, std::move(error));
      }
      // Just the typed options are in matches at this point, since fallbacks come later, so a
      // default does not count as a first use.
      const bool seen = matches.flags.contains(opt->name) || matches.values.contains(opt->name);
      if (seen && !opt->repeated_list) {
        return sub_error(sub, {fmt::format("the argument '{}' cannot be used multiple times",
                                           err_style_.literal(usage_form(*opt)))});
      }
      if (opt->kind == ValueKind::Flag) {
        if (attached) {
          return sub_error(sub, {fmt::format("unexpected value '{}' for '{}' found; no more were "
                                             "expected",
                                             err_style_.quoted(*attached),
                                             err_style_.literal(usage_form(*opt)))});
        }
        matches.flags.insert(opt->name);
        continue;
      }
      std::string value;
      // An attached value is taken as it is, even with a leading dash, but a separate word must
      // not look like an option. "--out --show" therefore says that a value is missing, while
      // "--out -x" calls "-x" unexpected.
      if (attached) {
        value = std::move(*attached);
      } else if (i + 1 >= words_.size() || words_[i + 1].starts_with("--")) {
        return sub_error(sub, {fmt::format("a value is required for '{}' but none was supplied",
                                           err_style_.literal(usage_form(*opt)))});
      } else if (looks_like_option(words_[i + 1])) {
        return sub_error(sub, {unexpected(words_[i + 1])});
      } else {
        value = words_[++i];
        if (!valid_utf8(value)) return sub_error(sub, {std::string(kInvalidUtf8)});
      }
      if (auto refused = accept_value(sub, *opt, value, matches)) return *refused;
    }

    // Absent options: the environment fallback, then the default, each parsed like a value.
    std::vector<std::string> missing;
    // Typed values are already in matches and are skipped, which gives the precedence: command
    // line, environment, default.
    for (const auto& opt : sub.options) {
      if (opt.kind == ValueKind::Flag || matches.values.contains(opt.name)) continue;
      std::optional<std::string> fallback;
      if (opt.server_env && def_.server_env) {
        // Tested only when the fallback is needed, so bad bytes in the variable do not matter if
        // --server was typed.
        if (!valid_utf8(*def_.server_env)) return sub_error(sub, {std::string(kInvalidUtf8)});
        fallback = *def_.server_env;
      } else if (opt.default_value) {
        fallback = std::string(*opt.default_value);
      }
      if (fallback) {
        if (auto refused = accept_value(sub, opt, *fallback, matches)) return *refused;
      } else if (opt.required) {
        missing.push_back(err_style_.literal(usage_form(opt)));
      } else if (opt.repeated_list) {
        matches.values[opt.name];  // an empty list
      }
    }
    if (!missing.empty()) {
      return sub_error(sub, {"the following required arguments were not provided:", missing});
    }
    return Cli{build_command(matches)};
  }

  // Stores one value of a value option, or the usage error that refuses it.
  std::optional<CliExit> accept_value(const SubcommandDef& sub, const OptionDef& opt,
                                      const std::string& value, Matches& matches) const {
    if (opt.kind == ValueKind::Profile && value != "friend" && value != "monitor") {
      UsageError error{fmt::format("invalid value '{}' for '{}'", err_style_.quoted(value),
                                   err_style_.literal(usage_form(opt))),
                       {"[possible values: friend, monitor]"}};
      if (auto tip = similar_tip(value, "value", {"friend", "monitor"})) error.tips.push_back(*tip);
      return sub_error(sub, std::move(error));
    }
    if (auto reason = check_value(opt.kind, value)) {
      return sub_error(sub,
                       {fmt::format("invalid value '{}' for '{}': {}", err_style_.quoted(value),
                                    err_style_.literal(usage_form(opt)), *reason)});
    }
    // The entry is made only after the value has passed, so a refused value leaves nothing behind.
    // Repeated use of a list option appends to the same list.
    auto& list = matches.values[opt.name];
    if (!opt.repeated_list) {
      list.push_back(value);
      return std::nullopt;
    }
    // For "12,34" the first comma is at 2, giving "12" and a new start of 3; no further comma is
    // found, so the rest, "34", ends the loop. Empty pieces are kept: "1,,2" gives three entries,
    // the middle one empty.
    size_t start = 0;
    while (true) {
      const size_t comma = value.find(',', start);
      list.push_back(value.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return std::nullopt;
  }

  const CliDef& def_;
  std::string_view program_;
  const std::vector<std::string>& words_;
  // There are two styles because one stream may be a terminal while the other is redirected; each
  // text uses the style of the stream it goes to.
  Style out_style_;
  Style err_style_;
};

}  // namespace

// Appends to the given subcommand and returns the same object, so that a caller can go on adding
// to it. The names and the codec default must agree with Matches::quality, which asks for exactly
// these five.
SubcommandDef& quality_augment_args(SubcommandDef& subcommand) {
  auto& o = subcommand.options;
  o.push_back({.name = "no-audio", .help = "Disable audio capture"});
  o.push_back(
      {.name = "codec", .value_name = "CODEC", .kind = ValueKind::Text, .default_value = "h265"});
  o.push_back(
      {.name = "bitrate",
       .value_name = "BITRATE",
       .kind = ValueKind::U32,
       .help = "Override the resolution/FPS-derived video bitrate, in kilobits per second"});
  o.push_back({.name = "fps",
               .value_name = "FPS",
               .kind = ValueKind::U32,
               .help = "Frames per second, capped at 120. Defaults to the captured window's "
                       "display refresh, capped the same way"});
  o.push_back({.name = "scale",
               .value_name = "SCALE",
               .kind = ValueKind::Text,
               .help = "Downscale on the GPU, e.g. 1920x1080"});
  return subcommand;
}

// The server variable is read here, and both the help text and the fallback use this copy. It may
// hold bytes that are not UTF-8; the parser tests for that when it falls back on the value.
CliDef cli_command() {
  return CliDef{.name = "zorvel",
                .about = "Low-overhead window streaming for friends",
                .subcommands = subcommand_table(),
                .server_env = env_bytes(kServerEnv.data())};
}

std::variant<Cli, CliExit> cli_parse_words(const CliDef& def, std::string_view display_name,
                                           const std::vector<std::string>& words, Styling styling) {
  return Parser(def, display_name, words, styling).run();
}

// "/usr/bin/zorvel" gives "zorvel". An empty argv[0], a path ending in a slash or a last part that
// is not UTF-8 falls back to the fixed name.
std::string display_name_of(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  if (last.empty() || !valid_utf8(last)) return "zorvel";
  return std::string(last);
}

// The order of the tests is the precedence. A non-empty NO_COLOR beats everything; then any
// non-empty CLICOLOR_FORCE, even "0", turns styling on without a terminal; only after that do
// CLICOLOR=0 and a redirected stream turn it off.
bool stream_styled(const StyleEnv& env, bool is_terminal) {
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor_force && !env.clicolor_force->empty()) return true;
  if (env.clicolor && *env.clicolor == "0") return false;
  if (!is_terminal) return false;
  // A "dumb" terminal is styled only if CLICOLOR or CI is set at all; CLICOLOR cannot be "0" here,
  // as that has returned already.
  if (env.term && *env.term == "dumb") return env.clicolor.has_value() || env.ci.has_value();
  return true;
}

// Returns only with a command to run; help and usage errors end the process here.
Cli cli_parse(int argc, char** argv) {
  const CliDef def = cli_command();
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const StyleEnv env{env_bytes("NO_COLOR"), env_bytes("CLICOLOR_FORCE"), env_bytes("CLICOLOR"),
                     env_bytes("TERM"), env_bytes("CI")};
  const Styling styling{stream_styled(env, isatty(STDOUT_FILENO) == 1),
                        stream_styled(env, isatty(STDERR_FILENO) == 1)};
  // argc can be 0, in which case argv[0] is null and must not be turned into a view.
  auto outcome = cli_parse_words(def, display_name_of(argc > 0 ? argv[0] : ""), words, styling);
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<CliExit>(outcome);
  // A closed stream is no reason to change the status.
  if (exit.to_stderr) {
    console::err_write(exit.text);
  } else {
    console::out_write(exit.text);
  }
  std::exit(exit.status);
}

}  // namespace zorvel
