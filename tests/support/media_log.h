#pragma once

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace zorvel::test {

// Turns media diagnostics on for the whole test program, logging into a folder of its own that
// goes when the program ends. Register once per program:
//   ::testing::AddGlobalTestEnvironment(new MediaLogEnvironment);
class MediaLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;
  // This process's log file.
  static std::filesystem::path log_path();

 private:
  static inline std::filesystem::path dir_;
};

// The log's lines so far as objects, waiting until at least `count` of them are events in
// `events` (all events when empty) or the time-out passed; only those are returned.
std::vector<boost::json::object> media_log_events(
    const std::vector<std::string>& events, std::size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace zorvel::test
