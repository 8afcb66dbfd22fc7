#include "http/websocket/websocket_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace varnel::http {
namespace VARNEL_UNITY_ID {

using Opcode = WebSocketCodec::Opcode;
using Kind = WebSocketReader::Event::Kind;

TEST(WebSocketCodec, AcceptKeyOfTheRfcExample) {
  EXPECT_EQ(WebSocketCodec::acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketCodec, HeaderSizes) {
  struct Case {
    std::size_t payload;
    bool masked;
    std::size_t header;
  };
  const Case cases[] = {{0, false, 2},     {125, false, 2},    {126, false, 4},  {65535, false, 4},
                        {65536, false, 10}, {125, true, 6},     {126, true, 8},   {65536, true, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.payload) + (c.masked ? " masked" : ""));
    std::optional<WebSocketCodec::Mask> mask;
    if (c.masked) mask = WebSocketCodec::Mask{1, 2, 3, 4};
    const std::string payload(c.payload, 'p');
    const std::string frame = WebSocketCodec::encode(Opcode::Binary, payload, true, mask);
    EXPECT_EQ(frame.size(), c.header + c.payload);
    auto decoded = WebSocketCodec::decode(frame, 0);
    ASSERT_TRUE(decoded.isOk());
    ASSERT_TRUE(decoded.value().has_value());
    EXPECT_EQ(decoded.value()->size, frame.size());
    EXPECT_EQ(decoded.value()->frame.payload, payload);
    EXPECT_TRUE(decoded.value()->frame.fin);
    // Every shorter prefix asks for more.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, c.header - 1, frame.size() - 1}) {
      if (cut >= frame.size()) continue;
      auto partial = WebSocketCodec::decode(std::string_view(frame).substr(0, cut), 0);
      ASSERT_TRUE(partial.isOk());
      EXPECT_FALSE(partial.value().has_value());
    }
  }
}

TEST(WebSocketCodec, MaskingAtAnyPhaseMatchesBytewise) {
  const WebSocketCodec::Mask mask{0x11, 0x22, 0x33, 0x44};
  // Lengths that end in each of the wide and the short steps.
  for (const std::size_t size : {std::size_t{21}, std::size_t{85}, std::size_t{200}}) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      std::string data;
      for (std::size_t i = 0; i < size; ++i) data += static_cast<char>("0123456789abcdefghijk"[i % 21] + i / 21);
      std::string expected = data;
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ mask[(phase + i) % 4]);
      WebSocketCodec::applyMask(data.data(), data.size(), mask, phase);
      EXPECT_EQ(data, expected) << size << " at phase " << phase;
    }
  }
  // A masked frame's payload over several slices is the payload masked byte by byte.
  std::string payload(3 * WebSocketCodec::kMaskSlice + 7, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i % 251);
  const std::string frame = WebSocketCodec::encode(Opcode::Binary, payload, true, mask);
  ASSERT_EQ(frame.size(), 8 + payload.size());
  std::string expected = payload;
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ mask[i % 4]);
  EXPECT_TRUE(frame.substr(8) == expected);
}

TEST(WebSocketCodec, DecodeFaults) {
  auto unknown = WebSocketCodec::decode(std::string("\x83\x00", 2), 0);
  ASSERT_TRUE(unknown.isError());
  EXPECT_EQ(unknown.error(), (WebSocketError{WebSocketError::Kind::ProtocolError, "알 수 없는 opcode 3"}));
  // 16777217 announced: refused before any payload is there.
  const std::string tooLong("\x82\x7F\x00\x00\x00\x00\x01\x00\x00\x01", 10);
  auto large = WebSocketCodec::decode(tooLong, 0);
  ASSERT_TRUE(large.isError());
  EXPECT_EQ(large.error().kind, WebSocketError::Kind::TooLarge);
}

std::vector<WebSocketReader::Event> drain(WebSocketReader& reader) {
  std::vector<WebSocketReader::Event> events;
  while (auto event = reader.next()) events.push_back(std::move(*event));
  return events;
}

TEST(WebSocketReader, FrameSplitAcrossReadsAndTwoInOne) {
  const std::string one = WebSocketCodec::encode(Opcode::Text, "first", true, WebSocketCodec::Mask{9, 8, 7, 6});
  const std::string two = WebSocketCodec::encode(Opcode::Binary, "second", true, std::nullopt);
  WebSocketReader reader;
  reader.append(one.substr(0, 3));
  EXPECT_TRUE(drain(reader).empty());
  reader.append(one.substr(3) + two);
  const auto events = drain(reader);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, WebSocketMessage::text("first"));
  EXPECT_EQ(events[1].message, WebSocketMessage::binary("second"));
}

