/*
 * Checks a JSON value type through its public calls: reads that don't fit the case held, equality,
 * conversion to integers, and building objects and lists step by step. Some inputs are JSON text
 * run through one helper, so these tests also rely on the parser.
 */
#include "base/json/wire_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// The result is not checked for an error first, so pass only text that the parser accepts.
WireJSON parsed(std::string_view text) { return WireJSON::parse(text).releaseValue(); }

TEST(WireJSON, AccessorsGiveNothingForOtherCases) {
  const WireJSON text = WireJSON::string("a");
  const WireJSON list = parsed("[1]");
  EXPECT_EQ(text["a"], nullptr);
  // A key finds object members only; "0" is not taken as a list position.
  EXPECT_EQ(list["0"], nullptr);
  EXPECT_EQ(WireJSON::boolean(true).numberValue(), std::nullopt);
  EXPECT_EQ(WireJSON::integer(1).boolValue(), std::nullopt);
  EXPECT_EQ(WireJSON().stringValue(), nullptr);
  EXPECT_EQ(text.arrayValue(), nullptr);
  EXPECT_EQ(list.objectValue(), nullptr);
  EXPECT_EQ(parsed(R"({"a":1})")["b"], nullptr);
}

struct EqualityCase {
  const char* a;
  const char* b;
  bool equal;
};

TEST(WireJSON, Equality) {
  // 9007199254740993 is 2^53 + 1, which no double can hold; it rounds to 2^53, hence the equal
  // pair.
  const EqualityCase cases[] = {
      {"1", "true", false},  // cases never mix
      {"0", "false", false},
      {"null", "null", true},
      {"\"\"", "null", false},
      {"-0", "0", true},  // numbers compare as doubles
      {"1", "1.0", true},
      {"100", "1e2", true},
      {"9007199254740993", "9007199254740992", true},  // equal as doubles
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {R"({"a":1,"b":[2]})", R"({"b":[2],"a":1})", true},  // member order is not compared
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":1,"c":2})", R"({"a":1,"b":2})", false},
      {R"({"a":{"x":null}})", R"({"a":{"x":false}})", false},
      {"\"e\\u0301\"", "\"\\u00e9\"", false},  // no normalisation
  };
  for (const EqualityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
    // Both orders, since a comparison that walks only the left side's members would miss the extra
    // "b" in one direction.
    EXPECT_EQ(parsed(c.a) == parsed(c.b), c.equal);
    EXPECT_EQ(parsed(c.b) == parsed(c.a), c.equal);
  }
}

TEST(WireJSON, IntegerValueNeedsAnIntegralNumberInRange) {
  EXPECT_EQ(WireJSON::number(12.0).integerValue(), 12);
  EXPECT_EQ(WireJSON::number(12.5).integerValue(), std::nullopt);
  // 2^63, one past the largest int64, must be refused; -2^63 below is exactly the smallest and is
  // kept.
  EXPECT_EQ(WireJSON::number(9223372036854775808.0).integerValue(), std::nullopt);
  EXPECT_EQ(WireJSON::number(-9223372036854775808.0).integerValue(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(WireJSON::number(std::nan("")).integerValue(), std::nullopt);
  EXPECT_EQ(WireJSON::string("1").integerValue(), std::nullopt);
}

TEST(WireJSON, SetReplacesInPlaceAndPushAppends) {
  // Starts as null; the first set() makes it an object, as the first push() makes a list below.
  WireJSON value;
  value.set("b", WireJSON::integer(1));
  value.set("a", WireJSON::integer(2));
  value.set("b", WireJSON::integer(3));
  ASSERT_EQ(value.objectValue()->size(), 2u);
  EXPECT_EQ(value.objectValue()->front().key, "b");
  EXPECT_EQ(value["b"]->integerValue(), 3);
  WireJSON list;
  list.push(WireJSON());
  list.push(WireJSON::boolean(false));
  EXPECT_EQ(list, parsed("[null,false]"));
}

}  // namespace
}  // namespace varnel::base
