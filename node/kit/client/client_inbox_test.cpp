/*
 * Checks the inbox's caps, counters and draining, then the route functions that decide which
 * request is a client's, how deep its JSON may nest and which frames become messages. The inbox
 * tests push from the test thread and finish the inbox before draining it, because the drain loop
 * ends only when next() gives nothing. The route tests walk tables of cases under SCOPED_TRACE, so
 * a failure names its case.
 */
#include "node/kit/client/client_inbox.h"

#include <gtest/gtest.h>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "node/kit/client/recording_socket_testing.h"
#include "node/kit/server/client_route.h"
#include "node/wire/message/terminal_frame.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::ClientMessage;

// Runs the consuming side to its end on an executor of its own and gives the message types in the
// order taken. The inbox must be finished first, or the blocking call waits for a message that
// never comes. The inbox is an argument of the lambda, not a capture, because a coroutine frame
// keeps its parameters but not the closure object.
std::vector<std::string> drained(ClientInbox& inbox) {
  base::SystemClock clock;
  base::SerialExecutor actor("inbox-test", clock);
  return base::blocking(actor, [](ClientInbox& in) -> base::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto message = co_await in.next()) out.emplace_back(message->type());
    co_return out;
  }(inbox));
}

TEST(ClientInbox, HandsOverEverythingQueuedBeforeItFinished) {
  ClientInbox inbox({});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(inbox.push(ClientMessage::Ping{}, 20));
  inbox.finish();
  EXPECT_FALSE(inbox.push(ClientMessage::Ping{}, 20));
  EXPECT_EQ(drained(inbox), std::vector<std::string>(10, "ping"));
  // Ten pushes charged 200 bytes and the drain released them. Zero also shows that the push
  // refused after finish() gave its own 20 bytes back.
  EXPECT_EQ((std::pair{inbox.queuedMessages(), inbox.queuedBytes()}), (std::pair{std::size_t{0}, std::size_t{0}}));
}

TEST(ClientInbox, RefusesWhatWouldPassItsCaps) {
  // Two messages use only 20 of the 1000 bytes, so the third can be refused by the count alone.
  ClientInbox byCount({.messages = 2, .bytes = 1000});
  EXPECT_TRUE(byCount.push(ClientMessage::Ping{}, 10));
  EXPECT_TRUE(byCount.push(ClientMessage::Ping{}, 10));
  EXPECT_FALSE(byCount.push(ClientMessage::Ping{}, 10));
  ClientInbox byBytes({.messages = 100, .bytes = 100});
  EXPECT_TRUE(byBytes.push(ClientMessage::Ping{}, 60));
  // 60 + 41 = 101 would pass the cap of 100. The refusal charges nothing, which is why the 40
  // bytes of the next push still fit.
  EXPECT_FALSE(byBytes.push(ClientMessage::Ping{}, 41));
  EXPECT_TRUE(byBytes.push(ClientMessage::Ping{}, 40));  // exactly at the cap
  // Room comes back as the node takes messages.
  byBytes.finish();
  drained(byBytes);
  EXPECT_EQ(byBytes.queuedBytes(), 0u);
}

TEST(ClientInbox, CountsFramesBeforeAuthentication) {
  ClientInbox inbox({.unauthenticatedFrames = 3});
  EXPECT_TRUE(inbox.noteUnauthenticatedFrame());
  EXPECT_TRUE(inbox.noteUnauthenticatedFrame());
  EXPECT_TRUE(inbox.noteUnauthenticatedFrame());
  EXPECT_FALSE(inbox.noteUnauthenticatedFrame());
}

