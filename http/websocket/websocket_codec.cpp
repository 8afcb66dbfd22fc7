/*
 * Turns WebSocket frames into bytes and back, and builds whole messages out of bytes that arrive
 * in arbitrary chunks. Sending needs just the stateless codec half: `encode` writes a header and
 * then the payload, masked if a mask is given. Receiving goes through the reader: the caller hands
 * it bytes with `append`, then calls `next` until it gives nothing, which means more bytes are
 * needed or the reader has finished. Frames are parsed out of `buffer_`, but a long frame that is
 * still incomplete moves to `directPayload_`, where later bytes land without passing through
 * `buffer_`. Both routes meet again in `next`, except for a binary frame handed out in pieces.
 * After a fault or a close frame the reader stays finished.
 */
#include "http/websocket/websocket_codec.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/text/utf8.h"

namespace varnel::http {

// The server proves it read the handshake by hashing the client's key text, as sent and not
// base64-decoded, with the protocol's fixed GUID. The 20-byte digest becomes 28 base64 characters.
std::string WebSocketCodec::acceptKey(std::string_view key) {
  std::string input(key);
  input += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return base::base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

WebSocketCodec::Mask WebSocketCodec::randomMask() {
  Mask mask{};
  if (RAND_bytes(mask.data(), static_cast<int>(mask.size())) != 1) {
    // The secure source failing is a broken system; a fixed mask still frames correctly.
    mask = {0x5A, 0xA5, 0x3C, 0xC3};
  }
  return mask;
}

// Writes the length in the shortest of three forms, high byte first. A final text frame of 300
// bytes with a mask starts 0x81, 0xFE (mask bit plus 126), 0x01, 0x2C, then the four mask bytes,
// which must come last, right before the payload.
void WebSocketCodec::appendHeader(std::string& out, Opcode opcode, std::size_t length, bool fin,
                                  const std::optional<Mask>& mask) {
  out.push_back(static_cast<char>(static_cast<std::uint8_t>(opcode) | (fin ? 0x80 : 0)));
  const std::uint8_t maskBit = mask ? 0x80 : 0;
  if (length <= 125) {
    out.push_back(static_cast<char>(maskBit | length));
  } else if (length <= 65535) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(length) >> shift) & 0xFF));
    }
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
}

std::string WebSocketCodec::encode(Opcode opcode, std::string_view payload, bool fin,
                                   const std::optional<Mask>& mask) {
  std::string out;
  // The longest header is 14 bytes: 2 fixed, 8 of extended length and 4 of mask. With that room
  // the appends below never reallocate.
  out.reserve(payload.size() + 14);
  appendHeader(out, opcode, payload.size(), fin, mask);
  if (!mask) {
    out.append(payload);
    return out;
  }
  // Masked a slice at a time right after its copy, while the slice is still in the cache,
  // rather than in a second pass over a megabyte the cache no longer holds.
  for (std::size_t at = 0; at < payload.size(); at += kMaskSlice) {
    const std::size_t size = std::min(kMaskSlice, payload.size() - at);
    const std::size_t start = out.size();
    out.append(payload.substr(at, size));
    // `at` is passed as the phase so that the mask carries on across slices, whatever the slice
    // size is.
    applyMask(out.data() + start, size, *mask, at);
  }
  return out;
}

