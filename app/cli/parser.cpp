/*
 * Turns a program's argument words into matched options by walking a definition table, and builds
 * help and usage errors from the same table. The Parser picks a subcommand from the first word,
 * reads its options left to right, then fills absent ones from the environment or defaults.
 * Command-line and fallback values pass through one check before being stored as text, and the
 * Matches accessors convert that text again on demand. Parsing itself prints nothing: it returns
 * either matches or a CliExit, and only the process-level entry point writes the text and exits.
 * Matches hold a pointer and name views into the definition, which must therefore outlive them.
 */
#include "app/cli/parser.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "platform/console.h"
#include "platform/env.h"
#include "platform/text.h"
#include "platform/url.h"

namespace zorvel {
namespace {

// Used twice: as the text of the "help" row among the commands and as the heading of help's own
// help, so the two can't drift apart.
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";

// ---------------------------------------------------------------------------------------------
// Styling and help.

struct Style {
  // When this is off, the helpers below return their text unchanged, so callers style without
  // testing for a terminal.
  bool on;
  std::string error(std::string_view t) const { return wrap("\x1b[1m\x1b[31m", t); }
  std::string tip(std::string_view t) const { return wrap("\x1b[32m", t); }
  std::string header(std::string_view t) const { return wrap("\x1b[1m\x1b[4m", t); }
  std::string literal(std::string_view t) const { return wrap("\x1b[1m", t); }
  std::string quoted(std::string_view t) const { return wrap("\x1b[33m", t); }

 private:
  // The closing code resets all attributes, not just the ones set here. Styled pieces must
  // therefore sit side by side: nesting one inside another would end the outer style early.
  std::string wrap(std::string_view code, std::string_view t) const {
    return on ? fmt::format("{}{}\x1b[0m", code, t) : std::string(t);
  }
};

// Hidden options are found too: hiding only keeps an option out of listings and suggestions for
// its subcommand, and it still parses. The pointer refers into the definition, so it lasts as long
// as the definition's option list is unchanged.
const OptionDef* find_option(const SubcommandDef& sub, std::string_view name) {
  for (const auto& opt : sub.options) {
    if (opt.name == name) return &opt;
  }
  return nullptr;
}

// Matches exact names and includes hidden subcommands, which stay callable although help doesn't
// list them. Null tells the caller to report an unknown word.
const SubcommandDef* find_subcommand(const CliDef& def, std::string_view name) {
  for (const auto& sub : def.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// "[possible values: friend, monitor]"
std::string possible_values(const OptionDef& opt) {
  return fmt::format("[possible values: {}]", fmt::join(opt.choices, ", "));
}

// "--hwnd <HWND>" for an option with a value, the bare option for a flag.
std::string usage_form(const OptionDef& opt) {
  if (opt.kind == ValueKind::Flag) return fmt::format("--{}", opt.name);
  return fmt::format("--{} <{}>", opt.name, opt.value_name);
}

std::string top_usage(std::string_view program) { return fmt::format("{} <COMMAND>", program); }

// Required options are spelled out in definition order, and the rest are folded into "[OPTIONS]".
// That marker depends on a visible optional one existing, so a subcommand with only hidden extras
// doesn't advertise them.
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
  std::string spec;
  std::string text;
};

// Two-column layout: names padded to the widest, two spaces, then the text.
std::string render_rows(const std::vector<Row>& rows, const Style& style) {
  // The width is taken from the unstyled text. Measuring after styling would count the escape
  // codes and push the columns apart.
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.spec.size());
  std::string out;
  for (const auto& row : rows) {
    std::string line = "  " + style.literal(row.spec);
    if (!row.text.empty()) {
      // The padding is the difference to the widest name plus the two-space gap: with names of 2
      // and 4 bytes, the first gets 4 spaces and the second 2. A row without text gets none, so it
      // has no trailing blanks.
      line += std::string(width - row.spec.size() + 2, ' ') + row.text;
    }
    out += line + "\n";
  }
  return out;
}

std::string option_text(const CliDef& def, const OptionDef& opt) {
  // Collects the notes first and joins them with single spaces afterwards, so any of them can be
  // missing without leaving a double space.
  std::vector<std::string> parts;
  if (!opt.help.empty()) parts.emplace_back(opt.help);
  if (!opt.env.empty()) {
    // A variable may hold an address with a password in it: shown without its user part.
    const auto it = def.env.find(opt.env);
    parts.push_back(it != def.env.end() ? fmt::format("[env: {}={}]", opt.env,
                                                      escape_foreign(url_for_display(it->second)))
                                        : fmt::format("[env: {}]", opt.env));
  }
  if (opt.default_value) parts.push_back(fmt::format("[default: {}]", *opt.default_value));
  if (opt.kind == ValueKind::Choice) parts.push_back(possible_values(opt));
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : " ") + part;
  return text;
}

std::string top_help(const CliDef& def, std::string_view program, const Style& style) {
  std::vector<Row> commands;
  for (const auto& sub : def.subcommands) {
    if (!sub.hidden) commands.push_back({std::string(sub.name), std::string(sub.about)});
  }
  // The parser handles "help" itself, so it has no entry in the definition and its row is added by
  // hand.
  commands.push_back({"help", std::string(kHelpAbout)});
  return fmt::format("{}\n\n{} {}\n\n{}\n{}\n{}\n{}", def.about, style.header("Usage:"),
                     top_usage(program), style.header("Commands:"), render_rows(commands, style),
                     style.header("Options:"), render_rows({{"-h, --help", "Print help"}}, style));
}

std::string sub_help(const CliDef& def, std::string_view program, const SubcommandDef& sub,
                     bool long_form, const Style& style) {
  std::string out;
  // The long description is used only when it was asked for and exists; otherwise the short one
  // stands in, so both help forms work for a subcommand without a long text.
  const std::string_view about = long_form && !sub.long_about.empty() ? sub.long_about : sub.about;
  if (!about.empty()) out += fmt::format("{}\n\n", about);
  out += fmt::format("{} {}\n\n{}\n", style.header("Usage:"), sub_usage(program, sub),
                     style.header("Options:"));
  std::vector<Row> rows;
  for (const auto& opt : sub.options) {
    // The four extra spaces take the place of "-h, ", so that long option names line up under
    // "--help" in the last row.
    if (!opt.hidden) rows.push_back({"    " + usage_form(opt), option_text(def, opt)});
  }
  std::string help_text = "Print help";
  // The hint about the other help form appears only when a long description exists, since without
  // one both forms print the same description.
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
  std::string message;
  std::vector<std::string> context;  // indented lines under the message
  std::vector<std::string> tips;
};

// Counts the single-letter insertions, deletions and replacements that turn one word into the
// other, keeping one row of the table instead of all of it. Swapped neighbours cost two: "recrod"
// to "record" is 2.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value one column to the left. The loop overwrites that cell before
    // it is needed, so the old value is saved in "above" and handed on to the next column.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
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
    // The limit grows with the candidate, not with the typed word: a 6-letter name allows 2 edits,
    // a 4-letter one allows 1. The floor of 1 keeps names shorter than three letters reachable.
    if (edit_distance(word, c) <= std::max<size_t>(1, c.size() / 3)) close.push_back(c);
  }
  if (close.empty()) return std::nullopt;
  if (close.size() == 1) return fmt::format("a similar {} exists: '{}'", kind, close[0]);
  std::string names;
  // Names keep the order of the candidate list; they aren't sorted by closeness.
  for (const auto& c : close) names += (names.empty() ? "'" : ", '") + c + "'";
  return fmt::format("some similar {}s exist: {}", kind, names);
}