TEST(WebSocketReader, FragmentsWithAPingInBetween) {
  WebSocketReader reader;
  reader.append(WebSocketCodec::encode(Opcode::Continuation, "stray", true, std::nullopt));  // ignored
  reader.append(WebSocketCodec::encode(Opcode::Text, "Hel", false, std::nullopt));
  reader.append(WebSocketCodec::encode(Opcode::Ping, "p!", true, std::nullopt));
  reader.append(WebSocketCodec::encode(Opcode::Continuation, "lo ", false, std::nullopt));
  reader.append(WebSocketCodec::encode(Opcode::Pong, "", true, std::nullopt));
  reader.append(WebSocketCodec::encode(Opcode::Continuation, "you", true, std::nullopt));
  const auto events = drain(reader);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::SendPong);
  EXPECT_EQ(events[0].payload, "p!");
  EXPECT_EQ(events[1].kind, Kind::Message);
  EXPECT_EQ(events[1].message, WebSocketMessage::text("Hello you"));
}

// Long frames are received straight into their message: cut at any read size, masked or
// not, fragmented with a ping between the pieces and followed by short frames in the same
// read, the messages come out whole, in order, and the limits and checks still hold.
TEST(WebSocketReader, LongFramesArriveWholeAtEveryReadSize) {
  const WebSocketCodec::Mask mask{9, 8, 7, 6};
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 251);
  const std::string second(WebSocketReader::kDirectFrom + 1, 'q');
  for (const bool masked : {false, true}) for (const bool whole : {false, true}) {
    const std::optional<WebSocketCodec::Mask> m = masked ? std::optional(mask) : std::nullopt;
    const std::string wire = WebSocketCodec::encode(Opcode::Binary, big, true, m) +
                             WebSocketCodec::encode(Opcode::Text, "short", true, m) +
                             WebSocketCodec::encode(Opcode::Binary, std::string_view(big).substr(0, 100000), false, m) +
                             WebSocketCodec::encode(Opcode::Ping, "p", true, m) +
                             WebSocketCodec::encode(Opcode::Continuation, std::string_view(big).substr(100000), true, m) +
                             WebSocketCodec::encode(Opcode::Binary, second, true, m);
    for (const std::size_t step : {std::size_t{1000}, std::size_t{65536}, std::size_t{99991}, wire.size()}) {
      SCOPED_TRACE(std::to_string(step) + (masked ? " masked" : "") + (whole ? " whole" : ""));
      WebSocketReader reader(WebSocketReader::Options{.server = masked, .reserveWhole = whole});
      std::vector<std::string> events;
      for (std::size_t at = 0; at < wire.size(); at += step) {
        reader.append(std::string_view(wire).substr(at, step));
        EXPECT_LE(reader.heldBytes(), big.size() + step);
        while (auto event = reader.next()) {
          ASSERT_NE(event->kind, Kind::Failed) << event->payload;
          events.push_back(event->kind == Kind::SendPong ? "ping " + event->payload : event->message.data);
        }
      }
      ASSERT_EQ(events.size(), 5u);
      EXPECT_TRUE(events[0] == big);
      EXPECT_EQ(events[1], "short");
      EXPECT_EQ(events[2], "ping p");
      EXPECT_TRUE(events[3] == big);
      EXPECT_TRUE(events[4] == second);
      EXPECT_EQ(reader.heldBytes(), 0u);
    }
  }
  // A long frame over the maximum fails at its header; a long unmasked one fails the server
  // side once it is in, as a short one does.
  WebSocketReader capped(WebSocketReader::Options{.maxMessage = 100000});
  capped.append(WebSocketCodec::encode(Opcode::Binary, big, true, std::nullopt).substr(0, 20));
  auto tooBig = capped.next();
  ASSERT_TRUE(tooBig.has_value());
  EXPECT_EQ(tooBig->kind, Kind::Failed);
  EXPECT_EQ(tooBig->code, WebSocketClose::tooBig);
  WebSocketReader strict(WebSocketReader::Options{.server = true});
  strict.append(WebSocketCodec::encode(Opcode::Binary, big, true, std::nullopt));
  auto unmasked = strict.next();
  ASSERT_TRUE(unmasked.has_value());
  EXPECT_EQ(unmasked->kind, Kind::Failed);
  EXPECT_EQ(unmasked->code, WebSocketClose::protocolError);
}

