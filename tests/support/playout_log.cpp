/*
 * Gathers the playout corrections from a media log, one JSON object a line, in the order they were
 * written. Other events and lines that do not parse are passed over.
 */
#include "tests/support/playout_log.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <fstream>
#include <string>

namespace zorvel::test {

std::optional<PlayoutCorrections> read_playout_corrections(const std::filesystem::path& log) {
  std::ifstream in(log);
  // A log that cannot be opened gives nullopt; one without corrections gives an empty list and
  // offset 0.
  if (!in) return std::nullopt;
  PlayoutCorrections found;
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code error;
    const auto value = boost::json::parse(line, error);
    if (error || !value.is_object()) continue;
    const auto& object = value.as_object();
    const auto* event = object.if_contains("event");
    if (event == nullptr || *event != "playout-correction") continue;
    const auto& payload = object.at("payload");
    PlayoutCorrection correction{
        .offset_ms = payload.at("offset_ms").to_number<int64_t>(),
        .audio = payload.at("audio").as_bool(),
        .observed_running_ms = payload.at("observed_running_ms").to_number<uint64_t>()};
    // Each event's offset replaces the last instead of adding to it: 40 and then 120 leave 120.
    found.offset_ms = correction.offset_ms;
    found.corrections.push_back(correction);
  }
  return found;
}

std::filesystem::path media_log_of(const std::filesystem::path& folder, int pid) {
  return folder / fmt::format("zorvel-media-{}.jsonl", pid);
}

}  // namespace zorvel::test
