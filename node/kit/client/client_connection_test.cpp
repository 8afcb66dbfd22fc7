/*
 * Drives connections through a recording socket and a hand-moved clock, so the tests read the
 * queued frames and pass time without waiting. They cover the rewriting of thoughts, shared
 * broadcasts, the lapse of attention, the limit on chat windows and the way ClientHub sorts its
 * clients. Most tests build on Window, which pairs one client with its own socket.
 */
#include "node/kit/client/client_connection.h"

#include <gtest/gtest.h>

#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/client/client_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ServerMessage;
using wire::WireSegment;

// The smallest chat that shows the rewriting: one thought, starting at 0 of a total of 1. Each
// call picks a new random session, so a test that compares clients must send them all the same
// message.
ServerMessage thoughtChat() {
  wire::ChatDelta delta{.from = 0,
                        .segments = {WireSegment{.id = "t1", .kind = WireSegment::Kind::Thought}},
                        .total = 1};
  return ServerMessage::Chat{base::Uuid::random(), delta};
}

// Keeps its own pointer to the socket so that a test can read the frames. With the default empty
// feature set it acts as a client that knows no features.
struct Window {
  std::shared_ptr<testing::RecordingSocket> socket = std::make_shared<testing::RecordingSocket>();
  std::shared_ptr<ClientConnection> client;
  Window(const base::Clock& clock, std::set<std::string, std::less<>> features = {}) {
    client = ClientConnection::create(socket, {}, clock);
    client->setFeatures(std::move(features));
  }
  WireSegment::Kind firstKind() const {
    // Decodes the frame that was queued, so the check covers the encoding too. It needs at least
    // one frame, and the first must be a Chat.
    auto sent = ServerMessage::decode(socket->frames().at(0)).value();
    return sent.as<ServerMessage::Chat>()->delta.segments.at(0).kind;
  }
};

TEST(ClientConnection, ThoughtsReachOnlyClientsThatKnowThem) {
  base::ManualClock clock;
  Window old(clock), current(clock, {"thoughtSegments"});
  const ServerMessage chat = thoughtChat();
  old.client->send(chat);
  current.client->send(chat);
  // The thought arrives as an Assistant segment: it is rewritten, not removed, so there is still a
  // segment at index 0.
  EXPECT_EQ(old.firstKind(), WireSegment::Kind::Assistant);
  EXPECT_EQ(current.firstKind(), WireSegment::Kind::Thought);
  // Other messages go out as they are.
  const ServerMessage pong = ServerMessage::Pong{};
  EXPECT_EQ(old.client->compatible(pong), pong);
}

TEST(ClientConnection, ABroadcastEncodesOncePerForm) {
  base::ManualClock clock;
  Window a(clock), b(clock, {"thoughtSegments"}), c(clock);
  // a and c lack the feature and must get identical frames, while b keeps the thought and so must
  // differ.
  ClientHub::send(thoughtChat(), {a.client, b.client, c.client});
  EXPECT_EQ(a.socket->frames(), c.socket->frames());
  EXPECT_NE(a.socket->frames(), b.socket->frames());
  EXPECT_EQ(b.firstKind(), WireSegment::Kind::Thought);
}

TEST(ClientConnection, AttentionLapsesForASilentPinger) {
  base::ManualClock clock;
  Window w(clock);
  EXPECT_EQ(w.client->attentive(), std::nullopt);
  w.client->setStoredAttentive(true);
  w.client->noteReceived();
  clock.advance(std::chrono::seconds(51));
  EXPECT_EQ(w.client->attentive(), true);  // a client that does not ping stays attentive
  // No time passes after the check above: the 51 s of silence already exceed the limit, so the
  // first ping alone flips the answer.
  w.client->notePing();
  EXPECT_EQ(w.client->attentive(), false);
  // A received frame is enough to restore attention; the true reported earlier is still stored, so
  // it is not set again.
  w.client->noteReceived();
  clock.advance(std::chrono::seconds(50));
  EXPECT_EQ(w.client->attentive(), true);  // exactly 50 s still counts
}

