#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace zorvel::test {

// One shift of a program's live playout, as its media log recorded it.
struct PlayoutCorrection {
  int64_t offset_ms = 0;
  bool audio = false;
  uint64_t observed_running_ms = 0;  // the pipeline's running time when it was made
};

// The playback offset a program's live playout settled on (it only ever grows) and the
// corrections that led there, oldest first.
struct PlayoutCorrections {
  int64_t offset_ms = 0;
  std::vector<PlayoutCorrection> corrections;
};

// Read from the program's media log (ZORVEL_MEDIA_DIAGNOSTICS); none when there is no log.
std::optional<PlayoutCorrections> read_playout_corrections(const std::filesystem::path& log);

// The log a program with this pid writes into the folder ZORVEL_MEDIA_DIAGNOSTICS names.
std::filesystem::path media_log_of(const std::filesystem::path& folder, int pid);

}  // namespace zorvel::test
