#include "http/websocket/websocket_codec.h"

#include <gtest/gtest.h>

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
  for (std::size_t phase = 0; phase < 4; ++phase) {
    std::string data = "0123456789abcdefghijk";
    std::string expected = data;
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(expected[i] ^ mask[(phase + i) % 4]);
    WebSocketCodec::applyMask(data.data(), data.size(), mask, phase);
    EXPECT_EQ(data, expected);
  }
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
  for (const bool masked : {false, true}) {
    const std::optional<WebSocketCodec::Mask> m = masked ? std::optional(mask) : std::nullopt;
    const std::string wire = WebSocketCodec::encode(Opcode::Binary, big, true, m) +
                             WebSocketCodec::encode(Opcode::Text, "short", true, m) +
                             WebSocketCodec::encode(Opcode::Binary, std::string_view(big).substr(0, 100000), false, m) +
                             WebSocketCodec::encode(Opcode::Ping, "p", true, m) +
                             WebSocketCodec::encode(Opcode::Continuation, std::string_view(big).substr(100000), true, m) +
                             WebSocketCodec::encode(Opcode::Binary, second, true, m);
    for (const std::size_t step : {std::size_t{1000}, std::size_t{65536}, std::size_t{99991}, wire.size()}) {
      SCOPED_TRACE(std::to_string(step) + (masked ? " masked" : ""));
      WebSocketReader reader(WebSocketReader::Options{.server = masked});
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

TEST(WebSocketReader, CloseEchoesOnlyTheStatusCode) {
  struct Case {
    std::string payload;
    std::string echo;
  };
  const Case cases[] = {{std::string("\x03\xE8", 2) + "bye", std::string("\x03\xE8", 2)}, {"", ""}, {"\x01", "\x01"}};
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
