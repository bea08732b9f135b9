#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zorvel::test {

// A stored sign-in that is no session file: laid in place of `session.json`, the commands that
// read it must refuse it at once with `reason` instead of waiting on it or reading it whole.
struct BadSessionFile {
  const char* name;
  void (*lay)(const std::filesystem::path& session);
  std::string reason;
};

// A FIFO (which no one will ever write) and a 1 GiB file, each laid afresh by `lay` in an empty
// folder of its own.
std::vector<BadSessionFile> bad_session_files();

}  // namespace zorvel::test