// XOR undoes itself, so this both masks and unmasks. `phase` is the offset of data[0] within the
// frame's payload: with phase 5 the first byte takes mask[1]. A payload may thus be handled in
// chunks cut anywhere, as long as each chunk is given its own offset.
void WebSocketCodec::applyMask(char* data, std::size_t size, const Mask& mask, std::size_t phase) {
  // Sixteen bytes at a time (one SSE2 register; four of them per turn), the mask repeated
  // across the lane from `phase`.
  using Lane = std::uint8_t __attribute__((vector_size(16)));
  std::uint8_t rotated[16];
  for (std::size_t i = 0; i < 16; ++i) rotated[i] = mask[(phase + i) % 4];
  Lane wide;
  // 16 is a multiple of the mask's 4 bytes, so this one lane fits every block. The copies go
  // through memcpy because `data` may have any alignment.
  std::memcpy(&wide, rotated, 16);
  std::size_t i = 0;
  for (; i + 64 <= size; i += 64) {
    Lane a, b, c, d;
    std::memcpy(&a, data + i, 16);
    std::memcpy(&b, data + i + 16, 16);
    std::memcpy(&c, data + i + 32, 16);
    std::memcpy(&d, data + i + 48, 16);
    a ^= wide;
    b ^= wide;
    c ^= wide;
    d ^= wide;
    std::memcpy(data + i, &a, 16);
    std::memcpy(data + i + 16, &b, 16);
    std::memcpy(data + i + 32, &c, 16);
    std::memcpy(data + i + 48, &d, 16);
  }
  for (; i + 16 <= size; i += 16) {
    Lane a;
    std::memcpy(&a, data + i, 16);
    a ^= wide;
    std::memcpy(data + i, &a, 16);
  }
  // Both loops above stop at a multiple of 16, so i % 16 starts again at 0 and the mask stays in
  // step.
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ rotated[i % 16]);
}

// The codes left out include 1005, 1006 and 1015, which stand for local conditions and must not
// travel in a frame. `next` applies the same test to codes it receives.
bool WebSocketClose::maySend(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

std::optional<std::uint16_t> WebSocketClose::codeOf(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  // The casts to unsigned matter: where char is signed, 0xE8 would widen to a negative number and
  // overwrite the high byte. 0x03 0xE8 gives 1000.
  return static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]));
}

std::string WebSocketClose::payload(std::uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code & 0xFF));
  // A control frame carries at most 125 bytes and the code takes two. With 122 ASCII bytes and
  // then a three-byte character, the cut at 123 falls inside that character and backs off to 122.
  // A reason that fits skips the loop, so reason[size] is never read past the end.
  std::size_t size = std::min<std::size_t>(reason.size(), 123);
  // Not inside a character: back off continuation bytes.
  while (size > 0 && size < reason.size() && (static_cast<unsigned char>(reason[size]) & 0xC0) == 0x80) --size;
  out.append(reason.substr(0, size));
  return out;
}

// Has three outcomes: an error, an empty value when the header has not fully arrived, or the
// header. Nothing is consumed, so the caller can retry from the same offset once it has more
// bytes.
base::Result<std::optional<WebSocketCodec::Header>, WebSocketError> WebSocketCodec::header(
    std::string_view bytes, std::size_t offset, std::size_t limit) {
  using Out = std::optional<Header>;
  if (offset > bytes.size()) return Out();
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset;
  const std::size_t available = bytes.size() - offset;
  if (available < 2) return Out();
  const std::uint8_t raw = p[0] & 0x0F;
  if ((raw >= 3 && raw <= 7) || raw >= 11) {
    return WebSocketError{WebSocketError::Kind::ProtocolError, "알 수 없는 opcode " + std::to_string(raw)};
  }
  Header out;
  out.opcode = static_cast<Opcode>(raw);
  out.fin = (p[0] & 0x80) != 0;
  out.masked = (p[1] & 0x80) != 0;
  out.reserved = static_cast<std::uint8_t>(p[0] & 0x70);
  std::uint64_t length = p[1] & 0x7F;
  std::size_t size = 2;
  if (length == 126) {
    if (available < 4) return Out();
    length = (static_cast<std::uint64_t>(p[2]) << 8) | p[3];
    size = 4;
  } else if (length == 127) {
    if (available < 10) return Out();
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    size = 10;
  }
  // Checked before waiting for the mask or any payload, so an oversized frame is refused as soon
  // as its length is known. It also comes before the narrowing to size_t, which then cannot lose
  // bits, since `limit` is itself a size_t.
  if (length > limit) return WebSocketError{WebSocketError::Kind::TooLarge, {}};
  if (out.masked) {
    if (available < size + 4) return Out();
    std::memcpy(out.mask.data(), p + size, 4);
    size += 4;
  }
  out.size = size;
  out.length = static_cast<std::size_t>(length);
  return Out(out);
}

