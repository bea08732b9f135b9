/*
 * Pins down how an error is reported, how logout behaves, and how media diagnostics are set up
 * from the environment. The logout cases run the real program as a child with its own HOME and
 * XDG_CONFIG_HOME, then judge it by exit status, exact output and what is left on disk. The
 * diagnostics cases run inside the test process instead, so they change its own environment and
 * rely on a fixture to clear it before and after. The last case fills a process-wide cell that
 * accepts a value once.
 */
#include "app/main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/media_diagnostics/context.h"
#include "tests/support/child.h"

namespace zorvel {
namespace {

namespace fs = std::filesystem;

// '\r' and '\n' are replaced one for one, so "\r\n" leaves two spaces and a trailing '\r' leaves a
// trailing space. Tabs, the escape character and UTF-8 bytes go through unchanged.
TEST(ErrorReport, OneLineWithLineBreaksTurnedIntoSpaces) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error("cause").context("outer"), "Error: outer: cause"},
      {Error("two\r\nwords"), "Error: two  words"},
      {Error("lone\nfeed"), "Error: lone feed"},
      {Error("tab\tand \x1b stay"), "Error: tab\tand \x1b stay"},
      {Error("caf\xC3\xA9\r"), "Error: caf\xC3\xA9 "},
  };
  for (const auto& c : cases) EXPECT_EQ(error_report_text(c.error), c.text);
}

