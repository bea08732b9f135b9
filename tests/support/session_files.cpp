#include "tests/support/session_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/auth.h"
#include "platform/files.h"

namespace zorvel::test {

namespace {

// Only the sign-in folder goes: the rest of the home stays as the test laid it.
void empty_folder(const std::filesystem::path& session) {
  std::filesystem::remove_all(session.parent_path());
  std::filesystem::create_directories(session.parent_path());
}

}  // namespace

std::vector<BadSessionFile> bad_session_files() {
  return {
      {"a FIFO",
       [](const std::filesystem::path& session) {
         empty_folder(session);
         ASSERT_EQ(::mkfifo(session.c_str(), 0600), 0);
       },
       std::string(kNotRegularFile)},
      {"1 GiB",
       [](const std::filesystem::path& session) {
         empty_folder(session);
         std::ofstream(session) << "{";
         std::filesystem::resize_file(session, 1ull << 30);
       },
       too_large_text(kSessionFileLimit)},
  };
}

}  // namespace zorvel::test
