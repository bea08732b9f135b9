/*
 * Pins down the stored session from its JSON text to the place on disk where `logout` looks for
 * it. The text tests run session_text and parse_session on strings; the file tests pass paths
 * under a TempDir to save_session_at and read_session_at, then check contents, modes, error texts
 * and leftover `.tmp` names. Error messages are compared word for word, so a change of wording or
 * of context order in the code under test shows up here. The path test runs the real program as a
 * child, because HOME and the working directory belong to the process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "app/auth.h"
#include "platform/files.h"
#include "tests/support/child.h"

namespace zorvel {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary, so it is flushed and closed before the function returns and a reader
// that follows sees the whole text. The parent folder must already exist.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, which
// then fails the caller's comparison.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks only at the folder's own entries, not below them, and throws if the folder does not exist.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  // Drops the file type bits: a regular file's 0100600 becomes 0600. If stat failed, the zeroed
  // struct gives 0.
  return info.st_mode & 07777;
}

TEST(SessionFile, WrittenFormIsExact) {
  EXPECT_EQ(session_text({"tok", "42", "Alice", std::nullopt}),
            "{\n  \"token\": \"tok\",\n  \"id\": \"42\",\n  \"name\": \"Alice\",\n"
            "  \"avatar_url\": null\n}");
  EXPECT_EQ(session_text({"t\\k", "1", "Zo\xC3\xAB \"Z\"\nnext\x01/", "https://cdn/a.png"}),
            "{\n  \"token\": \"t\\\\k\",\n  \"id\": \"1\",\n  \"name\": \"Zo\xC3\xAB "
            "\\\"Z\\\"\\nnext\\u0001/\",\n"
            "  \"avatar_url\": \"https://cdn/a.png\"\n}");
}

TEST(SessionFile, AcceptedAndRefusedForms) {
  const Session bare{"t", "1", "n", std::nullopt};
  struct Case {
    std::string text;
    std::optional<Session> session;  // none: refused with `error`
    std::string error;
  };
  // Field order, whitespace, unknown fields and a missing or null avatar_url do not matter, and an
  // array is taken by position. Columns count from 1: in the duplicate case the second `token` key
  // spans columns 14 to 20, so the error points at its closing quote. Input that ends early is
  // reported at the last character read, or at column 0 when there was none.
  const Case cases[] = {
      {R"({"token":"t","id":"1","name":"n"})", bare, ""},
      {" {\"name\":\"n\",\r\n\t\"avatar_url\":null,\"id\":\"1\",\"token\":\"t\"} \n", bare, ""},
      {R"({"token":"t","id":"1","name":"n","theme":{"dark":true}})", bare, ""},
      {R"({"token":"t","id":"1","name":"n","avatar_url":"a"})", Session{"t", "1", "n", "a"}, ""},
      {R"(["t","1","n"])", bare, ""},
      {R"({"token":"t","token":"u","id":"1","name":"n"})", std::nullopt,
       "duplicate field `token` at line 1 column 20"},
      {R"({"token":"t","id":"1"})", std::nullopt, "missing field `name` at line 1 column 22"},
      {R"({"token":"t","id":1,"name":"n"})", std::nullopt,
       "invalid type: integer `1`, expected a string at line 1 column 20"},
      {"", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", std::nullopt, "EOF while parsing a value at line 2 column 1"},
      {R"({"token":"t","id":"1","name":"n"} x)", std::nullopt,
       "trailing characters at line 1 column 35"},
      {R"({"token":"t","id":"1","na)", std::nullopt,
       "EOF while parsing a string at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = parse_session(c.text);
    if (c.session) {
      // ASSERT, not EXPECT, because the next line dereferences the result; a failure here ends the
      // test and the later cases do not run.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.session) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(SessionFile, SavedFileReadsBackPrivately) {
  test::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "config" / "zorvel";
  const fs::path path = folder / "session.json";
  EXPECT_EQ(read_session_at(path).value(), std::nullopt);  // neither file nor folder

  // The quote, newline and non-ASCII letter make the round trip pass through escaping and back.
  const Session session{"tok", "42", "Zo\xC3\xAB \"Z\"\nline", std::nullopt};
  ASSERT_TRUE(save_session_at(path, session));
  EXPECT_EQ(read_text(path), session_text(session));
  EXPECT_EQ(read_session_at(path).value(), session);
  // The save had to create `config` and `zorvel` itself, and both must be closed to other users,
  // not just the innermost folder.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder.parent_path()), 0700u);

  // A second save goes over an existing file and must replace every field, including an avatar
  // that was null before.
  const Session next{"tok2", "43", "Bob", "https://cdn/b.png"};
  ASSERT_TRUE(save_session_at(path, next));
  EXPECT_EQ(read_session_at(path).value(), next);
  EXPECT_TRUE(leftovers(folder).empty());
}

TEST(SessionFile, ReadFailuresNameTheFile) {
  test::TempDir dir;
  const fs::path path = fs::path(dir.path()) / "session.json";

  // Text that was read but does not parse is reported as "parse session"; failures to get the text
  // at all, as below, say "read session".
  write_text(path, R"({"token":"t","id":"1"})");
  auto missing = read_session_at(path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "parse session " + path.string() + ": missing field `name` at line 1 column 22");

  // The byte 0xFF never occurs in UTF-8. This object also lacks fields, so the expected message
  // shows that encoding is checked before parsing.
  write_text(path, "{\"token\":\"\xff\"}");
  auto bad_utf8 = read_session_at(path);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().message(),
            "read session " + path.string() + ": stream did not contain valid UTF-8");

  fs::remove(path);
  // A folder in the file's place gives the system's own EISDIR text, not the kNotRegularFile
  // reason that a FIFO or device gets.
  fs::create_directory(path);
  auto unreadable = read_session_at(path);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(),
            "read session " + path.string() + ": Is a directory (os error 21)");
}

// Only a regular file of at most 64 KiB is read, and opening it never waits: a FIFO that no one
// writes, a device or a huge file is refused with the reason, unread.
TEST(SessionFile, OnlyARegularFileOfBoundedSizeIsRead) {
  constexpr std::size_t kLimit = 64 * 1024;
  const Session session{"t", "1", "n", std::nullopt};
  // Valid text padded with spaces to a given size.
  const auto padded = [&](std::size_t size) {
    std::string text = session_text(session);
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> lay;
    std::string error;  // empty: read as `session`
  };
  // The last two cases fix the bound from both sides: 65537 bytes are refused, 65536 are read.
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       std::string(kNotRegularFile)},
      {"a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       std::string(kNotRegularFile)},
      {"1 GiB",
       [](const fs::path& p) {
         write_text(p, "{");
         // Extends the one-byte file to 1 GiB without writing the rest, which costs little disk
         // where sparse files are supported.
         fs::resize_file(p, 1ull << 30);
       },
       too_large_text(kLimit)},
      {"one byte over the bound", [&](const fs::path& p) { write_text(p, padded(kLimit + 1)); },
       too_large_text(kLimit)},
      {"exactly the bound", [&](const fs::path& p) { write_text(p, padded(kLimit)); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since mkfifo and create_symlink fail if the path is already
    // taken.
    test::TempDir dir;
    const fs::path path = fs::path(dir.path()) / "session.json";
    // A failed ASSERT inside `lay` leaves only the lambda; the failure is recorded, but the read
    // below still runs.
    c.lay(path);
    auto read = read_session_at(path);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, session);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "read session " + path.string() + ": " + c.error);
  }
}

TEST(SessionFile, FailedReplaceKeepsTheOldFileAndLeavesNoTemporary) {
  test::TempDir dir;
  const fs::path path = fs::path(dir.path()) / "session.json";
  fs::create_directories(path / "occupied");  // a folder that rename cannot replace
  auto saved = save_session_at(path, {"t", "1", "n", std::nullopt});
  ASSERT_FALSE(saved);
  // Only the outer context is compared, which leaves the system's reason for the failed rename
  // open.
  EXPECT_EQ(saved.error().outermost(), "replace session " + path.string());
  EXPECT_TRUE(fs::is_directory(path / "occupied"));
  EXPECT_TRUE(leftovers(dir.path()).empty());

  // Here a plain file stands where the session's folder should be, so the save fails before any
  // session file is written, and the error names the folder instead of the file.
  const fs::path file_as_folder = fs::path(dir.path()) / "plain";
  write_text(file_as_folder, "x");
  auto no_folder = save_session_at(file_as_folder / "session.json", {"t", "1", "n", std::nullopt});
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "create session directory " + file_as_folder.string() +
                                             ": Not a directory (os error 20)");
}

TEST(SessionFile, ConcurrentSavesNeverLeaveATornFile) {
  test::TempDir dir;
  const fs::path path = fs::path(dir.path()) / "zorvel" / "session.json";
  // Tokens of 2000, 2500, 3000 and 3500 bytes, each of its own letter: a mixture of two saves or a
  // cut-off one cannot equal any of the four. The vector is not changed once the threads start, so
  // they read it without a lock.
  std::vector<Session> sessions;
  for (int i = 0; i < 4; ++i) {
    sessions.push_back(
        {std::string(2000 + i * 500, char('a' + i)), std::to_string(i), "n", std::nullopt});
  }
  // The file must exist before the reader starts, because the reader counts "no session" as torn.
  ASSERT_TRUE(save_session_at(path, sessions[0]));
  std::atomic<bool> writing{true};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (writing) {
      auto read = read_session_at(path);
      // The order matters: the error and the empty result are ruled out before `**read`
      // dereferences both layers.
      if (!read || !*read ||
          std::find(sessions.begin(), sessions.end(), **read) == sessions.end()) {
        ++torn;
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (const auto& session : sessions) {
    writers.emplace_back([&, session] {
      for (int i = 0; i < 50; ++i) {
        if (!save_session_at(path, session)) ++failed;
      }
    });
  }
  // The writers are joined first so that the reader overlaps all 200 saves. Only then is the flag
  // cleared, which lets the reader's loop end and its join return.
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(leftovers(path.parent_path()).empty());
}

// Where the session lives: HOME counts only when it is an absolute path; XDG_CONFIG_HOME wins
// when it is one. `logout` shows which path it worked on, or why there is none.
TEST(SessionPath, HomeMustBeAnAbsolutePath) {
  test::TempDir cwd, home;
  // A session where a relative HOME would point: it must survive every case.
  const fs::path stray = fs::path(cwd.path()) / "home/.config/zorvel/session.json";
  fs::create_directories(stray.parent_path());
  write_text(stray, "{}");
  // Where an empty HOME or "." would lead if it were joined to the working directory; it must
  // survive as well.
  const fs::path under_cwd = fs::path(cwd.path()) / ".config/zorvel/session.json";
  fs::create_directories(under_cwd.parent_path());
  write_text(under_cwd, "{}");
  struct Case {
    test::EnvChanges env;
    int status;
    std::string err;
  };
  const std::string not_set = "Error: HOME is not set: ";
  const Case cases[] = {
      {{{"HOME", std::nullopt}}, 1, not_set + "environment variable not found\n"},
      {{{"HOME", ""}}, 1, not_set + "environment variable is empty\n"},
      {{{"HOME", "home"}}, 1, not_set + "environment variable is not an absolute path\n"},
      {{{"HOME", "."}}, 1, not_set + "environment variable is not an absolute path\n"},
      {{{"HOME", "/tmp/\xFF"}}, 1, not_set + "environment variable was not valid unicode\n"},
      // A relative XDG_CONFIG_HOME is passed over for HOME, as before.
      {{{"HOME", home.path()}, {"XDG_CONFIG_HOME", "relative"}}, 0, ""},
      {{{"HOME", ""}, {"XDG_CONFIG_HOME", "relative"}},
       1,
       not_set + "environment variable is empty\n"},
  };
  for (const auto& c : cases) {
    // Unsets any XDG_CONFIG_HOME inherited from the test's own environment, which could otherwise
    // win over HOME; a case that names the variable overrides this.
    test::EnvChanges env{{"XDG_CONFIG_HOME", std::nullopt}};
    for (const auto& [name, value] : c.env) env[name] = value;
    auto result = test::run_zorvel({"logout"}, {.env = env, .cwd = cwd.path()});
    EXPECT_EQ(result.status, c.status) << result.err;
    // The whole error output is compared. The successful case also shows that `logout` is silent
    // there when the home holds no session.
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(under_cwd));
  }
}

}  // namespace
}  // namespace zorvel
