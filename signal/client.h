#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/channel.h"
#include "platform/error.h"
#include "signal/signal.h"

namespace zorvel {

// Where a relay URL leads: what read_relay_url takes from "ws://host:port/path?query".
struct RelayTarget {
  std::string host;         // to resolve and to verify, without brackets
  std::string host_header;  // host and port as the URL wrote them, no user information
  std::string target;       // path and query
  std::string scheme;
  std::optional<std::uint16_t> port;
};

// The target of a relay URL, or the text of why it cannot be one ("URL error: ...").
std::expected<RelayTarget, std::string> read_relay_url(std::string_view url);

// A send refused because the writer has ended; the message is handed back.
struct SendFailure {
  Signal signal;
  static constexpr std::string_view kText = "channel closed";
};

// A sending end of a connection's outbound queue; copies may be handed to other threads
// (GStreamer callbacks) and push exactly as SignalClient::send does.
class SignalSender {
 public:
  std::expected<void, SendFailure> send(Signal signal) const;

 private:
  friend class SignalClient;
  explicit SignalSender(Sender<Signal> sender) : sender_(std::move(sender)) {}
  Sender<Signal> sender_;
};

struct SignalClientOptions {
  // An empty Ping goes out at this period, so that idle connections stay open through proxies.
  std::chrono::milliseconds keepalive = std::chrono::seconds(20);
  // Bound on resolving, connecting and both handshakes together, so that a relay that accepts
  // the connection but never answers cannot hold a command.
  std::chrono::milliseconds connect_deadline = std::chrono::seconds(30);
};

// The client end of one WebSocket connection to the relay's /ws. The connection belongs to two
// tasks started once the opening handshake has succeeded: a reader, which queues what arrives
// for recv(), and a writer, which sends what send() queued and the keep-alive Pings. Either one
// ending stops the connection: the socket is closed, which ends the other one too. No
// reconnect: a broken connection shows as the end of recv() and as failing sends. Releasing the
// handle without close() stops the connection at once.
class SignalClient {
 public:
  // Connects to `url` exactly as given ("ws" or "wss"); fails with "could not reach signalling
  // server at {url}: {reason}". Abandoning the call leaves no socket or task behind.
  static boost::asio::awaitable<Result<SignalClient>> connect(std::string url,
                                                              SignalClientOptions options = {});

  SignalClient(SignalClient&&) noexcept;
  SignalClient& operator=(SignalClient&&) noexcept;
  ~SignalClient();

  // Queues a message for the writer; never waits; any thread.
  std::expected<void, SendFailure> send(Signal signal) const;
  // Another sending end for callbacks on other threads.
  SignalSender sender() const;

  // The next message from the relay, or none once the reader has ended and everything it
  // queued has been taken. Only the owner calls it.
  boost::asio::awaitable<std::optional<Signal>> recv();

  // Hands the inbound queue to a loop that waits for the relay together with other sources
  // (moving what arrives into an inbox of its own); recv() finds the queue ended from then on.
  // Sending and close() are unchanged.
  Receiver<Signal> take_inbound();

  // Has the writer send a Close, waits at most 500 ms for it, then stops the connection and
  // waits for both tasks to end. Never fails.
  static boost::asio::awaitable<void> close(SignalClient client);

  struct Link;

 private:
  SignalClient(Sender<Signal> outbound, Receiver<Signal> inbound, std::shared_ptr<Link> link);
  // Starts the reader and the writer on the link's connection.
  static SignalClient start(std::shared_ptr<Link> link, std::chrono::milliseconds keepalive,
                            const boost::asio::any_io_executor& executor);

  // Released in this order.
  std::optional<Sender<Signal>> outbound_;
  std::optional<Receiver<Signal>> inbound_;
  std::shared_ptr<Link> link_;
};

// The line the reader prints for a text frame that is not a valid message.
std::string decode_failed_line(const Error& error);

}  // namespace zorvel
