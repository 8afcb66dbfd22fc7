/*
 * Table-driven checks of the lenient member readers, each row parsed or built as a value and run
 * through them under a SCOPED_TRACE that names the failing row. The string table feeds the same
 * object to all the string readers so that their answers must agree, and the integer table covers
 * both the exact and the double route.
 */
#include "base/json/wire_json_members.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// Takes the value without checking isOk, so the text must be valid JSON.
WireJSON parsed(std::string_view text) { return WireJSON::parse(text).releaseValue(); }

// The two expectations differ on purpose: a missing member is nullopt in the first but an empty
// string in the second.
struct StringCase {
  const char* json;
  const char* key;
  std::optional<std::string> string;  // what stringMember and optionalStringMember give
  std::string trimmed;
};

TEST(WireJSONMembers, StringMembers) {
  // The nested row shows that lookup stays at the top level: the outer "s" is an object, so the
  // inner string is not found. The last three rows are not objects at all.
  const StringCase cases[] = {
      {R"({"s":"  a b \n"})", "s", "  a b \n", "a b"},
      {R"({"s":""})", "s", "", ""},
      {R"({"s":" \t\n"})", "s", " \t\n", ""},
      {R"({"s":"x"})", "t", std::nullopt, ""},
      {R"({"s":1})", "s", std::nullopt, ""},
      {R"({"s":null})", "s", std::nullopt, ""},
      {R"({"s":["x"]})", "s", std::nullopt, ""},
      {R"({"s":{"s":"x"}})", "s", std::nullopt, ""},
      {R"(["s"])", "s", std::nullopt, ""},
      {R"("s")", "s", std::nullopt, ""},
      {"null", "s", std::nullopt, ""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(std::string(c.json) + " " + c.key);
    const WireJSON object = parsed(c.json);
    // Points into object, which therefore has to stay alive through the checks below.
    const std::string* member = stringMember(object, c.key);
    // Wrapping the pointer in an optional keeps an empty string distinct from no string, which the
    // "" row relies on.
    EXPECT_EQ(member ? std::optional<std::string>(*member) : std::nullopt, c.string);
    // Compares addresses, not text, so both overloads must return the very string stored in the
    // object.
    EXPECT_EQ(stringMember(&object, c.key), member);
    EXPECT_EQ(optionalStringMember(object, c.key), c.string);
    EXPECT_EQ(trimmedStringMember(object, c.key), c.trimmed);
  }
  EXPECT_EQ(stringMember(static_cast<const WireJSON*>(nullptr), "s"), nullptr);
}

// Holds a built value rather than JSON text, because infinity and NaN have no JSON spelling.
struct IntegerCase {
  const char* name;
  WireJSON value;
  std::optional<std::int64_t> expected;
};

TEST(WireJSONMembers, TruncatedInteger) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  // Rows with a fraction, an exponent, "-0" or a magnitude past int64 carry no exact integer and
  // so test the truncation and range check; plain integers within range return their exact field.
  const std::vector<IntegerCase> cases = {
      {"integer", parsed("42"), 42},
      {"exact beyond a double", parsed("9007199254740993"), 9007199254740993},
      {"largest", parsed("9223372036854775807"), std::numeric_limits<std::int64_t>::max()},
      {"smallest", parsed("-9223372036854775808"), std::numeric_limits<std::int64_t>::min()},
      {"fraction", parsed("12.9"), 12},
      {"negative fraction truncates toward zero", parsed("-12.9"), -12},
      {"negative below one", parsed("-0.5"), 0},
      {"negative zero", parsed("-0"), 0},
      {"exponent", parsed("1e2"), 100},
      {"2^63 is past the range", parsed("9223372036854775808"), std::nullopt},
      {"large double", parsed("1e19"), std::nullopt},
      {"large negative double", parsed("-1e19"), std::nullopt},
      {"infinity", WireJSON::number(kInfinity), std::nullopt},
      {"negative infinity", WireJSON::number(-kInfinity), std::nullopt},
      {"NaN", WireJSON::number(std::nan("")), std::nullopt},
      {"numeric string", parsed(R"("12")"), std::nullopt},
      {"bool", parsed("true"), std::nullopt},
      {"null", parsed("null"), std::nullopt},
      {"object", parsed(R"({"n":1})"), std::nullopt},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(truncatedInteger(&c.value), c.expected);
  }
  // A null pointer is what a lookup gives for an absent member, so it has to read as nothing too.
  EXPECT_EQ(truncatedInteger(nullptr), std::nullopt);
}

}  // namespace
}  // namespace varnel::base
