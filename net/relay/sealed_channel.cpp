#include "net/relay/sealed_channel.h"

#include <string>

#include "net/relay/frame.h"

namespace varnel::net {

RelayResult<std::optional<AssembledMessage>> SealedChannel::receiveBy(
    std::optional<std::chrono::steady_clock::time_point> deadline, std::string_view timedOut) {
  for (;;) {
    ChannelInbox::Record sealed;
    switch (inbox.pop(sealed, deadline, *clock)) {
      case ChannelInbox::Pop::Ended: return std::optional<AssembledMessage>();
      case ChannelInbox::Pop::Overflow: return RelayError::of(RelayErrorKind::TooLarge);
      case ChannelInbox::Pop::Timeout: return RelayError::other(std::string(timedOut));
      case ChannelInbox::Pop::Item: break;
    }
    auto message = session->openInto(sealed.payload(), assembler);
    if (message.isError()) return message.error();
    if (message.value()) return std::move(message.value());
  }
}

bool SealedChannel::sendSealed(http::WebSocket& ws, std::uint32_t id, PlainKind kind, std::string_view bytes) {
  std::lock_guard guard(sendMu);
  if (closed || ws.isClosed()) return false;
  auto sent = session->sealEach(kind, bytes, kFrameHeaderSize, [&](std::string&& record) -> RelayResult<void> {
    writeFrameHeader(record.data(), FrameKind::Data, id);
    // The record's buffer is sealed afresh for the next one: it may be masked where it is.
    ws.sendInPlace(http::WebSocketMessage::Kind::Binary, record);
    if (ws.isClosed()) return RelayError::other("중계기와 끊겼어요");
    return {};
  });
  return sent.isOk();
}

void SealedChannel::closeOnce(http::WebSocket& ws, const std::atomic<bool>& linkEnded, std::uint32_t id,
                              std::string_view reason) {
  {
    std::lock_guard guard(sendMu);
    if (!closed.exchange(true) && !linkEnded) ws.sendBinary(makeFrame(FrameKind::Close, id, reason));
  }
  inbox.end();
}

}  // namespace varnel::net
