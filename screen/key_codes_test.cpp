#include "screen/key_codes.h"

#include <gtest/gtest.h>

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;

TEST(KeyCodes, MapsWebCodesToLinuxKeys) {
  struct Case {
    const char* code;
    std::optional<std::uint16_t> expected;
  } cases[] = {
      {"KeyA", 30},
      {"KeyZ", 44},
      {"Keya", std::nullopt},
      {"Digit0", 11},
      {"Digit1", 2},
      {"Digit07", 8},
      {"Digit10", std::nullopt},
      {"F1", 59},
      {"F+1", 59},
      {"F10", 68},
      {"F11", 87},
      {"F12", 88},
      {"F13", 183},
      {"F24", 194},
      {"F0", std::nullopt},
      {"F25", std::nullopt},
      {"ArrowLeft", 105},
      {"NumLock", 69},
      {"OSLeft", 125},
      {"MetaLeft", 125},
      {"Enter", 28},
      {"NumpadEnter", 96},
      {"Fn", std::nullopt},
      {"Power", std::nullopt},
      {"NumpadParenLeft", std::nullopt},
      {"Lang3", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(keyCodeToLinux(c.code), c.expected);
  }
  EXPECT_TRUE(isModifierKey("ShiftLeft"));
  EXPECT_TRUE(isModifierKey("Fn"));
  EXPECT_FALSE(isModifierKey("KeyA"));
}

}  // namespace VARNEL_UNITY_ID