// The usage line is passed in because it depends on where parsing stopped: at the top level,
// inside a subcommand or in "help". Context lines follow the message directly, while tips get a
// blank line before them.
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
  // Written only on success, so on a refusal the caller's variable keeps what it held.
  out = *value;
  return std::nullopt;
}

// A window handle: a decimal integer as parse_decimal<int64_t> reads it, or "0x" (or "0X")
// followed by hexadecimal digits, the form in which X tools print window ids. Either form must
// fit a signed 64-bit integer; the refusals are the number reader's own.
Result<int64_t> parse_window_handle(std::string_view text) {
  if (!(text.starts_with("0x") || text.starts_with("0X"))) return parse_decimal<int64_t>(text);
  text.remove_prefix(2);
  // A bare "0x" has no digits; without this test the loop would not run and the result would be
  // handle 0.
  if (text.empty()) return fail(std::string(kNumberEmpty));
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return fail(std::string(kNumberInvalidDigit));
    // Tests before multiplying, so the arithmetic can't wrap. For the digit f the limit is
    // 0x07ffffffffffffff, which still yields the largest int64_t; from 0x0800000000000000 on, even
    // a digit 0 is refused. The digit is known not to be negative here, so the subtraction is
    // sound.
    if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 16) {
      return fail(std::string(kNumberTooLarge));
    }
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return static_cast<int64_t>(value);
}

