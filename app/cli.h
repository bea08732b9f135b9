#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorvel {

enum class PlaybackProfile { Friend, Monitor };

// The capture-quality options shared by record, loopback and host.
struct QualityArgs {
  bool no_audio = false;
  std::string codec;
  std::optional<uint32_t> bitrate;
  std::optional<uint32_t> fps;
  std::optional<std::string> scale;
};

namespace command {
struct List {
  bool json = false;
};
struct Record {
  int64_t hwnd = 0;
  std::string out;
  QualityArgs quality;
  uint64_t seconds = 0;
};
struct Loopback {
  int64_t hwnd = 0;
  bool show = false;
  std::string out;
  QualityArgs quality;
  uint64_t seconds = 0;
};
struct CharacterizeBitrate {
  std::optional<std::string> encoder;
};
struct CharacterizeBitrateWorker {
  std::string encoder;
};
struct Serve {
  std::string addr;
};
struct Host {
  int64_t hwnd = 0;
  std::string server;
  std::vector<std::string> visible_to;
  QualityArgs quality;
};
struct Login {
  std::string server;
};
struct Logout {};
struct Watch {
  std::string code;
  std::string server;
  std::optional<std::string> out;
  uint32_t cascade = 0;
  PlaybackProfile profile = PlaybackProfile::Friend;
};
struct Troubleshoot {
  std::string server;
};
struct RepairNetwork {
  bool elevated = false;
  std::optional<uint32_t> requester;
  std::optional<uint64_t> requester_created;
};
struct Preview {
  std::string size;
  std::string window;
  std::string pattern;
  std::optional<std::string> image;
  uint32_t fps = 0;
  bool pin = false;
};
}  // namespace command

using Command =
    std::variant<command::List, command::Record, command::Loopback, command::CharacterizeBitrate,
                 command::CharacterizeBitrateWorker, command::Serve, command::Host, command::Login,
                 command::Logout, command::Watch, command::Troubleshoot, command::RepairNetwork,
                 command::Preview>;

struct Cli {
  Command command;
};

// ---- The definition: data from which parsing, help and error reports are all produced. ----

enum class ValueKind { Flag, Text, U32, U64, Handle, Profile };

struct OptionDef {
  std::string_view name;        // without the leading "--"
  std::string_view value_name;  // empty for flags
  ValueKind kind = ValueKind::Flag;
  std::optional<std::string_view> default_value;
  bool required = false;
  bool repeated_list = false;  // may be repeated; each value is split at ","
  bool hidden = false;
  std::string_view help;
  bool server_env = false;  // falls back to ZORVEL_SERVER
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
  // ZORVEL_SERVER as read once while the definition was built (raw bytes; checked when used).
  std::optional<std::string> server_env;
};

inline constexpr std::string_view kServerEnv = "ZORVEL_SERVER";
inline constexpr std::string_view kDefaultServer = "ws://127.0.0.1:9000/ws";

CliDef cli_command();
SubcommandDef& quality_augment_args(SubcommandDef& subcommand);

// ---- Parsing. ----

// What parsing ends in when it does not yield a Cli: text for one stream and an exit status.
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
std::variant<Cli, CliExit> cli_parse_words(const CliDef& def, std::string_view display_name,
                                           const std::vector<std::string>& words,
                                           Styling styling = {});

// The display name from argv[0]: its last path component when that is valid UTF-8, else "zorvel".
std::string display_name_of(std::string_view argv0);

struct StyleEnv {
  std::optional<std::string> no_color, clicolor_force, clicolor, term, ci;
};
// Whether a stream gets colour, by the rules NO_COLOR, CLICOLOR_FORCE, CLICOLOR, tty, TERM.
bool stream_styled(const StyleEnv& env, bool is_terminal);

// Reads the process's arguments; prints help or a usage error and exits inside on those outcomes.
Cli cli_parse(int argc, char** argv);

}  // namespace zorvel
