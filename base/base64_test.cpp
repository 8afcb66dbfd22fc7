/*
 * Pins the standard and URL-safe base64 functions to exact text, then checks what the decoders
 * refuse. A fixed table is run in both directions, longer inputs go through encode and decode, and
 * two tables of malformed text must each give an empty optional, not a partly decoded result.
 * Cases run under a trace of their text, size or name, so a failure shows which one broke.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// `url` carries no padding, so it can differ from `standard` even where the alphabets agree: "f"
// gives "Zg==" and "Zg".
struct Vector {
  std::string bytes;
  std::string standard;
  std::string url;
};

// The test vectors of RFC 4648, and bytes that differ between the alphabets.
const std::vector<Vector> kVectors = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xFB\xFF", "+/8=", "-_8"},
    {std::string("\0\0\0", 3), "AAAA", "AAAA"},
    {"한", "7ZWc", "7ZWc"},
};

TEST(Base64, KnownVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.standard);
    EXPECT_EQ(base64Encode(v.bytes), v.standard);
    EXPECT_EQ(base64Decode(v.standard), v.bytes);
    EXPECT_EQ(base64UrlEncode(v.bytes), v.url);
    EXPECT_EQ(base64UrlDecode(v.url), v.bytes);
  }
}

TEST(Base64, EveryByteValueRoundTrips) {
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  const std::string bytes(all.begin(), all.end());
  // 37 leaves 1 when divided by 3, so the sizes 0, 37, 74 end in a full group, one spare byte and
  // two spare bytes in turn, which exercises each padding form.
  for (std::size_t size = 0; size <= bytes.size(); size += 37) {
    SCOPED_TRACE(size);
    const std::string part = bytes.substr(0, size);
    EXPECT_EQ(base64Decode(base64Encode(part)), part);
    EXPECT_EQ(base64UrlDecode(base64UrlEncode(part)), part);
  }
  // The span and string overloads must agree on the same 256 bytes.
  EXPECT_EQ(base64Encode(std::span<const std::uint8_t>(all)), base64Encode(bytes));
  EXPECT_EQ(base64UrlEncode(std::span<const std::uint8_t>(all)), base64UrlEncode(bytes));
}

TEST(Base64, StrictDecodeRefuses) {
  struct Case {
    const char* name;
    std::string text;
  };
  // In "Zh==" the h stands for 33, binary 100001. One byte needs only its top two bits, so the low
  // four must be zero; accepting them would give "f" a second spelling beside "Zg==".
  const std::vector<Case> cases = {
      {"padding missing", "Zg"},
      {"padding short", "Zg="},
      {"length not a multiple of four", "Zm9vYg="},
      {"one character", "Z"},
      {"leading space", " Zg=="},
      {"space inside", "Zm9v YmFy"},
      {"line break inside", "Zm9v\nYmFy"},
      {"trailing line break", "Zg==\n"},
      {"tab", "Zm9v\tYmFy"},
      {"url-safe characters", "-_8="},
      {"character outside the alphabet", "Zm9*"},
      {"non-ascii", "Zm9\xC3\xA9"},
      {"nul", std::string("Zm9\0", 4)},
      {"three padding characters", "Z==="},
      {"only padding", "===="},
      {"padding in the middle", "Zg==Zg=="},
      {"padding before data", "=Zg="},
      {"extra padding after full group", "Zm9v===="},
      {"non-zero bits after one byte", "Zh=="},
      {"non-zero bits after two bytes", "Zm9="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64Decode(c.text), std::nullopt);
  }
}

TEST(Base64, StrictUrlDecodeRefuses) {
  struct Case {
    const char* name;
    std::string text;
  };
  // With no padding, the length alone shows a cut: the fifth character of "Zm9vY" brings six bits,
  // too few for a byte.
  const std::vector<Case> cases = {
      {"padding", "Zg=="},
      {"single padding", "Zm8="},
      {"standard characters", "+/8"},
      {"length one past a group", "Zm9vY"},
      {"one character", "Z"},
      {"space", "Zm 9v"},
      {"line break", "Zm9v\n"},
      {"non-zero bits after one byte", "Zh"},
      {"non-zero bits after two bytes", "Zm9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base64UrlDecode(c.text), std::nullopt);
  }
}

}  // namespace
}  // namespace varnel::base
