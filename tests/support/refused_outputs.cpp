/*
 * Sets up output paths that a recorder has to treat with care, and looks at what a process does
 * with them. One part lays special files in a folder; another forks a child that, as an
 * unprivileged user, keeps replacing new files with a link to root's private file, until the
 * destructor kills it. The last part goes through a process's descriptors in /proc to find files
 * it holds open in a folder, whether they have a name or not.
 */
#include "tests/support/refused_outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zorvel::test {
namespace {

constexpr uid_t kOtherUser = 65534;
constexpr std::string_view kPrivateText = "root's own";

// The other user's loop, in the forked child: plain system calls only, on buffers of its own.
[[noreturn]] void swap_new_files(const char* folder, const char* target) {
  // The order matters: once the uid is given up, the process may no longer change its groups. A
  // child that cannot become the other user ends at once, by _exit, which skips the exit handlers
  // copied from the parent.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) {
    ::_exit(1);
  }
  const int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) ::_exit(1);
  alignas(8) char entries[8192];
  for (;;) {
    ::lseek(dir, 0, SEEK_SET);
    long n;
    // Each call fills the buffer with as many entries as fit and returns 0 at the end of the
    // folder. The rewind above starts every look from the first entry.
    while ((n = ::syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
      for (long at = 0; at < n;) {
        // Laid out as the kernel writes an entry. The name runs on past its one declared byte to a
        // terminating zero, and reclen gives the step to the next entry.
        struct Entry {
          ino64_t ino;
          off64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* entry = reinterpret_cast<const Entry*>(entries + at);
        at += entry->reclen;
        // Links are left out, so a name already swapped is not swapped again on every look.
        if (std::strncmp(entry->name, ".tmp", 4) != 0 || entry->type == DT_LNK) continue;
        // Made beside it and renamed over it: the new file's name names the link at once.
        ::unlinkat(dir, ".swap", 0);
        if (::symlinkat(target, dir, ".swap") == 0) ::renameat(dir, ".swap", dir, entry->name);
      }
    }
    // A new file named for the whole recording is found by a look every millisecond, without
    // holding a core of a shared machine.
    const timespec pause{0, 1'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::vector<std::string> RefusedOutputs::names() const {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // The directory iterator gives no fixed order; sorting lets a test compare the names with a
  // plain list.
  std::sort(names.begin(), names.end());
  return names;
}

RefusedOutputs lay_refused_outputs(const std::string& parent) {
  RefusedOutputs laid;
  laid.folder = parent + "/specials";
  std::filesystem::create_directory(laid.folder);
  laid.fifo = laid.folder + "/fifo";
  EXPECT_EQ(::mkfifo(laid.fifo.c_str(), 0644), 0);
  laid.linked = laid.folder + "/linked";
  std::ofstream(laid.linked) << "linked";
  laid.link = laid.folder + "/link";
  std::filesystem::create_symlink(laid.linked, laid.link);
  laid.device = laid.folder + "/null";
  // Where the node cannot be made, the device lies outside the folder, so names() then gives fifo,
  // link and linked, without null.
  if (::mknod(laid.device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) laid.device = "/dev/null";
  return laid;
}

SwappedNewFiles::SwappedNewFiles(const std::string& parent)
    : folder_(parent + "/shared"), private_file_(parent + "/private") {
  std::filesystem::create_directory(folder_);
  // Set explicitly, because the umask may take bits away from the mode a new folder gets.
  EXPECT_EQ(::chmod(folder_.c_str(), 0777), 0);
  std::ofstream(private_file_) << kPrivateText;
  EXPECT_EQ(::chmod(private_file_.c_str(), 0600), 0);
  // Forked only when the folder and the private file are complete, mode included. The child never
  // returns from swap_new_files, so only the parent leaves this constructor.
  other_ = ::fork();
  EXPECT_GE(other_, 0);
  if (other_ == 0) swap_new_files(folder_.c_str(), private_file_.c_str());
}

SwappedNewFiles::~SwappedNewFiles() {
  // After a failed fork the pid is -1, and kill would take that as every process it may signal.
  if (other_ <= 0) return;
  ::kill(other_, SIGKILL);
  // Waiting for the child's end reaps it and makes sure that no swap happens after the destructor.
  int status = 0;
  ::waitpid(other_, &status, 0);
}

::testing::AssertionResult SwappedNewFiles::private_file_untouched() const {
  struct stat info {};
  // lstat does not follow links, so a link put in the file's place is seen as a change.
  if (::lstat(private_file_.c_str(), &info) != 0) {
    return ::testing::AssertionFailure() << "root's file is gone";
  }
  std::ifstream in(private_file_, std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (!S_ISREG(info.st_mode) || info.st_uid != 0 || (info.st_mode & 07777) != 0600 ||
      text != kPrivateText) {
    std::ostringstream now;
    now << "root's file now has mode " << std::oct << (info.st_mode & 07777) << std::dec
        << ", owner " << info.st_uid << " and " << text.size() << " bytes";
    return ::testing::AssertionFailure() << now.str();
  }
  return ::testing::AssertionSuccess();
}

namespace {

// Each descriptor of `pid` that names a file in `folder` (the link in /proc, which reaches the
// file even when it has no name).
template <typename Visit>
void visit_files_held_in(pid_t pid, const std::string& folder, Visit visit) {
  std::error_code ec;
  // The slash keeps a folder /tmp/a from matching files in /tmp/ab. Only the start is compared,
  // since the kernel adds a mark after the path of a deleted file. The folder must be given as an
  // absolute path without links, as /proc shows it.
  const std::string prefix = folder + "/";
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(prefix)) visit(entry.path());
  }
}

}  // namespace

bool holds_file_in(pid_t pid, const std::string& folder) {
  bool held = false;
  visit_files_held_in(pid, folder, [&](const std::filesystem::path&) { held = true; });
  return held;
}

uintmax_t size_of_file_held_in(pid_t pid, const std::string& folder) {
  uintmax_t largest = 0;
  visit_files_held_in(pid, folder, [&](const std::filesystem::path& link) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(link, ec);
    // A descriptor may be closed between the listing and this call; it then counts for nothing.
    if (!ec) largest = std::max(largest, size);
  });
  return largest;
}

}  // namespace zorvel::test
