#pragma once
// The Korean sentences of the connection exchange: the reasons of "unauthorized"
// and the message of "error" that the node sends on a client's socket.
//
//   ServerMessage reply = ServerMessage::Unauthorized{std::string(ConnectionText::authFirst)};
//
// Thread safety: constants.

#include <string_view>

namespace varnel::wire::ConnectionText {

// "auth" with a token that belongs to no paired device.
inline constexpr std::string_view unknownDevice =
    "등록되지 않은 기기예요. 짝짓기 코드로 다시 등록해 주세요.";
// Any message but "auth" and "ping" before authentication.
inline constexpr std::string_view authFirst = "먼저 짝지은 기기로 인증해 주세요";
// A text frame that does not decode as a client message.
inline constexpr std::string_view unknownMessage = "알 수 없는 메시지예요";

}  // namespace varnel::wire::ConnectionText
