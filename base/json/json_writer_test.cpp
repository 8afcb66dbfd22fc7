/*
 * Compares written JSON with exact expected text, and reads it back where the value matters more
 * than the bytes. Two helpers carry most tests: one parses input text into a value, the other
 * writes a value and reports a failure to the running test. The cases cover key order, slashes,
 * layout, numbers, string escapes and refused values. The last test runs recorded transcript lines
 * through three option sets and needs the shared test data directory on disk.
 */
#include "base/json/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

// A failed write is recorded as a test failure and yields an empty string, so the calling test
// goes on to its own comparison.
std::string written(const WireJSON& value, const WriteOptions& options = {}) {
  auto text = writeJson(value, options);
  EXPECT_TRUE(text.isOk()) << text.error().message;
  return text.isOk() ? text.releaseValue() : std::string();
}

// A parse failure is recorded with the offending text, and a null value is returned in place of
// the result.
WireJSON parsed(std::string_view text) {
  auto result = WireJSON::parse(text);
  EXPECT_TRUE(result.isOk()) << text << ": " << result.error().description();
  return result.isOk() ? result.releaseValue() : WireJSON();
}

TEST(JsonWriter, SortsKeysByUtf8Bytes) {
  // The keys tell byte order from other orders: the empty key comes first, "B" (42) precedes "a"
  // (61), "a" precedes its extension "ab", and é (C3 A9) precedes 한 (ED 95 9C).
  const WireJSON value = parsed(R"({"type":1,"b":2,"a":3,"B":4,"é":5,"한":6,"ab":7,"":8})");
  EXPECT_EQ(written(value), R"({"":8,"B":4,"a":3,"ab":7,"b":2,"type":1,"é":5,"한":6})");
  EXPECT_EQ(written(value, {.keyOrder = KeyOrder::AsWritten}),
            R"({"type":1,"b":2,"a":3,"B":4,"é":5,"한":6,"ab":7,"":8})");
}

TEST(JsonWriter, SortsNestedObjectsOnTheirOwn) {
  // Nested objects share one order stack with their parents, so sorting an inner object must leave
  // the outer entries below it untouched. Here "x" holds an object two levels inside "z".
  const WireJSON value = parsed(R"({"z":{"y":1,"x":[{"d":1,"c":2}]},"a":{"n":0,"m":0}})");
  EXPECT_EQ(written(value), R"({"a":{"m":0,"n":0},"z":{"x":[{"c":2,"d":1}],"y":1}})");
}

// A large object goes past the small-object sort.
TEST(JsonWriter, SortsLargeObjects) {
  WireJSON value = WireJSON::object();
  // Keys go in from k1099 down to k1000, the reverse of the expected order. Adding 1000 gives all
  // of them four digits, so byte order equals numeric order; without it "k10" would sort before
  // "k2". The 100 members exceed the limit of 16 for the insertion sort.
  for (int i = 99; i >= 0; --i) value.set("k" + std::to_string(1000 + i), WireJSON::integer(i));
  std::string expected = "{";
  for (int i = 0; i < 100; ++i) {
    expected += (i ? ",\"k" : "\"k") + std::to_string(1000 + i) + "\":" + std::to_string(i);
  }
  EXPECT_EQ(written(value), expected + "}");
}

TEST(JsonWriter, SlashesPlainOrEscaped) {
  const WireJSON value = WireJSON::string("C:/Users/a/b.txt");
  EXPECT_EQ(written(value), R"("C:/Users/a/b.txt")");
  EXPECT_EQ(written(value, {.slashes = SlashStyle::Escaped}), R"("C:\/Users\/a\/b.txt")");
  // Keys follow the same style.
  WireJSON object = WireJSON::object();
  object.set("a/b", WireJSON());
  EXPECT_EQ(written(object, {.slashes = SlashStyle::Escaped}), R"({"a\/b":null})");
}

TEST(JsonWriter, PrettyLayoutIndentsByTwo) {
  // Empty containers stay on one line as {} and [], even when nested.
  const WireJSON value = parsed(R"({"b":[1,{"c":true},[]],"a":{},"d":"x"})");
  EXPECT_EQ(written(value, {.layout = Layout::Pretty}),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": true\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"d\": \"x\"\n"
            "}");
  // A bare scalar gets no indentation and no trailing newline.
  EXPECT_EQ(written(WireJSON::integer(3), {.layout = Layout::Pretty}), "3");
}

struct NumberCase {
  WireJSON value;
  std::string_view text;
};