// A header announcing a long frame reserves nothing by itself from a peer not known yet: the
// room grows with the bytes that came, at most twice them and never past the frame. A known
// peer's frame gets its whole room at the header, and the room goes with the message.
TEST(WebSocketReader, RoomForALongFrameFollowsTheBytesUnlessThePeerIsKnown) {
  const std::size_t announced = WebSocketCodec::maxPayload;
  std::string header;
  WebSocketCodec::appendHeader(header, Opcode::Binary, announced, true, WebSocketCodec::Mask{1, 2, 3, 4});
  const std::string piece(WebSocketReader::kDirectFrom, 'z');
  WebSocketReader stranger(WebSocketReader::Options{.server = true});
  stranger.append(header + piece);
  EXPECT_FALSE(stranger.next().has_value());
  EXPECT_GE(stranger.directRoom(), piece.size());
  EXPECT_LE(stranger.directRoom(), 4 * piece.size());
  std::size_t sent = piece.size();
  for (int i = 0; i < 40; ++i, sent += piece.size()) {
    stranger.append(piece);
    EXPECT_LE(stranger.directRoom(), std::max<std::size_t>(2 * sent + 2 * piece.size(), 4 * piece.size()));
  }
  EXPECT_LE(stranger.directRoom(), announced);
  // A stranger's frame that ends exactly at its length fills a room no larger than itself.
  std::string tail(announced - sent, 'z');
  stranger.append(tail);
  EXPECT_LE(stranger.directRoom(), announced);
  auto event = stranger.next();
  ASSERT_TRUE(event.has_value());
  ASSERT_EQ(event->kind, Kind::Message);
  EXPECT_EQ(event->message.data.size(), announced);
  EXPECT_EQ(stranger.directRoom(), 0u);

  // One that logged in meanwhile gets the rest of its frame's room at once.
  WebSocketReader known(WebSocketReader::Options{.server = true});
  known.append(header + piece);
  EXPECT_FALSE(known.next().has_value());
  known.setReserveWhole(true);
  known.append(piece);
  EXPECT_GE(known.directRoom(), announced);
  WebSocketReader dialed(WebSocketReader::Options{.reserveWhole = true});
  dialed.append(header + piece);
  EXPECT_FALSE(dialed.next().has_value());
  EXPECT_GE(dialed.directRoom(), announced);
}

// With a piece size, a binary message sent as one long frame comes out in pieces of that
// size as its bytes arrive (the last no longer, never empty), masked or not, at any read
// size; a frame of exactly whole pieces ends on a full one. Text, fragmented messages and
// short frames around them still come whole and in order.
TEST(WebSocketReader, LongBinaryFramesComeInPiecesAsTheyArrive) {
  constexpr std::size_t kPiece = 100000;
  std::string big(350001, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 509);
  const std::string exact(3 * kPiece, 'e');
  const std::string text(WebSocketReader::kDirectFrom + 5, 't');
  for (const bool masked : {false, true}) {
    const std::optional<WebSocketCodec::Mask> m = masked ? std::optional(WebSocketCodec::Mask{3, 1, 4, 1}) : std::nullopt;
    const std::string wire = WebSocketCodec::encode(Opcode::Binary, big, true, m) +
                             WebSocketCodec::encode(Opcode::Text, "short", true, m) +
                             WebSocketCodec::encode(Opcode::Binary, exact, true, m) +
                             WebSocketCodec::encode(Opcode::Text, text, true, m) +
                             WebSocketCodec::encode(Opcode::Binary, std::string_view(big).substr(0, 80000), false, m) +
                             WebSocketCodec::encode(Opcode::Continuation, std::string_view(big).substr(80000), true, m);
    for (const std::size_t step : {std::size_t{777}, std::size_t{65536}, std::size_t{kPiece}, wire.size()}) {
      SCOPED_TRACE(std::to_string(step) + (masked ? " masked" : ""));
      WebSocketReader reader(WebSocketReader::Options{.reserveWhole = true, .pieceSize = kPiece});
      struct Out {
        std::string data;
        std::vector<std::size_t> pieces;  // sizes, for messages that came in pieces
        bool done = false;
      };
      std::vector<Out> out;
      for (std::size_t at = 0; at < wire.size(); at += step) {
        reader.append(std::string_view(wire).substr(at, step));
        while (auto event = reader.next()) {
          if (out.empty() || out.back().done) out.emplace_back();
          if (event->kind == Kind::Piece) {
            out.back().data.append(event->piece);
            out.back().pieces.push_back(event->piece.size());
            out.back().done = event->last;
          } else {
            ASSERT_EQ(event->kind, Kind::Message) << event->payload;
            ASSERT_TRUE(out.back().pieces.empty());
            out.back().data = event->message.data;
            out.back().done = true;
          }
        }
      }
      ASSERT_EQ(out.size(), 5u);
      // A frame already whole in the reader's buffer may come whole: pieces only promise
      // that nothing waits for bytes not yet read.
      const bool cut = step < kPiece;
      EXPECT_TRUE(out[0].data == big);
      if (cut || !out[0].pieces.empty()) {
        EXPECT_EQ(out[0].pieces, (std::vector<std::size_t>{kPiece, kPiece, kPiece, 50001}));
      }
      EXPECT_EQ(out[1].data, "short");
      EXPECT_TRUE(out[2].data == exact);
      if (cut || !out[2].pieces.empty()) {
        EXPECT_EQ(out[2].pieces, (std::vector<std::size_t>{kPiece, kPiece, kPiece}));
      }
      EXPECT_TRUE(out[3].data == text);
      EXPECT_TRUE(out[3].pieces.empty());
      EXPECT_TRUE(out[4].data == big);
      EXPECT_TRUE(out[4].pieces.empty());
      EXPECT_EQ(reader.heldBytes(), 0u);
    }
  }
}

