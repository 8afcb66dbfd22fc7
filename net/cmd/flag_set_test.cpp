/*
 * Drives flag parsing and duration reading through tables of inputs and expected results. Parsing
 * stores what it reads in the flag set itself, so each parse case starts from a fresh set and then
 * reads the values back by name. The usage test only looks for fragments, so the layout of the
 * text stays free to change.
 */
#include "net/cmd/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::net {
namespace VARNEL_UNITY_ID {

FlagSet controlFlags() {
  FlagSet flags("control");
  flags.addString("dir", "", "상태 폴더");
  flags.addString("listen", ":8443", "듣는 주소");
  flags.addBool("json", "결과를 한 줄 JSON으로");
  flags.addDuration("keep", std::chrono::milliseconds(0), "열어 둔다");
  return flags;
}

TEST(FlagSet, ParseTable) {
  struct Case {
    std::vector<std::string> arguments;
    FlagSet::Outcome outcome;
    std::string dir;
    std::string listen;
    bool json;
    long long keepMs;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  // A string flag takes the next argument even when it looks like a flag: "--dir" "--json" gives
  // dir the text "--json" and leaves json false. "serve" and "-" end the flags and stay in rest
  // themselves, while "--" is dropped from it.
  const Case cases[] = {
      {{}, O::Parsed, "", ":8443", false, 0, {}},
      {{"--dir=/x", "--json"}, O::Parsed, "/x", ":8443", true, 0, {}},
      {{"-dir", "/x", "-listen=127.0.0.1:1"}, O::Parsed, "/x", "127.0.0.1:1", false, 0, {}},
      {{"--dir", "--json"}, O::Parsed, "--json", ":8443", false, 0, {}},
      {{"--json=false", "--keep=1m30s"}, O::Parsed, "", ":8443", false, 90'000, {}},
      {{"--keep", "250ms", "serve", "--dir=/y"}, O::Parsed, "", ":8443", false, 250, {"serve", "--dir=/y"}},
      {{"--json", "--", "--dir=/y"}, O::Parsed, "", ":8443", true, 0, {"--dir=/y"}},
      {{"-", "--dir=/y"}, O::Parsed, "", ":8443", false, 0, {"-", "--dir=/y"}},
      {{"--dir=a=b"}, O::Parsed, "a=b", ":8443", false, 0, {}},
      {{"--help"}, O::Help, "", ":8443", false, 0, {}},
      {{"-h"}, O::Help, "", ":8443", false, 0, {}},
      {{"--nope"}, O::Bad, "", ":8443", false, 0, {}},
      {{"--dir"}, O::Bad, "", ":8443", false, 0, {}},
      {{"--json=yes"}, O::Bad, "", ":8443", false, 0, {}},
      {{"--keep=5x"}, O::Bad, "", ":8443", false, 0, {}},
      {{"---dir=x"}, O::Bad, "", ":8443", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    FlagSet flags = controlFlags();
    auto parsed = flags.parse(c.arguments);
    EXPECT_EQ(parsed.outcome, c.outcome);
    // A bad parse promises only a complaint, so neither its wording nor the flag values are
    // checked.
    if (c.outcome == O::Bad) {
      EXPECT_FALSE(parsed.complaint.empty());
      continue;
    }
    EXPECT_EQ(flags.string("dir"), c.dir);
    EXPECT_EQ(flags.string("listen"), c.listen);
    EXPECT_EQ(flags.boolean("json"), c.json);
    EXPECT_EQ(flags.duration("keep").count(), c.keepMs);
    EXPECT_EQ(parsed.rest, c.rest);
  }
}

TEST(FlagSet, UsageListsEveryFlagWithItsDefault) {
  std::string usage = controlFlags().usage();
  for (const char* part : {"--dir", "--listen", "--json", "--keep", "상태 폴더", ":8443"}) {
    EXPECT_NE(usage.find(part), std::string::npos) << part;
  }
}

TEST(FlagSet, DurationTable) {
  struct Case {
    std::string text;
    long long ms;  // -1: refused
  };
  // "1h2m3s" is 3'600'000 + 120'000 + 3'000 = 3'723'000 ms. A bare "0" passes without a unit, a
  // bare "5" does not. "9999999h" would fit in 64-bit milliseconds but not in 64-bit nanoseconds,
  // and must be refused.
  const Case cases[] = {{"0", 0},         {"90s", 90'000}, {"2m", 120'000}, {"1h2m3s", 3'723'000},
                        {"1.5s", 1500},   {"300ms", 300},  {"", -1},        {"5", -1},
                        {"-1s", -1},      {"1d", -1},      {".s", -1},      {"9999999h", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseDuration(c.text);
    if (c.ms < 0) {
      EXPECT_FALSE(parsed.has_value());
    } else {
      // Ends the test on an empty result, which the next line would otherwise dereference.
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->count(), c.ms);
    }
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::net
