/*
 * Defines the zorvel command line as a table of subcommands and options, and turns a finished
 * parse into the typed Command that the rest of the program acts on. The table is built first,
 * together with a snapshot of the server environment variable. Parsing against it yields either an
 * exit result or a Matches, and build_command reads that Matches by option name to fill one
 * variant alternative. Table and builder are joined only by strings and value types, so a renamed
 * or retyped option must change in both places.
 */
#include "app/cli/commands.h"

#include "platform/env.h"

namespace zorvel {
namespace {

// These are the values offered for --profile. build_command tests only for "monitor" and treats
// the rest as Friend, so a third entry here would play as Friend until it gets its own branch
// there.
constexpr std::string_view kProfiles[] = {"friend", "monitor"};

// Shared by host, login, watch and troubleshoot so that all four have the same default and
// environment variable. The default is what lets build_command read "server" as plain text and not
// as an optional.
OptionDef server_option() {
  return {.name = "server",
          .value_name = "SERVER",
          .kind = ValueKind::Text,
          .default_value = kDefaultServer,
          .env = kServerEnv};
}

// Required and without a default, because no window handle could be assumed; build_command
// therefore reads it directly with no case for absence.
OptionDef handle_option() {
  return {.name = "hwnd", .value_name = "HWND", .kind = ValueKind::Handle, .required = true};
}

// The default is written as text, like a typed value, and is read as a uint64_t, which matches the
// U64 kind. With no --seconds, record and loopback get 10.
OptionDef seconds_option() {
  return {
      .name = "seconds", .value_name = "SECONDS", .kind = ValueKind::U64, .default_value = "10"};
}

// The map gets an entry only when the variable is read successfully, so a missing key means there
// is no environment value. Passing data() as a C string works because kServerEnv views a whole
// literal, which ends in a null; a view of part of a string would not do. The key can stay a view
// since the literal lives for the whole program.
std::map<std::string_view, std::string> server_env() {
  std::map<std::string_view, std::string> env;
  if (auto value = env_bytes(kServerEnv.data())) env.emplace(kServerEnv, std::move(*value));
  return env;
}

// Each name here needs a matching branch in build_command, whose last return is Preview: a
// subcommand added only here would be built as a Preview. Designated initializers must follow the
// order in which the fields are declared, so keep that order when adding one.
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
  // The quality options are appended in place and seconds goes on after them, giving hwnd, out,
  // no-audio, codec, bitrate, fps, scale, seconds.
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

  // The encoder has neither a default nor a required mark, so leaving it out reaches the command
  // as nullopt, which stands for testing each available encoder. The worker below requires one,
  // and so holds a plain string.
  subs.push_back(
      {.name = "characterize-bitrate",
       .about = "Characterize H.265 bitrate changes while the encoder is PLAYING",
       .options = {{.name = "encoder",
                    .value_name = "ENCODER",
                    .kind = ValueKind::Text,
                    .help = "Test one encoder; omitted tests each available H.265 encoder "
                            "independently"}}});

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

  // The visible-to option may be repeated and is split at commas, so "--visible-to 1,2
  // --visible-to 3" gives the three entries 1, 2 and 3.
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
  // The helper returns an lvalue reference to host, so without the move the whole definition would
  // be copied into the table.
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
            .kind = ValueKind::Choice,
            .default_value = "friend",
            .help = "Playback behavior for an ordinary viewer or the local live monitor",
            .choices = kProfiles}}});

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

// Valid only for subcommands that went through quality_augment_args, since it asks for those five
// option names. Codec has a default and is always text; bitrate, fps and scale stay nullopt when
// not given, so later code can tell "not set" from a number such as 0.
QualityArgs quality_of(const Matches& m) {
  return {.no_audio = m.flag("no-audio"),
          .codec = m.text("codec"),
          .bitrate = m.optional_number<uint32_t>("bitrate"),
          .fps = m.optional_number<uint32_t>("fps"),
          .scale = m.optional_text("scale")};
}

