/*
 * Checks the frame layout byte by byte, the length limit at which decoding starts to succeed, and
 * a round trip, all with one shared session UUID.
 */
#include "node/wire/message/terminal_frame.h"

#include <gtest/gtest.h>

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

const base::Uuid kSession = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

TEST(TerminalFrame, PrefixIsTheUuidInTextOrder) {
  const std::vector<std::uint8_t> data = {'l', 's', '\r'};
  const std::vector<std::uint8_t> frame = TerminalFrame::encode(kSession, data);
  ASSERT_EQ(frame.size(), 19u);
  for (std::size_t i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    // The UUID's text runs 00, 11, 22 up to FF, so byte 3 must be 0x33 and byte 15 0xFF; any
    // reordering shows.
    EXPECT_EQ(frame[i], static_cast<std::uint8_t>(i * 0x11));
  }
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + 16, frame.end()), data);
}

TEST(TerminalFrame, DecodesByLength) {
  struct Case {
    const char* name;
    std::size_t size;
    bool decodes;
  };
  const Case cases[] = {
      {"empty", 0, false},
      {"one short of the prefix", 15, false},
      {"exactly the prefix", 16, true},
      {"prefix and bytes", 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> frame(kSession.bytes().begin(), kSession.bytes().end());
    // Cuts or pads the 16 UUID bytes: size 15 drops the last one, 4096 appends 4080 filler bytes.
    frame.resize(c.size, 0xE2);
    const auto decoded = TerminalFrame::decode(frame);
    ASSERT_EQ(decoded.has_value(), c.decodes);
    // Short rows stop here, as there is no value to read and c.size - 16 would wrap around.
    if (!decoded) continue;
    EXPECT_EQ(decoded->session, kSession);
    EXPECT_EQ(decoded->data.size(), c.size - 16);
  }
}

TEST(TerminalFrame, RoundTripsArbitraryBytes) {
  std::vector<std::uint8_t> data;
  // Covers each byte value once, including zero.
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<std::uint8_t>(i));
  const auto decoded = TerminalFrame::decode(TerminalFrame::encode(kSession, data));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, (TerminalFrame::Decoded{kSession, data}));
}

}  // namespace
}  // namespace varnel::wire