// A client keeps chat windows of twelve sessions: a thirteenth pushes out the one recorded
// longest ago, and recording a session again makes it the newest.
TEST(ClientConnection, ChatWindowsOfTwelveSessionsAreKept) {
  base::ManualClock clock;
  Window w(clock);
  std::vector<base::Uuid> sessions;
  // Twelve sessions fill the limit, and the last two each push one out.
  for (int i = 0; i < 14; ++i) sessions.push_back(base::Uuid::random());
  // The version only marks which recording a window came from, so the checks can tell 100 from
  // 101.
  const auto window = [](std::int64_t version) { return ChatWindow{.version = version}; };
  for (int i = 0; i < 12; ++i) w.client->recordChat(sessions[i], window(i));
  w.client->recordChat(sessions[0], window(100));  // the first is the newest now
  // Recording the newest session again replaces its window and leaves the order alone.
  w.client->recordChat(sessions[0], window(101));
  // The order before this is 1 to 11, then 0. Adding 12 makes thirteen, so session 1 goes and
  // session 0 survives through its later recording.
  w.client->recordChat(sessions[12], window(12));
  EXPECT_EQ(w.client->chatWindow(sessions[1]), std::nullopt) << "the oldest went";
  EXPECT_EQ(w.client->chatWindow(sessions[0]), window(101));
  EXPECT_EQ(w.client->chatWindow(sessions[12]), window(12));
  // Session 2 is now at the front and is the next to go.
  w.client->recordChat(sessions[13], window(13));
  EXPECT_EQ(w.client->chatWindow(sessions[2]), std::nullopt);
  int kept = 0;
  for (const base::Uuid& session : sessions) kept += w.client->chatWindow(session) ? 1 : 0;
  // 14 sessions less the dropped 1 and 2 leave 12.
  EXPECT_EQ(kept, 12);
}

TEST(ClientHub, ClassesOfClients) {
  base::ManualClock clock;
  // One socket can serve all four clients because this test sends nothing.
  auto sock = std::make_shared<testing::RecordingSocket>();
  const Pairing::Device device{.id = base::Uuid::random(), .name = "d"};
  auto unauthenticated = ClientConnection::create(sock, {}, clock);
  auto direct = ClientConnection::create(sock, {}, clock);
  auto throughPeer = ClientConnection::create(sock, {.peer = MeshPeer{"p", "다른 PC"}}, clock);
  auto guest = ClientConnection::create(sock, {.guest = ShareGuest{"acct", "손님", "g@x"}}, clock);
  // The guest gets a device too, so its absence from owners() below comes from its origin and not
  // from a missing login.
  for (auto* c : {&direct, &throughPeer, &guest}) (*c)->setDevice(device);
  const base::Uuid session = base::Uuid::random();
  // throughPeer gets no focus, which is why it is missing from the viewers below.
  for (auto* c : {&unauthenticated, &direct, &guest}) (*c)->setFocus(session);
  ClientHub hub;
  for (auto& c : {unauthenticated, direct, throughPeer, guest}) hub.connect(c);
  // Compares sets of ids, so the order in which the hub lists its clients does not matter.
  auto ids = [](const ClientHub::Clients& list) {
    std::set<base::Uuid> out;
    for (const auto& c : list) out.insert(c->id());
    return out;
  };
  EXPECT_EQ(ids(hub.owners()), (std::set{direct->id(), throughPeer->id()}));
  EXPECT_EQ(ids(hub.direct()), (std::set{direct->id()}));
  EXPECT_EQ(ids(hub.guests()), (std::set{guest->id()}));
  // Viewers are told apart from guests; authentication is not asked of viewers.
  EXPECT_EQ(ids(hub.viewers(session)), (std::set{unauthenticated->id(), direct->id()}));
  EXPECT_EQ(ids(hub.guestViewers(session)), (std::set{guest->id()}));
  EXPECT_FALSE(hub.isViewed(base::Uuid::random()));
  // The first removal succeeds and the second finds nothing, so the count drops by one, from 4 to
  // 3.
  ASSERT_TRUE(hub.remove(direct->id()));
  EXPECT_FALSE(hub.remove(direct->id()));
  EXPECT_EQ(hub.count(), 3u);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
