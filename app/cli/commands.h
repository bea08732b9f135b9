#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cli/parser.h"
#include "app/preview.h"
#include "app/quality.h"
#include "app/record.h"
#include "app/window/shared.h"

namespace zorvel {

namespace command {
struct List {
  bool json = false;
};
using Record = RecordOptions;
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
using Preview = PreviewOptions;
}  // namespace command

using Command =
    std::variant<command::List, command::Record, command::Loopback, command::CharacterizeBitrate,
                 command::CharacterizeBitrateWorker, command::Serve, command::Host, command::Login,
                 command::Logout, command::Watch, command::Troubleshoot, command::RepairNetwork,
                 command::Preview>;

struct Cli {
  Command command;
};

// The definition of zorvel's command line: the thirteen subcommands with their options.
CliDef cli_command();
// Appends the capture-quality options shared by record, loopback and host.
SubcommandDef& quality_augment_args(SubcommandDef& subcommand);

inline constexpr std::string_view kServerEnv = "ZORVEL_SERVER";
inline constexpr std::string_view kDefaultServer = "ws://127.0.0.1:9000/ws";

// Parses the words after the program's name into the command. Pure, so tests can drive every
// outcome.
std::variant<Cli, CliExit> cli_parse_words(const CliDef& def, std::string_view display_name,
                                           const std::vector<std::string>& words,
                                           Styling styling = {});

// Reads the process's arguments; prints help or a usage error and exits inside on those outcomes.
Cli cli_parse(int argc, char** argv);

}  // namespace zorvel