// gtest builds a new fixture for each test, so each starts with an empty home folder of its own.
class Logout : public ::testing::Test {
 protected:
  test::ChildResult logout() {
    // Empty braces leave the variable unset in the child, so the session is looked for under HOME.
    return test::run_zorvel({"logout"}, {.env = {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", {}}}});
  }
  fs::path session_path() const { return fs::path(home_.path()) / ".config/zorvel/session.json"; }

  test::TempDir home_;
};

TEST_F(Logout, RemovesTheSessionAndSucceedsAgainWhenItIsGone) {
  fs::create_directories(session_path().parent_path());
  // The temporary stream closes at the end of this statement, before the mode changes. Removing a
  // file needs write permission on its folder, not on the file itself.
  std::ofstream(session_path()) << "{}";
  ::chmod(session_path().c_str(), 0444);  // read-only goes too

  auto first = logout();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "Signed out.\n");
  EXPECT_FALSE(fs::exists(session_path()));
  EXPECT_TRUE(fs::exists(session_path().parent_path()));  // nothing else is touched

  // A session that is already gone counts as success, with the same output and nothing on stderr.
  auto second = logout();
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Signed out.\n");
  EXPECT_EQ(second.err, "");
}

TEST_F(Logout, FolderInPlaceOfTheFileIsReportedOnOneLine) {
  // This makes session.json itself a folder, which cannot be removed as a file; Linux answers with
  // error 21.
  fs::create_directories(session_path());
  auto result = logout();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: remove session " + session_path().string() +
                            ": Is a directory (os error 21)\n");
}

TEST(LogoutProcess, CarriageReturnAndLineFeedInTheReportBecomeTwoSpaces) {
  test::TempDir root;
  // The line breaks sit in the home folder's name, so they reach the report through the path, and
  // the folder at session.json forces the failure that prints it.
  const fs::path home = fs::path(root.path()) / "a\r\nb";
  fs::create_directories(home / ".config/zorvel/session.json");
  auto result =
      test::run_zorvel({"logout"}, {.env = {{"HOME", home.string()}, {"XDG_CONFIG_HOME", {}}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Error: remove session " + root.path() +
                            "/a  b/.config/zorvel/session.json: Is a directory (os error 21)\n");
}

TEST(LogoutProcess, WithoutHomeTheFolderIsUnknown) {
  auto result = test::run_zorvel({"logout"}, {.env = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: HOME is not set: environment variable not found\n");

  // The byte 0xFF cannot occur in UTF-8, so HOME is set but is not text, and the message differs
  // from that of a missing variable.
  auto not_text =
      test::run_zorvel({"logout"}, {.env = {{"HOME", "/tmp/\xFF"}, {"XDG_CONFIG_HOME", {}}}});
  EXPECT_EQ(not_text.err, "Error: HOME is not set: environment variable was not valid unicode\n");
}

TEST(LogoutProcess, XdgConfigHomeWinsWhenAbsolute) {
  test::TempDir home, xdg;
  // The folder that makes logout fail exists under the XDG folder alone, so the failure and its
  // path show which location was chosen.
  fs::create_directories(fs::path(xdg.path()) / "zorvel/session.json");
  auto result = test::run_zorvel({"logout"},
                                 {.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", xdg.path()}}});
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find(xdg.path() + "/zorvel/session.json"), std::string::npos);
  // With a relative value the command still succeeds; there is no session under the home folder
  // either.
  auto relative = test::run_zorvel(
      {"logout"}, {.env = {{"HOME", home.path()}, {"XDG_CONFIG_HOME", "relative"}}});
  EXPECT_EQ(relative.status, 0);
}

// The context is built from the process environment: these cases set it in-process.
class MediaDiagnosticsEnv : public ::testing::Test {
 protected:
  // Clearing before a test shuts out values from the caller's shell; clearing after it keeps these
  // values from later tests.
  void SetUp() override {
    for (const char* name : kNames) unsetenv(name);
  }
  void TearDown() override { SetUp(); }
  // Any variable set by a test of this fixture has to be listed here, or it leaks into the next
  // one.
  static constexpr const char* kNames[] = {"ZORVEL_MEDIA_DIAGNOSTICS", "ZORVEL_BUILD_ID",
                                           "ZORVEL_RUN_ID", "ZORVEL_DEVICE_ID",
                                           "ZORVEL_TEST_PROFILE"};
};

TEST_F(MediaDiagnosticsEnv, OffWhenUnsetOrNotTextAndNeverForRepairNetwork) {
  EXPECT_EQ(media_diagnostics_from_env(false), nullptr);
  setenv("ZORVEL_MEDIA_DIAGNOSTICS", "/tmp/\xFF", 1);
  EXPECT_EQ(media_diagnostics_from_env(false), nullptr);
  setenv("ZORVEL_MEDIA_DIAGNOSTICS", "/tmp/logs", 1);
  // The argument true stands for the repair-network case: it gives null although the folder is set
  // and readable as text.
  EXPECT_EQ(media_diagnostics_from_env(true), nullptr);
  EXPECT_NE(media_diagnostics_from_env(false), nullptr);
}

TEST_F(MediaDiagnosticsEnv, ConfiguredWithTheFolderAsGivenAndTheIdsThatAreText) {
  // An empty value still counts as set: the folder stays "" and the context exists. The same holds
  // for the device id, while the run id, which is not text, and the unset profile both come out
  // absent.
  setenv("ZORVEL_MEDIA_DIAGNOSTICS", "", 1);
  setenv("ZORVEL_BUILD_ID", "b-1", 1);
  setenv("ZORVEL_RUN_ID", "r\xFF", 1);
  setenv("ZORVEL_DEVICE_ID", "", 1);
  auto context = media_diagnostics_from_env(false);
  ASSERT_NE(context, nullptr);
  // The reference points into the variant, so it must not be used once close() has switched the
  // state.
  const auto& configured = std::get<MediaDiagnostics::Configured>(context->state);
  EXPECT_EQ(configured.log_dir, "");
  EXPECT_EQ(configured.ids.build, "b-1");
  EXPECT_FALSE(configured.ids.run);
  EXPECT_EQ(configured.ids.device, "");
  EXPECT_FALSE(configured.ids.profile);

  context->close();
  EXPECT_TRUE(std::holds_alternative<MediaDiagnostics::Closed>(context->state));
  context->close();  // closing twice is harmless
  EXPECT_TRUE(std::holds_alternative<MediaDiagnostics::Closed>(context->state));
}

// The cell outlives the test, so this has to be the first set in the process. The refused second
// set leaves the first pointer in place.
TEST(MediaDiagnosticsCell, SetOnceThenOnlyRead) {
  auto first = std::make_shared<MediaDiagnostics>();
  EXPECT_TRUE(set_media_diagnostics(first));
  EXPECT_FALSE(set_media_diagnostics(std::make_shared<MediaDiagnostics>()));
  EXPECT_EQ(media_diagnostics(), first);
}

}  // namespace
}  // namespace zorvel
