/*
 * Pins the relay frame format from both sides: hand-written bytes show each refusal, and the
 * output of makeFrame and makeOpenPayload shows the round trip. A frame is one kind byte, a
 * four-byte big-endian channel id and the payload; an OPEN payload is a two-byte length, the node
 * id and the hello. Error cases compare the whole message text, so rewording a decoder error
 * breaks them.
 */
#include "net/relay/frame.h"

#include <gtest/gtest.h>

namespace VARNEL_UNITY_ID {

using namespace varnel::net;

TEST(DecodeFrame, RefusesShortMessagesUnknownKindsAndChannelZero) {
  struct Case {
    std::string message;
    const char* error;
  };
  // Lengths are given explicitly because a literal holding \x00 would otherwise end at its first
  // zero byte. The first row is one byte short of the five-byte header.
  const Case cases[] = {
      {std::string("\x02\x00\x00\x01", 4), "프레임이 너무 짧아요"},
      {std::string("\x04\x00\x00\x00\x01", 5), "모르는 프레임 종류 4"},
      {std::string("\x00\x00\x00\x00\x01", 5), "모르는 프레임 종류 0"},
      // The kind is tested before the id.
      {std::string("\x04\x00\x00\x00\x00", 5), "모르는 프레임 종류 4"},
      {std::string("\x02\x00\x00\x00\x00", 5), "채널 0은 쓰지 않아요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto frame = decodeFrame(c.message);
    ASSERT_TRUE(frame.isError());
    EXPECT_EQ(frame.error().text(), c.error);
  }
}

TEST(DecodeFrame, ReadsBigEndianIdsAndSharesThePayload) {
  const std::string message = makeFrame(FrameKind::Close, 0x01020304, "busy");
  EXPECT_EQ(message, std::string("\x03\x01\x02\x03\x04" "busy", 9));
  auto frame = decodeFrame(message);
  ASSERT_TRUE(frame.isOk());
  EXPECT_EQ(frame.value().kind, FrameKind::Close);
  EXPECT_EQ(frame.value().channel, 0x01020304u);
  EXPECT_EQ(frame.value().payload, "busy");
  // Equal pointers, not just equal text: the payload is a view into `message`, which therefore has
  // to outlive `frame`.
  EXPECT_EQ(frame.value().payload.data(), message.data() + 5);

  std::string forwarded = makeFrame(FrameKind::Open, 7, "x");
  rewriteFrameHeader(forwarded, FrameKind::Data, 0xfffffffe);
  auto rewritten = decodeFrame(forwarded);
  ASSERT_TRUE(rewritten.isOk());
  EXPECT_EQ(rewritten.value().kind, FrameKind::Data);
  EXPECT_EQ(rewritten.value().channel, 0xfffffffeu);
  EXPECT_EQ(rewritten.value().payload, "x");
  EXPECT_TRUE(decodeFrame(makeFrame(FrameKind::Data, 1)).isOk());  // an empty payload
}

TEST(ParseOpenPayload, ChecksTheNodeIdLengthAndEncoding) {
  struct Case {
    std::string payload;
    const char* error;
  };
  // The second row has length 0 with a hello after it, the third claims five bytes where four
  // follow, and the last has the right length but bytes that cannot occur in UTF-8.
  const Case cases[] = {
      {std::string("\x00", 1), "OPEN 내용이 너무 짧아요"},
      {std::string("\x00\x00{}", 4), "OPEN의 노드 ID가 이상해요"},
      {std::string("\x00\x05" "abcd", 6), "OPEN의 노드 ID가 이상해요"},
      {std::string("\x00\x02\xff\xfe{}", 6), "OPEN의 노드 ID가 UTF-8이 아니에요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto open = parseOpenPayload(c.payload);
    ASSERT_TRUE(open.isError());
    EXPECT_EQ(open.error().text(), c.error);
  }
  // This id has 4 characters but 8 bytes, so a length counted in characters would cut it short.
  const std::string payload = makeOpenPayload("노드-1", R"({"v":1})");
  auto open = parseOpenPayload(payload);
  ASSERT_TRUE(open.isOk());
  EXPECT_EQ(open.value().nodeId, "노드-1");
  EXPECT_EQ(open.value().hello, R"({"v":1})");
  // A node id and nothing after it parses; the node then refuses the empty hello.
  auto bare = parseOpenPayload(makeOpenPayload("n", ""));
  ASSERT_TRUE(bare.isOk());
  EXPECT_EQ(bare.value().hello, "");
}

}  // namespace VARNEL_UNITY_ID