TEST(WebSocketReader, CloseEchoesOnlyTheStatusCode) {
  struct Case {
    std::string payload;
    std::string echo;
  };
  const Case cases[] = {{std::string("\x03\xE8", 2) + "bye", std::string("\x03\xE8", 2)}, {"", ""}};
  for (const Case& c : cases) {
    WebSocketReader reader;
    reader.append(WebSocketCodec::encode(Opcode::Close, c.payload, true, std::nullopt));
    reader.append(WebSocketCodec::encode(Opcode::Text, "after", true, std::nullopt));
    const auto events = drain(reader);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, Kind::Closed);
    EXPECT_EQ(events[0].payload, c.echo);
    EXPECT_TRUE(reader.finished());
  }
}

// A close that breaks the protocol is not echoed back to its sender: it fails, on either side.
TEST(WebSocketReader, MalformedClosesFail) {
  struct Case {
    const char* name;
    std::string payload;
    std::uint16_t code;  // 0: a close echoed
  };
  const Case cases[] = {
      {"one byte", "\x03", WebSocketClose::protocolError},
      {"1005", std::string("\x03\xED", 2), WebSocketClose::protocolError},
      {"1006", std::string("\x03\xEE", 2), WebSocketClose::protocolError},
      {"999", std::string("\x03\xE7", 2), WebSocketClose::protocolError},
      {"2000", std::string("\x07\xD0", 2), WebSocketClose::protocolError},
      {"reason not UTF-8", std::string("\x03\xE8", 2) + "a\xff", WebSocketClose::invalidData},
      {"reason cut inside a character", std::string("\x03\xE8", 2) + "\xed\x95", WebSocketClose::invalidData},
      {"1000 with a Korean reason", std::string("\x03\xE8", 2) + "\xed\x95\x9c", 0},
      {"4000", std::string("\x0F\xA0", 2), 0},
      {"1011", std::string("\x03\xF3", 2), 0},
  };
  for (const Case& c : cases) {
    for (bool server : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (server ? " read by a server" : " read by a client"));
      WebSocketReader reader({.server = server});
      const auto mask = server ? std::optional(WebSocketCodec::Mask{1, 2, 3, 4}) : std::nullopt;
      reader.append(WebSocketCodec::encode(Opcode::Close, c.payload, true, mask));
      const auto events = drain(reader);
      ASSERT_EQ(events.size(), 1u);
      if (c.code == 0) {
        EXPECT_EQ(events[0].kind, Kind::Closed);
        EXPECT_EQ(events[0].payload, c.payload.substr(0, 2));
      } else {
        EXPECT_EQ(events[0].kind, Kind::Failed);
        EXPECT_EQ(events[0].code, c.code);
      }
      EXPECT_TRUE(reader.finished());
    }
  }
}

TEST(WebSocketReader, InvalidUtf8TextIsRepaired) {
  WebSocketReader reader;
  reader.append(WebSocketCodec::encode(Opcode::Text, "a\xff" "b", true, std::nullopt));
  const auto events = drain(reader);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message.data, "a\xEF\xBF\xBD" "b");
}

TEST(WebSocketReader, FaultsEndTheConnection) {
  WebSocketReader opcode;
  opcode.append(std::string("\x83\x00", 2));
  auto events = drain(opcode);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Failed);

  // A message reassembled past 16 MiB.
  WebSocketReader big;
  const std::string half(WebSocketCodec::maxPayload / 2 + 1, 'x');
  big.append(WebSocketCodec::encode(Opcode::Binary, half, false, std::nullopt));
  big.append(WebSocketCodec::encode(Opcode::Continuation, half, true, std::nullopt));
  events = drain(big);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Failed);
}

}  // namespace
}  // namespace varnel::http
