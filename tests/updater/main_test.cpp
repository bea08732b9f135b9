#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.h"

extern char** environ;

namespace zorvel {
namespace {

namespace fs = std::filesystem;
using test::ChildOptions;
using test::ChildResult;
using test::TempDir;

constexpr const char* kSwitches =
    "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /SP-";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string sha256_of(const fs::path& path) {
  auto result = test::run_child("/usr/bin/sha256sum", {path.string()});
  std::string hex = result.out.substr(0, 64);
  for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// A process id that no process holds: a child that has ended and been reaped.
std::uint32_t gone_pid() {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  return static_cast<std::uint32_t>(pid);
}

// A parent that is still running; ended and reaped with the value.
class ParentProcess {
 public:
  explicit ParentProcess(const char* seconds) {
    char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>(seconds), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~ParentProcess() {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = 0;
};

// One update's world: a download, an install folder with the desktop program, a state folder.
struct World {
  TempDir root;
  fs::path install = fs::path(root.path()) / "install";
  fs::path state = fs::path(root.path()) / "state";
  fs::path download = fs::path(root.path()) / "downloads" / "zorvel-setup.bin";
  fs::path installer_log = fs::path(root.path()) / "installer.log";
  fs::path started_log = fs::path(root.path()) / "started.log";
  fs::path error_file = state / "zorvel" / "update-error.txt";

  World() {
    fs::create_directories(install);
    fs::create_directories(state);
    write_text(install / "zorvel-client", desktop_program("old"), fs::perms(0755));
  }

  // The desktop program records which version started and in which folder.
  std::string desktop_program(const std::string& version) const {
    return "#!/bin/sh\necho \"" + version + " $PWD\" >> '" + started_log.string() + "'\n";
  }

  // An installer script that carries a new desktop program as a tar, unpacks it next to the old
  // one and renames it over, as real installers replace files in place; it logs its arguments,
  // its own path and its working folder.
  void write_installer(const std::string& exit_line, bool carries_program = true,
                       fs::perms perms = fs::perms(0644), std::size_t padding = 0) {
    TempDir staging;
    write_text(fs::path(staging.path()) / "zorvel-client", desktop_program("new"), fs::perms(0755));
    const auto tar = test::run_child(
        "/bin/sh", {"-c", "tar -C '" + staging.path() + "' -cf - zorvel-client | base64 -w0"});
    std::string script = "#!/bin/sh\n";
    // The file behind $0, which names the descriptor it was started from.
    script += "printf '%s\\n' \"$*\" \"$(readlink -f \"$0\")\" \"$PWD\" > '" +
              installer_log.string() + "'\n";
    if (carries_program) {
      script += "dir=$(mktemp -d '" + install.string() + "/.unpack.XXXXXX') || exit 9\n";
      script += "echo '" + tar.out + "' | base64 -d | tar -x -C \"$dir\" || exit 9\n";
      script +=
          "mv \"$dir/zorvel-client\" '" + install.string() + "/zorvel-client' && rmdir \"$dir\"\n";
    }
    script += exit_line + "\n";
    if (padding > 0) script += "# " + std::string(padding, 'x') + "\n";
    write_text(download, script, perms);
  }

  std::vector<std::string> args(std::uint32_t parent, std::optional<std::string> hash = {}) const {
    return {
        "--installer", download.string(),      "--sha256",      hash ? *hash : sha256_of(download),
        "--parent",    std::to_string(parent), "--install-dir", install.string()};
  }

  ChildResult run(const std::vector<std::string>& args, test::EnvChanges env = {}) const {
    env.emplace("XDG_STATE_HOME", state.string());
    ChildOptions options;
    options.env = std::move(env);
    options.cwd = root.path();
    options.timeout = std::chrono::seconds(30);
    auto result = test::run_child(ZORVEL_UPDATER_BINARY, args, options);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
    return result;
  }

  std::optional<std::string> error() const {
    if (!fs::exists(error_file)) return std::nullopt;
    return read_text(error_file);
  }
  std::string started() const { return fs::exists(started_log) ? read_text(started_log) : ""; }
  bool installer_ran() const { return fs::exists(installer_log); }

  // Leftovers of the private copy, wherever it was made.
  std::vector<std::string> private_folders() const {
    std::vector<std::string> found;
    for (const auto& folder : {state / "zorvel", fs::path(root.path())}) {
      if (!fs::is_directory(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(".zorvel-update-")) {
          found.push_back(entry.path().string());
        }
      }
    }
    return found;
  }
};

const std::string kHash(64, 'A');

TEST(UpdaterCommandLine, FailuresGoToTheErrorFileAndNothingRuns) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::string good_installer = "/nonexistent/setup.bin";
  const std::vector<Case> cases = {
      {{}, "missing --installer"},
      {{"--installer", good_installer, "--sha256", kHash, "--parent", "1", "--install-dir",
        "/opt/z", "--bogus"},
       "missing value for --bogus"},
      {{"--installer", "--sha256", "ABC"}, "missing value for ABC"},
      {{"--what", "x"}, "unknown argument --what"},
      {{"--\xFF\xC3", "x"}, "unknown argument --\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{"--Installer", "/a"}, "unknown argument --Installer"},
      {{"--installer", "/a", "--installer", "/b"}, "duplicate argument --installer"},
      {{"--parent", "1", "--parent", "junk"}, "duplicate argument --parent"},
      {{"--parent", "+42"}, "missing --installer"},
      {{"--parent", "-1"}, "invalid parent PID: invalid digit found in string"},
      {{"--parent", "+"}, "invalid parent PID: invalid digit found in string"},
      {{"--parent", ""}, "invalid parent PID: cannot parse integer from empty string"},
      {{"--parent", "4294967296"}, "invalid parent PID: number too large to fit in target type"},
      {{"--installer", good_installer}, "missing --sha256"},
      {{"--installer", good_installer, "--sha256", kHash}, "missing --parent"},
      {{"--installer", good_installer, "--sha256", kHash, "--parent", "4294967295"},
       "missing --install-dir"},
      {{"--installer", good_installer, "--sha256", kHash, "--parent", "0", "--install-dir",
        "/opt/z"},
       "update paths must be absolute and parent PID must be nonzero"},
      {{"--installer", "setup.bin", "--sha256", "XYZ", "--parent", "7", "--install-dir", "/opt/z"},
       "update paths must be absolute and parent PID must be nonzero"},
      {{"--installer", good_installer, "--sha256", std::string(63, 'a'), "--parent", "7",
        "--install-dir", "/opt/z"},
       "invalid installer SHA-256"},
      {{"--installer", good_installer, "--sha256", std::string(65, 'a'), "--parent", "7",
        "--install-dir", "/opt/z"},
       "invalid installer SHA-256"},
      {{"--installer", good_installer, "--sha256", std::string(63, 'a') + "g", "--parent", "7",
        "--install-dir", "relative"},
       "update paths must be absolute and parent PID must be nonzero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    World world;
    world.run(c.args);
    EXPECT_EQ(world.error(), c.error);
    EXPECT_EQ(world.started(), "");
  }
}

TEST(UpdaterRun, InstallsFromAPrivateCopyAndStartsTheNewProgram) {
  struct Case {
    const char* name;
    bool running_parent;
    bool lower_case_hash;
    const char* exit_line;
  };
  const Case cases[] = {
      {"parent already gone", false, false, "exit 0"},
      {"parent exits while waited for", true, false, "exit 0"},
      {"lower-case hash", false, true, "exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    write_text(world.error_file, "an earlier failure");
    world.write_installer(c.exit_line);  // without the execute bit, as downloads arrive
    std::optional<ParentProcess> parent;
    if (c.running_parent) parent.emplace("0.3");
    std::string hash = sha256_of(world.download);
    if (c.lower_case_hash) {
      for (auto& ch : hash) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    world.run(world.args(parent ? parent->pid() : gone_pid(), hash));

    EXPECT_EQ(world.error(), std::nullopt);
    const std::string log = read_text(world.installer_log);
    std::istringstream in(log);
    std::string argv_line, self, cwd;
    std::getline(in, argv_line);
    std::getline(in, self);
    std::getline(in, cwd);
    EXPECT_EQ(argv_line, kSwitches);
    EXPECT_NE(self, world.download.string()) << "the download itself ran";
    EXPECT_TRUE(self.starts_with((world.state / "zorvel" / ".zorvel-update-").string())) << self;
    EXPECT_EQ(cwd, world.root.path());
    EXPECT_EQ(world.started(), "new " + world.install.string() + "\n");
    EXPECT_FALSE(fs::exists(world.download));
    EXPECT_TRUE(world.private_folders().empty());
  }
}

TEST(UpdaterRun, FailuresKeepTheOldProgramAndSayWhy) {
  struct Case {
    const char* name;
    // Lays out the download and gives the hash the launcher passes.
    std::function<std::string(World&)> prepare;
    std::string error;
    bool installer_runs;
    bool download_kept;
  };
  const std::string mismatch = "installer checksum mismatch";
  const std::vector<Case> cases = {
      {"wrong hash",
       [](World& w) {
         w.write_installer("exit 0");
         return kHash;
       },
       mismatch, false, true},
      {"truncated download",
       [](World& w) {
         w.write_installer("exit 0");
         const auto hash = sha256_of(w.download);
         const auto text = read_text(w.download);
         write_text(w.download, text.substr(0, text.size() / 2));
         return hash;
       },
       mismatch, false, true},
      {"a folder",
       [](World& w) {
         fs::create_directories(w.download);
         return kHash;
       },
       mismatch, false, true},
      {"missing file", [](World&) { return kHash; }, mismatch, false, false},
      {"installer exits 1",
       [](World& w) {
         w.write_installer("exit 1", false);
         return sha256_of(w.download);
       },
       "Zorvel installer exited with code 1", true, true},
      {"installer killed by a signal",
       [](World& w) {
         w.write_installer("kill -9 $$", false);
         return sha256_of(w.download);
       },
       "Zorvel installer exited with code 137", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const auto hash = c.prepare(world);
    world.run(world.args(gone_pid(), hash));
    EXPECT_EQ(world.error(), c.error);
    EXPECT_EQ(world.installer_ran(), c.installer_runs);
    EXPECT_EQ(fs::exists(world.download), c.download_kept);
    EXPECT_EQ(world.started(), "old " + world.install.string() + "\n");
    EXPECT_TRUE(world.private_folders().empty());
  }
}

// The download trades places with a FIFO over and over while the updater checks and opens it.
// Whichever it finds, it ends (here with the mismatch: the hash is wrong) instead of waiting for
// a writer that never comes.
TEST(UpdaterRun, AFifoSwappedInAfterTheCheckNeverHoldsItUp) {
  World world;
  world.write_installer("exit 0");
  const fs::path fifo = world.download.parent_path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  struct Swapper {
    std::atomic<bool> stop{false};
    std::thread thread;
    ~Swapper() {
      stop = true;
      thread.join();
    }
  } swapper;
  swapper.thread = std::thread([&] {
    while (!swapper.stop) {
      ::renameat2(AT_FDCWD, world.download.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
    }
  });
  const auto args = world.args(gone_pid(), kHash);
  ChildOptions options;
  options.env = {{"XDG_STATE_HOME", world.state.string()}};
  options.cwd = world.root.path();
  options.timeout = std::chrono::seconds(10);
  // Each run meets the swap at a random point; an updater that waits in its open was caught by
  // the first run or two here, so this many leave it no chance.
  constexpr int kRuns = 25;
  for (int run = 0; run < kRuns; ++run) {
    const auto result = test::run_child(ZORVEL_UPDATER_BINARY, args, options);
    ASSERT_FALSE(result.timed_out) << "run " << run;
    EXPECT_EQ(result.status, 0);
  }
  EXPECT_EQ(world.error(), "installer checksum mismatch");
  EXPECT_FALSE(world.installer_ran());
  EXPECT_TRUE(world.private_folders().empty());
}

// Another user who may rename things in the state folder trades the private folder, over and
// over while the updater runs, for a folder of its own with its own program where the copy
// was. Whatever moment it hits, the updater never runs that program: a state folder that
// another user made is not used, our own is made private, and what runs is the checked copy.
TEST(UpdaterRun, AnotherUserCannotSwapInAProgramOfItsOwn) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  const Case cases[] = {
      {"state folder made by another user", kOther, 0755},
      {"own state folder open to everyone", ::geteuid(), 0777},
  };
  // Each run meets the swap at a random point; the updater that started its copy by path ran
  // the other user's program within the first few runs here.
  constexpr int kRuns = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const fs::path zorvel = world.state / "zorvel";
    const fs::path ran = fs::path(world.root.path()) / "drop" / "swapped-program-ran";
    fs::create_directories(zorvel);
    fs::create_directories(ran.parent_path());
    for (const auto& [path, mode] :
         {std::pair{fs::path(world.root.path()), 0755}, std::pair{world.state, 0755},
          std::pair{ran.parent_path(), 0777}}) {
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    }
    ASSERT_EQ(::chown(zorvel.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(zorvel.c_str(), c.mode), 0);
    const std::string program = "#!/bin/sh\necho swapped > '" + ran.string() + "'\n";
    const std::string folder_text = zorvel.string();

    // The other user, in a child of its own: only plain system calls after the fork.
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) {
        ::_exit(1);
      }
      for (unsigned moved = 0;; ++moved) {
        DIR* dir = ::opendir(folder_text.c_str());
        if (dir == nullptr) continue;
        while (const dirent* entry = ::readdir(dir)) {
          const std::string name = entry->d_name;
          if (!name.starts_with(".zorvel-update-")) continue;
          const std::string at = folder_text + "/" + name;
          const std::string away = folder_text + "/.moved-" + std::to_string(moved);
          if (::rename(at.c_str(), away.c_str()) != 0 || ::mkdir(at.c_str(), 0755) != 0) continue;
          const std::string planted = at + "/installer";
          const int fd = ::open(planted.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
          if (fd < 0) continue;
          [[maybe_unused]] auto n = ::write(fd, program.data(), program.size());
          ::close(fd);
        }
        ::closedir(dir);
      }
    }
    struct Reaper {
      pid_t pid;
      ~Reaper() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    } reaper{other};

    for (int run = 0; run < kRuns; ++run) {
      world.write_installer("exit 0");
      world.run(world.args(gone_pid()));
      if (fs::exists(ran)) {
        ADD_FAILURE() << "run " << run << ": the other user's program ran";
        break;
      }
      EXPECT_EQ(world.error(), std::nullopt) << "run " << run;
    }
    EXPECT_TRUE(world.installer_ran());
    struct stat info {};
    ASSERT_EQ(::stat(zorvel.c_str(), &info), 0);
    // Another user's folder is left as it is; our own is private now.
    EXPECT_EQ(info.st_mode & 07777, c.owner == kOther ? c.mode : 0700);
  }
}

// What is at a path, as far as the updater could change it: its kind, owner and mode, and for a
// folder the names in it.
std::string described(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "nothing";
  std::ostringstream out;
  out << (S_ISLNK(info.st_mode)   ? "link"
          : S_ISDIR(info.st_mode) ? "folder"
                                  : "file")
      << " of " << info.st_uid << ", mode " << std::oct << (info.st_mode & 07777);
  if (S_ISDIR(info.st_mode)) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) out << " " << name;
  }
  return out.str();
}

// Another user who may write the folder the state folder goes in puts something of its own in
// the state folder's place: a link to a folder of ours that others may read (a stand-in for a
// web root or the shared temporary folder), a file, or a folder of its own. The updater neither
// follows the link nor changes what it finds there: a failed run writes no error file, and the
// private copy is made in the temporary folder instead.
TEST(UpdaterRun, AStateFolderThatIsNotAFolderOfOurOwnIsLeftAlone) {
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    std::function<void(const fs::path& zorvel, const fs::path& ours)> lay;
  };
  const Case cases[] = {
      {"a link to a folder of ours",
       [](const fs::path& zorvel, const fs::path& ours) {
         fs::create_directory_symlink(ours, zorvel);
         EXPECT_EQ(::lchown(zorvel.c_str(), kOther, kOther), 0);
       }},
      {"a file", [](const fs::path& zorvel, const fs::path&) { write_text(zorvel, "a file"); }},
      {"another user's folder open to everyone",
       [](const fs::path& zorvel, const fs::path&) {
         fs::create_directory(zorvel);
         EXPECT_EQ(::chown(zorvel.c_str(), kOther, kOther), 0);
         EXPECT_EQ(::chmod(zorvel.c_str(), 0777), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    const fs::path zorvel = world.state / "zorvel";
    const fs::path ours = fs::path(world.root.path()) / "site";
    write_text(ours / "index.html", "<p>public</p>");
    ASSERT_EQ(::chmod(ours.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(world.state.c_str(), 0777), 0);
    c.lay(zorvel, ours);
    const std::string state_before = described(zorvel);
    const std::string ours_before = described(ours);
    const test::EnvChanges env = {{"TMPDIR", world.root.path()}};

    world.write_installer("exit 0");
    world.run(world.args(gone_pid()), env);
    // Fails last, so that its error file would stay wherever it went.
    world.run(world.args(gone_pid(), kHash), env);
    EXPECT_EQ(described(zorvel), state_before);
    EXPECT_EQ(described(ours), ours_before);
    ASSERT_TRUE(world.installer_ran());
    std::ifstream log(world.installer_log);
    std::string line, self;
    std::getline(log, line);
    std::getline(log, self);
    EXPECT_TRUE(self.starts_with(world.root.path() + "/.zorvel-update-")) << self;
    // The good run started the new program, and the failed one started it again.
    EXPECT_EQ(world.started(),
              "new " + world.install.string() + "\nnew " + world.install.string() + "\n");
    EXPECT_TRUE(world.private_folders().empty());
  }
}

TEST(UpdaterRun, NoDesktopProgramAfterTheInstall) {
  World world;
  fs::remove(world.install / "zorvel-client");
  world.write_installer("exit 0", false);
  world.run(world.args(gone_pid()));
  EXPECT_EQ(world.error(), "could not reopen " + (world.install / "zorvel-tray").string() +
                               ": No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(world.download));
}

TEST(UpdaterRun, ParentThatNeverExitsTimesOutWithoutRelaunch) {
  World world;
  world.write_installer("exit 0");
  ParentProcess parent("30");
  world.run(world.args(parent.pid()), {{"ZORVEL_UPDATE_PARENT_WAIT_MS", "300"}});
  EXPECT_EQ(world.error(), "Zorvel did not exit before the update timeout");
  EXPECT_FALSE(world.installer_ran());
  EXPECT_EQ(world.started(), "");
}

TEST(UpdaterRun, FullDiskFailsTheCopyAndRunsNothing) {
  World world;
  world.write_installer("exit 0", true, fs::perms(0644), 200 * 1024);
  std::string command = "mount -t tmpfs -o size=64k tmpfs '" + world.state.string() + "' && '" +
                        std::string(ZORVEL_UPDATER_BINARY) + "'";
  for (const auto& arg : world.args(gone_pid())) command += " '" + arg + "'";
  command += " && cat '" + world.error_file.string() + "'";
  ChildOptions options;
  options.env = {{"XDG_STATE_HOME", world.state.string()}};
  const auto result =
      test::run_child("/usr/bin/unshare", {"-m", "/bin/sh", "-c", command}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "could not copy " + world.download.string() +
                            ": No space left on device (os error 28)");
  EXPECT_FALSE(world.installer_ran());
  EXPECT_EQ(world.started(), "old " + world.install.string() + "\n");
}

TEST(UpdaterRun, WithoutAWritableStateFolderThereIsNoErrorFile) {
  struct Case {
    const char* name;
    test::EnvChanges env;
  };
  World probe;
  const auto file_in_the_way = fs::path(probe.root.path()) / "not-a-folder";
  write_text(file_in_the_way, "");
  const Case cases[] = {
      {"state folder cannot be made", {{"XDG_STATE_HOME", file_in_the_way.string()}}},
      {"no XDG_STATE_HOME and no HOME", {{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    world.write_installer("exit 0");
    auto env = c.env;
    env["TMPDIR"] = world.root.path();
    ChildOptions options;
    options.env = env;
    options.cwd = world.root.path();
    // A failing run and a good one: neither leaves a file, the rest happens as usual.
    auto failing = world.args(gone_pid(), kHash);
    EXPECT_EQ(test::run_child(ZORVEL_UPDATER_BINARY, failing, options).status, 0);
    EXPECT_EQ(world.started(), "old " + world.install.string() + "\n");
    auto good = world.args(gone_pid());
    EXPECT_EQ(test::run_child(ZORVEL_UPDATER_BINARY, good, options).status, 0);
    EXPECT_TRUE(world.installer_ran());
    EXPECT_FALSE(fs::exists(world.download));
    EXPECT_TRUE(world.private_folders().empty());
    EXPECT_FALSE(fs::exists(world.error_file));
    EXPECT_FALSE(fs::exists(file_in_the_way.parent_path() / "zorvel"));
  }
}

TEST(UpdaterRun, LongMessageIsCutBeforeASplitCharacter) {
  World world;
  // An install folder of two-byte letters, so the message is over 2,000 bytes; the ASCII
  // padding puts a character across the 2,000-byte limit.
  for (int pad = 0; pad < 2; ++pad) {
    fs::path folder =
        fs::path(world.root.path()) / std::string(static_cast<std::size_t>(pad + 1), 'p');
    for (int level = 0; level < 10; ++level) {
      std::string part;
      for (int i = 0; i < 110; ++i) part += "\xC3\xA9";
      folder /= part;
    }
    const std::string full = "could not reopen " + (folder / "zorvel-tray").string() +
                             ": No such file or directory (os error 2)";
    ASSERT_GT(full.size(), 2001u);
    if ((static_cast<unsigned char>(full[2000]) & 0xC0) != 0x80) continue;
    fs::create_directories(folder);
    world.write_installer("exit 0", false);
    auto args = world.args(gone_pid());
    args.back() = folder.string();
    world.run(args);
    const auto text = world.error();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), 1999u);
    EXPECT_EQ(*text, full.substr(0, 1999));
    return;
  }
  FAIL() << "no padding put a character across the limit";
}

}  // namespace
}  // namespace zorvel
