#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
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