// Checks a value against its kind; the reason of a refusal, or nothing when it is good.
std::optional<std::string> check_value(ValueKind kind, std::string_view text) {
  switch (kind) {
    case ValueKind::U32: {
      // Read into a wider type on purpose: 4294967296 still parses and can be refused with a
      // message naming the allowed range, rather than with the number reader's general one.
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
      auto value = parse_window_handle(text);
      if (!value) return value.error().message();
      return std::nullopt;
    }
    // Text takes anything, Choice is compared with its list in accept_value, and a Flag never
    // carries a value.
    default:
      return std::nullopt;
  }
}

// A lone "-" is not an option, so it can be given as a value. "--" does count as one, which is why
// callers test for it separately.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

class Parser {
 public:
  Parser(const CliDef& def, std::string_view program, const std::vector<std::string>& words,
         Styling styling)
      : def_(def),
        program_(program),
        words_(words),
        out_style_{styling.out},
        err_style_{styling.err} {}

  std::variant<Matches, CliExit> run() {
    // No words at all is a usage error with status 2, yet it shows the full help. It goes to
    // stderr and so takes the stderr style.
    if (words_.empty()) return CliExit{2, true, top_help(def_, program_, err_style_)};
    const std::string& first = words_[0];
    // Checked before anything else because the error messages below quote the word back.
    if (!valid_utf8(first)) return top_error({std::string(kInvalidUtf8)});
    if (first == "-h" || first == "--help") return help(top_help(def_, program_, out_style_));
    if (first == "help") return help_command();
    // Has to come before the general option test, which "--" would also pass.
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
  // Requested help is a success: status 0, on stdout. The two error builders below use status 2
  // and stderr, and differ only in the usage line they show.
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

  // A leading "--" always ends in an error. If the word after it is a known subcommand, the tip
  // says that dropping the "--" is enough.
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
    // Cuts off an attached value, so "--x=5" is reported as "--x". Without "=", find gives npos
    // and the whole word is kept.
    const std::string_view name = word.substr(0, word.find('='));
    UsageError error{unexpected(name)};
    if (name.starts_with("--")) {
      // Helps with an option placed before its subcommand: the first visible subcommand in
      // definition order that has it is named, and the search stops there.
      for (const auto& sub : def_.subcommands) {
        if (!sub.hidden && find_option(sub, name.substr(2)) != nullptr) {
          error.tips.push_back(fmt::format("'{} {}' exists", sub.name, name));
          break;
        }
      }
    }
    return top_error(std::move(error));
  }

  std::variant<Matches, CliExit> help_command() const {
    if (words_.size() == 1) return help(top_help(def_, program_, out_style_));
    const std::string& target = words_[1];
    if (!valid_utf8(target)) return top_error({std::string(kInvalidUtf8)});
    // Here "-h" asks about "help" itself, which has no definition entry to render from.
    if (target == "-h" || target == "--help") return help(help_help(program_, out_style_));
    const SubcommandDef* sub = find_subcommand(def_, target);
    if (sub == nullptr) {
      UsageError error{fmt::format("unrecognized subcommand '{}'", err_style_.quoted(target))};
      if (auto tip = similar_tip(target, "subcommand", visible_subcommand_names())) {
        error.tips.push_back(*tip);
      }
      return CliExit{2, true, render_error(error, help_usage(program_), err_style_)};
    }
    // Subcommands don't nest, so a second name after "help" can't refer to anything.
    if (words_.size() > 2) {
      return CliExit{
          2, true,
          render_error({fmt::format("unrecognized subcommand '{}'", err_style_.quoted(words_[2]))},
                       help_usage(program_), err_style_)};
    }
    return help(sub_help(def_, program_, *sub, true, out_style_));
  }

