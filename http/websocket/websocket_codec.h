#pragma once
// WebSocketCodec: the RFC 6455 frame format, and WebSocketReader: the incremental decoder of
// one connection's incoming bytes into messages.
//
//   std::string wire = WebSocketCodec::encode(Opcode::Text, "hi", /*fin=*/true, std::nullopt);
//   WebSocketReader reader;
//   reader.append(wire);
//   auto event = reader.next();   // a Message event carrying the text "hi"
//
// No extensions, subprotocols or compression. A reader for the server side (Options::server)
// holds the client to the protocol: a frame not masked, a reserved bit set, a control frame
// fragmented or over 125 bytes, a continuation without a start or a new message inside one
// fail with 1002, text that is not UTF-8 with 1007. The client side's reader accepts frames
// masked or unmasked, ignores reserved bits and repairs bad text. Either way an unknown opcode
// fails with 1002, and a frame or reassembled message over the reader's maximum (16 MiB unless
// set lower) with 1009, as soon as the frame's header says so.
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

// The close codes the server sends (RFC 6455 section 7.4.1).
struct WebSocketClose {
  static constexpr std::uint16_t normal = 1000;
  static constexpr std::uint16_t goingAway = 1001;
  static constexpr std::uint16_t protocolError = 1002;
  static constexpr std::uint16_t invalidData = 1007;
  static constexpr std::uint16_t policy = 1008;
  static constexpr std::uint16_t tooBig = 1009;
  static constexpr std::uint16_t tryAgainLater = 1013;
  // A close frame's payload: the code, then the reason cut to the 123 bytes a control frame
  // leaves it (at a character boundary).
  static std::string payload(std::uint16_t code, std::string_view reason);
  // A code a close frame may carry: 1000-1003, 1007-1014 and 3000-4999 (1005, 1006 and
  // 1015 only ever stand for a close without one).
  static bool maySend(std::uint16_t code);
  // The code a close frame's payload begins with; nothing when it holds fewer than two bytes.
  static std::optional<std::uint16_t> codeOf(std::string_view payload);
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
    bool masked = false;
    std::uint8_t reserved = 0;  // the three reserved bits, as they stand in the first byte
  };

  static constexpr std::size_t maxPayload = 16777216;
  // A masked payload is copied and masked this much at a time (fits the first-level cache).
  static constexpr std::size_t kMaskSlice = 16384;

  // A frame's header, its payload not needed.
  struct Header {
    Opcode opcode = Opcode::Text;
    bool fin = true;
    bool masked = false;
    std::uint8_t reserved = 0;
    Mask mask{};
    std::size_t size = 0;    // header bytes, the mask included
    std::size_t length = 0;  // payload bytes
  };

  // Base64 of SHA-1 of the key followed by the protocol's GUID.
  static std::string acceptKey(std::string_view key);
  // The frame's bytes; no size limit on sending.
  static std::string encode(Opcode opcode, std::string_view payload, bool fin,
                            const std::optional<Mask>& mask);
  // Appends just the header (with the mask, when given) for a payload of `length` bytes.
  static void appendHeader(std::string& out, Opcode opcode, std::size_t length, bool fin,
                           const std::optional<Mask>& mask);
  // Nothing while the bytes from `offset` do not hold a whole frame. A header announcing more
  // than `limit` payload bytes fails at once (TooLarge), before the payload arrives.
  static base::Result<std::optional<Decoded>, WebSocketError> decode(std::string_view bytes,
                                                                     std::size_t offset,
                                                                     std::size_t limit = maxPayload);
  // The header alone, with decode's checks: nothing while the bytes from `offset` do not
  // hold all of it.
  static base::Result<std::optional<Header>, WebSocketError> header(std::string_view bytes, std::size_t offset,
                                                                    std::size_t limit = maxPayload);
  // XORs in place, byte i with mask[(phase + i) % 4]; sixteen bytes at a time.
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
      Piece,     // `piece` is the next part of a long binary message (Options::pieceSize)
      SendPong,  // a ping arrived: send a pong carrying `payload`
      Closed,    // the peer's close frame: echo `payload` (its first two bytes) and close
      Failed,    // protocol fault or over the size limit: close with `code`, `payload` the reason
    };
    Kind kind = Kind::Message;
    WebSocketMessage message;
    std::string payload;
    std::uint16_t code = 0;
    std::string reason;  // Closed: the reason the peer gave after its code
    // Piece: the bytes, valid until the reader's next append or next call, and whether they
    // end the message.
    std::string_view piece;
    bool last = false;
  };

  struct Options {
    bool server = false;
    std::size_t maxMessage = WebSocketCodec::maxPayload;
    // The peer is known (it logged in, or it is the server this side dialed): a long frame's
    // whole payload is reserved as soon as its header came, so it never moves as it fills.
    // Otherwise the payload's room grows as its bytes arrive (doubling, never past the
    // frame's length): a header alone reserves nothing, however long the frame it announces.
    bool reserveWhole = false;
    // Not 0 (the client side only): a binary message sent as one long frame whose bytes are
    // still arriving is handed out in Piece events of this many bytes as they come (the last
    // may be shorter, never empty), so its owner can pass it on before it came whole. Other
    // messages, and a frame read whole at once, come whole. The room of such a frame is kept
    // for the next one (at most the maximum message).
    std::size_t pieceSize = 0;
  };

  // Frames from this long are received straight into their message; shorter ones are
  // cheaper to copy out whole.
  static constexpr std::size_t kDirectFrom = 65536;

  WebSocketReader() = default;
  explicit WebSocketReader(Options options) : options_(options) {}
  // Frames and messages after this call are held to the new maximum.
  void setMaxMessage(std::size_t bytes) { options_.maxMessage = bytes; }
  // Long frames after this call (and the one being received) get their whole room at once.
  void setReserveWhole(bool whole) { options_.reserveWhole = whole; }
  // Frames whose header comes after this call are handed out as Options::pieceSize says.
  void setPieceSize(std::size_t bytes) { options_.pieceSize = bytes; }
  // Bytes held for a message not yet whole: the undecoded buffer and a partial assembly.
  std::size_t heldBytes() const { return bufferedBytes() + (direct_ ? directPayload_.size() : 0) + assembly_.size(); }

  // Appends received bytes. The front of the buffer is dropped only once no whole frame is
  // left in it, so a burst of small frames is decoded without moving bytes.
  void append(std::string_view bytes);
  // The next event, or nothing while more bytes are needed. After Closed or Failed the
  // reader is finished and gives nothing more.
  std::optional<Event> next();
  bool finished() const { return finished_; }
  std::size_t bufferedBytes() const { return buffer_.size() - consumed_; }
  // Room held for the long frame being received straight into its message (its capacity).
  std::size_t directRoom() const { return direct_ ? directPayload_.capacity() : 0; }
  // Pong frames decoded so far (they make no event).
  std::uint64_t pongs() const { return pongs_; }

 private:
  Event fail(std::uint16_t code, std::string reason);
  // At a frame whose payload has not all come: a long one is received direct from here on.
  void startDirect();
  // Appends to the direct payload, making room as Options::reserveWhole says.
  void appendDirect(std::string_view bytes);

  Options options_{};
  std::string buffer_;
  std::size_t consumed_ = 0;
  bool finished_ = false;
  std::uint64_t pongs_ = 0;
  // A long frame whose header came: its payload goes from append straight to where the
  // message is made (no buffer of its own to be copied out of), until `directHeader_.length`.
  bool direct_ = false;
  WebSocketCodec::Header directHeader_;
  std::string directPayload_;
  bool directPieces_ = false;    // the frame goes out in pieces
  std::size_t directHanded_ = 0;  // bytes of it handed out so far (unmasked as they land)
  bool assembling_ = false;
  WebSocketMessage::Kind assemblyKind_ = WebSocketMessage::Kind::Text;
  std::string assembly_;
};

}  // namespace varnel::http
