// zorvel-updater: waits for the running zorvel to exit, checks a downloaded installer against its
// SHA-256, runs it silently and starts the installed desktop program again.
//
// It prints nothing and always exits 0; a failed run leaves its error text in update-error.txt.
// It shares no code with zorvel on purpose: an update must not depend on the program it replaces.

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// ---- Errors ----

// One message and the texts of its causes, outermost first.
struct Failure {
  std::string message;
  std::vector<std::string> causes;

  std::string text() const {
    std::string out = message;
    for (const auto& cause : causes) {
      out += ": ";
      out += cause;
    }
    return out;
  }
};

template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<Failure> failure;
};

std::string os_error_text(int code) {
  std::string text = std::strerror(code);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\t')) {
    text.pop_back();
  }
  return text + " (os error " + std::to_string(code) + ")";
}

Failure plain(std::string message) { return Failure{std::move(message), {}}; }

Failure with_os_cause(std::string message, int code) {
  return Failure{std::move(message), {os_error_text(code)}};
}

// ---- Text ----

// Bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (one per maximal invalid prefix),
// so option tokens compare and print the same way whatever the launcher passed.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t taken = 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k) {
      if (i + taken >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char lo = k == 0 ? low : 0x80;
      const unsigned char hi = k == 0 ? high : 0xBF;
      if (next < lo || next > hi) {
        complete = false;
        break;
      }
      ++taken;
    }
    if (complete) {
      out.append(bytes.substr(i, taken));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

// The longest prefix of at most `limit` bytes that does not end inside a character.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// Unsigned 32-bit decimal: an optional "+", then digits only.
Outcome<std::uint32_t> parse_u32(std::string_view text) {
  if (text.empty()) return {std::nullopt, plain("cannot parse integer from empty string")};
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return {std::nullopt, plain("invalid digit found in string")};
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, plain("invalid digit found in string")};
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) overflow = true;
    if (overflow) value = 0x100000000ull;
  }
  if (overflow) return {std::nullopt, plain("number too large to fit in target type")};
  return {static_cast<std::uint32_t>(value), std::nullopt};
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// ---- Command line ----

struct UpdateArgs {
  std::string installer;
  std::string sha256;
  std::uint32_t parent = 0;
  std::string install_dir;
};

bool is_absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

Outcome<UpdateArgs> parse_args(int argc, char** argv) {
  std::optional<std::string> installer, sha256, install_dir;
  std::optional<std::uint32_t> parent;
  bool parent_seen = false;
  for (int i = 1; i < argc; i += 2) {
    const std::string token = utf8_lossy(argv[i]);
    if (i + 1 >= argc) return {std::nullopt, plain("missing value for " + token)};
    const std::string_view value = argv[i + 1];
    auto duplicate = [&] {
      return Outcome<UpdateArgs>{std::nullopt, plain("duplicate argument " + token)};
    };
    if (token == "--installer") {
      if (installer) return duplicate();
      installer = std::string(value);
    } else if (token == "--sha256") {
      if (sha256) return duplicate();
      sha256 = utf8_lossy(value);
    } else if (token == "--parent") {
      if (parent_seen) return duplicate();
      parent_seen = true;
      auto number = parse_u32(utf8_lossy(value));
      if (number.failure) {
        return {std::nullopt, Failure{"invalid parent PID", {number.failure->text()}}};
      }
      parent = *number.value;
    } else if (token == "--install-dir") {
      if (install_dir) return duplicate();
      install_dir = std::string(value);
    } else {
      return {std::nullopt, plain("unknown argument " + token)};
    }
  }
  if (!installer) return {std::nullopt, plain("missing --installer")};
  if (!sha256) return {std::nullopt, plain("missing --sha256")};
  if (!parent) return {std::nullopt, plain("missing --parent")};
  if (!install_dir) return {std::nullopt, plain("missing --install-dir")};
  if (!is_absolute(*installer) || !is_absolute(*install_dir) || *parent == 0) {
    return {std::nullopt, plain("update paths must be absolute and parent PID must be nonzero")};
  }
  if (sha256->size() != 64) return {std::nullopt, plain("invalid installer SHA-256")};
  for (char c : *sha256) {
    if (!is_hex_digit(c)) return {std::nullopt, plain("invalid installer SHA-256")};
  }
  return {UpdateArgs{*installer, ascii_upper(*sha256), *parent, *install_dir}, std::nullopt};
}

