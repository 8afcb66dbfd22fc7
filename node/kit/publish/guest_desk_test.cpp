// The guests' desk alone over a real share book (its book given at its start, nothing synced
// with the hosted service), a test hub's sessions and actor, and the clients' desk with its
// views stood in (client_desk_testing.h), on a manual clock: a guest is admitted by the book
// alone or turned away. What a change of the book takes from connected guests, held texts and
// the guests' state among the owners' runs on a whole node (node/kit/node/node_guests_test).
// Frames are collected instead of written to a socket.
#include <gtest/gtest.h>

#include <chrono>

#include "base/async/blocking.h"
#include "base/testing/temp_folder.h"
#include "node/kit/client/client_desk_testing.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/publish/guest_desk.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::ServerMessage;
using wire::WireShareRole;
using wire::WireShareState;

constexpr const char* kGuest = "c0ffee00-1111-2222-3333-444455556666";
constexpr const char* kOther = "0ddba11a-1111-2222-3333-444455556666";

ShareEntry entry(const char* account, WireShareRole role, WireShareState state = WireShareState::Active) {
  return ShareEntry{.account = account, .name = std::string("손님 ") + account[0], .email = "g@example.com",
                    .role = role, .state = state};
}

struct GuestDeskFixture {
  test_support::TempFolder folder{"guest-desk"};
  base::ManualClock clock;
  testing::TestHub sessions{clock, folder.path()};
  Pairing pairing{std::nullopt, [this] {
                    return clock.wallDate();
                  }};
  ClientHub clients;
  std::shared_ptr<ShareDesk> shares;
  std::shared_ptr<ClientDesk> desk;
  std::shared_ptr<GuestDesk> guests;
  // What the clients' desk let through to the dispatch table.
  std::shared_ptr<testing::RecordingWork> work = std::make_shared<testing::RecordingWork>();
  const base::Uuid session = base::Uuid::random();

  // The book holds `entries` on the one session.
  explicit GuestDeskFixture(const std::vector<ShareEntry>& entries) {
    sessions.make();
    ShareBook book;
    book.sessions[session.text()] = entries;
    base::blocking(sessions.executor, [&] {
      shares = ShareDesk::create(ShareDesk::Services{.executor = sessions.executor,
                                                     .clock = clock,
                                                     .pool = sessions.pool,
                                                     .log = {},
                                                     .file = folder.path() / "shares.json"},
                                 std::move(book));
      desk = ClientDesk::create(ClientDesk::Services{.executor = sessions.executor,
                                                     .clock = clock,
                                                     .log = {},
                                                     .pairing = pairing,
                                                     .terminals = sessions.terminals,
                                                     .clients = clients,
                                                     .sessions = std::make_shared<testing::StubSessions>(),
                                                     .hello = std::make_shared<testing::StubHello>(),
                                                     .login = std::make_shared<testing::StubLogin>(),
                                                     .work = work});
      guests = GuestDesk::create(GuestDesk::Services{.clock = clock,
                                                     .log = {},
                                                     .terminals = sessions.terminals,
                                                     .marks = *sessions.schedule,
                                                     .sessions = *sessions.hub,
                                                     .shares = *shares,
                                                     .desk = *desk,
                                                     .state = [] { return wire::WireState{}; }});
      desk->linkGuests(guests);
    });
  }
  ~GuestDeskFixture() {
    sessions.end([&] {
      guests.reset();
      desk.reset();
      shares->stop();
      shares.reset();
    });
  }

  struct Connected {
    std::shared_ptr<testing::RecordingSocket> socket;
    std::shared_ptr<ClientConnection> client;
  };
  Connected guest() {
    auto socket = std::make_shared<testing::RecordingSocket>();
    auto client = ClientConnection::create(
        socket, ClientOrigin{.guest = ShareGuest{.account = kGuest, .name = "손님 c", .email = "g@example.com"}},
        clock);
    base::blocking(sessions.executor, desk->connect(client));
    return {socket, client};
  }
  void receive(const Connected& c, ClientMessage message) {
    base::blocking(sessions.executor, desk->receive(std::move(message), c.client));
  }
};

TEST(GuestDesk, AGuestWithoutAnActiveShareIsTurnedAway) {
  struct Case {
    const char* name;
    std::vector<ShareEntry> entries;
  };
  const std::vector<Case> cases = {
      {"nothing is shared with it", {entry(kOther, WireShareRole::Write)}},
      {"its only share is paused", {entry(kGuest, WireShareRole::Write, WireShareState::Paused)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestDeskFixture f(c.entries);
    auto g = f.guest();
    f.receive(g, ClientMessage::Auth{""});
    const std::vector<std::string> frames = g.socket->frames();
    ASSERT_EQ(frames.size(), 1u);
    const ServerMessage message = ServerMessage::decode(frames[0]).value();
    ASSERT_NE(message.as<ServerMessage::Unauthorized>(), nullptr);
    EXPECT_EQ(message.as<ServerMessage::Unauthorized>()->reason, "공유받은 세션이 없어요");
    EXPECT_TRUE(g.socket->closed());
    EXPECT_FALSE(g.client->isAuthenticated());
  }
}

// Admitted by the book alone, whatever token it sends: the guest's hello and its cut of the
// state, then what it may send follows its role there: a focus elsewhere is refused, one on
// its session goes on to the dispatch table.
TEST(GuestDesk, AGuestWithAnActiveShareIsAdmittedWithoutAToken) {
  GuestDeskFixture f({entry(kGuest, WireShareRole::Write)});
  auto g = f.guest();
  f.receive(g, ClientMessage::Auth{"not-a-token"});
  EXPECT_EQ(g.socket->types(), (std::vector<std::string>{"hello", "state"}));
  EXPECT_TRUE(g.client->isAuthenticated());
  const auto hello = ServerMessage::decode(g.socket->frames().at(0)).value().as<ServerMessage::Hello>()->hello;
  ASSERT_TRUE(hello.guest);
  EXPECT_EQ(hello.guest->account, kGuest);
  EXPECT_EQ(hello.guest->name, "손님 c");
  EXPECT_EQ((std::pair{hello.home, hello.roots}), (std::pair{std::string(), std::vector<std::string>{}}));
  f.receive(g, ClientMessage::Focus{.session = base::Uuid::random()});
  EXPECT_EQ(g.socket->types().back(), "error");
  EXPECT_TRUE(f.work->dispatched.empty());
  f.receive(g, ClientMessage::Focus{.session = f.session});
  EXPECT_EQ(f.work->dispatched, std::vector<std::string>{"focus"});
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
