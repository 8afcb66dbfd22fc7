#include "node/core/power/josa.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

TEST(Josa, ParticleFollowsTheLastCharactersReading) {
  struct Case {
    const char* word;
    std::optional<bool> consonant;
    const char* object;
    const char* with;
  } cases[] = {
      {"우리집", true, "을", "과"},     {"사무실 PC", false, "를", "와"},
      {"pc", std::nullopt, "을(를)", "과(와)"}, {"서버", false, "를", "와"},
      {"NAS-1", true, "을", "과"},      {"랩탑 2", false, "를", "와"},
      {"SERVER", true, "을", "과"},     {"집 \t ", true, "을", "과"},
      {"", std::nullopt, "을(를)", "과(와)"},   {"집\n", std::nullopt, "을(를)", "과(와)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(Josa::endsWithConsonant(c.word), c.consonant);
    EXPECT_EQ(Josa::objectParticle(c.word), c.object);
    EXPECT_EQ(Josa::withParticle(c.word), c.with);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::core
