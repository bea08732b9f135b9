/*
 * Scans a media log of one JSON object per line, counts the playout corrections and keeps the
 * offset of the last one.
 */
#include "bench/support/playout_log.h"

#include <boost/json.hpp>
#include <fstream>
#include <string>

namespace zorvel::bench {

std::optional<PlayoutCorrections> read_playout_corrections(const std::filesystem::path& log) {
  std::ifstream in(log);
  if (!in) return std::nullopt;
  PlayoutCorrections found;
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code error;
    const auto value = boost::json::parse(line, error);
    // Lines that do not parse are passed over. A log without corrections gives zeros, not nullopt.
    if (error || !value.is_object()) continue;
    const auto& object = value.as_object();
    const auto* event = object.if_contains("event");
    if (event == nullptr || *event != "playout-correction") continue;
    found.offset_ms = object.at("payload").at("offset_ms").to_number<int64_t>();
    ++found.corrections;
  }
  return found;
}

}  // namespace zorvel::bench
