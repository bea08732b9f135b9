// Linked into every test program: a GoogleTest listener that proves, when the program's
// tests are done, that the threads they started have ended and that what they added checks for
// (the permits of a relay run in process) has come back. A runtime, worker or session left
// behind keeps threads of its own, so it shows here, where no single test would see it. It also
// turns a skipped test into a failed program.

#include "tests/support/teardown_check.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

namespace zorvel::test {
namespace {

// How long the threads of a test program may take to end after its last test.
constexpr auto kTeardownLimit = std::chrono::seconds(10);
constexpr auto kTeardownPoll = std::chrono::milliseconds(20);

// Name prefixes of the threads that live as long as the process once GLib or GStreamer started
// them.
constexpr std::array<std::string_view, 5> kProcessWideThreads = {"pool-", "gmain", "gdbus",
                                                                 "GstSystemClock", "gst-ptp"};

std::string thread_name(pid_t id) {
  std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

bool process_wide(std::string_view name) {
  for (const auto prefix : kProcessWideThreads) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// GLib and GStreamer name every thread they start; ours keep the program's name. GStreamer's
// streaming threads come from a pool that keeps idle threads (still named after their last
// task) for a while after every pipeline has gone, so only our own threads are judged here;
// pipelines left behind are looked for by the leak tracer in the loopback teardown test. Every
// webrtcbin's ICE thread is judged too, whatever the element is called (a host's viewer branch,
// a viewer session, the troubleshooting probe): GLib names it after the element
// ("viewer-0a1b:ice") when the name fits in the kernel's 15 bytes, and leaves it with its
// creator's name, the program's, when it does not. Either way a webrtcbin left alive shows.
bool ours(std::string_view name) {
  static const std::string program = [] {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
  }();
  return name == program || name.ends_with(":ice");
}

struct AddedChecks {
  std::mutex mutex;
  std::vector<std::function<std::vector<std::string>()>> checks;
};
AddedChecks& added_checks() {
  static AddedChecks added;
  return added;
}

// What the added checks still find held once `limit` has passed (or at once when nothing is).
std::vector<std::string> still_held(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> held;
    {
      std::lock_guard lock(added_checks().mutex);
      for (const auto& check : added_checks().checks) {
        for (auto& text : check()) held.push_back(std::move(text));
      }
    }
    if (held.empty() || std::chrono::steady_clock::now() >= deadline) return held;
    std::this_thread::sleep_for(kTeardownPoll);
  }
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

// Watches the whole run rather than being one more environment: environments are torn down in
// the reverse order of their registration, which differs from program to program, and the check
// has to come after all of them (a shared server's threads end in its environment's TearDown).
class TeardownCheck : public ::testing::EmptyTestEventListener {
 public:
  void OnEnvironmentsSetUpStart(const ::testing::UnitTest&) override {
    before_ = current_threads();
  }
  void OnEnvironmentsTearDownEnd(const ::testing::UnitTest&) override {
    const auto left = lingering_threads(before_, kTeardownLimit);
    if (!left.empty())
      ADD_FAILURE() << "threads still running after the last test: " << joined(left);
    const auto held = still_held(kTeardownLimit);
    if (!held.empty()) ADD_FAILURE() << "still held after the last test: " << joined(held);
  }

 private:
  std::set<pid_t> before_;
};

// No test here skips: GoogleTest skips a suite's tests when its SetUpTestSuite failed or threw,
// and CTest then counts the program as not run whatever its exit status (gtest_discover_tests
// gives every test a skip pattern, and test properties can only add patterns, never remove
// one). Only a program ended by a signal counts as failed despite the pattern, so a run with a
// skip ends that way, after everything has been torn down.
class NoSkips : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    if (unit.skipped_test_count() == 0) return;
    std::printf(
        "%d test(s) skipped, which no test here does: a skip is a suite whose set-up failed "
        "(above). Aborting so that CTest counts the program as failed.\n",
        unit.skipped_test_count());
    std::fflush(stdout);
    std::abort();
  }
};

// GoogleTest owns the listeners appended to it. ThreadSanitizer starts an unnamed thread of its
// own when it first needs it, which would read as one of ours.
[[maybe_unused]] const bool kRegistered = [] {
  auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(new NoSkips);
#if !defined(__SANITIZE_THREAD__)
  listeners.Append(new TeardownCheck);
#endif
  return true;
}();

}  // namespace

void add_teardown_check(std::function<std::vector<std::string>()> held) {
  std::lock_guard lock(added_checks().mutex);
  added_checks().checks.push_back(std::move(held));
}

std::set<pid_t> current_threads() {
  std::set<pid_t> ids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(static_cast<pid_t>(std::atoi(entry.path().filename().c_str())));
  }
  return ids;
}

std::vector<std::string> lingering_threads(const std::set<pid_t>& before,
                                           std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<std::string> left;
    for (const pid_t id : current_threads()) {
      if (before.contains(id)) continue;
      const auto name = thread_name(id);
      // A thread that ended while it was being looked at has no name left to read.
      if (name.empty() || process_wide(name) || !ours(name)) continue;
      left.push_back(name + " (" + std::to_string(id) + ")");
    }
    if (left.empty() || std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(kTeardownPoll);
  }
}

}  // namespace zorvel::test