TEST(JsonWriter, WritesNumbers) {
  constexpr double kTwoTo60 = 1152921504606846976.0;
  // The cases follow the writer's branches: exact integers, integral doubles strictly between
  // -2^63 and 2^63, and other doubles. 12345678901234567890 lies above 2^63, so it takes the last
  // branch; its fixed form has 20 characters against 22 for 1.2345678901234567e+19, and the
  // shorter one is chosen.
  const NumberCase cases[] = {
      {WireJSON::integer(5), "5"},
      {WireJSON::number(5.0), "5"},
      {WireJSON::number(1500), "1500"},  // a date 1.5 s after the epoch, in milliseconds
      {WireJSON::number(-42), "-42"},
      {WireJSON::number(0), "0"},
      {WireJSON::number(-0.0), "-0"},
      {WireJSON::number(0.1), "0.1"},
      {WireJSON::number(-2.5), "-2.5"},
      {WireJSON::number(1797453769033.5), "1797453769033.5"},
      {WireJSON::number(1.5e-7), "1.5e-07"},
      {WireJSON::number(1e21), "1e+21"},  // past 2^63: the shortest form
      {WireJSON::number(kTwoTo60), "1152921504606846976"},
      {WireJSON::number(1e300), "1e+300"},
      {WireJSON::number(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {WireJSON::number(std::numeric_limits<double>::denorm_min()), "5e-324"},
      {WireJSON::integer(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {WireJSON::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {parsed("9007199254740993"), "9007199254740993"},  // the exact integer, not the double
      {parsed("12345678901234567890"), "12345678901234567168"},  // the double, all digits
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(written(c.value), c.text);
  }
}

TEST(JsonWriter, WrittenNumbersReadBackEqual) {
  // The last two values sit at the edge of the integer branch: -2^63 is just outside it, and
  // 9223372036854774784, which is 2^63 - 1024, is the largest double inside it.
  const double values[] = {0.0,    -0.0,   0.1,     1.0 / 3,  -1e-300, 4.9e-324, 123456789.125,
                           1e15,   1e16,   1e17,    9.1e18,   1e22,    -1e308,   2.5e-5,
                           1e-7,   6.02214076e23,   -9223372036854775808.0,    9223372036854774784.0};
  for (double d : values) {
    SCOPED_TRACE(d);
    const std::string text = written(WireJSON::number(d));
    const WireJSON back = parsed(text);
    EXPECT_EQ(*back.numberValue(), d);
    // Negative zero compares equal to zero, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(*back.numberValue()), std::signbit(d));
  }
}

TEST(JsonWriter, RefusesNaNAndInfinities) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double d : bad) {
    SCOPED_TRACE(d);
    WireJSON value = WireJSON::array();
    value.push(WireJSON::integer(1));
    // The bad number comes second, so the error must travel back out of the array after "[1," has
    // already been written.
    value.push(WireJSON::number(d));
    const auto text = writeJson(value);
    ASSERT_TRUE(text.isError());
    EXPECT_FALSE(text.error().message.empty());
    std::string out = "x";
    // Only the error is checked here, because out then holds the partial text "x[1,".
    EXPECT_TRUE(appendJson(out, value).isError());
  }
}

TEST(JsonWriter, AppendsToTheGivenText) {
  // The existing text must survive in front of the appended JSON.
  std::string out = "prefix ";
  ASSERT_TRUE(appendJson(out, parsed(R"({"b":1,"a":[null,false]})")).isOk());
  EXPECT_EQ(out, R"(prefix {"a":[null,false],"b":1})");
}

struct StringCase {
  std::string_view text;
  std::string_view json;
};

TEST(JsonWriter, EscapesWhatJsonStringsCannotHold) {
  using namespace std::string_view_literals;
  // Inputs with an embedded zero byte need the sv suffix, since a view made from a plain literal
  // stops at the first zero. 7F and bytes from 80 up pass through unescaped; only those below 20,
  // the quotation mark and the backslash are escaped by default.
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"sv, R"("\u0001\u001f")"},
      {"a\0b"sv, R"("a\u0000b")"},
      {"\x7F", "\"\x7F\""},
      {"한글 é 😀", "\"한글 é 😀\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      // Ill-formed UTF-8 (only a built value can hold it) is written as U+FFFD.
      {"a\xFF" "b\xE2\x82", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(written(WireJSON::string(std::string(c.text))), c.json);
  }
}

TEST(JsonWriter, CanonicalTextsComeBackByteForByte) {
  // Byte equality can hold only because these texts already have sorted keys, no spaces and the
  // number forms the writer produces, such as 0.30000000000000004 with all 17 digits.
  const std::string_view texts[] = {
      "null",
      "[]",
      "{}",
      R"([1,-2,3.5,-0,true,false,null,"s"])",
      R"({"a":{"b":{"c":[[],{}]}},"b/c":"d/e","e":"\n\"\\\u0000"})",
      R"({"n":9223372036854775807,"t":1797453769033,"x":0.30000000000000004})",
  };
  for (std::string_view text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(written(parsed(text)), text);
  }
}

// Every line of the recorded transcripts survives a write and a re-read, in
// every layout.
TEST(JsonWriter, TranscriptLinesRoundTrip) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(VARNEL_SHARED_DIR) / "testdata/claude-code/transcripts";
  int lines = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // An empty line is not a JSON text and would fail to parse.
      if (line.empty()) continue;
      // The number counts non-empty lines across all files read so far, starting at 0, so it is
      // not the line's position within the named file.
      SCOPED_TRACE(entry.path().string() + ":" + std::to_string(lines));
      const WireJSON value = parsed(line);
      for (const WriteOptions& options :
           {WriteOptions{}, WriteOptions{.keyOrder = KeyOrder::AsWritten},
            WriteOptions{.slashes = SlashStyle::Escaped, .layout = Layout::Pretty}}) {
        // Values are compared rather than texts, since sorting, escaped slashes and indentation
        // all change the bytes.
        EXPECT_EQ(parsed(written(value, options)), value);
      }
      ++lines;
    }
  }
  // Without a minimum, a directory holding no matching files would let the test pass having
  // checked nothing.
  EXPECT_GT(lines, 400);
}

}  // namespace
}  // namespace varnel::base
