/*
 * Pins down the JSON form of the usage record: which members are written, which input is accepted,
 * and what equality takes into account. The writing test compares exact text, and the reading
 * table looks just at success or failure.
 */
#include "node/wire/state/wire_usage.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

const base::Date kReset = base::Date::fromMilliseconds(1700000000000);

TEST(WireUsage, WritesOnlyPresentWindows) {
  // An empty optional leaves no key behind, but the empty models list is still written as [].
  const WireUsage weekOnly{.week = WireLimit{.usedPercent = 40}};
  EXPECT_EQ(MUST(encodeWire(weekOnly)), R"({"models":[],"week":{"usedPercent":40}})");

  const WireUsage full{.session = WireLimit{.usedPercent = 5, .resetsAt = kReset},
                       .week = WireLimit{.usedPercent = 40},
                       .models = {{.name = "Opus", .limit = {.usedPercent = 7}}},
                       .checkedAt = base::Date::fromMilliseconds(1500)};
  // Dates are written as whole milliseconds, 1500 for checkedAt, and keys in alphabetical order.
  // The week has no reset time, so its object holds the percentage alone.
  EXPECT_EQ(MUST(encodeWire(full)),
            R"({"checkedAt":1500,"models":[{"limit":{"usedPercent":7},"name":"Opus"}],)"
            R"("session":{"resetsAt":1700000000000,"usedPercent":5},"week":{"usedPercent":40}})");
  EXPECT_EQ(decodeWire<WireUsage>(MUST(encodeWire(full))).value(), full);
}

TEST(WireUsage, Reading) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // The rows separate absent from wrong: null is fine for an optional member but not for "models",
  // unknown keys pass, and 12 is read where 12.5 and "12" fail.
  const Case cases[] = {
      {"models only", R"({"models":[]})", true},
      {"nulls read as absent", R"({"models":[],"session":null,"week":null,"checkedAt":null})", true},
      {"unknown keys ignored", R"({"models":[],"extra":{"a":1}})", true},
      {"models missing", R"({"week":{"usedPercent":1}})", false},
      {"models null", R"({"models":null})", false},
      {"whole percent", R"({"models":[],"week":{"usedPercent":12}})", true},
      {"fractional percent", R"({"models":[],"week":{"usedPercent":12.5}})", false},
      {"percent missing", R"({"models":[],"week":{"resetsAt":1}})", false},
      {"percent a string", R"({"models":[],"week":{"usedPercent":"12"}})", false},
      {"model without limit", R"({"models":[{"name":"Opus"}]})", false},
      {"model without name", R"({"models":[{"limit":{"usedPercent":1}}]})", false},
      {"date a string", R"({"models":[],"checkedAt":"2023-11-14T22:13:20Z"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WireUsage>(c.json).isOk(), c.ok);
  }
}

TEST(WireUsage, DecodedWithoutOptionalsEqualsConstructed) {
  const auto decoded =
      decodeWire<WireUsage>(R"({"models":[{"name":"Opus","limit":{"usedPercent":3}}]})");
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ(decoded.value(), (WireUsage{.models = {{.name = "Opus", .limit = {.usedPercent = 3}}}}));
}

TEST(WireUsage, EqualityIsOrderAndResetSensitive) {
  const WireUsage::Model a{.name = "A", .limit = {.usedPercent = 1}};
  const WireUsage::Model b{.name = "B", .limit = {.usedPercent = 1}};
  // Both models have the same percentage, so names and order alone tell the lists apart.
  EXPECT_NE((WireUsage{.models = {a, b}}), (WireUsage{.models = {b, a}}));
  EXPECT_NE((WireLimit{.usedPercent = 1}), (WireLimit{.usedPercent = 1, .resetsAt = kReset}));
}

}  // namespace
}  // namespace varnel::wire
