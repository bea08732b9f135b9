// The WebSocket relay against the real `zorvel serve` on 127.0.0.1 with real WebSocket clients:
// rooms, roles, routing, limits, back-pressure and connection permits.
#include "signal/relay.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <regex>
#include <thread>

#include "platform/limits.h"
#include "signal/signal.h"
#include "tests/support/relay_process.h"
#include "tests/support/ws_client.h"

namespace zorvel {
namespace {

using namespace std::chrono_literals;
using test::masked_text_frame;
using test::RawConnection;
using test::RelayProcess;
using test::WsClient;
using Client = std::unique_ptr<WsClient>;

constexpr auto kQuiet = 300ms;

// Messages in failure reports are cut short: some tests move 64 KiB ones.
std::string shown(const std::optional<std::string>& text) {
  if (!text) return "(none)";
  return text->size() > 200 ? text->substr(0, 200) + "..." : *text;
}

Signal read(const std::optional<std::string>& text) {
  if (!text) {
    ADD_FAILURE() << "no message";
    return Signal{};
  }
  auto parsed = parse_signal(*text);
  if (!parsed) {
    ADD_FAILURE() << "unreadable message: " << shown(text);
    return Signal{};
  }
  return *parsed;
}

template <class T>
T expect(const std::optional<std::string>& text) {
  Signal message = read(text);
  const T* value = message.get<T>();
  if (value == nullptr) {
    ADD_FAILURE() << "unexpected message: " << shown(text);
    return T{};
  }
  return *value;
}

class RelayTest : public ::testing::Test {
 protected:
  void TearDown() override {
    const std::string err = relay_.err();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  }

  // source: another loopback address the client comes from.
  Client connect(int receive_buffer = 0, std::string_view source = {}) {
    auto client = WsClient::connect(relay_.port(), nullptr, 10s, receive_buffer, source);
    EXPECT_TRUE(client);
    return client;
  }

  struct Hosted {
    Client client;
    std::string code;
    std::string diagnostic_session;
  };
  Hosted host(int receive_buffer = 0) {
    Hosted hosted{connect(receive_buffer), {}, {}};
    hosted.client->send(encode_signal(Signal::Host{{"1001"}}));
    auto hosting = expect<Signal::Hosting>(hosted.client->recv());
    hosted.code = hosting.code;
    hosted.diagnostic_session = hosting.diagnostic_session.value_or("");
    return hosted;
  }

  struct Joined {
    Client client;
    std::string peer;
  };
  // Joins and takes the ViewerJoined off the host's connection.
  Joined join(Hosted& hosted, int receive_buffer = 0, std::string_view source = {}) {
    Joined joined{connect(receive_buffer, source), {}};
    joined.client->send(encode_signal(Signal::Join{hosted.code}));
    auto info = expect<Signal::StreamInfo>(joined.client->recv());
    EXPECT_EQ(info.diagnostic_session, hosted.diagnostic_session);
    joined.peer = expect<Signal::ViewerJoined>(hosted.client->recv()).peer;
    return joined;
  }

