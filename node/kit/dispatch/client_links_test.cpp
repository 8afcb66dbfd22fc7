// The clients' desk's links over the real areas they forward to: the hello offers the model
// catalogue of a real books desk (over a test hub, on a manual clock), the desk's other views
// stand-ins. Frames are collected instead of written to a socket.
#include <gtest/gtest.h>

#include <chrono>

#include "base/async/blocking.h"
#include "node/kit/books/test_books.h"
#include "node/kit/client/client_desk_testing.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/dispatch/client_links.h"
#include "node/kit/testing/test_folder.h"
#include "node/kit/session/test_hub.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;
using wire::ServerMessage;

TEST(ClientLinks, TheHelloOffersTheBooksModelCatalogue) {
  testing::TestFolder folder;
  base::ManualClock clock;
  testing::TestHub sessions{clock, folder.path()};
  sessions.make();
  ClientHub clients;
  testing::TestBooks books{sessions, clients, clock};
  std::shared_ptr<BooksDesk> booksDesk = books.make();
  Pairing pairing{std::nullopt, [&clock] {
                    return clock.wallDate();
                  }};
  std::shared_ptr<ClientDesk> desk = ClientDesk::create(ClientDesk::Services{
      .executor = sessions.executor,
      .clock = clock,
      .log = {},
      .pairing = pairing,
      .terminals = sessions.terminals,
      .clients = clients,
      .sessions = std::make_shared<testing::StubSessions>(),
      .hello = std::make_shared<HelloForClients>(HelloForClients::Areas{.books = booksDesk}),
      .login = std::make_shared<testing::StubLogin>(),
      .work = std::make_shared<testing::RecordingWork>()});
  auto socket = std::make_shared<testing::RecordingSocket>();
  auto client = ClientConnection::create(socket, {.onThisPC = true}, clock);
  base::blocking(sessions.executor, desk->connect(client));
  const std::string token = pairing.issueAppToken("테스트", "links").value().token;
  base::blocking(sessions.executor, desk->receive(ClientMessage::Auth{token}, client));
  ASSERT_FALSE(socket->frames().empty());
  const ServerMessage first = ServerMessage::decode(socket->frames().front()).value();
  ASSERT_TRUE(first.as<ServerMessage::Hello>());
  const auto hello = first.as<ServerMessage::Hello>()->hello;
  EXPECT_EQ(hello.modelCatalog,
            base::blocking(sessions.executor, [&] { return booksDesk->helloCatalog(); }));
  ASSERT_TRUE(hello.modelCatalog && !hello.modelCatalog->empty());
  EXPECT_EQ(hello.modelCatalog->front().group, "default");
  sessions.end([&] {
    desk.reset();
    booksDesk.reset();
  });
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
