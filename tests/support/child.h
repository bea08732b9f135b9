#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvel::test {

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ChildOptions {
  EnvChanges env;
  std::string stdin_text;
  std::optional<std::string> cwd;
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

// Runs a program to its end with the given arguments (raw bytes; argv[0] is program unless
// args_include_argv0), capturing both streams. Kills it after the time-out.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// The zorvel binary under test.
ChildResult run_zorvel(const std::vector<std::string>& args, const ChildOptions& options = {});

std::string zorvel_binary();

// The paths of the libraries the dynamic loader initialised in a child run with LD_DEBUG=libs,
// read from its standard error, in order.
std::vector<std::string> initialised_libraries(const std::string& err);

// Our environment with the changes applied, as NAME=value entries for a child.
std::vector<std::string> child_environment(const EnvChanges& changes);
// The items as a null-terminated array for exec-style calls (pointing into items).
std::vector<char*> c_strings(std::vector<std::string>& items);
// Reads a child's standard output and error pipes until both close, handing each chunk to sink
// (is_err, bytes), and closes them. False when the deadline passed first.
bool read_streams(int out_fd, int err_fd,
                  std::optional<std::chrono::steady_clock::time_point> deadline,
                  const std::function<void(bool, std::string_view)>& sink);

// A child just started in a process group of its own, with pipes to read its standard output
// and error from. It inherits no other descriptor of the test process: a test's sockets stay
// the test's, and what the child lists as its own really is.
struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
};
// argv[0] is the program, found on PATH when it has no slash. Standard input reads
// `stdin_text` (small inputs only: the pipe buffer holds them) or, without it, /dev/null.
// Throws when the child cannot start.
Spawned spawn_child(const std::vector<std::string>& argv, const EnvChanges& env,
                    const std::optional<std::string>& stdin_text = std::nullopt,
                    const std::optional<std::string>& cwd = std::nullopt);

// A private temporary folder removed with the value.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace zorvel::test