// ---- Files ----

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close itself succeeded (a deferred write error shows here).
  int close_checked() {
    if (fd_ < 0) return 0;
    const int result = ::close(std::exchange(fd_, -1));
    return result == 0 ? 0 : errno;
  }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

std::optional<std::string> env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// The folder of update-error.txt: $XDG_STATE_HOME/zorvel, else $HOME/.local/state/zorvel.
std::optional<std::string> state_folder() {
  if (auto state = env_path("XDG_STATE_HOME")) return *state + "/zorvel";
  if (auto home = env_path("HOME")) return *home + "/.local/state/zorvel";
  return std::nullopt;
}

void create_folders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? path : path.substr(0, slash);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
    if (slash == std::string::npos) break;
  }
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A fresh name, `prefix` and six random letters, for `make`, which creates something of that
// name exclusively and answers 0, or an errno (EEXIST asks for another name, any other ends the
// search and is left in `error`).
template <class Make>
std::optional<std::string> fresh_name(const char* prefix, int& error, Make make) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
      error = errno;
      return std::nullopt;
    }
    std::string name = prefix;
    for (const unsigned char byte : bytes) name += kLetters[byte % (sizeof kLetters - 1)];
    error = make(name);
    if (error == 0) return name;
    if (error != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The state folder, opened as itself: never through a symbolic link in its place, which another
// user who may write the folder above could point at any folder of ours. Only a folder that is
// our own is used; created first when `create` says so.
Fd open_state_folder(bool create) {
  const auto path = state_folder();
  if (!path) return Fd();
  if (create) create_folders(*path);
  Fd folder(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) {
    return Fd();
  }
  return folder;
}

constexpr std::size_t kErrorFileLimit = 2000;
constexpr const char* kErrorFileName = "update-error.txt";

// Written whole or not at all: a temporary file renamed over the old one, so a full disk never
// leaves half a message. Every failure is ignored: the file is a courtesy, not a duty.
void write_update_error(const Failure& failure) {
  const Fd folder = open_state_folder(true);
  if (!folder.valid()) return;
  const std::string text = failure.text();
  const std::string_view cut = cut_at_boundary(text, kErrorFileLimit);
  Fd fd;
  int error = 0;
  const auto temp = fresh_name(".update-error.", error, [&](const std::string& name) {
    fd = Fd(::openat(folder.get(), name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.valid() ? 0 : errno;
  });
  if (!temp) return;
  const bool written = write_all(fd.get(), cut) && ::fsync(fd.get()) == 0;
  if (fd.close_checked() != 0 || !written ||
      ::renameat(folder.get(), temp->c_str(), folder.get(), kErrorFileName) != 0) {
    ::unlinkat(folder.get(), temp->c_str(), 0);
  }
}

void remove_update_error() {
  const Fd folder = open_state_folder(false);
  if (folder.valid()) ::unlinkat(folder.get(), kErrorFileName, 0);
}

// The state folder, made private: it holds the private copy of the installer, and another user
// who may rename things in it could put a program of their own in the copy's place. One that is
// not a folder of our own is not used; ours is made 0700 whatever mode it had.
Fd open_private_state_folder() {
  Fd folder = open_state_folder(true);
  struct stat info {};
  if (!folder.valid() || ::fstat(folder.get(), &info) != 0) return Fd();
  if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) return Fd();
  return folder;
}

// A private folder that holds the copy of the installer that is checked and run; removed with
// everything in it when the value goes. Everything in it is reached through the folder's own
// descriptor, never again by its path, which another process could make name something else.
class PrivateFolder {
 public:
  static constexpr const char* kCopyName = "installer";

  static std::optional<PrivateFolder> create(int& error) {
    struct Parent {
      std::string path;
      Fd folder;
    };
    std::vector<Parent> parents;
    if (Fd state = open_private_state_folder(); state.valid()) {
      parents.push_back({*state_folder(), std::move(state)});
    }
    if (auto tmp = env_path("TMPDIR")) parents.push_back({*tmp, Fd()});
    parents.push_back({"/tmp", Fd()});
    error = 0;
    for (auto& parent : parents) {
      if (!parent.folder.valid()) {
        parent.folder = Fd(::open(parent.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      }
      int made = 0;
      const auto name =
          parent.folder.valid()
              ? fresh_name(".zorvel-update-", made,
                           [&](const std::string& name) {
                             return ::mkdirat(parent.folder.get(), name.c_str(), 0700) == 0 ? 0
                                                                                            : errno;
                           })
              : std::nullopt;
      if (!name) {
        if (error == 0) error = parent.folder.valid() ? made : errno;
        continue;
      }
      // Opened without following a link and checked as opened: what was made is what is used.
      Fd folder(::openat(parent.folder.get(), name->c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat info {};
      if (folder.valid() && ::fstat(folder.get(), &info) == 0 && info.st_uid == ::geteuid() &&
          (info.st_mode & 07777) == 0700) {
        return PrivateFolder(parent.path + "/" + *name, std::move(parent.folder), *name,
                             std::move(folder));
      }
      if (error == 0) error = folder.valid() ? EPERM : errno;
    }
    return std::nullopt;
  }
  PrivateFolder(PrivateFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})),
        parent_(std::move(other.parent_)),
        name_(std::move(other.name_)),
        folder_(std::move(other.folder_)) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    ::unlinkat(folder_.get(), kCopyName, 0);
    ::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR);
  }
  int descriptor() const { return folder_.get(); }
  std::string copy_path() const { return path_ + "/" + kCopyName; }

 private:
  PrivateFolder(std::string path, Fd parent, std::string name, Fd folder)
      : path_(std::move(path)),
        parent_(std::move(parent)),
        name_(std::move(name)),
        folder_(std::move(folder)) {}
  std::string path_;  // shown only: everything is reached through the descriptors
  Fd parent_;
  std::string name_;
  Fd folder_;
};

// ---- Parent process ----

enum class ParentState { Open, Gone };

struct ParentHandle {
  ParentState state = ParentState::Gone;
  Fd fd;
};

Outcome<ParentHandle> open_parent_process(std::uint32_t pid) {
  // A pidfd names exactly this process and can do nothing but wait on it, so a reused id after
  // the process ended cannot make us wait on a stranger.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd >= 0) {
    return {ParentHandle{ParentState::Open, Fd(static_cast<int>(fd))}, std::nullopt};
  }
  if (errno == ESRCH) return {ParentHandle{ParentState::Gone, Fd()}, std::nullopt};
  return {std::nullopt, with_os_cause("could not inspect the Zorvel process", errno)};
}

enum class WaitResult { Exited, TimedOut, Failed, Unexpected };

struct WaitOutcome {
  WaitResult result;
  int error = 0;
};

WaitOutcome wait_for_exit(const Fd& fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {WaitResult::Failed, errno};
    }
    if (ready == 0) return {WaitResult::TimedOut};
    if ((entry.revents & POLLIN) != 0) return {WaitResult::Exited};
    return {WaitResult::Unexpected};
  }
}

