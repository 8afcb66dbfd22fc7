#pragma once
// The channel forwarder: turns a channel's first request into one HTTP exchange or one
// WebSocket with the local node, marked as the owner's browser (X-Varnel-Mesh with the
// per-run secret, X-Varnel-Peer-ID "web", X-Varnel-Peer-Name "웹 브라우저") or as a share
// guest (X-Varnel-Guest and the guest's account, name and e-mail), and carries the answer
// back over the encrypted channel. Whatever x-varnel- headers the browser sent are dropped
// first, so only the marks reach the node.
//
//   auto request = parseChannelRequest(firstMessage);
//   serveChannel(channel, {.nodeAddr = "127.0.0.1:7780", .secret = secret}, request.value());
//
// An owner's channel reaches only "/ws", "/screen" and "/api/files/…"; a guest's only a
// WebSocket to exactly "/ws". Answers of up to 20 MiB; a body whose base64 form is longer
// than 523,776 characters follows the answer record as binary pieces of 1,047,552 bytes.
//
// Thread safety: serveChannel runs on the channel's thread and, for a WebSocket, one more
// thread of its own that it joins before returning.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/relay/channel_crypto.h"
#include "net/relay/channel_io.h"
#include "net/relay/identity_marks.h"
#include "net/relay/relay_error.h"

namespace varnel::net {

// Where a channel's requests go: the node on this machine, and whose browser sent them.
// (The forwarders' `ForwardTarget` in this namespace is another type: one name for two
// layouts in one program would let the linker give one the other's inline destructor.)
struct ChannelTarget {
  std::string nodeAddr;  // host:port
  std::string secret;
  std::optional<GuestIdentity> guest;  // none: the owner's browser
  std::function<void(std::string_view line)> log{};
};

struct ChannelRequest {
  std::string kind;  // "http" or "ws"
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;  // base64 as sent
};

inline constexpr std::size_t kAnswerBodyLimit = 20971520;
inline constexpr std::size_t kInlineBase64Limit = 523776;

// The first message's record; an error when it is not one.
RelayResult<ChannelRequest> parseChannelRequest(std::string_view json);
// Whether an owner's channel may reach `path`.
bool allowedPath(std::string_view path);
// Whether a browser's request header may go on to the node.
bool forwardableHeader(std::string_view name);
// Removes every x-varnel- header, then sets the owner's or the guest's marks.
void markRequest(std::map<std::string, std::string>& headers, const ChannelTarget& target);
// The answer record {"status","headers","body"}.
std::string answerRecord(int status, const std::map<std::string, std::string>& headers,
                         std::string_view inlineBase64);

// The CLOSE reasons for a failed handshake and for a failed receive.
std::string_view rejectReason(const RelayError& error);
std::string_view receiveReason(const RelayError& error);

void serveChannel(ChannelIO& channel, const ChannelTarget& target, const ChannelRequest& request);

}  // namespace varnel::net