  // Works in two passes: first the given words, then the options still absent. The first refusal
  // returns at once, so earlier words decide which error is shown.
  std::variant<Matches, CliExit> subcommand(const SubcommandDef& sub) {
    Matches matches{.sub = &sub};
    bool after_dash_dash = false;
    for (size_t i = 1; i < words_.size(); ++i) {
      const std::string& word = words_[i];
      if (!valid_utf8(word)) return sub_error(sub, {std::string(kInvalidUtf8)});
      // Subcommands take no positional words, so a plain word is refused, and so is every word
      // after "--". A trailing "--" alone is accepted.
      if (after_dash_dash || !looks_like_option(word)) return sub_error(sub, {unexpected(word)});
      if (word == "--") {
        after_dash_dash = true;
        continue;
      }
      // Returns before required options are checked, so help works on an incomplete command line.
      // An error in an earlier word still comes first.
      if (word == "-h") return help(sub_help(def_, program_, sub, false, out_style_));
      if (word == "--help") return help(sub_help(def_, program_, sub, true, out_style_));
      if (!word.starts_with("--")) return sub_error(sub, {unexpected(word)});

      const size_t eq = word.find('=');
      // For "--codec=h265", eq is 7 and the name is the 5 characters from position 2. Without "=",
      // eq is npos and the count stays far beyond the word's end, which substr clips. Only the
      // first "=" splits, so a value may contain more.
      const std::string_view name = std::string_view(word).substr(2, eq - 2);
      std::optional<std::string> attached;
      if (eq != std::string::npos) attached = word.substr(eq + 1);

      // A bare "--help" has already returned above, so reaching this point means there was an "="
      // and attached holds a value.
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
      // Flags and values are stored separately, so both are searched. The environment and defaults
      // are applied only after this loop, so they can't make an option look repeated.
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
      // An attached value may be empty or start with "-", so "--x=-1" reaches the value check,
      // whereas in "--x -1" the second word is refused as an unexpected argument.
      if (attached) {
        value = std::move(*attached);
      } else if (i + 1 >= words_.size() || words_[i + 1].starts_with("--")) {
        return sub_error(sub, {fmt::format("a value is required for '{}' but none was supplied",
                                           err_style_.literal(usage_form(*opt)))});
      } else if (looks_like_option(words_[i + 1])) {
        return sub_error(sub, {unexpected(words_[i + 1])});
      } else {
        // Advancing i consumes the value, so the loop doesn't read it again as a word of its own.
        // It needs its own UTF-8 check because the loop's check is skipped for it.
        value = words_[++i];
        if (!valid_utf8(value)) return sub_error(sub, {std::string(kInvalidUtf8)});
      }
      if (auto refused = accept_value(sub, *opt, value, matches)) return *refused;
    }

    // Absent options: the environment fallback, then the default, each parsed like a value.
    std::vector<std::string> missing;
    for (const auto& opt : sub.options) {
      if (opt.kind == ValueKind::Flag || matches.values.contains(opt.name)) continue;
      std::optional<std::string> fallback;
      // An option without a variable gets the end iterator directly, which makes the test below
      // treat it like an unset variable. A variable that is set wins over the default, even when
      // its text is empty.
      const auto env = opt.env.empty() ? def_.env.end() : def_.env.find(opt.env);
      if (env != def_.env.end()) {
        if (!valid_utf8(env->second)) return sub_error(sub, {std::string(kInvalidUtf8)});
        fallback = env->second;
      } else if (opt.default_value) {
        fallback = std::string(*opt.default_value);
      }
      if (fallback) {
        // Fallbacks go through the same check as typed values, so a bad variable is refused with
        // the same message, and the accessors can rely on whatever is stored.
        if (auto refused = accept_value(sub, opt, *fallback, matches)) return *refused;
      } else if (opt.required) {
        // Gathered rather than returned at once, so one error lists every missing option.
        missing.push_back(err_style_.literal(usage_form(opt)));
      } else if (opt.repeated_list) {
        matches.values[opt.name];  // an empty list
      }
    }
    if (!missing.empty()) {
      return sub_error(sub, {"the following required arguments were not provided:", missing});
    }
    return matches;
  }

  // Stores one value of a value option, or the usage error that refuses it.
  std::optional<CliExit> accept_value(const SubcommandDef& sub, const OptionDef& opt,
                                      const std::string& value, Matches& matches) const {
    // Choices are compared exactly, including letter case; a near miss gets the full list as
    // context and possibly a tip.
    if (opt.kind == ValueKind::Choice &&
        std::ranges::find(opt.choices, value) == opt.choices.end()) {
      UsageError error{fmt::format("invalid value '{}' for '{}'", err_style_.quoted(value),
                                   err_style_.literal(usage_form(opt))),
                       {possible_values(opt)}};
      const std::vector<std::string> choices(opt.choices.begin(), opt.choices.end());
      if (auto tip = similar_tip(value, "value", choices)) error.tips.push_back(*tip);
      return sub_error(sub, std::move(error));
    }
    // Only the verdict is kept. The text is stored as it was given and is converted again when an
    // accessor asks for it.
    if (auto reason = check_value(opt.kind, value)) {
      return sub_error(sub,
                       {fmt::format("invalid value '{}' for '{}': {}", err_style_.quoted(value),
                                    err_style_.literal(usage_form(opt)), *reason)});
    }
    auto& list = matches.values[opt.name];
    if (!opt.repeated_list) {
      list.push_back(value);
      return std::nullopt;
    }
    size_t start = 0;
    while (true) {
      const size_t comma = value.find(',', start);
      // At the last piece comma is npos and the count is clipped to the end of the text. Empty
      // pieces are kept: "a,,b" gives three entries and an empty text gives one.
      list.push_back(value.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return std::nullopt;
  }

  // Both references are borrowed from the caller; the parser is a temporary that lives only for
  // one call of parse_words.
  const CliDef& def_;
  std::string_view program_;
  const std::vector<std::string>& words_;
  // Two styles because the streams are judged separately: stdout may go to a file while stderr is
  // still a terminal.
  Style out_style_;
  Style err_style_;
};

}  // namespace

std::string display_name_of(std::string_view argv0) {
  const size_t slash = argv0.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1);
  // An empty component comes from an empty argv[0] or one that ends in "/".
  if (last.empty() || !valid_utf8(last)) return "zorvel";
  return std::string(last);
}

