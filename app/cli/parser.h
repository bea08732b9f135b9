#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvel {

// ---- The definition: data from which parsing, help and error reports are all produced. ----

enum class ValueKind { Flag, Text, U32, U64, Handle, Choice };

struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for flags
  ValueKind kind = ValueKind::Flag;
  std::optional<std::string_view> default_value;
  bool required = false;
  bool repeated_list = false;  // may be repeated; each value is split at ","
  bool hidden = false;
  std::string_view help;
  std::string_view env;                       // the variable an absent option falls back to
  std::span<const std::string_view> choices;  // the values a Choice takes, in help order
};

struct SubcommandDef {
  std::string_view name;
  std::string_view about;
  std::string_view long_about;  // shown by --help and `help`, when present
  bool hidden = false;
  std::vector<OptionDef> options;
};

struct CliDef {
  std::string_view name;
  std::string_view about;
  std::vector<SubcommandDef> subcommands;
  // The fallback variables as read once while the definition was built (raw bytes; checked when
  // used); a variable that is unset has no entry.
  std::map<std::string_view, std::string> env;
};

// ---- Parsing. ----

// The words of one subcommand matched against its definition: every value option that was
// given or fell back to its variable or default, and the flags that were given.
struct Matches {
  const SubcommandDef* sub = nullptr;
  std::map<std::string_view, std::vector<std::string>> values;
  std::set<std::string_view> flags;

  bool flag(std::string_view name) const { return flags.contains(name); }
  std::string text(std::string_view name) const { return *one(name); }
  std::optional<std::string> optional_text(std::string_view name) const;
  std::vector<std::string> list(std::string_view name) const;
  // Numbers of options whose kind already checked them.
  template <class T>
  T number(std::string_view name) const;
  // A window handle that its kind already checked.
  int64_t handle(std::string_view name) const;
  template <class T>
  std::optional<T> optional_number(std::string_view name) const {
    return one(name) ? std::optional(number<T>(name)) : std::nullopt;
  }

 private:
  const std::string* one(std::string_view name) const;
};

template <>
int64_t Matches::number<int64_t>(std::string_view name) const;
template <>
uint64_t Matches::number<uint64_t>(std::string_view name) const;
template <>
uint32_t Matches::number<uint32_t>(std::string_view name) const;

// What parsing ends in when it does not yield matches: text for one stream and an exit status.
struct CliExit {
  int status = 0;
  bool to_stderr = false;
  std::string text;
};

struct Styling {
  bool out = false;
  bool err = false;
};

// Parses the words after the program's name. Pure: the definition, the display name and the
// styling come in, so tests can drive every outcome.
std::variant<Matches, CliExit> parse_words(const CliDef& def, std::string_view display_name,
                                           const std::vector<std::string>& words,
                                           Styling styling = {});

// The display name from argv[0]: its last path component when that is valid UTF-8, else "zorvel".
std::string display_name_of(std::string_view argv0);

struct StyleEnv {
  std::optional<std::string> no_color, clicolor_force, clicolor, term, ci;
};
// Whether a stream gets colour, by the rules NO_COLOR, CLICOLOR_FORCE, CLICOLOR, tty, TERM.
bool stream_styled(const StyleEnv& env, bool is_terminal);

// Parses the process's arguments; prints help or a usage error and exits inside on those
// outcomes.
Matches parse_process_arguments(const CliDef& def, int argc, char** argv);

}  // namespace zorvel
