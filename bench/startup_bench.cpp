// Start-up of the commands without media, against `git --version` in the same run: each round
// runs git, `zorvel --help`, a usage error and `zorvel serve` (to its listening line) one after
// the other, so that load on the machine falls on all of them alike. Then what each command
// loads: the libraries the dynamic loader initialises (LD_DEBUG=libs), and the shared objects
// a listening `serve` maps. Usage: startup_bench [rounds].
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/child.h"

namespace {

using namespace std::chrono_literals;
using namespace zorvel::test;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = std::size_t(p * double(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Run {
  double ms = 0;
  std::string err;
};

// Wall time from the start of the program to its end.
Run run_to_end(const std::vector<std::string>& argv, const EnvChanges& env = {}) {
  const auto start = Clock::now();
  const Spawned child = spawn_child(argv, env);
  Run run;
  read_streams(child.out_fd, child.err_fd, Clock::now() + 30s,
               [&](bool is_err, std::string_view bytes) {
                 if (is_err) run.err.append(bytes);
               });
  ::waitpid(child.pid, nullptr, 0);
  run.ms = ms_since(start);
  return run;
}

// The shared objects a process maps, by path.
std::set<std::string> mapped_objects(pid_t pid) {
  std::set<std::string> paths;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (path.find(".so") != std::string::npos) paths.insert(path);
  }
  return paths;
}

// Wall time from the start of `zorvel serve` to its listening line; the maps are read while it
// listens, then it is stopped.
Run serve_to_listening(std::set<std::string>* maps) {
  const auto start = Clock::now();
  Spawned child = spawn_child({ZORVEL_BINARY, "serve", "--addr", "127.0.0.1:0"}, {});
  std::string out;
  char buffer[4096];
  Run run;
  // Its lines about sign-in and storage come first.
  const auto listening = [&] {
    const auto at = out.find("listening");
    return at != std::string::npos && out.find('\n', at) != std::string::npos;
  };
  while (!listening()) {
    const auto got = ::read(child.out_fd, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, std::size_t(got));
  }
  run.ms = ms_since(start);
  if (!listening()) run.ms = -1;
  if (maps != nullptr) *maps = mapped_objects(child.pid);
  ::kill(child.pid, SIGTERM);
  ::close(child.out_fd);
  ::close(child.err_fd);
  ::waitpid(child.pid, nullptr, 0);
  return run;
}

void print_row(const char* name, const std::vector<double>& values, double git_p50) {
  std::printf("%-24s p50 %6.1f ms  p90 %6.1f ms  min %6.1f ms  ratio to git (p50) %.2f\n", name,
              percentile(values, 0.5), percentile(values, 0.9), percentile(values, 0.0),
              percentile(values, 0.5) / git_p50);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  std::vector<double> git, help, usage, serve;
  std::vector<double> help_ratio, usage_ratio;
  for (int round = -2; round < rounds; ++round) {  // two rounds to warm the page cache
    const double g = run_to_end({"git", "--version"}).ms;
    const double h = run_to_end({ZORVEL_BINARY, "--help"}).ms;
    const double u = run_to_end({ZORVEL_BINARY, "no-such-command"}).ms;
    const double s = serve_to_listening(nullptr).ms;
    if (round < 0) continue;
    if (s < 0) {
      std::fprintf(stderr, "serve printed no listening line\n");
      return 1;
    }
    git.push_back(g);
    help.push_back(h);
    usage.push_back(u);
    serve.push_back(s);
    help_ratio.push_back(h / g);
    usage_ratio.push_back(u / g);
  }
  const double git_p50 = percentile(git, 0.5);
  std::printf("start-up over %d rounds (each round runs all four, one after the other)\n", rounds);
  print_row("git --version", git, git_p50);
  print_row("zorvel --help", help, git_p50);
  print_row("zorvel usage error", usage, git_p50);
  print_row("zorvel serve (listening)", serve, git_p50);
  std::printf("per-round ratio to git, p50: --help %.2f, usage error %.2f (target <= 2.00)\n",
              percentile(help_ratio, 0.5), percentile(usage_ratio, 0.5));
  std::printf("serve to its listening line p50 %.1f ms (target <= 30 ms)\n",
              percentile(serve, 0.5));

  std::set<std::string> maps;
  serve_to_listening(&maps);
  std::printf("\nzorvel serve maps %zu shared objects:\n", maps.size());
  for (const auto& path : maps) std::printf("  %s\n", path.c_str());

  TempDir home;
  const EnvChanges debug = {{"LD_DEBUG", "libs"},
                            {"HOME", home.path()},
                            {"XDG_CONFIG_HOME", std::nullopt},
                            {"DISPLAY", std::nullopt}};
  struct Command {
    const char* name;
    std::vector<std::string> argv;
  };
  const Command commands[] = {
      {"--help", {ZORVEL_BINARY, "--help"}},
      {"usage error", {ZORVEL_BINARY, "no-such-command"}},
      {"help serve", {ZORVEL_BINARY, "help", "serve"}},
      {"logout", {ZORVEL_BINARY, "logout"}},
      // Nothing listens on port 1: the first request fails once the module is open.
      {"login (opens the HTTP module)", {ZORVEL_BINARY, "login", "--server", "http://127.0.0.1:1"}},
      {"list (opens the media module)", {ZORVEL_BINARY, "list"}},
  };
  std::printf("\nlibraries the loader initialises, by command:\n");
  for (const auto& command : commands) {
    const auto libraries = initialised_libraries(run_to_end(command.argv, debug).err);
    std::printf("  %-32s %zu\n", command.name, libraries.size());
    if (libraries.size() > 40) continue;  // the media stack: the count says enough
    std::string names;
    for (const auto& path : libraries) names += " " + path.substr(path.rfind('/') + 1);
    std::printf("   %s\n", names.c_str());
  }
  return 0;
}
