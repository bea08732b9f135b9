/*
 * Checks which windows the `list` command reports, in what order and in what form. Most tests
 * create windows on a private X server, run the real program against that display and compare its
 * whole output with text built from the window ids returned at creation. One test needs no server
 * and expects the display error, and the last calls the formatting functions directly with made-up
 * targets.
 */
#include "app/targets.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/child.h"
#include "tests/support/fixture_window.h"
#include "tests/support/xvfb.h"

namespace zorvel {
namespace {

using test::FixtureWindows;
using test::Xvfb;

// The windows carry this test's pid, so the program should report this binary's name. It has 16
// characters, one more than Linux keeps in a process's short `comm` name, so a cut name would fail
// the comparison.
constexpr std::string_view kOwnProcess = "app_targets_test";
constexpr uint32_t kNoSuchPid = 4000000;  // above any pid this machine hands out

// Adds quotes but escapes nothing, so it suits only text without quotes, backslashes or control
// characters.
std::string json_string(std::string_view text) { return fmt::format("\"{}\"", text); }

// Windows of known size, title and owner on a fresh X server, listed through the real program.
class ListCommand : public ::testing::Test {
 protected:
  // Declared before `windows`, which needs its display name; members are destroyed in reverse, so
  // the server outlives the windows.
  Xvfb x;
  FixtureWindows windows{x.display()};
  const uint32_t pid = static_cast<uint32_t>(getpid());
};

TEST_F(ListCommand, FiltersSortsAndPrintsJson) {
  // Exactly the smallest size still listed. The next two windows miss it by one pixel, one in
  // width and one in height.
  const int64_t edge = windows.create({.title = "Edge", .width = 320, .height = 240, .pid = pid});
  windows.create({.title = "Narrow", .width = 319, .height = 240, .pid = pid});
  windows.create({.title = "Low", .width = 320, .height = 239, .pid = pid});
  windows.create({.title = "", .width = 800, .height = 600, .pid = pid});
  // Big enough and titled, so only the window type can keep this one and the dock out. The NORMAL
  // and DIALOG windows below, and those with no type, are listed.
  windows.create({.title = "Tool",
                  .width = 800,
                  .height = 600,
                  .pid = pid,
                  .type = "_NET_WM_WINDOW_TYPE_UTILITY"});
  windows.create({.title = "Dock",
                  .width = 800,
                  .height = 600,
                  .pid = pid,
                  .type = "_NET_WM_WINDOW_TYPE_DOCK"});
  // A window that is transient for another is left out, while its parent `edge` stays in.
  windows.create(
      {.title = "Popup", .width = 800, .height = 600, .pid = pid, .transient_for = edge});
  windows.create(
      {.title = "Menu", .width = 800, .height = 600, .pid = pid, .override_redirect = true});
  windows.create({.title = "Hidden", .width = 800, .height = 600, .pid = pid, .map = false});
  const std::string unicode = "Zoë's \"notes\" \\ — 日本語 ✓";
  const int64_t wide = windows.create({.title = unicode,
                                       .width = 1920,
                                       .height = 1080,
                                       .pid = pid,
                                       .type = "_NET_WM_WINDOW_TYPE_NORMAL"});
  // Has the same area as `wide`, 2,073,600 pixels, and is expected after it. Its pid belongs to no
  // process, which leaves the process name empty but does not drop the window.
  const int64_t tall =
      windows.create({.title = "Tall", .width = 1080, .height = 1920, .pid = kNoSuchPid});
  const int64_t latin1 =
      windows.create({.title = "Caf\xE9", .width = 640, .height = 480, .latin1_name = true});
  const std::string long_title(60, 'L');
  const int64_t wide_short = windows.create({.title = long_title,
                                             .width = 1000,
                                             .height = 500,
                                             .pid = pid,
                                             .type = "_NET_WM_WINDOW_TYPE_DIALOG"});

  auto result = test::run_zorvel({"list", "--json"}, {.env = x.env()});
  ASSERT_EQ(result.status, 0) << result.err;
  // `title_json` must arrive already quoted and escaped. The doubled braces are fmt's way to write
  // a single one.
  const auto object = [&](int64_t hwnd, uint32_t owner, std::string_view title_json,
                          std::string_view process, int w, int h) {
    return fmt::format(R"({{"hwnd":{},"pid":{},"title":{},"process":"{}","width":{},"height":{}}})",
                       hwnd, owner, title_json, process, w, h);
  };
  // Larger windows come first, not the order of creation: the areas are 2,073,600 twice, then
  // 500,000, 307,200 and 76,800. The 60-character title appears in full, since only the table cuts
  // titles.
  const std::string expected =
      "[" + object(wide, pid, R"("Zoë's \"notes\" \\ — 日本語 ✓")", kOwnProcess, 1920, 1080) + "," +
      object(tall, kNoSuchPid, json_string("Tall"), "", 1080, 1920) + "," +
      object(wide_short, pid, json_string(long_title), kOwnProcess, 1000, 500) + "," +
      // No _NET_WM_PID: the X client's own pid, and the Latin-1 WM_NAME read as UTF-8.
      object(latin1, pid, json_string("Café"), kOwnProcess, 640, 480) + "," +
      object(edge, pid, json_string("Edge"), kOwnProcess, 320, 240) + "]\n";
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
}

TEST_F(ListCommand, TableCutsAndPadsByCharacter) {
  // The title column holds 48 characters, so the three umlauts and 45 of the 50 x remain. They
  // take two bytes each, so a cut at 48 bytes would keep only 42.
  const std::string title = "ÄÖÜ" + std::string(50, 'x');  // 53 characters
  const int64_t first = windows.create({.title = title, .width = 2560, .height = 1440, .pid = pid});
  const int64_t second = windows.create(
      {.title = "Control\x1b[2Jchars", .width = 400, .height = 300, .pid = kNoSuchPid});
  auto result = test::run_zorvel({"list"}, {.env = x.env()});
  ASSERT_EQ(result.status, 0) << result.err;
  // Columns: the id padded to 12, the size right-aligned in 11, the process padded to 24, then the
  // title. One space follows the id and the process, two follow the size.
  const std::string header = "HWND" + std::string(8, ' ') + " " + std::string(7, ' ') + "SIZE" +
                             "  " + "PROCESS" + std::string(17, ' ') + " TITLE\n";
  // Counts bytes and subtracts unsigned sizes, so the text must be ASCII and no longer than
  // `width`.
  const auto pad = [](std::string text, size_t width) {
    return text + std::string(width - text.size(), ' ');
  };
  const std::string line1 = pad(std::to_string(first), 12) + "   2560x1440  " +
                            pad(std::string(kOwnProcess), 24) + " " + "ÄÖÜ" + std::string(45, 'x') +
                            "\n";
  const std::string line2 = pad(std::to_string(second), 12) + "     400x300  " +
                            std::string(24, ' ') + " " + "Control\\u{1b}[2Jchars\n";
  EXPECT_EQ(result.out, header + line1 + line2);
}

// With a window manager, only its managed clients count, in its order.
TEST_F(ListCommand, WindowManagerClientList) {
  const int64_t a = windows.create({.title = "A", .width = 400, .height = 300, .pid = pid});
  windows.create({.title = "Unmanaged", .width = 400, .height = 300, .pid = pid});
  const int64_t c = windows.create({.title = "C", .width = 400, .height = 300, .pid = pid});
  // The reverse of creation order. Both windows have the same size, so sorting by size cannot
  // explain the expected order.
  windows.set_client_list({c, a});
  auto result = test::run_zorvel({"list", "--json"}, {.env = x.env()});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto object = [&](int64_t hwnd, std::string_view title) {
    return fmt::format(
        R"({{"hwnd":{},"pid":{},"title":"{}","process":"{}","width":400,"height":300}})", hwnd, pid,
        title, kOwnProcess);
  };
  EXPECT_EQ(result.out, "[" + object(c, "C") + "," + object(a, "A") + "]\n");
}

TEST_F(ListCommand, NothingToList) {
  // A window does exist, so the empty result comes from the size filter. Both forms still exit
  // with 0, and JSON output stays a valid empty array instead of the sentence.
  windows.create({.title = "Too small", .width = 100, .height = 100, .pid = pid});
  auto table = test::run_zorvel({"list"}, {.env = x.env()});
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out, "No capturable windows found.\n");
  auto json = test::run_zorvel({"list", "--json"}, {.env = x.env()});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, "[]\n");
}

// The reason goes to the error stream and names the display; standard output stays empty, so a
// script reading it gets no partial list.
TEST(ListWithoutDisplay, FailsWithTheReason) {
  auto result = test::run_zorvel({"list"}, {.env = {{"DISPLAY", ":999999"}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: could not open X display ':999999'\n");
}

// A process name longer than its 24-character column is not cut, unlike a title: all 30 letters
// are printed and push the title right. The negative id checks that ids are printed as signed
// numbers.
TEST(CaptureTargets, ProcessNameWrittenWholeInTable) {
  std::vector<CaptureTarget> targets{
      {"A", std::string(30, 'p'), 5, 1, 320, 240},
      {"B", "", -7, 0, 320, 240},
  };
  const auto lines = targets_table(targets);
  // The header and one line per target; this must hold before lines[1] and lines[2] are read.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1],
            "5            "
            "    320x240  " +
                std::string(30, 'p') + " A");
  EXPECT_EQ(lines[2],
            "-7           "
            "    320x240  " +
                std::string(24, ' ') + " B");
  // No newline here: the one seen in the program's output is added outside this function.
  EXPECT_EQ(targets_json({}), "[]");
}

}  // namespace
}  // namespace zorvel