base::Result<std::optional<WebSocketCodec::Decoded>, WebSocketError> WebSocketCodec::decode(
    std::string_view bytes, std::size_t offset, std::size_t limit) {
  using Out = std::optional<Decoded>;
  auto parsed = header(bytes, offset, limit);
  if (parsed.isError()) return parsed.releaseError();
  if (!parsed.value()) return Out();
  const Header& head = *parsed.value();
  // The subtraction cannot wrap, because a parsed header means that head.size bytes are there
  // after `offset`. Adding up offset, header and length instead could overflow for a huge length.
  if (bytes.size() - offset - head.size < head.length) return Out();
  Decoded decoded;
  decoded.frame.opcode = head.opcode;
  decoded.frame.fin = head.fin;
  decoded.masked = head.masked;
  decoded.reserved = head.reserved;
  decoded.frame.payload.assign(bytes.data() + offset + head.size, head.length);
  if (head.masked) applyMask(decoded.frame.payload.data(), decoded.frame.payload.size(), head.mask);
  // Covers header and payload, which is how far the reader must advance to reach the next frame.
  decoded.size = head.size + head.length;
  return Out(std::move(decoded));
}

void WebSocketReader::append(std::string_view bytes) {
  if (finished_) return;
  if (direct_) {
    // Takes no more than the frame still lacks. If 100 bytes are missing and 150 arrive, 100 go to
    // the payload and the other 50 to `buffer_` as the start of the next frame.
    const std::size_t taken = std::min(bytes.size(), directHeader_.length - directPayload_.size());
    appendDirect(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    if (bytes.empty()) return;
  }
  // Consumed bytes are dropped here and not after each frame, so many small frames from one read
  // cost a single move of the remainder.
  if (consumed_ > 0) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
  buffer_.append(bytes);
}

// Called just after `decode` found the frame at `consumed_` incomplete. A frame that arrived whole
// in `buffer_` never gets here, so it is delivered as a Message even when pieces are enabled.
void WebSocketReader::startDirect() {
  auto head = WebSocketCodec::header(buffer_, consumed_, options_.maxMessage);
  // decode checked the header already; a short one waits for more bytes as before.
  if (head.isError() || !head.value() || head.value()->length < kDirectFrom) return;
  directHeader_ = *head.value();
  direct_ = true;
  directPayload_.clear();
  directPieces_ = options_.pieceSize > 0 && !options_.server && directHeader_.opcode == WebSocketCodec::Opcode::Binary &&
                  directHeader_.fin;
  directHanded_ = 0;
  const std::size_t start = consumed_ + directHeader_.size;
  appendDirect(std::string_view(buffer_).substr(start, std::min(buffer_.size() - start, directHeader_.length)));
  // Loses nothing: the frame was incomplete, so everything after its header belonged to it and has
  // just been copied.
  buffer_.clear();
  consumed_ = 0;
}

// Both callers cap `bytes` at what the frame still lacks, so the payload never outgrows the
// header's length. When growing, a 1,000,000-byte frame with room for 100,000 that needs 120,000
// gets 200,000.
void WebSocketReader::appendDirect(std::string_view bytes) {
  const std::size_t need = directPayload_.size() + bytes.size();
  if (need > directPayload_.capacity()) {
    // A known peer's frame gets all of its room at once (no byte of it moves again); an
    // unknown peer's grows with what it really sent, so a header costs nothing by itself.
    // Either way the room stops at the frame's length, which the maximum bounds.
    const std::size_t room = options_.reserveWhole
                                 ? directHeader_.length
                                 : std::max(need, std::min(directHeader_.length, 2 * directPayload_.capacity()));
    directPayload_.reserve(room);
  }
  const std::size_t start = directPayload_.size();
  directPayload_.append(bytes);
  // Unmasked as it lands, while it is in the cache (a whole frame's pass at its end would
  // read it back from memory).
  if (directHeader_.masked) WebSocketCodec::applyMask(directPayload_.data() + start, bytes.size(), directHeader_.mask, start);
}

// Ends the reader for good: `append` then ignores bytes and `next` gives nothing. The event
// carries the close code and the reason to the caller.
WebSocketReader::Event WebSocketReader::fail(std::uint16_t code, std::string reason) {
  finished_ = true;
  assembly_.clear();
  direct_ = false;
  directPayload_ = std::string();
  Event event{Event::Kind::Failed, {}, std::move(reason)};
  event.code = code;
  return event;
}

// Loops because some frames yield no event, such as a pong or a fragment that is not the last; the
// next buffered frame is then tried at once.
std::optional<WebSocketReader::Event> WebSocketReader::next() {
  using Opcode = WebSocketCodec::Opcode;
  const bool strict = options_.server;
  while (!finished_) {
    WebSocketCodec::Decoded frame;
    if (direct_ && directPieces_) {
      // A whole message in one frame: no assembly can be under way (a new message inside
      // one is taken as it comes on the client side, as whole frames are).
      const std::size_t have = directPayload_.size() - directHanded_;
      const std::size_t left = directHeader_.length - directHanded_;
      // With `<=`, a length that is an exact multiple ends on a full piece, never an empty one. At
      // a piece size of 100, 250 bytes give 100, 100 and 50, and 200 bytes give 100 and 100, the
      // second marked last.
      const bool last = left <= options_.pieceSize;
      const std::size_t size = last ? left : options_.pieceSize;
      if (have < size) return std::nullopt;
      char* data = directPayload_.data() + directHanded_;
      directHanded_ += size;
      if (last) {
        // The bytes stay in `directPayload_` until the next frame's header: the view holds.
        direct_ = false;
        assembling_ = false;
        assembly_.clear();
      }
      Event event{Event::Kind::Piece, {}, {}};
      event.piece = std::string_view(data, size);
      event.last = last;
      return event;
    }
    if (direct_) {
      if (directPayload_.size() < directHeader_.length) return std::nullopt;
      // From here a frame collected directly goes through the same checks and switch as one
      // decoded from `buffer_`.
      direct_ = false;
      frame.frame.opcode = directHeader_.opcode;
      frame.frame.fin = directHeader_.fin;
      frame.masked = directHeader_.masked;
      frame.reserved = directHeader_.reserved;
      frame.frame.payload = std::move(directPayload_);  // unmasked as it came
      directPayload_ = std::string();
    } else {
      auto decoded = WebSocketCodec::decode(buffer_, consumed_, options_.maxMessage);
      if (decoded.isError()) {
        if (decoded.error().kind == WebSocketError::Kind::TooLarge) return fail(WebSocketClose::tooBig, "message too big");
        return fail(WebSocketClose::protocolError, decoded.error().text);
      }
      if (!decoded.value()) {
        startDirect();
        return std::nullopt;
      }
      frame = std::move(*decoded.value());
      consumed_ += frame.size;
      // `decode` copied the payload out, so the buffer can be emptied; the next `append` then has
      // nothing to shift.
      if (consumed_ == buffer_.size()) {
        buffer_.clear();
        consumed_ = 0;
      }
    }
    const Opcode opcode = frame.frame.opcode;
    const bool control = static_cast<std::uint8_t>(opcode) >= 0x8;
    // These rules bind the server side alone. A client lets such frames through, ignores a stray
    // continuation, and drops an unfinished message when a new one starts.
    if (strict) {
      if (!frame.masked) return fail(WebSocketClose::protocolError, "unmasked frame");
      if (frame.reserved != 0) return fail(WebSocketClose::protocolError, "reserved bits set");
      if (control && (!frame.frame.fin || frame.frame.payload.size() > 125))
        return fail(WebSocketClose::protocolError, "bad control frame");
      if (opcode == Opcode::Continuation && !assembling_)
        return fail(WebSocketClose::protocolError, "continuation without a message");
      if ((opcode == Opcode::Text || opcode == Opcode::Binary) && assembling_)
        return fail(WebSocketClose::protocolError, "message inside a message");
    }
    // Whole text: checked (server) or repaired (client).
    auto finishText = [&](std::string& text) -> bool {
      if (!strict) {
        text = base::text::decodeUtf8Lossy(text);
        return true;
      }
      return base::text::isValidUtf8(text);
    };
    std::string& payload = frame.frame.payload;
    switch (opcode) {
      case Opcode::Text:
      case Opcode::Binary: {
        const auto kind = opcode == Opcode::Text ? WebSocketMessage::Kind::Text : WebSocketMessage::Kind::Binary;
        if (frame.frame.fin) {
          assembling_ = false;
          assembly_.clear();
          if (kind == WebSocketMessage::Kind::Text && !finishText(payload))
            return fail(WebSocketClose::invalidData, "text is not UTF-8");
          return Event{Event::Kind::Message, WebSocketMessage{kind, std::move(payload)}, {}};
        }
        // Control frames may arrive between fragments; their cases leave the assembly alone, so
        // the message carries on after them.
        assembling_ = true;
        assemblyKind_ = kind;
        assembly_ = std::move(payload);
        break;
      }
      case Opcode::Continuation: {
        if (!assembling_) break;
        // The header check bounds each frame by itself, so the sum needs its own limit: with a
        // maximum of 16 MiB, fragments of 10 and 7 MiB each pass but fail together.
        if (assembly_.size() + payload.size() > options_.maxMessage)
          return fail(WebSocketClose::tooBig, "message too big");
        assembly_.append(payload);
        if (frame.frame.fin) {
          assembling_ = false;
          std::string data = std::move(assembly_);
          // A moved-from string has unspecified contents, so it is emptied explicitly.
          assembly_.clear();
          if (assemblyKind_ == WebSocketMessage::Kind::Text && !finishText(data))
            return fail(WebSocketClose::invalidData, "text is not UTF-8");
          return Event{Event::Kind::Message, WebSocketMessage{assemblyKind_, std::move(data)}, {}};
        }
        break;
      }
      case Opcode::Ping:
        // The pong must carry the ping's own bytes, so the payload goes back unchanged for the
        // caller to send.
        return Event{Event::Kind::SendPong, {}, std::move(payload)};
      case Opcode::Pong:
        // Pongs are counted without an event; `next` goes straight on to the following frame.
        ++pongs_;
        break;
      case Opcode::Close: {
        // Echoed as it came, a malformed close would carry the fault back to its sender.
        if (payload.size() == 1) return fail(WebSocketClose::protocolError, "bad close frame");
        // An empty close frame is valid and has no code: it skips these checks and gives an empty
        // echo and reason.
        if (const std::optional<std::uint16_t> code = WebSocketClose::codeOf(payload)) {
          if (!WebSocketClose::maySend(*code)) return fail(WebSocketClose::protocolError, "bad close code");
          if (!base::text::isValidUtf8(std::string_view(payload).substr(2))) {
            return fail(WebSocketClose::invalidData, "close reason is not UTF-8");
          }
        }
        finished_ = true;
        // The echo is just the two status bytes; the reason travels separately. A payload of 0x03
        // 0xE8 "bye" gives the echo 0x03 0xE8 and the reason "bye".
        return Event{Event::Kind::Closed, {}, payload.substr(0, 2), 0, payload.size() > 2 ? payload.substr(2) : ""};
      }
    }
  }
  return std::nullopt;
}

}  // namespace varnel::http
