/*
 * Starts a host process against a local relay and waits for its output to show that it is ready.
 * The room code is then read from the same output.
 */
#include "tests/support/host_process.h"

#include <regex>

namespace zorvel::test {

std::string share_code(const std::string& out) {
  std::smatch match;
  static const std::regex code("Share this code:  ([A-Z0-9]{3}-[A-Z0-9]{3})");
  return std::regex_search(out, match, code) ? match[1].str() : "";
}

HostProcess::HostProcess(std::uint16_t relay_port, int64_t window,
                         const std::vector<std::string>& args, const EnvChanges& env) {
  EnvChanges all = {{"ZORVEL_ICE_LOCAL_ADDRESSES", "127.0.0.1"},
                    {"ZORVEL_STUN_SERVER", ""},
                    {"XDG_CONFIG_HOME", config_.path()},
                    {"HOME", config_.path()},
                    {"ASAN_OPTIONS", "detect_leaks=0"}};
  // Applied last, so the caller's values replace the defaults of the same name.
  for (const auto& [name, value] : env) all[name] = value;
  std::vector<std::string> words = {"host", "--hwnd", std::to_string(window), "--server",
                                    "ws://127.0.0.1:" + std::to_string(relay_port) + "/ws"};
  words.insert(words.end(), args.begin(), args.end());
  process_ = std::make_unique<ZorvelProcess>(words, all);
  // The code is looked for only after this text appears; on a time-out code_ stays empty and
  // nothing is thrown.
  if (process_->wait_for_out("Viewers run:", std::chrono::seconds(60))) {
    code_ = share_code(process_->out());
  }
}

}  // namespace zorvel::test
