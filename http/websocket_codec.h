#pragma once
// WebSocketCodec: the RFC 6455 frame format, and WebSocketReader: the incremental decoder of
// one connection's incoming bytes into messages.
//
//   std::string wire = WebSocketCodec::encode(Opcode::Text, "hi", /*fin=*/true, std::nullopt);
//   WebSocketReader reader;
//   reader.append(wire);
//   auto event = reader.next();   // a Message event carrying the text "hi"
//
// No extensions, subprotocols or compression. Frames are accepted masked or unmasked in both
// roles; reserved bits are ignored; control frames are not checked for length or
// fragmentation. A frame or reassembled message over 16 MiB ends the connection, as does an
// unknown opcode.
//
// Thread safety: the codec is pure; a reader is a plain value used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace varnel::http {

struct WebSocketError {
  enum class Kind { ProtocolError, TooLarge };
  Kind kind = Kind::ProtocolError;
  std::string text;  // ProtocolError: "알 수 없는 opcode " and the raw value
  bool operator==(const WebSocketError&) const = default;
};

// One whole message: text (valid UTF-8, invalid input repaired with U+FFFD) or binary.
struct WebSocketMessage {
  enum class Kind { Text, Binary };
  Kind kind = Kind::Text;
  std::string data;
  static WebSocketMessage text(std::string data) { return {Kind::Text, std::move(data)}; }
  static WebSocketMessage binary(std::string data) { return {Kind::Binary, std::move(data)}; }
  bool operator==(const WebSocketMessage&) const = default;
};

class WebSocketCodec {
 public:
  enum class Opcode : std::uint8_t {
    Continuation = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA,
  };
  using Mask = std::array<std::uint8_t, 4>;

  struct Frame {
    Opcode opcode = Opcode::Text;
    bool fin = true;
    std::string payload;  // unmasked
    bool operator==(const Frame&) const = default;
  };

  struct Decoded {
    Frame frame;
    std::size_t size = 0;  // bytes the frame occupies
  };

  static constexpr std::size_t maxPayload = 16777216;

  // Base64 of SHA-1 of the key followed by the protocol's GUID.
  static std::string acceptKey(std::string_view key);
  // The frame's bytes; no size limit on sending.
  static std::string encode(Opcode opcode, std::string_view payload, bool fin,
                            const std::optional<Mask>& mask);
  // Appends just the header (with the mask, when given) for a payload of `length` bytes.
  static void appendHeader(std::string& out, Opcode opcode, std::size_t length, bool fin,
                           const std::optional<Mask>& mask);
  // Nothing while the bytes from `offset` do not hold a whole frame.
  static base::Result<std::optional<Decoded>, WebSocketError> decode(std::string_view bytes,
                                                                     std::size_t offset);
  // XORs in place, byte i with mask[(phase + i) % 4]; eight bytes at a time.
  static void applyMask(char* data, std::size_t size, const Mask& mask, std::size_t phase = 0);
  // Four bytes from the system's secure random source.
  static Mask randomMask();
};

// Incremental reader: bytes in, events out. It answers nothing by itself: the owner sends
// the pong or the close echo an event asks for.
class WebSocketReader {
 public:
  struct Event {
    enum class Kind {
      Message,   // `message` is whole
      SendPong,  // a ping arrived: send a pong carrying `payload`
      Closed,    // the peer's close frame: echo `payload` (its first two bytes) and close
      Failed,    // protocol fault or over the size limit: close without a close frame
    };
    Kind kind = Kind::Message;
    WebSocketMessage message;
    std::string payload;
  };

  // Appends received bytes. The front of the buffer is dropped only once no whole frame is
  // left in it, so a burst of small frames is decoded without moving bytes.
  void append(std::string_view bytes);
  // The next event, or nothing while more bytes are needed. After Closed or Failed the
  // reader is finished and gives nothing more.
  std::optional<Event> next();
  bool finished() const { return finished_; }
  std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }
  // Pong frames decoded so far (they make no event).
  std::uint64_t pongs() const { return pongs_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool finished_ = false;
  std::uint64_t pongs_ = 0;
  bool assembling_ = false;
  WebSocketMessage::Kind assemblyKind_ = WebSocketMessage::Kind::Text;
  std::string assembly_;
};

}  // namespace varnel::http
