#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvel::test {

// A WebSocket server on 127.0.0.1 (ephemeral port) for client tests, run on its own thread. It
// takes one connection and records what it sees as lines: "request GET /ws", "header Host: ...",
// "open", "text {...}", "binary ...", "ping <payload>", "pong <payload>", "close <code> <reason>",
// "end <why>".
class WsTestServer {
 public:
  struct Options {
    // Answer the upgrade request with this status (and no upgrade) instead of accepting.
    int refuse_status = 0;
    // After the handshake, never read: Pings and a Close from the client stay unanswered.
    bool silent = false;
  };

  WsTestServer();
  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  std::uint16_t port() const;
  std::string url(const std::string& path = "/ws") const;

  // Each waits until the frame or close has been written.
  void send_text(const std::string& text);
  void send_binary(const std::string& data);
  void send_ping(const std::string& payload);
  void close();

  std::vector<std::string> events() const;
  // Waits until a recorded line satisfies the predicate; false at the time-out.
  bool wait_for(const std::function<bool(const std::string&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_line(const std::string& line,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until the line has been recorded at least n times.
  bool wait_for_count(const std::string& line, std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::size_t count(const std::string& line) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvel::test
