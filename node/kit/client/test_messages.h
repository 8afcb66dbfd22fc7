#pragma once
// What the tests of the node's client handling read back out of the frames a
// RecordingSocket kept: the messages of one type, the texts of the errors, a notice's code.
// Frames that are not server messages (binary frames) are passed over. Test support only.
//
//   testing::RecordingSocket socket;
//   ...
//   EXPECT_EQ(testing::noticeCode(testing::messagesOf(socket, "notice").back()), "memo.tooLong");
//   EXPECT_TRUE(testing::errorTexts(socket).empty());
//
// Thread safety: as RecordingSocket (thread-safe).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node/kit/client/recording_socket_testing.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit::testing {

// The messages of `type` the socket was sent, in order.
inline std::vector<wire::ServerMessage> messagesOf(const RecordingSocket& socket,
                                                   std::string_view type) {
  std::vector<wire::ServerMessage> found;
  for (const std::string& frame : socket.frames()) {
    auto decoded = wire::ServerMessage::decode(frame);
    if (decoded.isOk() && decoded.value().type() == type) found.push_back(decoded.value());
  }
  return found;
}

// The message text of every error the socket was sent, in order.
inline std::vector<std::string> errorTexts(const RecordingSocket& socket) {
  std::vector<std::string> texts;
  for (const std::string& frame : socket.frames())
    if (auto message = wire::ServerMessage::decode(frame); message.isOk())
      if (const auto* error = message.value().as<wire::ServerMessage::Error>())
        texts.push_back(error->message);
  return texts;
}

// The code of a notice's text; none for another message or a notice without a text.
inline std::optional<std::string> noticeCode(const wire::ServerMessage& message) {
  const auto* notice = message.as<wire::ServerMessage::Notice>();
  if (!notice || !notice->text) return std::nullopt;
  return notice->text->code();
}

}  // namespace varnel::kit::testing
