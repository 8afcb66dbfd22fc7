#include "screen/options.h"

#include <gtest/gtest.h>

#include <map>

namespace VARNEL_UNITY_ID {

using namespace varnel::screen;

EnvironmentLookup fakeEnvironment(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Options, CommandWordsAndValues) {
  auto env = fakeEnvironment({});
  EXPECT_EQ(parseOptions({}, env).command, "serve");
  Options piped = parseOptions({"--pipe", "info"}, env);
  EXPECT_EQ(piped.command, "serve");
  EXPECT_EQ(piped.pipe, "info");
  Options logless = parseOptions({"info", "--log"}, env);
  EXPECT_EQ(logless.command, "info");
  EXPECT_FALSE(logless.log.has_value());
  EXPECT_EQ(parseOptions({"-V"}, env).command, "version");
  EXPECT_EQ(parseOptions({"serve", "--version"}, env).command, "version");
  EXPECT_EQ(parseOptions({"--bogus", "info"}, env).command, "info");
  EXPECT_EQ(parseOptions({""}, env).command, "");
  EXPECT_EQ(parseOptions({"--min-qp", "60"}, env).minQp, 60u);
  EXPECT_EQ(parseOptions({"--seconds", "x"}, env).seconds, 6u);
  EXPECT_EQ(parseOptions({"--seconds", "+9"}, env).seconds, 9u);
  EXPECT_EQ(parseOptions({"--encoder"}, env).encoder, "");
}

TEST(Options, EnvironmentSwitches) {
  struct Case {
    std::string variable, value;
    std::function<bool(const Options&)> check;
  } cases[] = {
      {"VARNEL_SCREEN_MIN_QP", "51", [](auto& o) { return o.minQp == 51u; }},
      {"VARNEL_SCREEN_MIN_QP", "52", [](auto& o) { return !o.minQp; }},
      {"VARNEL_SCREEN_MIN_QP", "-1", [](auto& o) { return !o.minQp; }},
      {"VARNEL_SCREEN_MIN_QP", "abc", [](auto& o) { return !o.minQp; }},
      {"VARNEL_SCREEN_SERVICE", "TRUE", [](auto& o) { return o.privileged; }},
      {"VARNEL_SCREEN_SERVICE", "yes", [](auto& o) { return !o.privileged; }},
      {"VARNEL_SCREEN_ENCODER", "HW", [](auto& o) { return o.encoder == "auto"; }},
      {"VARNEL_SCREEN_ENCODER", "sw", [](auto& o) { return o.encoder == "sw"; }},
      {"VARNEL_SCREEN_TEST_SWALLOW", "  ", [](auto& o) { return !o.testSwallow; }},
      {"VARNEL_SCREEN_TEST_FOREIGN", " Va ", [](auto& o) { return o.testForeign == " Va "; }},
      {"VARNEL_SCREEN_ENCODER", "s\xFFw", [](auto& o) { return o.encoder == "auto"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    EXPECT_TRUE(c.check(parseOptions({}, fakeEnvironment({{c.variable, c.value}}))));
  }
  // The command line wins over the environment.
  EXPECT_EQ(
      parseOptions({"--encoder", "hw"}, fakeEnvironment({{"VARNEL_SCREEN_ENCODER", "sw"}})).encoder,
      "hw");
}

}  // namespace VARNEL_UNITY_ID
