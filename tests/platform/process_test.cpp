#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace zorvel {
namespace {

TEST(ProcessName, OwnAndUnknown) {
  EXPECT_EQ(process::executable_name(static_cast<uint32_t>(getpid())), "platform_process_test");
  EXPECT_EQ(process::executable_name(0), "");
  EXPECT_EQ(process::executable_name(4000000), "");
  auto own = process::own_executable();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->ends_with("/platform_process_test"));
}

TEST(Child, ExitStatusKillAndSpawnFailure) {
  auto child = process::spawn("/bin/sh", {"-c", "exit 3"});
  ASSERT_TRUE(child);
  std::optional<int> status;
  for (int i = 0; i < 100 && !status; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    status = *polled;
    if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, std::optional<int>(3));
  EXPECT_TRUE(child->kill());  // already ended

  auto sleeper = process::spawn("/bin/sleep", {"30"});
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(*sleeper->try_wait());
  ASSERT_TRUE(sleeper->kill());
  std::optional<int> killed;
  for (int i = 0; i < 100 && !killed; ++i) {
    killed = *sleeper->try_wait();
    if (!killed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(killed, std::optional<int>(128 + 9));

  auto missing = process::spawn("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zorvel