std::chrono::milliseconds parent_wait_limit() {
  constexpr std::chrono::milliseconds kParentWait{120'000};
  const char* text = std::getenv("ZORVEL_UPDATE_PARENT_WAIT_MS");
  if (text == nullptr) return kParentWait;
  auto parsed = parse_u32(text);
  return parsed.value ? std::chrono::milliseconds(*parsed.value) : kParentWait;
}

std::optional<Failure> wait_for_parent(std::uint32_t pid) {
  constexpr std::chrono::milliseconds kSettle{200};
  auto parent = open_parent_process(pid);
  if (parent.failure) return parent.failure;
  if (parent.value->state == ParentState::Gone) return std::nullopt;
  const WaitOutcome outcome = wait_for_exit(parent.value->fd, parent_wait_limit());
  parent.value->fd.reset();
  switch (outcome.result) {
    case WaitResult::Exited:
      std::this_thread::sleep_for(kSettle);
      return std::nullopt;
    case WaitResult::TimedOut:
      return plain("Zorvel did not exit before the update timeout");
    case WaitResult::Failed:
      return with_os_cause("could not wait for Zorvel to exit", outcome.error);
    case WaitResult::Unexpected:
      break;
  }
  return plain("unexpected result while waiting for Zorvel to exit");
}

bool parent_has_ended(std::uint32_t pid) {
  auto parent = open_parent_process(pid);
  if (parent.failure) return false;
  if (parent.value->state == ParentState::Gone) return true;
  return wait_for_exit(parent.value->fd, std::chrono::milliseconds(0)).result == WaitResult::Exited;
}

// ---- Installer ----

constexpr std::size_t kHashBlock = 65536;

std::string hex_upper(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

struct EvpContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Opens the download once and copies it, hashing as it goes, into the private folder: the bytes
// that were checked are the bytes that run, whatever happens to the download meanwhile. The
// result is a read-only descriptor of that very copy, to start it from; without a folder, only
// the download is checked.
Outcome<Fd> copy_and_check(const UpdateArgs& args, const PrivateFolder* folder) {
  const auto failed = [](Failure failure) { return Outcome<Fd>{std::nullopt, std::move(failure)}; };
  struct stat info {};
  if (::stat(args.installer.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return failed(plain("installer checksum mismatch"));
  }
  // Something else may take the file's place after the check: a FIFO there would hold a
  // blocking open for ever. The open never waits, the descriptor is checked, and only a regular
  // file is read, with ordinary blocking reads.
  Fd source(::open(args.installer.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!source.valid()) return failed(with_os_cause("could not open " + args.installer, errno));
  if (::fstat(source.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return failed(plain("installer checksum mismatch"));
  }
  const int flags = ::fcntl(source.get(), F_GETFL);
  if (flags < 0 || ::fcntl(source.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return failed(with_os_cause("could not open " + args.installer, errno));
  }
  const auto copy_failed = [&](int code) {
    return failed(with_os_cause("could not copy " + args.installer, code));
  };
  if (folder == nullptr) return {Fd(), std::nullopt};
  Fd target(::openat(folder->descriptor(), PrivateFolder::kCopyName,
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!target.valid()) return copy_failed(errno);

  std::unique_ptr<EVP_MD_CTX, EvpContext> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return copy_failed(ENOMEM);
  }
  std::vector<char> block(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(source.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(plain(os_error_text(errno)));
    }
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(n));
    if (!write_all(target.get(), std::string_view(block.data(), static_cast<std::size_t>(n)))) {
      return copy_failed(errno);
    }
  }
  if (::fsync(target.get()) != 0) return copy_failed(errno);
  // A program cannot start while a descriptor may still write to it, so the copy is opened again
  // for reading, and that it is the same file is checked, before the writing one closes.
  Fd runnable(
      ::openat(folder->descriptor(), PrivateFolder::kCopyName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!runnable.valid()) return copy_failed(errno);
  struct stat written {};
  if (::fstat(target.get(), &written) != 0 || ::fstat(runnable.get(), &info) != 0) {
    return copy_failed(errno);
  }
  if (written.st_dev != info.st_dev || written.st_ino != info.st_ino) return copy_failed(EEXIST);
  if (const int error = target.close_checked(); error != 0) return copy_failed(error);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(context.get(), digest, &size);
  if (hex_upper(digest, size) != args.sha256) return failed(plain("installer checksum mismatch"));
  return {std::move(runnable), std::nullopt};
}

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Sets up the installer's side between fork and exec, with async-signal-safe calls only: the
// copy's descriptor stays open across the exec (an installer that is a script is read by its
// interpreter through it), and a failed exec sends its errno back on `report`.
[[noreturn]] void become_installer(int program, int report, char* const* argv) {
  int error = 0;
  const int flags = fcntl(program, F_GETFD);
  if (flags < 0 || fcntl(program, F_SETFD, flags & ~FD_CLOEXEC) != 0) {
    error = errno;
  } else {
    fexecve(program, argv, environ);
    error = errno;
  }
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Starts the installer from the descriptor of the copy whose bytes were checked, never by its
// path: whatever a path names by then, the checked file is the one that runs. `shown` is only
// its argv[0].
std::optional<Failure> run_installer(const Fd& program, const std::string& shown) {
  static constexpr const char* kSwitches[] = {"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART",
                                              "/CLOSEAPPLICATIONS", "/SP-"};
  std::vector<char*> argv;
  std::string name = shown;
  argv.push_back(name.data());
  std::vector<std::string> switches(std::begin(kSwitches), std::end(kSwitches));
  for (auto& item : switches) argv.push_back(item.data());
  argv.push_back(nullptr);

  const auto not_started = [](int code) {
    return with_os_cause("could not start the Zorvel installer", code);
  };
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) return not_started(errno);
  Fd report_read(report[0]);
  Fd report_write(report[1]);
  const pid_t child = ::fork();
  if (child < 0) return not_started(errno);
  if (child == 0) become_installer(program.get(), report_write.get(), argv.data());
  report_write.reset();
  // Nothing arrives when the exec succeeded (the close-on-exec end closes), an errno otherwise.
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  int status = 0;
  for (;;) {
    if (::waitpid(child, &status, 0) >= 0) break;
    if (errno != EINTR) return not_started(errno);
  }
  if (n == static_cast<ssize_t>(sizeof exec_error) && exec_error != 0) {
    return not_started(exec_error);
  }
  const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : -1;
  if (code == 0 || code == 3010) return std::nullopt;
  return plain("Zorvel installer exited with code " + std::to_string(code));
}

std::string relaunch_target(const std::string& install_dir) {
  const std::string client = install_dir + "/zorvel-client";
  struct stat info {};
  if (::stat(client.c_str(), &info) == 0) return client;
  return install_dir + "/zorvel-tray";
}

std::optional<Failure> relaunch(const std::string& install_dir) {
  const std::string target = relaunch_target(install_dir);
  SpawnAttributes spawn;
  posix_spawn_file_actions_addchdir_np(&spawn.actions, install_dir.c_str());
  // Its own session: the desktop program outlives us and must not share our controlling terminal.
  posix_spawnattr_setflags(&spawn.attributes, POSIX_SPAWN_SETSID);
  std::string program = target;
  char* argv[] = {program.data(), nullptr};
  pid_t child = 0;
  const int error =
      ::posix_spawn(&child, target.c_str(), &spawn.actions, &spawn.attributes, argv, environ);
  if (error != 0) return with_os_cause("could not reopen " + target, error);
  return std::nullopt;
}

std::optional<Failure> update(const UpdateArgs& args) {
  if (auto failure = wait_for_parent(args.parent)) return failure;
  int folder_error = 0;
  auto folder = PrivateFolder::create(folder_error);
  std::optional<Failure> failure;
  if (!folder) {
    // Still tell a missing or mismatched download apart from a copy that could not be made.
    failure = copy_and_check(args, nullptr).failure;
    if (!failure) failure = with_os_cause("could not copy " + args.installer, folder_error);
    return failure;
  }
  auto copy = copy_and_check(args, &*folder);
  if (copy.failure) return copy.failure;
  if (auto problem = run_installer(*copy.value, folder->copy_path())) return problem;
  copy.value.reset();
  folder.reset();
  if (auto problem = relaunch(args.install_dir)) return problem;
  ::unlink(args.installer.c_str());
  return std::nullopt;
}

void run_update(int argc, char** argv) {
  // The error file always belongs to the last run: a success must not leave an old failure.
  remove_update_error();
  auto parsed = parse_args(argc, argv);
  if (parsed.failure) {
    write_update_error(*parsed.failure);
    return;
  }
  const UpdateArgs& args = *parsed.value;
  auto failure = update(args);
  if (!failure) return;
  write_update_error(*failure);
  if (parent_has_ended(args.parent)) (void)relaunch(args.install_dir);
}

}  // namespace

// The fuzzing target of the command-line reader compiles this file without its entry point.
#ifndef ZORVEL_UPDATER_NO_MAIN
int main(int argc, char** argv) {
  run_update(argc, argv);
  return 0;
}
#endif