bool stream_styled(const StyleEnv& env, bool is_terminal) {
  // The order of these tests is the precedence. An empty NO_COLOR or CLICOLOR_FORCE counts as
  // unset, and any other text in CLICOLOR_FORCE, even "0", turns colour on without a terminal.
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor_force && !env.clicolor_force->empty()) return true;
  if (env.clicolor && *env.clicolor == "0") return false;
  if (!is_terminal) return false;
  // A dumb terminal gets colour only if CLICOLOR or CI is set; CLICOLOR can't be "0" here, as that
  // returned above. An unset TERM doesn't prevent colour.
  if (env.term && *env.term == "dumb") return env.clicolor.has_value() || env.ci.has_value();
  return true;
}

// Null covers both a name with no entry and an entry whose list is empty. For a repeated option
// this is just the first piece. The pointer is good only while the Matches object keeps that list
// unchanged.
const std::string* Matches::one(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() || it->second.empty() ? nullptr : &it->second.front();
}

std::optional<std::string> Matches::optional_text(std::string_view name) const {
  const auto* v = one(name);
  return v ? std::optional(*v) : std::nullopt;
}

std::vector<std::string> Matches::list(std::string_view name) const {
  auto it = values.find(name);
  return it == values.end() ? std::vector<std::string>{} : it->second;
}

int64_t Matches::handle(std::string_view name) const {
  // The option must have a value, given or by fallback, because the pointer isn't tested. For a
  // Handle option the same reader has already accepted this text, so the 0 isn't used.
  return parse_window_handle(*one(name)).value_or(0);
}

template <>
int64_t Matches::number<int64_t>(std::string_view name) const {
  int64_t out = 0;
  // Also requires a stored value. The refusal is ignored because the option's kind has already
  // checked the text; use a type that fits that kind.
  parse_integer(*one(name), out);
  return out;
}

template <>
uint64_t Matches::number<uint64_t>(std::string_view name) const {
  uint64_t out = 0;
  parse_integer(*one(name), out);
  return out;
}

template <>
uint32_t Matches::number<uint32_t>(std::string_view name) const {
  // Goes through int64_t just as the U32 check does. That check limits the value to 0..4294967295,
  // so the cast loses nothing.
  return static_cast<uint32_t>(number<int64_t>(name));
}

std::variant<Matches, CliExit> parse_words(const CliDef& def, std::string_view display_name,
                                           const std::vector<std::string>& words, Styling styling) {
  return Parser(def, display_name, words, styling).run();
}

Matches parse_process_arguments(const CliDef& def, int argc, char** argv) {
  std::vector<std::string> words;
  // Starts at 1 because argv[0] is the program's name, which is used only for display. With argc 0
  // the loop doesn't run and the display name falls back.
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const StyleEnv env{env_bytes("NO_COLOR"), env_bytes("CLICOLOR_FORCE"), env_bytes("CLICOLOR"),
                     env_bytes("TERM"), env_bytes("CI")};
  const Styling styling{stream_styled(env, isatty(STDOUT_FILENO) == 1),
                        stream_styled(env, isatty(STDERR_FILENO) == 1)};
  auto outcome = parse_words(def, display_name_of(argc > 0 ? argv[0] : ""), words, styling);
  // The matches can be moved out because the local outcome isn't used again. They still point into
  // def, not into the words, which are freed on return.
  if (auto* matches = std::get_if<Matches>(&outcome)) return std::move(*matches);
  const auto& exit = std::get<CliExit>(outcome);
  // A closed stream is no reason to change the status.
  if (exit.to_stderr) {
    console::err_write(exit.text);
  } else {
    console::out_write(exit.text);
  }
  // Doesn't return, so a caller only ever continues with valid matches. Local objects of the
  // callers aren't destroyed on this path.
  std::exit(exit.status);
}

}  // namespace zorvel
