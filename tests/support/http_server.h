#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvel::test {

// A scripted HTTP/1.1 server on 127.0.0.1 (ephemeral port) run on its own thread: every request
// goes to the handler, which answers with a status and a body, or never answers at all.
// Connections are kept alive between requests.
class HttpTestServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool never = false;  // hold the request without ever answering
    std::vector<std::pair<std::string, std::string>>
        headers;                         // content type: application/json unless given
    std::chrono::milliseconds delay{0};  // answer only after this long
  };
  // A whole request as received.
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    // The first header of that name (any case), empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
  };
  // Given the request target ("/auth/poll?state=x").
  using Handler = std::function<Reply(const std::string& target)>;
  // Given the whole request.
  using RequestHandler = std::function<Reply(const Request& request)>;

  explicit HttpTestServer(Handler handler);
  explicit HttpTestServer(RequestHandler handler);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // The targets of the requests received so far, in order.
  std::vector<std::string> targets() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorvel::test