  RelayProcess relay_;
};

TEST_F(RelayTest, HostAndViewerMeetAndExchangeHandshakes) {
  Hosted hosted = host();
  EXPECT_TRUE(std::regex_match(hosted.code, std::regex("[A-HJ-NP-Z2-9]{3}-[A-HJ-NP-Z2-9]{3}")))
      << hosted.code;
  EXPECT_TRUE(std::regex_match(hosted.diagnostic_session, std::regex("[0-9a-f]{32}")));

  // The code is trimmed and upper-cased before the lookup.
  Client viewer = connect();
  std::string lower = hosted.code;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  viewer->send(encode_signal(Signal::Join{" \t" + lower + "\u3000"}));
  EXPECT_EQ(
      expect<Signal::StreamInfo>(viewer->recv()),
      (Signal::StreamInfo{std::nullopt, std::nullopt, std::nullopt, hosted.diagnostic_session}));
  auto joined = expect<Signal::ViewerJoined>(hosted.client->recv());
  EXPECT_TRUE(std::regex_match(joined.peer, std::regex("[0-9a-f]{8}"))) << joined.peer;
  EXPECT_EQ(joined, (Signal::ViewerJoined{joined.peer, std::nullopt, std::nullopt, std::nullopt}));

  // Host to viewer unchanged; viewer to host under the viewer's own id.
  const Signal::Sdp offer{joined.peer, "offer", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\n"};
  hosted.client->send(encode_signal(offer));
  EXPECT_EQ(expect<Signal::Sdp>(viewer->recv()), offer);
  viewer->send(encode_signal(Signal::Sdp{"", "answer", "v=0"}));
  EXPECT_EQ(expect<Signal::Sdp>(hosted.client->recv()),
            (Signal::Sdp{joined.peer, "answer", "v=0"}));
  viewer->send(
      R"({"type":"ice","peer":"whoever","mline":1,"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","extra":1})");
  EXPECT_EQ(*hosted.client->recv(),
            encode_signal(Signal::Ice{joined.peer, 1, "candidate:1 1 udp 1 127.0.0.1 9 typ host"}));

  Client stranger = connect();
  stranger->send(encode_signal(Signal::Join{"  abc-def "}));
  EXPECT_EQ(expect<Signal::Error>(stranger->recv()).message, "no stream with code ABC-DEF");
}

// A client may send its first frame in the same packet as the upgrade request.
TEST_F(RelayTest, FrameSentWithTheUpgradeRequestIsRead) {
  test::RawConnection raw(relay_.port());
  ASSERT_TRUE(raw.send(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" +
      test::masked_text_frame(encode_signal(Signal::Host{{}})) +
      test::masked_text_frame(encode_signal(Signal::Authenticate{"x"}))));
  EXPECT_TRUE(raw.read_until("\"type\":\"hosting\"")) << raw.received();
  EXPECT_TRUE(raw.received().starts_with("HTTP/1.1 101 ")) << raw.received();
}

TEST_F(RelayTest, ViewerCannotAddressAnotherViewer) {
  Hosted hosted = host();
  Joined first = join(hosted);
  Joined second = join(hosted);
  first.client->send(encode_signal(Signal::Sdp{second.peer, "answer", "from first"}));
  EXPECT_EQ(expect<Signal::Sdp>(hosted.client->recv()),
            (Signal::Sdp{first.peer, "answer", "from first"}));
  EXPECT_FALSE(second.client->recv(kQuiet));
  // A host's message for a peer that is not in its room goes nowhere.
  hosted.client->send(encode_signal(Signal::Sdp{"ffffffff", "offer", "x"}));
  hosted.client->send(encode_signal(Signal::Sdp{second.peer, "offer", "for second"}));
  EXPECT_EQ(expect<Signal::Sdp>(second.client->recv()).sdp, "for second");
  EXPECT_FALSE(first.client->recv(kQuiet));
}

enum class Sender { NoRole, Host, Viewer };
enum class Outcome { Forward, Drop, Reply, End };

struct MatrixCase {
  std::string name;
  Sender sender;
  Signal message;
  Outcome outcome;
  std::string text;  // the reply's or the ending's text
};

void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.name; }

class RoleMatrix : public RelayTest, public ::testing::WithParamInterface<MatrixCase> {};

// What each role may send: forwarded, dropped, answered, or the end of the sender's connection.
TEST_P(RoleMatrix, HandlesMessageByRole) {
  const MatrixCase& c = GetParam();
  Hosted hosted = host();
  Joined viewer = join(hosted);
  Client loner = connect();
  WsClient& sender = c.sender == Sender::NoRole ? *loner
                     : c.sender == Sender::Host ? *hosted.client
                                                : *viewer.client;
  WsClient& other = c.sender == Sender::Host ? *viewer.client : *hosted.client;

  Signal message = c.message;
  if (auto* sdp = message.get<Signal::Sdp>(); sdp && c.sender == Sender::Host)
    sdp->peer = viewer.peer;
  if (auto* ice = message.get<Signal::Ice>(); ice && c.sender == Sender::Host)
    ice->peer = viewer.peer;
  sender.send(encode_signal(message));

  switch (c.outcome) {
    case Outcome::Forward: {
      Signal expected = message;
      if (auto* sdp = expected.get<Signal::Sdp>()) sdp->peer = viewer.peer;
      if (auto* ice = expected.get<Signal::Ice>()) ice->peer = viewer.peer;
      EXPECT_EQ(*other.recv(), encode_signal(expected));
      break;
    }
    case Outcome::Drop: {
      // The next message that does travel arrives first, and the sender hears nothing.
      if (c.sender == Sender::NoRole) {
        sender.send(encode_signal(Signal::Join{"zzz-zzz"}));
        EXPECT_EQ(expect<Signal::Error>(sender.recv()).message, "no stream with code ZZZ-ZZZ");
      } else {
        const Signal probe = Signal::Ice{c.sender == Sender::Host ? viewer.peer : "", 7, "probe"};
        sender.send(encode_signal(probe));
        EXPECT_EQ(expect<Signal::Ice>(other.recv()).candidate, "probe");
        EXPECT_FALSE(sender.recv(kQuiet));
      }
      break;
    }
    case Outcome::Reply: {
      auto reply = sender.recv();
      ASSERT_TRUE(reply);
      EXPECT_NE(reply->find(c.text), std::string::npos) << *reply;
      EXPECT_FALSE(sender.wait_closed(kQuiet));
      break;
    }
    case Outcome::End:
      EXPECT_TRUE(sender.wait_closed());
      EXPECT_FALSE(sender.got_close_frame());
      EXPECT_TRUE(relay_.wait_for_err(peer_disconnected_line(c.text)));
      break;
  }
}

std::vector<MatrixCase> matrix_cases() {
  const Signal other_variants[] = {
      Signal::Authenticated{"name"},
      Signal::Hosting{"ABC-DEF", std::nullopt},
      Signal::StreamInfo{},
      Signal::ViewerJoined{"0000abcd", std::nullopt, std::nullopt, std::nullopt},
      Signal::ViewerLeft{"0000abcd"},
      Signal::Error{"message"},
  };
  const Signal sdp = Signal::Sdp{"0badbeef", "offer", "v=0"};
  const Signal ice = Signal::Ice{"0badbeef", 2, "candidate:x"};
  std::vector<MatrixCase> cases;
  const std::pair<Sender, std::string> senders[] = {
      {Sender::NoRole, "norole"}, {Sender::Host, "host"}, {Sender::Viewer, "viewer"}};
  for (const auto& [sender, name] : senders) {
    const bool roled = sender != Sender::NoRole;
    cases.push_back(
        {name + "_authenticate", sender, Signal::Authenticate{"unknown"}, Outcome::Drop, ""});
    cases.push_back({name + "_host", sender, Signal::Host{{}},
                     roled ? Outcome::End : Outcome::Reply,
                     roled ? std::string(kRoleChange) : "\"type\":\"hosting\""});
    cases.push_back({name + "_join", sender, Signal::Join{"zzz-zzz"},
                     roled ? Outcome::End : Outcome::Reply,
                     roled ? std::string(kRoleChange) : "no stream with code ZZZ-ZZZ"});
    cases.push_back({name + "_sdp", sender, sdp, roled ? Outcome::Forward : Outcome::End,
                     std::string(kNotInRoom)});
    cases.push_back({name + "_ice", sender, ice, roled ? Outcome::Forward : Outcome::End,
                     std::string(kNotInRoom)});
    for (const auto& variant : other_variants) {
      cases.push_back({name + "_" + std::string(signal_tag(variant)), sender, variant,
                       roled ? Outcome::Drop : Outcome::End, std::string(kNotInRoom)});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Relay, RoleMatrix, ::testing::ValuesIn(matrix_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(RelayTest, MalformedTextIsAnsweredAndTheConnectionStays) {
  Client peer = connect();
  for (const std::string text :
       {"not json", R"({"type":"join"})", R"({"type":"join","code":"x"} x)"}) {
    peer->send(text);
    auto error = expect<Signal::Error>(peer->recv());
    EXPECT_TRUE(error.message.starts_with("bad message: ")) << error.message;
  }
  peer->send(encode_signal(Signal::Host{{}}));
  expect<Signal::Hosting>(peer->recv());
}

// A host's visible_to is kept as the host sent it, whatever its entries and however many a
// message holds: every list opens the room.
TEST_F(RelayTest, VisibleToListsAreKeptAsSent) {
  // As many distinct entries as one message holds: far more than a thousand.
  std::vector<std::string> longest;
  // Each entry adds its digits, two quotes and a comma to the empty list's message.
  size_t size = encode_signal(Signal::Host{}).size() - 1;
  for (size_t i = 0; size + 10 <= kMaxMessageBytes; ++i, size += 10)
    longest.push_back(std::to_string(1000000 + i));
  ASSERT_LE(encode_signal(Signal::Host{longest}).size(), kMaxMessageBytes);
  ASSERT_GT(longest.size(), 6000u);
  struct Case {
    std::string name;
    std::vector<std::string> visible_to;
  };
  const Case cases[] = {
      {"as many as a message holds", longest},
      {"an empty entry", {""}},
      {"a trailing comma's empty entry", {"1001", ""}},
      {"names", {"friend-1", "Ann"}},
      {"a leading zero, spaces, zero, past 64 bits",
       {"0123", " 1001", "0", "18446744073709551616"}},
      {"repeats", {"1001", "1001"}},
      {"nobody", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client peer = connect();
    peer->send(encode_signal(Signal::Host{c.visible_to}));
    expect<Signal::Hosting>(peer->recv());
  }
}

TEST_F(RelayTest, HostLeavingEndsTheStreamForEachViewer) {
  Hosted hosted = host();
  std::vector<Joined> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(join(hosted));
  hosted.client->send(encode_signal(Signal::Sdp{viewers[0].peer, "offer", "last words"}));
  EXPECT_EQ(expect<Signal::Sdp>(viewers[0].client->recv()).sdp, "last words");
  hosted.client->close();
  for (auto& viewer : viewers) {
    EXPECT_EQ(expect<Signal::Error>(viewer.client->recv()).message, kStreamEnded);
    EXPECT_FALSE(viewer.client->recv(kQuiet));
  }
  EXPECT_TRUE(relay_.wait_for_out(kRoomClosedLine));
  EXPECT_EQ(relay_.count_out(kRoomClosedLine), 1u);
  // The viewers stay connected; what they send now goes nowhere.
  for (auto& viewer : viewers) {
    viewer.client->send(encode_signal(Signal::Sdp{"", "answer", "late"}));
    EXPECT_FALSE(viewer.client->wait_closed(100ms));
  }
  // The code may come back for a later room; the old viewers never reach it.
  Hosted next = host();
  viewers[1].client->send(encode_signal(Signal::Ice{"", 0, "stale"}));
  viewers[1].client->close();
  EXPECT_FALSE(next.client->recv(kQuiet));
  EXPECT_EQ(relay_.count_err("peer disconnected"), 0u);
}

TEST_F(RelayTest, ViewerLeavingTellsItsHost) {
  Hosted hosted = host();
  Joined polite = join(hosted);
  Joined abrupt = join(hosted);
  polite.client->close();
  EXPECT_TRUE(polite.client->got_close_frame() || polite.client->wait_closed());
  EXPECT_EQ(expect<Signal::ViewerLeft>(hosted.client->recv()).peer, polite.peer);
  EXPECT_EQ(relay_.count_err("peer disconnected"), 0u);

  abrupt.client->drop();
  EXPECT_EQ(expect<Signal::ViewerLeft>(hosted.client->recv()).peer, abrupt.peer);
  EXPECT_TRUE(relay_.wait_for_err("[signal] peer disconnected: "));
  EXPECT_FALSE(hosted.client->recv(kQuiet));
}

TEST_F(RelayTest, SeventeenthViewerIsRefusedUntilOneLeaves) {
  Hosted hosted = host();
  std::vector<Joined> viewers;
  for (size_t i = 0; i < kMaxViewers; ++i) viewers.push_back(join(hosted));
  Client late = connect();
  late->send(encode_signal(Signal::Join{hosted.code}));
  EXPECT_EQ(expect<Signal::Error>(late->recv()).message, kStreamFull);
  viewers.back().client->close();
  EXPECT_EQ(expect<Signal::ViewerLeft>(hosted.client->recv()).peer, viewers.back().peer);
  // The refused peer has no role yet, so it may try again.
  late->send(encode_signal(Signal::Join{hosted.code}));
  expect<Signal::StreamInfo>(late->recv());
  expect<Signal::ViewerJoined>(hosted.client->recv());
}

// A host that no longer serves a viewer (it never connected) frees its place: the viewer's
// connection ends, the next friend (from another address) gets in, and the host hears nothing
// back about it.
TEST_F(RelayTest, AHostDismissingAViewerFreesItsPlaceAndEndsItsConnection) {
  Hosted hosted = host();
  std::vector<Joined> viewers;
  for (size_t i = 0; i < kMaxViewers; ++i) viewers.push_back(join(hosted));
  Client late = connect(0, "127.0.0.3");
  late->send(encode_signal(Signal::Join{hosted.code}));
  EXPECT_EQ(expect<Signal::Error>(late->recv()).message, kStreamFull);

  // A peer that is not in the room, and a viewer naming another, change nothing.
  hosted.client->send(encode_signal(Signal::ViewerLeft{"ffffffff"}));
  viewers[0].client->send(encode_signal(Signal::ViewerLeft{viewers[1].peer}));
  EXPECT_FALSE(viewers[1].client->wait_closed(kQuiet));
  late->send(encode_signal(Signal::Join{hosted.code}));
  EXPECT_EQ(expect<Signal::Error>(late->recv()).message, kStreamFull);

  hosted.client->send(encode_signal(Signal::ViewerLeft{viewers[5].peer}));
  EXPECT_TRUE(viewers[5].client->wait_closed());
  late->send(encode_signal(Signal::Join{hosted.code}));
  expect<Signal::StreamInfo>(late->recv());
  EXPECT_NE(expect<Signal::ViewerJoined>(hosted.client->recv()).peer, "");
  EXPECT_FALSE(hosted.client->recv(kQuiet));
  EXPECT_FALSE(viewers[4].client->wait_closed(kQuiet));
}

// A client whose viewer the host dismissed cannot take a place in that room again at once from a
// new connection: strangers that join and never connect would otherwise keep the room full for
// good. Its other viewers stay, other clients get in, and other rooms are open to it.
TEST_F(RelayTest, AClientWhoseViewerTheHostDismissedIsKeptOutOfThatRoom) {
  Hosted hosted = host();
  Hosted other = host();
  Joined friend_viewer = join(hosted, 0, "127.0.0.1");
  Joined stranger = join(hosted, 0, "127.0.0.2");
  Joined stranger_kept = join(hosted, 0, "127.0.0.2");
  hosted.client->send(encode_signal(Signal::ViewerLeft{stranger.peer}));
  EXPECT_TRUE(stranger.client->wait_closed());

  struct Case {
    std::string name;
    std::string source;
    Hosted* room;
    bool admitted;
  };
  const Case cases[] = {
      {"the stranger again, from a new connection", "127.0.0.2", &hosted, false},
      {"the stranger once more", "127.0.0.2", &hosted, false},
      {"another client", "127.0.0.3", &hosted, true},
      {"the friend's address", "127.0.0.1", &hosted, true},
      {"the stranger in another room", "127.0.0.2", &other, true},
  };
  std::vector<Client> clients;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clients.push_back(connect(0, c.source));
    clients.back()->send(encode_signal(Signal::Join{c.room->code}));
    if (c.admitted) {
      expect<Signal::StreamInfo>(clients.back()->recv());
      expect<Signal::ViewerJoined>(c.room->client->recv());
    } else {
      EXPECT_EQ(expect<Signal::Error>(clients.back()->recv()).message, kStreamFull);
    }
  }
  // Viewers already in the room are left alone, the stranger's other one too.
  EXPECT_FALSE(friend_viewer.client->wait_closed(kQuiet));
  EXPECT_FALSE(stranger_kept.client->wait_closed(kQuiet));
  EXPECT_FALSE(hosted.client->recv(kQuiet));
}

// Behind a trusted proxy the client kept out is the one it forwarded, whatever port it wrote: not
// the proxy, which everyone behind it shares.
TEST(RelayBehindAProxy, KeepsOutTheForwardedClient) {
  RelayProcess relay(test::EnvChanges{{"ZORVEL_TRUSTED_PROXIES", "127.0.0.1"}});
  auto host = WsClient::connect(relay.port());
  ASSERT_TRUE(host);
  host->send(encode_signal(Signal::Host{{}}));
  const std::string code = expect<Signal::Hosting>(host->recv()).code;
  // A join through the proxy on behalf of `forwarded`; true once admitted.
  std::vector<std::unique_ptr<RawConnection>> connections;
  const auto join_as = [&](const std::string& forwarded) {
    connections.push_back(std::make_unique<RawConnection>(relay.port()));
    auto& connection = *connections.back();
    connection.send(
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "X-Forwarded-For: " +
        forwarded + "\r\n\r\n");
    EXPECT_TRUE(connection.read_until("\r\n\r\n"));
    connection.send(masked_text_frame(encode_signal(Signal::Join{code})));
    const bool admitted = connection.read_until(R"("type":"streaminfo")", 2s);
    EXPECT_TRUE(admitted || connection.received().find(kStreamFull) != std::string::npos)
        << connection.received();
    return admitted;
  };
  ASSERT_TRUE(join_as("203.0.113.7:4711"));
  const std::string stranger = expect<Signal::ViewerJoined>(host->recv()).peer;
  host->send(encode_signal(Signal::ViewerLeft{stranger}));
  EXPECT_TRUE(connections.back()->wait_closed(5s));

  struct Case {
    std::string forwarded;
    bool admitted;
  };
  const Case cases[] = {
      {"203.0.113.7", false},
      {"203.0.113.7:80", false},
      {"203.0.113.8:4711", true},
      {"198.51.100.1, 203.0.113.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.forwarded);
    EXPECT_EQ(join_as(c.forwarded), c.admitted);
  }
  auto proxy_itself = WsClient::connect(relay.port());
  ASSERT_TRUE(proxy_itself);
  proxy_itself->send(encode_signal(Signal::Join{code}));
  expect<Signal::StreamInfo>(proxy_itself->recv());
}

// The keeping out, on the room table's own clock: it ends after kKeptOutTime, and a room keeps
// at most kMaxKeptOut clients out, the one whose time ends first making way.
TEST(RoomTable, DismissedClientsAreKeptOutForAWhile) {
  Rooms rooms;
  Member host_member{.own = PeerHandle::create()};
  ASSERT_TRUE(open_room(rooms, host_member, Signal::Host{{}}));
  const std::string code = std::get<HostRole>(*host_member.role).code;
  const auto t0 = std::chrono::steady_clock::now();
  // Joins from client at `now`: the new member, with its role when admitted.
  const auto join_from = [&](const std::string& client, std::chrono::steady_clock::time_point now) {
    std::string taken;  // the host's messages, so that its queue never fills
    host_member.own.outgoing->take_all(taken);
    Member viewer{.own = PeerHandle::create()};
    viewer.own.client = client;
    EXPECT_TRUE(join_room(rooms, viewer, code, now));
    return viewer;
  };
  const auto dismiss = [&](const std::string& client, std::chrono::steady_clock::time_point now) {
    const Member viewer = join_from(client, now);
    ASSERT_TRUE(viewer.role) << client;
    ASSERT_TRUE(dismiss_viewer(rooms, host_member, std::get<ViewerRole>(*viewer.role).peer, now));
  };

  dismiss("192.0.2.1", t0);
  EXPECT_FALSE(join_from("192.0.2.1", t0 + kKeptOutTime - 1ms).role);
  EXPECT_TRUE(join_from("192.0.2.2", t0).role);
  dismiss("", t0);  // an unknown client is not everyone unknown
  EXPECT_TRUE(join_from("", t0).role);
  const Member back = join_from("192.0.2.1", t0 + kKeptOutTime);
  ASSERT_TRUE(back.role);
  leave_room(rooms, back);

  // A full list: the earliest to end makes way for the newest.
  for (size_t i = 0; i < kMaxKeptOut; ++i)
    dismiss(fmt::format("198.51.100.{}", i), t0 + (i == 1 ? 1s : 2s));
  EXPECT_EQ(rooms.map.at(code).kept_out.size(), kMaxKeptOut);
  dismiss("203.0.113.1", t0 + 3s);
  EXPECT_EQ(rooms.map.at(code).kept_out.size(), kMaxKeptOut);
  EXPECT_TRUE(join_from("198.51.100.1", t0 + 3s).role);
  EXPECT_FALSE(join_from("198.51.100.0", t0 + 3s).role);
  EXPECT_FALSE(join_from("203.0.113.1", t0 + 3s).role);
}

TEST_F(RelayTest, ConcurrentBurstAdmitsSixteen) {
  Hosted hosted = host();
  constexpr int kPeers = 40;
  std::atomic<int> admitted = 0;
  std::atomic<int> refused = 0;
  std::barrier start(kPeers);
  std::vector<std::thread> threads;
  std::vector<Client> clients(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    threads.emplace_back([&, i] {
      clients[i] = WsClient::connect(relay_.port());
      start.arrive_and_wait();
      if (!clients[i]) return;
      clients[i]->send(encode_signal(Signal::Join{hosted.code}));
      auto reply = parse_signal(clients[i]->recv(10s).value_or(""));
      if (reply && reply->get<Signal::StreamInfo>()) ++admitted;
      if (reply && reply->get<Signal::Error>() &&
          reply->get<Signal::Error>()->message == kStreamFull)
        ++refused;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted, 16);
  EXPECT_EQ(refused, kPeers - 16);
  std::set<std::string> peers;
  for (int i = 0; i < 16; ++i)
    peers.insert(expect<Signal::ViewerJoined>(hosted.client->recv()).peer);
  EXPECT_EQ(peers.size(), 16u);
  EXPECT_FALSE(hosted.client->recv(kQuiet));
}

// Many rooms, viewers joining and leaving from many threads while hosts come and go: every host
// hears exactly one ViewerLeft per ViewerJoined, and nothing is misrouted.
TEST_F(RelayTest, ConcurrentJoinAndLeaveKeepRoomsConsistent) {
  constexpr int kRooms = 4;
  constexpr int kThreadsPerRoom = 6;
  constexpr int kRounds = 8;
  for (int generation = 0; generation < 2; ++generation) {
    std::vector<Hosted> hosts;
    for (int r = 0; r < kRooms; ++r) hosts.push_back(host());
    std::vector<std::thread> threads;
    std::atomic<int> joins = 0;
    for (int r = 0; r < kRooms; ++r) {
      for (int t = 0; t < kThreadsPerRoom; ++t) {
        threads.emplace_back([&, r, t] {
          for (int round = 0; round < kRounds; ++round) {
            auto viewer = WsClient::connect(relay_.port());
            if (!viewer) continue;
            viewer->send(encode_signal(Signal::Join{hosts[r].code}));
            auto reply = parse_signal(viewer->recv(10s).value_or(""));
            if (!reply || !reply->get<Signal::StreamInfo>()) continue;
            ++joins;
            viewer->send(encode_signal(Signal::Sdp{"", "answer", fmt::format("room {}", r)}));
            if ((t + round) % 2 == 0) {
              viewer->close();
            } else {
              viewer->drop();
            }
          }
        });
      }
    }
    // Each host drains its own connection meanwhile.
    std::vector<std::thread> readers;
    std::atomic<int> misrouted = 0;
    std::vector<std::atomic<int>> balance(kRooms);
    std::atomic<int> joined_seen = 0;
    std::atomic<bool> stop = false;
    for (int r = 0; r < kRooms; ++r) {
      readers.emplace_back([&, r] {
        auto& client = *hosts[r].client;
        while (!stop) {
          auto text = client.recv(50ms);
          if (!text) continue;
          auto message = parse_signal(*text);
          if (!message) continue;
          if (message->get<Signal::ViewerJoined>()) {
            ++balance[r];
            ++joined_seen;
          }
          if (message->get<Signal::ViewerLeft>()) --balance[r];
          if (auto* sdp = message->get<Signal::Sdp>(); sdp && sdp->sdp != fmt::format("room {}", r))
            ++misrouted;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Let the last clean-ups reach their hosts. A zero balance alone can be passing (a join and
    // its leave both still on their way), so every join a viewer saw must have been counted too.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto settled = [&] {
      if (joined_seen < joins) return false;
      for (auto& b : balance) {
        if (b != 0) return false;
      }
      return true;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto& reader : readers) reader.join();
    EXPECT_GT(joins, 0);
    EXPECT_EQ(misrouted, 0);
    for (int r = 0; r < kRooms; ++r) EXPECT_EQ(balance[r], 0) << "room " << r;
    // Hosts leave concurrently.
    std::vector<std::thread> leavers;
    for (auto& h : hosts) leavers.emplace_back([&h] { h.client->drop(); });
    for (auto& leaver : leavers) leaver.join();
    EXPECT_TRUE(
        relay_.wait_for_out(kRoomClosedLine, 10s, static_cast<size_t>(kRooms * (generation + 1))));
  }
}

TEST_F(RelayTest, RateLimitCountsTextFramesOnly) {
  Client peer = connect();
  for (int i = 0; i < 20; ++i) peer->send_binary("binary frames are not counted");
  for (int i = 0; i < 20; ++i) peer->ping("p");
  // Malformed frames count too.
  for (int i = 0; i < 5; ++i) {
    peer->send("{");
    expect<Signal::Error>(peer->recv());
  }
  for (uint64_t i = 5; i + 1 < kRateLimitFrames; ++i)
    peer->send(encode_signal(Signal::Authenticate{"nobody"}));
  peer->send(encode_signal(Signal::Host{{}}));  // the 256th
  expect<Signal::Hosting>(peer->recv());
  peer->send(encode_signal(Signal::Authenticate{"nobody"}));
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(relay_.wait_for_err(peer_disconnected_line(kRateLimitExceeded)));
  EXPECT_TRUE(relay_.wait_for_out(kRoomClosedLine));
}

TEST_F(RelayTest, RateWindowStartsAfreshAfterTenSeconds) {
  const auto opened = std::chrono::steady_clock::now();
  Client peer = connect();
  for (uint64_t i = 0; i < kRateLimitFrames; ++i)
    peer->send(encode_signal(Signal::Authenticate{"nobody"}));
  // The window began just before the relay's loop started, after our connect returned at the
  // earliest; a little margin keeps the next frame clear of it.
  std::this_thread::sleep_until(opened + kRateWindow + 300ms);
  for (uint64_t i = 0; i + 1 < kRateLimitFrames; ++i)
    peer->send(encode_signal(Signal::Authenticate{"nobody"}));
  peer->send(encode_signal(Signal::Host{{}}));
  expect<Signal::Hosting>(peer->recv());
  peer->send(encode_signal(Signal::Authenticate{"nobody"}));
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(relay_.wait_for_err(peer_disconnected_line(kRateLimitExceeded)));
}

// The text of an Sdp whose whole JSON text is exactly `size` bytes.
std::string sdp_of_size(size_t size) {
  const std::string empty = encode_signal(Signal::Sdp{"", "answer", ""});
  return encode_signal(Signal::Sdp{"", "answer", std::string(size - empty.size(), 'a')});
}

TEST_F(RelayTest, MessagesUpTo64KiBPass) {
  Hosted hosted = host();
  Joined viewer = join(hosted);
  const std::string largest = sdp_of_size(kMaxMessageBytes);
  ASSERT_EQ(largest.size(), kMaxMessageBytes);
  viewer.client->send(largest);
  EXPECT_EQ(expect<Signal::Sdp>(hosted.client->recv()).sdp.size(),
            kMaxMessageBytes - encode_signal(Signal::Sdp{"", "answer", ""}).size());
  viewer.client->send(sdp_of_size(kMaxMessageBytes + 1));
  EXPECT_TRUE(viewer.client->wait_closed());
  EXPECT_EQ(expect<Signal::ViewerLeft>(hosted.client->recv()).peer, viewer.peer);
  EXPECT_TRUE(relay_.wait_for_err("[signal] peer disconnected: "));
}

TEST_F(RelayTest, SlowViewerIsDisconnectedAndItsHostToldOnce) {
  Hosted hosted = host();
  Joined slow = join(hosted, 4096);
  Joined other = join(hosted);
  const std::string bulk(60000, 'x');
  std::optional<std::string> left;
  for (int i = 0; i < 240 && !left; ++i) {
    hosted.client->send(encode_signal(Signal::Sdp{slow.peer, "offer", bulk}));
    if (i % 16 == 15) left = hosted.client->recv(50ms);
  }
  if (!left) left = hosted.client->recv(10s);
  EXPECT_EQ(expect<Signal::ViewerLeft>(left).peer, slow.peer);
  // Ending a viewer for a full queue is no error of that viewer's.
  EXPECT_EQ(relay_.count_err("peer disconnected"), 0u);
  hosted.client->send(encode_signal(Signal::Sdp{other.peer, "offer", "still here"}));
  EXPECT_EQ(expect<Signal::Sdp>(other.client->recv()).sdp, "still here");
}

TEST_F(RelayTest, ViewerOverrunningItsHostIsDisconnectedNotTheHost) {
  Hosted hosted = host(4096);
  Joined eager = join(hosted);
  const std::string bulk(60000, 'y');
  for (int i = 0; i < 240 && !eager.client->wait_closed(1ms); ++i) {
    eager.client->send(encode_signal(Signal::Sdp{"", "answer", bulk}));
  }
  EXPECT_TRUE(eager.client->wait_closed(10s));
  EXPECT_TRUE(relay_.wait_for_err(peer_disconnected_line("no available capacity")));
  // The host drains its backlog and is still served.
  while (hosted.client->recv(2s)) {
  }
  EXPECT_FALSE(hosted.client->wait_closed(10ms));
  Joined later = join(hosted);
  hosted.client->send(encode_signal(Signal::Sdp{later.peer, "offer", "hello"}));
  EXPECT_EQ(expect<Signal::Sdp>(later.client->recv()).sdp, "hello");
}

TEST_F(RelayTest, PingsAreAnsweredAndClosesCompleted) {
  Client peer = connect();
  peer->ping("are you there");
  EXPECT_FALSE(peer->recv(kQuiet));  // reading lets the pong arrive
  EXPECT_EQ(peer->last_pong(), "are you there");
  peer->close();
  EXPECT_TRUE(peer->got_close_frame() || peer->wait_closed());
  Client dropped = connect();
  dropped->drop();
  EXPECT_TRUE(relay_.wait_for_err("[signal] peer disconnected: "));
  EXPECT_EQ(relay_.count_err("peer disconnected"), 1u);
}

std::string handshake(std::string_view version = "13") {
  return fmt::format(
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: {}\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      version);
}

TEST_F(RelayTest, FiveHundredTwelveConnectionsThenRefusalThenPermitsReturn) {
  raise_open_file_limit();
  auto io = std::make_shared<boost::asio::io_context>();
  std::vector<Client> clients;
  for (size_t i = 0; i < kWsConnectionLimit; ++i) {
    clients.push_back(WsClient::connect(relay_.port(), io));
    ASSERT_TRUE(clients.back()) << "connection " << i;
  }
  auto refused = test::http_exchange(relay_.port(), handshake());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.has_header("content-type"));
  // The handshake checks come before the permit.
  EXPECT_EQ(test::http_exchange(relay_.port(), handshake("8")).status, 400);

  // Abrupt ends, half of them right after the upgrade.
  for (auto& client : clients) client->drop();
  clients.clear();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  size_t reconnected = 0;
  while (reconnected < kWsConnectionLimit && std::chrono::steady_clock::now() < deadline) {
    auto client = WsClient::connect(relay_.port(), io);
    if (!client) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    clients.push_back(std::move(client));
    ++reconnected;
  }
  EXPECT_EQ(reconnected, kWsConnectionLimit);
  EXPECT_EQ(test::http_exchange(relay_.port(), handshake()).status, 503);
}

// ---- In process: identifiers and the two guards of the room table. ----

bool lower_hex(const std::string& text, size_t size) {
  return text.size() == size && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(RoomIdentifiers, HaveTheirFormats) {
  std::set<char> seen;
  for (int i = 0; i < 5000; ++i) {
    const std::string code = draw_room_code();
    ASSERT_EQ(code.size(), 7u);
    ASSERT_EQ(code[3], '-') << code;
    for (size_t at : {0, 1, 2, 4, 5, 6}) {
      ASSERT_NE(kRoomCodeAlphabet.find(code[at]), std::string_view::npos) << code;
      seen.insert(code[at]);
    }
    ASSERT_TRUE(lower_hex(draw_peer_id(), 8));
    ASSERT_TRUE(lower_hex(draw_diagnostic_session(), 32));
  }
  // Every symbol of the alphabet turns up; I, O, 0 and 1 never do.
  EXPECT_EQ(seen.size(), kRoomCodeAlphabet.size());
  RoomMap rooms;
  for (int i = 0; i < 1000; ++i) allocate_room_code(rooms, Room{});
  EXPECT_EQ(rooms.size(), 1000u);
}

TEST(RoomIdentifiers, JoinCodesAreTrimmedAndUpperCased) {
  EXPECT_EQ(normalise_room_code("  abc-d2f\t\n"), "ABC-D2F");
  EXPECT_EQ(normalise_room_code("\xc2\xa0"
                                "abc\xe2\x80\x83"),
            "ABC");
  EXPECT_EQ(normalise_room_code("\xc3\xa9t\xc3\xa9"),
            "\xc3\xa9T\xc3\xa9");  // only ASCII letters change
  EXPECT_EQ(normalise_room_code(" a b "), "A B");
}

PeerHandle new_handle() { return PeerHandle::create(); }

TEST(PeerQueues, FullAndClosedPushesFailWithTheirTexts) {
  PeerHandle handle = new_handle();
  for (size_t i = 0; i < kOutgoingCapacity; ++i) ASSERT_TRUE(handle.push("m"));
  auto full = handle.push("m");
  ASSERT_FALSE(full);
  EXPECT_EQ(push_error_text(full.error()), "no available capacity");
  EXPECT_FALSE(handle.close_flag->is_set());
  EXPECT_FALSE(handle.send("m"));
  EXPECT_TRUE(handle.close_flag->is_set());

  PeerHandle gone = new_handle();
  gone.outgoing->close();
  auto closed = gone.push("m");
  ASSERT_FALSE(closed);
  EXPECT_EQ(push_error_text(closed.error()), "channel closed");
}

// The writer is called on the first message and once more at half the places; taking frees every
// place and hands over the frames in order, each framed as sent.
TEST(PeerQueues, WriterIsCalledAtFirstAndHalfAndTakesEverythingInOrder) {
  OutgoingQueue queue(8);
  std::vector<bool> calls;
  queue.on_ready([&](bool urgent) { calls.push_back(urgent); });
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(queue.push(std::to_string(i)));
  EXPECT_EQ(calls, (std::vector<bool>{false, true}));
  EXPECT_EQ(queue.push("x").error(), PushError::Full);

  std::string out = "held";
  queue.take_all(out);
  std::string expected = "held";
  for (int i = 0; i < 8; ++i) append_frame(expected, WsOpcode::Text, std::to_string(i));
  EXPECT_EQ(out, expected);
  ASSERT_TRUE(queue.push("again"));
  EXPECT_EQ(calls, (std::vector<bool>{false, true, false}));
  out.clear();
  queue.take_all(out);
  EXPECT_EQ(out, std::string("\x81\x05", 2) + "again");

  queue.close();
  EXPECT_EQ(queue.push("late").error(), PushError::Closed);
  EXPECT_EQ(calls.size(), 3u);
}

TEST(PeerQueues, HostWhoseWriterEndedIsClosedByAViewersPush) {
  Room full_host{.host = new_handle()};
  for (size_t i = 0; i < kOutgoingCapacity; ++i) ASSERT_TRUE(full_host.host.push("m"));
  EXPECT_FALSE(push_to_host(full_host, "m"));
  EXPECT_FALSE(full_host.host.close_flag->is_set());

  Room gone_host{.host = new_handle()};
  gone_host.host.outgoing->close();
  EXPECT_FALSE(push_to_host(gone_host, "m"));
  EXPECT_TRUE(gone_host.host.close_flag->is_set());
}

TEST(PeerQueues, ViewerOfAClosedRoomNeverReachesARoomReusingItsCode) {
  PeerHandle old_viewer = new_handle();
  PeerHandle new_viewer = new_handle();
  RoomMap rooms;
  Room reused{.host = new_handle()};
  reused.viewers.emplace("0000abcd", new_viewer);
  rooms.emplace("ABC-DEF", std::move(reused));
  const ViewerRole role{"ABC-DEF", "0000abcd"};
  EXPECT_EQ(viewer_room(rooms, role, old_viewer), nullptr);
  EXPECT_EQ(viewer_room(rooms, role, new_viewer), &rooms.at("ABC-DEF"));
  EXPECT_EQ(viewer_room(rooms, ViewerRole{"ZZZ-ZZZ", "0000abcd"}, new_viewer), nullptr);
}

}  // namespace
}  // namespace zorvel
