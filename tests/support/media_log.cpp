/*
 * Sends the test program's media diagnostics to a temporary folder named after its pid and reads
 * them back as JSON objects. SetUp must have run before log_path or media_log_events, which take
 * the folder from a static member.
 */
#include "tests/support/media_log.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <fstream>
#include <thread>

#include "app/media_diagnostics/context.h"

namespace zorvel::test {

void MediaLogEnvironment::SetUp() {
  dir_ =
      std::filesystem::temp_directory_path() / ("zorvel-media-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir_);
  auto context = std::make_shared<MediaDiagnostics>();
  context->state = MediaDiagnostics::Configured{dir_.string(), {}};
  set_media_diagnostics(context);
}

void MediaLogEnvironment::TearDown() {
  if (media_diagnostics()) media_diagnostics()->close();
  // A folder that cannot be removed must not throw out of the teardown.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::filesystem::path MediaLogEnvironment::log_path() {
  return dir_ / ("zorvel-media-" + std::to_string(::getpid()) + ".jsonl");
}

std::vector<boost::json::object> media_log_events(const std::vector<std::string>& events,
                                                  std::size_t count,
                                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<boost::json::object> found;
  for (;;) {
    // Each pass reads the file again from its start, so objects from the pass before would be
    // counted twice.
    found.clear();
    std::ifstream in(MediaLogEnvironment::log_path());
    for (std::string line; std::getline(in, line);) {
      boost::system::error_code ec;
      auto value = boost::json::parse(line, ec);
      // A last line still being written does not parse; it is passed over and read whole on a
      // later pass.
      if (ec || !value.is_object()) continue;
      auto& object = value.as_object();
      const auto* event = object.if_contains("event");
      if (!events.empty() && (event == nullptr || !event->is_string() ||
                              std::find(events.begin(), events.end(),
                                        std::string(event->as_string())) == events.end())) {
        continue;
      }
      found.push_back(std::move(object));
    }
    // Tested after reading, so even a time-out of zero reads the log once. When time runs out,
    // fewer than `count` may come back, which the caller must check.
    if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zorvel::test
