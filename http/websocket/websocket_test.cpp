#include "http/websocket/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>

#include "http/io/socket_testing.h"

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using Opcode = WebSocketCodec::Opcode;

struct Ends {
  std::shared_ptr<Socket> server;
  std::shared_ptr<Socket> client;
};

Ends connectedPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {Socket::adopt(fds[0], std::nullopt), Socket::adopt(fds[1], std::nullopt)};
}

// The one frame the peer sent before it closed.
std::optional<WebSocketCodec::Frame> lastFrameFrom(Socket& socket) {
  const std::string bytes = test_support::readToEnd(socket);
  auto decoded = WebSocketCodec::decode(bytes, 0);
  if (decoded.isError() || !decoded.value()) return std::nullopt;
  return decoded.value()->frame;
}

// The end that does not mask (the share client serving a browser) is the server, and holds
// what it reads to a client's rules; it fails with the fault's code.
TEST(WebSocket, TheUnmaskedSideReadsAsAServer) {
  const WebSocketCodec::Mask mask{1, 2, 3, 4};
  std::string reserved = WebSocketCodec::encode(Opcode::Text, "hi", true, mask);
  reserved[0] = static_cast<char>(reserved[0] | 0x40);
  struct Case {
    const char* name;
    std::string frame;
    std::uint16_t code;  // 0: read as a message
  };
  const Case cases[] = {
      {"unmasked", WebSocketCodec::encode(Opcode::Text, "hi", true, std::nullopt), WebSocketClose::protocolError},
      {"a reserved bit", reserved, WebSocketClose::protocolError},
      {"a ping over 125 bytes", WebSocketCodec::encode(Opcode::Ping, std::string(126, 'p'), true, mask),
       WebSocketClose::protocolError},
      {"text not UTF-8", WebSocketCodec::encode(Opcode::Text, "a\xff", true, mask), WebSocketClose::invalidData},
      {"a close with code 1005", WebSocketCodec::encode(Opcode::Close, std::string("\x03\xED", 2), true, mask),
       WebSocketClose::protocolError},
      {"masked text", WebSocketCodec::encode(Opcode::Text, "hi", true, mask), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ends ends = connectedPair();
    auto socket = WebSocket::over(ends.server, "", false);
    ASSERT_TRUE(ends.client->write(c.frame).isOk());
    auto message = socket->receive();
    if (c.code == 0) {
      ASSERT_TRUE(message);
      EXPECT_EQ(message->data, "hi");
      socket->close();
      continue;
    }
    EXPECT_FALSE(message);
    const auto frame = lastFrameFrom(*ends.client);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->opcode, Opcode::Close);
    EXPECT_EQ(WebSocketClose::codeOf(frame->payload), c.code);
  }
}

// A reason past what a close frame holds is cut where a character begins, never inside one.
TEST(WebSocket, CloseWithCutsTheReasonOnACharacter) {
  Ends ends = connectedPair();
  auto socket = WebSocket::over(ends.server, "", false);
  socket->closeWith(WebSocketClose::normal, std::string(122, 'a') + "\xed\x95\x9c");
  const auto frame = lastFrameFrom(*ends.client);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, WebSocketClose::payload(WebSocketClose::normal, std::string(122, 'a')));
}

}  // namespace
}  // namespace varnel::http
