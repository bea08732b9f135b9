// HTTP/2 against HTTP/1.1 on one release relay in one run: h2load on "/health" and on a
// signed-in route ("/friends" with a session), 10 connections with 20 requests in flight on
// each, against the same request count over HTTP/1.1 keep-alive (`h2load --h1`, the 20 in
// flight pipelined, and for reference one at a time). The protocols take turns round by round,
// so that load on the machine falls on both. Prints the relay's CPU per request (its threads'
// time on a CPU) and the p99 of the request times h2load logs, with the HTTP/2 : HTTP/1.1
// ratios. Targets: CPU per request <= 1.2 x, p99 <= 1 x. Usage: http2_bench [requests] [rounds].
#include <fmt/format.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child.h"
#include "tests/support/relay_process.h"
#include "tests/support/sign_in_rig.h"

namespace {

using namespace std::chrono_literals;
using namespace zorvel::test;

struct Protocol {
  const char* name;
  std::vector<std::string> flags;
};

struct Route {
  const char* name;
  std::string path;
  std::vector<std::string> headers;
};

struct Sample {
  double cpu_us_per_request = 0;
  double p99_ms = 0;
  int succeeded = 0;
  std::string statuses;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Runs h2load to its end; its standard output.
std::string run_h2load(const std::vector<std::string>& argv) {
  const Spawned child = spawn_child(argv, {});
  std::string out;
  read_streams(child.out_fd, child.err_fd, std::chrono::steady_clock::now() + 120s,
               [&](bool is_err, std::string_view bytes) {
                 if (!is_err) out.append(bytes);
               });
  ::waitpid(child.pid, nullptr, 0);
  return out;
}

// The p99 of the durations (third column, microseconds) of h2load's request log.
double p99_ms(const std::string& log_path) {
  std::ifstream in(log_path);
  std::vector<double> durations;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    double start = 0, status = 0, duration = 0;
    if (fields >> start >> status >> duration) durations.push_back(duration / 1000.0);
  }
  if (durations.empty()) return 0;
  std::sort(durations.begin(), durations.end());
  return durations[std::min(durations.size() - 1, durations.size() * 99 / 100)];
}

std::string line_after(const std::string& out, const std::string& prefix) {
  const size_t at = out.find(prefix);
  if (at == std::string::npos) return {};
  return out.substr(at + prefix.size(), out.find('\n', at) - at - prefix.size());
}

Sample measure(pid_t relay, uint16_t port, const Protocol& protocol, const Route& route,
               int requests, const std::string& log_path) {
  std::vector<std::string> argv{"h2load",     "-n",    std::to_string(requests), "-c", "10",
                                "--log-file", log_path};
  argv.insert(argv.end(), protocol.flags.begin(), protocol.flags.end());
  for (const auto& header : route.headers) {
    argv.push_back("-H");
    argv.push_back(header);
  }
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, route.path));
  const auto before = threads_cpu_time(relay, "");
  const std::string out = run_h2load(argv);
  const auto cpu = threads_cpu_time(relay, "") - before;
  Sample sample;
  sample.cpu_us_per_request = std::chrono::duration<double, std::micro>(cpu).count() / requests;
  sample.p99_ms = p99_ms(log_path);
  const std::string counts = line_after(out, "requests: ");
  sample.succeeded = std::atoi(line_after(out, "started, ").c_str());
  sample.statuses = line_after(out, "status codes: ");
  if (counts.empty()) std::fprintf(stderr, "h2load failed:\n%s\n", out.c_str());
  return sample;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  SignInRig rig;
  const std::string token = rig.sign_in();
  const pid_t relay = rig.relay().pid();
  const std::vector<Protocol> protocols{
      {"HTTP/2, 10 x 20 streams", {"-m", "20"}},
      {"HTTP/1.1 keep-alive, 20 pipelined", {"--h1", "-m", "20"}},
      {"HTTP/1.1 keep-alive, 1 in flight", {"--h1", "-m", "1"}},
  };
  const std::vector<Route> routes{
      {"/health", "/health", {}},
      {"/friends signed in", "/friends", {"authorization: Bearer " + token}},
  };
  TempDir dir;
  const std::string log_path = dir.path() + "/requests.log";
  std::printf("relay pid %d, %d requests per run, %d rounds (median shown)\n", relay, requests,
              rounds);
  for (const auto& route : routes) {
    std::vector<std::vector<double>> cpu(protocols.size()), p99(protocols.size());
    std::vector<std::string> statuses(protocols.size());
    // One warm-up run of each first: connections, allocator and session caches.
    for (const auto& protocol : protocols)
      measure(relay, rig.port(), protocol, route, 2000, log_path);
    for (int round = 0; round < rounds; ++round) {
      for (size_t i = 0; i < protocols.size(); ++i) {
        const Sample s = measure(relay, rig.port(), protocols[i], route, requests, log_path);
        cpu[i].push_back(s.cpu_us_per_request);
        p99[i].push_back(s.p99_ms);
        statuses[i] = s.statuses;
      }
    }
    std::printf("\n%s\n", route.name);
    for (size_t i = 0; i < protocols.size(); ++i) {
      std::printf("  %-36s relay CPU %6.2f us/request   p99 %7.2f ms   (status codes: %s)\n",
                  protocols[i].name, median(cpu[i]), median(p99[i]), statuses[i].c_str());
    }
    std::printf(
        "  HTTP/2 : HTTP/1.1 pipelined   CPU/request %.2f x (target <= 1.2)   p99 %.2f x "
        "(target <= 1)\n",
        median(cpu[0]) / median(cpu[1]), median(p99[0]) / median(p99[1]));
    std::printf("  HTTP/2 : HTTP/1.1 1 in flight CPU/request %.2f x   p99 %.2f x\n",
                median(cpu[0]) / median(cpu[2]), median(p99[0]) / median(p99[2]));
  }
  return 0;
}
