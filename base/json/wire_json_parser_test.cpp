/*
 * Pins down what WireJSON::parse accepts, builds and refuses by comparing values, byte offsets and
 * reason strings for small texts and a few generated ones. The helpers parsed and failure wrap the
 * one-argument overload and record a test failure on the unexpected outcome, while tests of field
 * trees and surrogate replacement call the longer overloads themselves. Expected reasons are
 * written out again here because the parser's constants are local to its own file, so rewording
 * one there means changing the tables here. The tests share no mutable state and do not depend on
 * their order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "base/json/wire_json.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

using Fields = WireJSON::Fields;

// On an unexpected error the check is recorded and a null value comes back, so the calling test
// goes on instead of reading a result that is not there. The streamed description is evaluated
// only when the check fails, which is why asking for error() there does no harm on success.
WireJSON parsed(std::string_view text) {
  auto result = WireJSON::parse(text);
  EXPECT_TRUE(result.isOk()) << text << ": " << result.error().description();
  return result.isOk() ? result.releaseValue() : WireJSON();
}

// The mirror of parsed: when the text parses after all, the check is recorded and a default error
// is returned, so later comparisons still have something to compare.
WireJSON::ParseError failure(std::string_view text) {
  auto result = WireJSON::parse(text);
  EXPECT_TRUE(result.isError()) << text;
  return result.isError() ? result.releaseError() : WireJSON::ParseError{};
}

WireJSON array(std::initializer_list<WireJSON> elements) { return WireJSON::array(elements); }

WireJSON object(std::initializer_list<std::pair<const char*, WireJSON>> members) {
  WireJSON value = WireJSON::object();
  for (const auto& [key, member] : members) value.set(key, member);
  return value;
}

struct FailureCase {
  std::string_view input;
  std::int64_t offset;
  std::string_view reason;
};

// Every reason, with the offset it names.
TEST(WireJSONParser, FailuresNameTheOffsetAndReason) {
  using namespace std::string_view_literals;
  const FailureCase cases[] = {
      {"", 0, "값이 없어요"},
      {"   ", 3, "값이 없어요"},
      {"[", 1, "값이 없어요"},
      {"[1,", 3, "값이 없어요"},
      {"{\"a\":", 5, "값이 없어요"},
      {"{\"a\": ", 6, "값이 없어요"},
      {"]", 0, "알 수 없는 값이에요"},
      {"[,1]", 1, "알 수 없는 값이에요"},
      {"+1", 0, "알 수 없는 값이에요"},
      {".5", 0, "알 수 없는 값이에요"},
      {"[1,,]", 3, "알 수 없는 값이에요"},
      {"tru", 0, "알 수 없는 값이에요"},
      {"[nul]", 1, "알 수 없는 값이에요"},
      {"[falsy]", 1, "알 수 없는 값이에요"},
      {"True", 0, "알 수 없는 값이에요"},
      {"\xEF\xBB\xBF{}", 0, "알 수 없는 값이에요"},  // no byte-order mark
      {"{} x", 3, "값 뒤에 글이 더 있어요"},
      {"truex", 4, "값 뒤에 글이 더 있어요"},
      {"[1]]", 3, "값 뒤에 글이 더 있어요"},
      {"1 2", 2, "값 뒤에 글이 더 있어요"},
      {"{}\f", 2, "값 뒤에 글이 더 있어요"},  // form feed is no whitespace
      {"\"abc", 4, "글이 끝나지 않았어요"},
      {"\"", 1, "글이 끝나지 않았어요"},
      {"\"ab\\", 4, "글이 끝나지 않았어요"},
      {"\"a\\n", 4, "글이 끝나지 않았어요"},
      {"\"a\tb\"", 2, "글 안에 제어 문자가 있어요"},
      {"\"a\\nb\nc\"", 5, "글 안에 제어 문자가 있어요"},
      {"\"\x1F\"", 1, "글 안에 제어 문자가 있어요"},
      {"\"a\0\""sv, 2, "글 안에 제어 문자가 있어요"},
      {"\"\\x\"", 3, "알 수 없는 이스케이프예요"},
      {"\"\\'\"", 3, "알 수 없는 이스케이프예요"},
      {"\"\\U0041\"", 3, "알 수 없는 이스케이프예요"},
      {"\"\\u12\"", 3, "\\u 뒤가 짧아요"},
      {"\"\\u", 3, "\\u 뒤가 짧아요"},
      {"\"\\u12\"]", 5, "\\u 뒤가 16진수가 아니에요"},
      {"\"\\u00g0\"", 5, "\\u 뒤가 16진수가 아니에요"},
      {"\"\\uDE00\"", 7, "서로게이트 짝이 없어요"},
      {"\"\\uD83D\"", 7, "서로게이트 짝이 없어요"},
      {"\"\\uD83Dabcdef\"", 7, "서로게이트 짝이 없어요"},
      {"\"\\uD83D\\n\\u0041\"", 7, "서로게이트 짝이 없어요"},
      {"\"\\uD83D\\u00zz\"", 11, "\\u 뒤가 16진수가 아니에요"},
      {"\"\\uD83D\\u0041\"", 13, "서로게이트 짝이 맞지 않아요"},
      {"\"\\uD83D\\uD83D\"", 13, "서로게이트 짝이 맞지 않아요"},
      {"{,}", 1, "키가 없어요"},
      {"{", 1, "키가 없어요"},
      {"{a:1}", 1, "키가 없어요"},
      {"{\"a\":1,", 7, "키가 없어요"},
      {"{\"a\":1,1}", 7, "키가 없어요"},
      {"{\"a\"", 4, "':'가 없어요"},
      {"{\"a\" 1}", 5, "':'가 없어요"},
      {"{\"a\":1", 6, "',' 또는 '}'가 없어요"},
      {"{\"a\":1]", 6, "',' 또는 '}'가 없어요"},
      {"{\"a\":1 \"b\":2}", 7, "',' 또는 '}'가 없어요"},
      {"[1", 2, "',' 또는 ']'가 없어요"},
      {"[1 2]", 3, "',' 또는 ']'가 없어요"},
      {"[1}", 2, "',' 또는 ']'가 없어요"},
      {"-", 1, "수가 아니에요"},
      {"-a", 1, "수가 아니에요"},
      {"[-]", 2, "수가 아니에요"},
      {"01", 1, "수 앞에 0이 있어요"},
      {"-00", 2, "수 앞에 0이 있어요"},
      {"1.", 2, "소수점 뒤에 숫자가 없어요"},
      {"1.e5", 2, "소수점 뒤에 숫자가 없어요"},
      {"1e+", 3, "지수에 숫자가 없어요"},
      {"1e", 2, "지수에 숫자가 없어요"},
      {"[1E-x]", 4, "지수에 숫자가 없어요"},
      {"1e400", 5, "Double로 나타낼 수 없는 수예요"},
      {"[-1.5e309]", 9, "Double로 나타낼 수 없는 수예요"},
      {"0.00001e99999999999999999999", 28, "Double로 나타낼 수 없는 수예요"},
  };
  for (const FailureCase& c : cases) {
    // Names the input in the output of a failing check, since the loop reports the same source
    // line for all cases.
    SCOPED_TRACE(testing::Message() << "input: " << c.input);
    const WireJSON::ParseError error = failure(c.input);
    EXPECT_EQ(error.offset, c.offset);
    EXPECT_EQ(error.reason, c.reason);
  }
}

TEST(WireJSONParser, DescriptionNamesOffsetAndReason) {
  EXPECT_EQ(failure("").description(), "JSON을 읽지 못했어요 (0바이트, 값이 없어요)");
  // The space at offset 2 is skipped before a separator is looked for, so the offset named is that
  // of the 2.
  EXPECT_EQ(failure("[1 2]").description(), "JSON을 읽지 못했어요 (3바이트, ',' 또는 ']'가 없어요)");
}

TEST(WireJSONParser, ReadsEveryKindOfValue) {
  // A failed parse would also come back as a null value here; it is the check inside parsed that
  // tells the two apart.
  EXPECT_EQ(parsed("null"), WireJSON());
  EXPECT_EQ(parsed(" true "), WireJSON::boolean(true));
  EXPECT_EQ(parsed("false"), WireJSON::boolean(false));
  EXPECT_EQ(parsed("\"hi\""), WireJSON::string("hi"));
  EXPECT_EQ(parsed("12"), WireJSON::integer(12));
  // White space after the value is skipped before the parser tests for trailing text, so a final
  // line feed is no fault.
  EXPECT_EQ(parsed("{}\n"), WireJSON::object());
  EXPECT_EQ(parsed("\t[ ]\r\n"), WireJSON::array());
  // Arrays and objects nested in each other use the parser's two shared stacks at once, so this
  // also checks that an inner container takes only its own range and leaves the outer items in
  // place.
  EXPECT_EQ(parsed(R"({"a":[1,{"b":null}],"c":"d","e":-2.5})"),
            object({{"a", array({WireJSON::integer(1), object({{"b", WireJSON()}})})},
                    {"c", WireJSON::string("d")},
                    {"e", WireJSON::number(-2.5)}}));
}

TEST(WireJSONParser, KeepsMembersInTheOrderRead) {
  const WireJSON value = parsed(R"({"b":1,"a":2,"c":3})");
  const WireJSON::Object& members = *value.objectValue();
  // Asserts rather than expects, because the indexing below would run past the end of a shorter
  // list.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "c");
}

TEST(WireJSONParser, AcceptsTrailingCommas) {
  EXPECT_EQ(parsed("[1,]"), array({WireJSON::integer(1)}));
  // White space is allowed on both sides of the trailing comma: it is skipped before the comma and
  // again before the closing bracket is tested.
  EXPECT_EQ(parsed("[1 , ]"), array({WireJSON::integer(1)}));
  EXPECT_EQ(parsed(R"({"a":1,})"), object({{"a", WireJSON::integer(1)}}));
  EXPECT_EQ(parsed(R"({"a":{"b":[true,],},})"),
            object({{"a", object({{"b", array({WireJSON::boolean(true)})}})}}));
  // One trailing comma only.
  EXPECT_EQ(failure("[1,,]").reason, "알 수 없는 값이에요");
  // The same slip gives another reason than in an array: after a comma an object requires a
  // quotation mark, while an array goes on to read a value.
  EXPECT_EQ(failure(R"({"a":1,,})").reason, "키가 없어요");
}

// A repeated key is looked up among the members already stored for this object, and its value is
// then skipped instead of built.
TEST(WireJSONParser, FirstDuplicateKeyWins) {
  const WireJSON value = parsed(R"({"a":1,"a":2})");
  EXPECT_EQ(value, object({{"a", WireJSON::integer(1)}}));
  EXPECT_EQ(value.objectValue()->size(), 1u);
  // Keys are compared after decoding.
  EXPECT_EQ(parsed(R"({"a":1,"\u0061":2})"), object({{"a", WireJSON::integer(1)}}));
}

TEST(WireJSONParser, LaterDuplicatesAreStillValidated) {
  // The second value is missing: the closing brace at offset 11 stands where it should begin, and
  // the skipping code reports it just as the reading code would.
  const WireJSON::ParseError error = failure(R"({"a":1,"a":})");
  EXPECT_EQ(error.offset, 11);
  EXPECT_EQ(error.reason, "알 수 없는 값이에요");
  // Skipping still converts a number that has an exponent, so a range fault inside a duplicate is
  // not lost.
  EXPECT_EQ(failure(R"({"a":1,"a":[1e999]})").reason, "Double로 나타낼 수 없는 수예요");
  EXPECT_EQ(failure(R"({"a":1,"a":"\q"})").reason, "알 수 없는 이스케이프예요");
}

// Objects past the linear-scan size find duplicates through a hash index.
TEST(WireJSONParser, FirstDuplicateKeyWinsInLargeObjects) {
  std::string text = "{";
  // Up to 16 stored members are scanned linearly. The lookup of k17 finds 17 stored, so the index
  // is built then from k0 to k16, and later keys are inserted one at a time.
  for (int i = 0; i < 300; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // Repeats k0, k7 and so on up to k294, 43 keys in all. Some were stored before the index existed
  // and some after, so both ways into the index are covered. The value -1 occurs nowhere else, so
  // a duplicate that won would show.
  for (int i = 0; i < 300; i += 7) text += "\"k" + std::to_string(i) + "\":-1,";
  // A new key after the run of duplicates must still be stored, which makes 300 + 1 = 301 members.
  text += "\"last\":true}";
  const WireJSON value = parsed(text);
  ASSERT_EQ(value.objectValue()->size(), 301u);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const WireJSON* member = value["k" + std::to_string(i)];
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->integerValue(), i);
  }
  EXPECT_EQ(*value["last"], WireJSON::boolean(true));
}

TEST(WireJSONParser, DepthLimitIs256) {
  // The outermost bracket is at depth 1, so 256 brackets just reach the limit.
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  EXPECT_TRUE(WireJSON::parse(ok).isOk());
  const std::string deep = std::string(257, '[') + std::string(257, ']');
  const WireJSON::ParseError error = failure(deep);
  // The 257th bracket sits at offset 256; the depth is tested before the bracket is passed, so the
  // offset names the bracket itself.
  EXPECT_EQ(error.offset, 256);
  EXPECT_EQ(error.reason, "너무 깊어요");
  // Objects count too, mixed with arrays.
  std::string mixed;
  // Each round adds six bytes and two levels, so 128 rounds reach depth 256 in 768 bytes. The
  // brace added next is the 257th level, at offset 768, the last byte.
  for (int i = 0; i < 128; ++i) mixed += "{\"a\":[";
  mixed += "{";
  EXPECT_EQ(failure(mixed).offset, static_cast<std::int64_t>(mixed.size() - 1));
  EXPECT_EQ(failure(mixed).reason, "너무 깊어요");
}

// The limit holds in members the field tree drops, too.
TEST(WireJSONParser, DepthLimitAppliesToSkippedMembers) {
  const Fields keepNothing;
  // The object takes depth 1, so the last of the 256 brackets is at depth 257. Five bytes come
  // before the first bracket, which puts the last one at 5 + 255 = 260.
  const std::string deep = "{\"x\":" + std::string(256, '[') + std::string(256, ']') + "}";
  const WireJSON::ParseError error = WireJSON::parse(deep, keepNothing).error();
  EXPECT_EQ(error.offset, 5 + 255);
  EXPECT_EQ(error.reason, "너무 깊어요");
}

// A huge run of brackets fails at the limit instead of exhausting the stack.
TEST(WireJSONParser, HugeNestingFailsCleanly) {
  // 32 << 20 is 33,554,432 brackets. Reading recurses once per level, so the depth test is what
  // bounds the use of the call stack.
  const std::string brackets(32 << 20, '[');
  EXPECT_EQ(failure(brackets).reason, "너무 깊어요");
  // The same for objects: each round opens one more object under an empty key, which is a valid
  // key.
  const std::string braces = [] {
    std::string text;
    for (int i = 0; i < 100000; ++i) text += "{\"\":";
    return text;
  }();
  EXPECT_EQ(failure(braces).reason, "너무 깊어요");
  // A tree drops object members, not array elements, so these arrays are still read rather than
  // skipped, with the tree handed down at each level.
  EXPECT_EQ(WireJSON::parse(brackets, Fields()).error().reason, "너무 깊어요");
}

struct NumberCase {
  std::string_view input;
  double value;
  std::optional<std::int64_t> exact;  // the exact integer kept beside the double
};

TEST(WireJSONParser, ReadsNumbers) {
  // The digit count picks the path. Integers of up to 15 digits are summed directly; 16 to 19
  // digits are converted twice, to a double and to int64. 9007199254740993 rounds to ...992 as a
  // double while the exact integer keeps the 3. 9223372036854775808 has 19 digits, so int64 is
  // tried and refuses it; a 20-digit text is not tried at all. For 1e-400 the magnitude 1 - 400 =
  // -399 is not positive, so the value counts as too small and becomes zero. The 23-digit exponent
  // checks that summing its digits stops before it overflows.
  const NumberCase cases[] = {
      {"0", 0, 0},
      {"7", 7, 7},
      {"-12", -12, -12},
      {"999999999999999", 999999999999999.0, 999999999999999},       // 15 digits
      {"-999999999999999", -999999999999999.0, -999999999999999},
      {"1234567890123456", 1234567890123456.0, 1234567890123456},    // 16 digits
      {"9007199254740993", 9007199254740992.0, 9007199254740993},    // not exact as a double
      {"9223372036854775807", 9223372036854775807.0, std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", -9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},  // one past int64
      {"99999999999999999999", 1e20, std::nullopt},
      {"1.5", 1.5, std::nullopt},
      {"-0.25", -0.25, std::nullopt},
      {"1e3", 1000, std::nullopt},
      {"1E+3", 1000, std::nullopt},
      {"25e-1", 2.5, std::nullopt},
      {"0.1", 0.1, std::nullopt},
      {"1.7976931348623157e308", 1.7976931348623157e308, std::nullopt},
      {"4.9e-324", 4.9e-324, std::nullopt},  // smallest subnormal
      {"1e-310", 1e-310, std::nullopt},
      {"1e-400", 0, std::nullopt},  // underflow is accepted as zero
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       0, std::nullopt},
      {"1e-99999999999999999999999", 0, std::nullopt},
      {"0e99999", 0, std::nullopt},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.input);
    const WireJSON value = parsed(c.input);
    ASSERT_TRUE(value.isNumber());
    const WireJSON::Number& number = *value.numberPayload();
    // An exact comparison, with no tolerance: the nearest double is required. It cannot see the
    // sign of a zero, which the minus zero test checks with signbit.
    EXPECT_EQ(number.value, c.value);
    EXPECT_EQ(number.hasExact, c.exact.has_value());
    // The exact field is compared only where an exact integer is expected; otherwise hasExact
    // being false is the whole claim.
    if (c.exact) {
      EXPECT_EQ(number.exact, *c.exact);
      EXPECT_EQ(value.integerValue(), *c.exact);
    }
  }
}

TEST(WireJSONParser, MinusZeroIsNegativeZeroWithoutExactInteger) {
  const WireJSON value = parsed("-0");
  // Needed because -0.0 == 0.0 holds, so the equality check on the next line would also pass for a
  // positive zero.
  EXPECT_TRUE(std::signbit(*value.numberValue()));
  EXPECT_EQ(*value.numberValue(), 0.0);
  EXPECT_FALSE(value.numberPayload()->hasExact);
  EXPECT_EQ(value.integerValue(), 0);  // still reads as the integer 0
  EXPECT_EQ(value, WireJSON::integer(0));
  // These two take other paths to the same sign: "-0.0" has a fraction and goes through the
  // general conversion, and "-1e-400" underflows, where the sign is taken from the text's first
  // byte.
  EXPECT_TRUE(std::signbit(*parsed("-0.0").numberValue()));
  EXPECT_TRUE(std::signbit(*parsed("-1e-400").numberValue()));
}

TEST(WireJSONParser, FractionalNumbersAreNoIntegers) {
  EXPECT_EQ(parsed("12.5").integerValue(), std::nullopt);
  // A whole number in value, but far beyond int64, so no integer is given.
  EXPECT_EQ(parsed("1e300").integerValue(), std::nullopt);
  // The fraction means no exact integer was kept while parsing; the 12 comes from the double.
  EXPECT_EQ(parsed("12.0").integerValue(), 12);  // integral in value
}

TEST(WireJSONParser, NumberEndsAtTheFirstByteOutsideItsForm) {
  EXPECT_EQ(parsed("[1,-2.5e+3,0]"),
            array({WireJSON::integer(1), WireJSON::number(-2500), WireJSON::integer(0)}));
  // The number ends after "1.5", so the second point at offset 3 is trailing text rather than a
  // number fault. In the same way "0x1" stops after the 0, and "2e5e" after the 5.
  EXPECT_EQ(failure("1.5.2").offset, 3);
  EXPECT_EQ(failure("0x1").offset, 1);
  EXPECT_EQ(failure("2e5e").offset, 3);
}

struct StringCase {
  std::string_view input;
  std::string_view text;
};

TEST(WireJSONParser, ReadsStrings) {
  using namespace std::string_view_literals;
  const StringCase cases[] = {
      {R"("")", ""},
      {R"("plain")", "plain"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xF4\x8F\xBF\xBF"},
      {R"("a\u0000b")", "a\0b"sv},
      {"\"\xED\x95\x9C\xEA\xB8\x80\"", "\xED\x95\x9C\xEA\xB8\x80"},  // Korean as is
      {"\"\x7F\"", "\x7F"},
      // A long string crosses the vectorised scan's blocks.
      {"\"0123456789abcdef0123456789abcdef\\n0123456789abcdef\"",
       "0123456789abcdef0123456789abcdef\n0123456789abcdef"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << c.input);
    EXPECT_EQ(parsed(c.input), WireJSON::string(std::string(c.text)));
  }
}

// Ill-formed UTF-8 is no error: each maximal subpart becomes one U+FFFD.
TEST(WireJSONParser, ReplacesIllFormedUtf8) {
  const StringCase cases[] = {
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD"},                              // cut short: one
      {"\"\xE2\x82\\n\"", "\xEF\xBF\xBD\n"},                         // before an escape
      {"\"\xC3\\u00A9\"", "\xEF\xBF\xBD\xC2\xA9"},                   // before a \u escape
      {"\"\\u00e9\xA9\"", "\xC3\xA9\xEF\xBF\xBD"},                   // after a \u escape
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF0\x9F\x98\"", "\xEF\xBF\xBD"},
      {"\"0123456789abcdef\xF0\x9F\x98\x80\xFF\"", "0123456789abcdef\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "input: " << testing::PrintToString(c.input));
    EXPECT_EQ(*parsed(c.input).stringValue(), c.text);
  }
  // Keys too.
  const WireJSON value = parsed("{\"k\xFF\":1}");
  // The key is stored in its repaired form, so it is found under the replacement character and not
  // under the original byte.
  EXPECT_NE(value["k\xEF\xBF\xBD"], nullptr);
}

// Asked for, an unpaired surrogate escape reads as U+FFFD, in a value built or a member
// only passed over; strict reading still refuses it, and a pair stays one scalar.
TEST(WireJSONParser, ReplacesLoneSurrogateEscapesWhenAsked) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input, text;
  };
  const Case cases[] = {
      {R"(["a\ud83d"])", std::string("a") + fffd},
      {R"(["\ude00b"])", fffd + "b"},
      {R"(["\ud83d\u0041"])", fffd + "A"},
      {R"(["\ud83d\ud83d\ude00"])", fffd + "\xF0\x9F\x98\x80"},
      {R"(["\udc00\n"])", fffd + "\n"},
  };
  // An empty tree drops object members but leaves array elements alone, so the strings in these
  // top-level arrays are still built.
  const WireJSON::Fields everything;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_TRUE(WireJSON::parse(c.input).isError());
    auto read = WireJSON::parse(c.input, everything, WireJSON::LoneSurrogates::Replace);
    ASSERT_TRUE(read.isOk()) << read.error().description();
    EXPECT_EQ(*(*read.value().arrayValue())[0].stringValue(), c.text);
  }
  // Only "a" is kept, so the lone halves in the value of "b" and in a key inside "c" are met by
  // the skipping code, which must apply the same replacement.
  const WireJSON::Fields onlyA{{{"a", std::nullopt}}};
  auto skipped = WireJSON::parse(R"({"a":1,"b":"\ud800","c":{"\udfff":2}})", onlyA,
                                 WireJSON::LoneSurrogates::Replace);
  ASSERT_TRUE(skipped.isOk());
  EXPECT_EQ(skipped.value()["b"], nullptr);
  // Only the surrogates: an escape that is no escape at all is still a fault.
  EXPECT_TRUE(WireJSON::parse(R"(["\ud83d\uZZZZ"])", everything, WireJSON::LoneSurrogates::Replace).isError());
}

// Long strings mixing every kind of content, as values, keys and dropped
// members: the decoder's buffer grows and its blocks straddle escapes.
TEST(WireJSONParser, LongMixedStrings) {
  // The same content twice: json as it is written between the quotes, text as it must read once
  // decoded.
  struct Piece {
    std::string_view json;
    std::string_view text;
  };
  // Because no piece begins with a continuation byte, a cut-short sequence is never completed or
  // extended by the piece after it. The expected text is therefore simply the pieces' texts
  // joined, whatever the order.
  const Piece pieces[] = {
      {"a", "a"},
      {"plain text of some length, ", "plain text of some length, "},
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\\\", "\\"},
      {"\\/", "/"},
      {"\\u00e9", "\xC3\xA9"},
      {"\\uD83D\\uDE00", "\xF0\x9F\x98\x80"},
      {"\xED\x95\x9C", "\xED\x95\x9C"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // every piece starts with a non-continuation byte
  };
  // The seed is fixed and the engine's output is reduced with a plain remainder, not a library
  // distribution, so each run builds the same strings.
  std::mt19937 random(7);
  for (int length : {1, 3, 17, 100, 1000, 5000}) {
    SCOPED_TRACE(length);
    std::string json = "\"";
    std::string text;
    for (int i = 0; i < length; ++i) {
      const Piece& piece = pieces[random() % std::size(pieces)];
      json += piece.json;
      text += piece.text;
    }
    json += "\"";
    EXPECT_EQ(*parsed(json).stringValue(), text);
    // Key and value both use the one decoding buffer, so the key must be copied into its member
    // before the value is decoded over it.
    const WireJSON object = parsed("{" + json + ":" + json + "}");
    ASSERT_NE(object[text], nullptr);
    EXPECT_EQ(*object[text]->stringValue(), text);
    // With an empty tree the value is only skipped, without the buffer, but the key is still
    // decoded because the tree is searched by its decoded form.
    const Fields nothing;
    EXPECT_TRUE(WireJSON::parse("{" + json + ":[" + json + "]}", nothing).isOk());
  }
}

// The first escaped string of a parse allocates the decoding buffer; a key
// read that way must not point into the buffer's old storage.
TEST(WireJSONParser, FirstEscapedKeyOfAParse) {
  // The key starts with its escape, so nothing is copied ahead of it and the empty buffer grows to
  // 64 bytes during decoding. The view of the key has to be made after that call.
  const WireJSON value = parsed(R"({"\"Y":{"b":0}})");
  ASSERT_EQ(value.objectValue()->size(), 1u);
  EXPECT_EQ(value.objectValue()->front().key, "\"Y");
}

TEST(WireJSONParser, InvalidUtf8OutsideStringsIsUnknownValue) {
  const WireJSON::ParseError error = failure("[\xFF]");
  EXPECT_EQ(error.offset, 1);
  EXPECT_EQ(error.reason, "알 수 없는 값이에요");
}

// Tests on a record that has something to drop at two levels: "big" at the top and "id" inside the
// partly kept "message".
class WireJSONFieldsTest : public testing::Test {
 protected:
  // keeps "type" whole and "message" with only its "content"
  const Fields tree{{{"type", std::nullopt},
                     {"message", Fields({{"content", std::nullopt}})}}};
  static constexpr std::string_view record =
      R"({"type":"user","message":{"content":[1,"x"],"id":7},"big":[3,{"deep":"\u00e9"}]})";
};

TEST_F(WireJSONFieldsTest, BuildsOnlyTheNamedMembers) {
  const WireJSON value = WireJSON::parse(record, tree).releaseValue();
  EXPECT_EQ(value, object({{"type", WireJSON::string("user")},
                           {"message", object({{"content", array({WireJSON::integer(1),
                                                                  WireJSON::string("x")})}})}}));
}

TEST_F(WireJSONFieldsTest, DroppedMembersAreStillValidated) {
  // Each text is faulty in a place the tree drops, including one inside the kept "message". The
  // last is an ordinary literal because it needs a real tab byte in the string.
  const std::string_view bad[] = {
      R"({"type":"user","big":[1e999]})",
      R"({"type":"user","big":["open]})",
      R"({"type":"user","big":{"a" 1}})",
      R"({"type":"user","big":{"a":}})",
      R"({"type":"user","big":"\uD800"})",
      R"({"type":"user","big":[1 2]})",
      R"({"type":"user","big":{"a":1 "b":2}})",
      R"({"type":"user","message":{"id":-}})",
      R"({"type":"user","big":[tru]})",
      "{\"type\":\"user\",\"big\":\"a\tb\"}",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    const auto unfiltered = WireJSON::parse(text);
    const auto filtered = WireJSON::parse(text, tree);
    ASSERT_TRUE(unfiltered.isError());
    ASSERT_TRUE(filtered.isError());
    // Compares with the unfiltered parse rather than a fixed reason: what matters is that a tree
    // never changes which fault is reported.
    EXPECT_EQ(filtered.error(), unfiltered.error());
  }
}

TEST_F(WireJSONFieldsTest, TrailingCommasInDroppedMembers) {
  // Skipped containers use the same closing step as built ones, so trailing commas are accepted
  // there too.
  const auto value = WireJSON::parse(R"({"type":"t","big":[1,{"a":2,},],})", tree);
  ASSERT_TRUE(value.isOk());
  EXPECT_EQ(value.value(), object({{"type", WireJSON::string("t")}}));
}

TEST(WireJSONFields, EmptyTreeEmptiesEveryObjectItReaches) {
  // The member "b" is dropped whole, so the object inside it is not built either.
  const Fields nothing;
  EXPECT_EQ(WireJSON::parse(R"({"a":1,"b":{"c":2}})", nothing).value(), WireJSON::object());
  // A tree given to an array applies to each element; scalars are unaffected.
  EXPECT_EQ(WireJSON::parse(R"([{"a":1},2,"s",{}])", nothing).value(),
            array({WireJSON::object(), WireJSON::integer(2), WireJSON::string("s"),
                   WireJSON::object()}));
}

TEST(WireJSONFields, TreeAppliesToEveryElementOfAnArrayMember) {
  const Fields tree{{{"items", Fields({{"id", std::nullopt}})}}};
  // An element with none of the named members stays in the array as an empty object; filtering
  // does not remove it or shift the others.
  const auto value =
      WireJSON::parse(R"({"items":[{"id":1,"x":2},{"y":3},{"id":"b"}],"other":0})", tree);
  EXPECT_EQ(value.value(),
            object({{"items", array({object({{"id", WireJSON::integer(1)}}), WireJSON::object(),
                                     object({{"id", WireJSON::string("b")}})})}}));
}

TEST(WireJSONFields, EscapedKeysMatchTheTree) {
  const Fields tree{{{"type", std::nullopt}}};
  EXPECT_EQ(WireJSON::parse(R"({"\u0074ype":1,"typ":2})", tree).value(),
            object({{"type", WireJSON::integer(1)}}));
}

TEST(WireJSONFields, FirstDuplicateWinsWithATree) {
  const Fields tree{{{"a", std::nullopt}}};
  // Being named in the tree is not enough: the second "a" passes that test, then is found among
  // the stored members and skipped.
  EXPECT_EQ(WireJSON::parse(R"({"a":1,"b":0,"a":2})", tree).value(),
            object({{"a", WireJSON::integer(1)}}));
}

}  // namespace
}  // namespace varnel::base