TEST(ClientRoute, NestingDepthIsCountedOutsideStrings) {
  struct Case {
    std::string json;
    bool within;
  };
  const std::string deep33 = std::string(33, '[') + std::string(33, ']');
  const std::string deep32 = std::string(32, '[') + std::string(32, ']');
  // Depths 32 and 33 pin the limit from both sides, and the last case reaches 34 by wrapping 33
  // arrays in an object. Brackets inside a string must not count, even after an escaped quote.
  const Case cases[] = {
      {R"({"type":"ping"})", true},
      {deep32, true},
      {deep33, false},
      {R"({"type":"x","s":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", true},
      {R"({"s":"\"[[[[","a":[[]]})", true},
      {"{\"a\":" + deep33 + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(nestsAtMost(c.json, kMaxClientDepth), c.within);
  }
}

TEST(ClientRoute, OnlyGetOfTheSingleSegmentWs) {
  struct Case {
    const char* method;
    const char* path;
    bool matches;
  };
  // Empty segments are ignored, so "//ws/" is still the one segment "ws", while "/ws/x" has two.
  const Case cases[] = {{"GET", "/ws", true}, {"GET", "//ws/", true}, {"POST", "/ws", false},
                        {"GET", "/ws/x", false}, {"GET", "/wss", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::HTTPServer::Request request{.method = c.method, .path = c.path};
    EXPECT_EQ(isClientRoute(request), c.matches);
  }
}

TEST(ClientRoute, FramesBecomeMessagesOnlyWhereTheyMay) {
  base::ManualClock clock;
  auto socket = std::make_shared<testing::RecordingSocket>();
  // All three clients share one socket, so its frames show an answer to whichever client a case
  // uses. Only the owner and the guest get a device; the stranger stands for a client that has not
  // authenticated.
  auto stranger = ClientConnection::create(socket, {}, clock);
  auto owner = ClientConnection::create(socket, {}, clock);
  auto guest = ClientConnection::create(socket, {.guest = ShareGuest{"a", "b", "c"}}, clock);
  owner->setDevice({.id = base::Uuid::random()});
  guest->setDevice({.id = base::Uuid::random()});
  const base::Uuid session = base::Uuid::random();
  const std::vector<std::uint8_t> keys{'l', 's', '\r'};
  const auto terminal = wire::TerminalFrame::encode(session, keys);
  const auto binary = http::WebSocketMessage::binary(std::string(terminal.begin(), terminal.end()));
  struct Case {
    const char* what;
    const ClientConnection& client;
    http::WebSocketMessage frame;
    std::optional<ClientMessage> message;
    bool answered;
  };
  // Terminal keys that may not pass are dropped without an answer, and so is a binary frame too
  // short to hold a session id. Text that cannot be read or nests too deep is answered with an
  // error. A well-formed message of an unknown type is neither: it comes through as Unknown with
  // its type kept.
  const Case cases[] = {
      {"keys of an owner", *owner, binary, ClientMessage::TerminalInput{session, "ls\r"}, false},
      {"keys before authentication", *stranger, binary, std::nullopt, false},
      {"keys of a guest", *guest, binary, std::nullopt, false},
      {"a frame shorter than an id", *owner, http::WebSocketMessage::binary(std::string(10, 'x')),
       std::nullopt, false},
      {"a message", *stranger, http::WebSocketMessage::text(R"({"type":"ping"})"), ClientMessage::Ping{}, false},
      {"an unknown type", *stranger, http::WebSocketMessage::text(R"({"type":"x"})"),
       ClientMessage::Unknown{"x"}, false},
      {"no JSON", *stranger, http::WebSocketMessage::text("{"), std::nullopt, true},
      {"too deep", *stranger, http::WebSocketMessage::text(R"({"type":"ping","a":)" + std::string(40, '[') +
                                                         std::string(40, ']') + "}"),
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The socket keeps the frames of earlier cases, so each case compares with the count just
    // before it.
    const std::size_t before = socket->frames().size();
    EXPECT_EQ(clientMessageOfFrame(c.frame, c.client), c.message);
    // An assertion that stops the test, because back() below needs the answer to be there.
    ASSERT_EQ(socket->frames().size(), before + (c.answered ? 1 : 0));
    if (c.answered) {
      EXPECT_EQ(socket->frames().back(), R"({"message":"알 수 없는 메시지예요","type":"error"})");
    }
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
