#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace zorvel::bench {

// The playback offset a program's live playout settled on (it only ever grows) and how many
// corrections led there.
struct PlayoutCorrections {
  int64_t offset_ms = 0;
  size_t corrections = 0;
};

// Read from the program's media log (ZORVEL_MEDIA_DIAGNOSTICS); none when there is no log.
std::optional<PlayoutCorrections> read_playout_corrections(const std::filesystem::path& log);

}  // namespace zorvel::bench
