/*
 * Plays the host's side of a relay session as one coroutine on a runtime that the TestHost owns.
 * The coroutine announces a stream, answers the first viewer's arrival with a SendingPeer and an
 * offer, then passes the answer and ICE candidates to that peer until it is stopped or the
 * connection ends. The test's thread meets it in the shared State: promises carry out the room
 * code and the end of the session, and a channel carries the stop in.
 */
#include "tests/support/test_host.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <stdexcept>

#include "platform/channel.h"
#include "signal/client.h"

namespace zorvel::test {

using namespace boost::asio::experimental::awaitable_operators;

struct TestHost::State {
  SendingPeer::Options options;
  std::string url;
  std::promise<std::string> code;
  std::promise<void> done;
  std::optional<Sender<Unit>> stop;
  std::unique_ptr<SendingPeer> peer;  // the one viewer's
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<TestHost::State> state, Receiver<Unit> stop) {
  auto connected = co_await SignalClient::connect(state->url);
  if (!connected) {
    // Both promises are kept on this path too, so code() and leave() return without sitting out
    // their time limits.
    state->code.set_value("");
    state->done.set_value();
    co_return;
  }
  SignalClient client = std::move(*connected);
  (void)client.send(Signal::Host{{}});
  bool code_given = false;
  for (;;) {
    // Whichever finishes first cancels the other; index 1 is the stop.
    auto next = co_await (client.recv() || stop.receive());
    if (next.index() == 1) break;
    auto& message = std::get<0>(next);
    if (!message) break;
    if (auto* hosting = message->get<Signal::Hosting>()) {
      state->code.set_value(hosting->code);
      code_given = true;
    } else if (auto* joined = message->get<Signal::ViewerJoined>()) {
      if (state->peer) continue;  // one viewer per test host
      auto sender = client.sender();
      const std::string peer_id = joined->peer;
      // The candidate callback outlives this message, so it holds its own copies of the sender and
      // the peer id.
      state->peer = std::make_unique<SendingPeer>(
          state->options, [sender, peer_id](std::uint32_t mline, std::string candidate) {
            (void)sender.send(Signal::Ice{peer_id, mline, std::move(candidate)});
          });
      auto offer = co_await run_blocking([&] { return state->peer->create_offer(); });
      if (offer) (void)client.send(Signal::Sdp{peer_id, "offer", *offer});
    } else if (auto* sdp = message->get<Signal::Sdp>()) {
      if (state->peer && sdp->kind == "answer") {
        auto* peer = state->peer.get();
        co_await run_blocking([&] { return peer->accept_answer(sdp->sdp); });
      }
    } else if (auto* ice = message->get<Signal::Ice>()) {
      if (state->peer) state->peer->add_ice(ice->mline, ice->candidate);
    }
  }
  // Releases a caller waiting in code() when the session ended before a room was given. A promise
  // takes one value only, hence the flag.
  if (!code_given) state->code.set_value("");
  co_await SignalClient::close(std::move(client));
  // Goes before done is set, so a leave() that saw the session end knows the peer is gone.
  state->peer.reset();
  state->done.set_value();
}

}  // namespace

TestHost::TestHost(std::uint16_t relay_port, SendingPeer::Options options)
    : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->url = "ws://127.0.0.1:" + std::to_string(relay_port) + "/ws";
  // A shared future can be read again and again, so code() may be called repeatedly.
  code_ = state_->code.get_future().share();
  auto runtime = build_runtime();
  if (!runtime) throw std::runtime_error(runtime.error().message());
  runtime_ = std::move(*runtime);
  auto [stop_sender, stop_receiver] = make_channel<Unit>(runtime_->io().get_executor());
  state_->stop.emplace(std::move(stop_sender));
  asio::co_spawn(runtime_->io(), serve(state_, std::move(stop_receiver)), asio::detached);
}

TestHost::~TestHost() {
  // The runtime must still be running here, as the coroutine needs it to close the connection.
  leave();
  runtime_.reset();
}

std::string TestHost::code() {
  if (code_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
  return code_.get();
}

void TestHost::leave() {
  // A second call, such as the destructor's after an explicit leave(), stops here; get_future()
  // would throw if called twice.
  if (!state_->stop) return;
  (void)state_->stop->push(Unit{});
  state_->stop.reset();
  state_->done.get_future().wait_for(std::chrono::seconds(5));
}

}  // namespace zorvel::test