// Compares the chosen subcommand's name with each known one and copies its options into the
// matching struct. The Matches must already hold a chosen subcommand, because sub is dereferenced
// without a check.
Command build_command(const Matches& m) {
  const std::string_view name = m.sub->name;
  using namespace command;
  if (name == "list") return List{.json = m.flag("json")};
  if (name == "record") {
    return Record{.hwnd = m.handle("hwnd"),
                  .out = m.text("out"),
                  .quality = quality_of(m),
                  .seconds = m.number<uint64_t>("seconds")};
  }
  if (name == "loopback") {
    return Loopback{.hwnd = m.handle("hwnd"),
                    .show = m.flag("show"),
                    .out = m.text("out"),
                    .quality = quality_of(m),
                    .seconds = m.number<uint64_t>("seconds")};
  }
  if (name == "characterize-bitrate") return CharacterizeBitrate{m.optional_text("encoder")};
  if (name == "characterize-bitrate-worker") return CharacterizeBitrateWorker{m.text("encoder")};
  if (name == "serve") return Serve{m.text("addr")};
  if (name == "host") {
    return Host{.hwnd = m.handle("hwnd"),
                .server = m.text("server"),
                .visible_to = m.list("visible-to"),
                .quality = quality_of(m)};
  }
  if (name == "login") return Login{m.text("server")};
  if (name == "logout") return Logout{};
  if (name == "watch") {
    return Watch{.code = m.text("code"),
                 .server = m.text("server"),
                 .out = m.optional_text("out"),
                 .cascade = m.number<uint32_t>("cascade"),
                 .profile = m.text("profile") == "monitor" ? PlaybackProfile::Monitor
                                                           : PlaybackProfile::Friend};
  }
  if (name == "troubleshoot") return Troubleshoot{m.text("server")};
  // The two requester values are optional separately, and an absent one stays nullopt instead of
  // turning into 0.
  if (name == "repair-network") {
    return RepairNetwork{.elevated = m.flag("elevated"),
                         .requester = m.optional_number<uint32_t>("requester"),
                         .requester_created = m.optional_number<uint64_t>("requester-created")};
  }
  // Reached by elimination, with no name test, so every other subcommand has to return above this
  // point.
  return Preview{.size = m.text("size"),
                 .window = m.text("window"),
                 .pattern = m.text("pattern"),
                 .image = m.optional_text("image"),
                 .fps = m.number<uint32_t>("fps"),
                 .pin = m.flag("pin")};
}

}  // namespace

// Changes the given subcommand and returns the same object, which allows chaining. Call it once
// per subcommand, as a second call would append the five options again.
SubcommandDef& quality_augment_args(SubcommandDef& subcommand) {
  auto& o = subcommand.options;
  o.push_back({.name = "no-audio", .help = "Disable audio capture"});
  o.push_back(
      {.name = "codec", .value_name = "CODEC", .kind = ValueKind::Text, .default_value = "h265"});
  // With no default, an omitted bitrate leaves the derived one in force. The unit is kilobits, so
  // 8000 means 8 megabits per second.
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

// The environment is read on each call and stored in the result, so a later change to the variable
// does not affect a definition already built.
CliDef cli_command() {
  return CliDef{.name = "zorvel",
                .about = "Low-overhead window streaming for friends",
                .subcommands = subcommand_table(),
                .env = server_env()};
}

std::variant<Cli, CliExit> cli_parse_words(const CliDef& def, std::string_view display_name,
                                           const std::vector<std::string>& words, Styling styling) {
  // An exit result is handed back before any Matches is read, since std::get would throw on the
  // wrong alternative. For example, the words "list" and "--json" end as a List with json true.
  auto outcome = parse_words(def, display_name, words, styling);
  if (auto* exit = std::get_if<CliExit>(&outcome)) return std::move(*exit);
  return Cli{build_command(std::get<Matches>(outcome))};
}

Cli cli_parse(int argc, char** argv) {
  // Kept in a named local that outlives build_command, so a subcommand pointer into the definition
  // remains valid while the options are read. Help and usage errors end the process inside the
  // parse call, so build_command sees successful parses only.
  const CliDef def = cli_command();
  return Cli{build_command(parse_process_arguments(def, argc, argv))};
}

}  // namespace zorvel
