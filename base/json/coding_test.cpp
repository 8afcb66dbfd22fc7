/*
 * Tests the field table, ObjectReader and the enumeration names on small records declared here.
 * Sample combines the three member rules with unknownAs and omitWhen, and its list of Inner
 * records gives nested error paths. Most decoding tests start from minimal(), which holds just the
 * members Sample needs, and change one member at a time. The encoding tests fill a Sample directly
 * and look at the JSON or decode it back for comparison with ==.
 */
#include "base/json/coding.h"

#include <gtest/gtest.h>

#include "base/json/record_coding.h"

namespace varnel::base {
namespace VARNEL_UNITY_ID {

enum class Colour { Red, Green, Blue };
// The argument only selects the overload. The table is static because the returned span points
// into it after the call ends.
std::span<const EnumName<Colour>> enumNames(Colour) {
  static constexpr EnumName<Colour> kNames[] = {
      {Colour::Red, "red"}, {Colour::Green, "green"}, {Colour::Blue, "blue"}};
  return kNames;
}

struct Inner {
  std::int64_t size = 0;
  bool operator==(const Inner&) const = default;
};

struct Sample {
  std::string name;
  std::optional<std::string> note;
  // The default is not zero, so a test can tell a kept default from a zeroed field.
  std::int64_t count = 7;
  std::optional<Colour> colour;
  // Absent gives this Red, while an unknown name gives the Blue set by unknownAs; the two differ
  // so tests can tell which path was taken.
  Colour shade = Colour::Red;
  std::vector<Inner> items;
  std::optional<Date> at;
  Uuid id;
  bool flag = false;
  bool operator==(const Sample&) const = default;
};

const auto kInnerFields = recordFields<Inner>(need("size", &Inner::size));
// Stands in the same namespace as Inner so that the vector decoder finds it by argument-dependent
// lookup for each element of items.
void wireDecode(const WireJSON& v, const CodingOptions& o, Inner& out) {
  kInnerFields.decode(v, o, out);
}
WireJSON wireEncode(const Inner& r, const CodingOptions& o) { return kInnerFields.encode(r, o); }

// The order of this table is the order in which members are written, which the encoding test
// compares key by key.
const auto kSampleFields = recordFields<Sample>(
    need("name", &Sample::name), maybe("note", &Sample::note), maybe("count", &Sample::count),
    lenient("colour", &Sample::colour), maybe("shade", &Sample::shade).unknownAs(Colour::Blue),
    need("items", &Sample::items), maybe("at", &Sample::at), need("id", &Sample::id),
    maybe("flag", &Sample::flag).omitWhen(false));
void wireDecode(const WireJSON& v, const CodingOptions& o, Sample& out) {
  kSampleFields.decode(v, o, out);
}
WireJSON wireEncode(const Sample& r, const CodingOptions& o) { return kSampleFields.encode(r, o); }

const CodingOptions kWire{DateForm::Milliseconds1970};
// Upper case, while minimal() spells the same id in lower case; comparing the two shows that
// parsing takes either and text() gives upper.
const char* kId = "1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8";

WireJSON object(std::initializer_list<std::pair<const char*, WireJSON>> members) {
  WireJSON o = WireJSON::object();
  for (const auto& [k, v] : members) o.set(k, v);
  return o;
}

// Holds the three need members, name, items and id, so decoding succeeds and every other field
// shows its default.
WireJSON minimal() {
  return object({{"name", WireJSON::string("a")},
                 {"items", WireJSON::array({object({{"size", WireJSON::integer(3)}})})},
                 {"id", WireJSON::string("1f0c2b3a-4d5e-6f70-8192-a3b4c5d6e7f8")}});
}

TEST(RecordFields, DecodesDefaultsForAbsentOptionalMembers) {
  auto decoded = decodeValue<Sample>(minimal(), kWire);
  ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
  const Sample& s = decoded.value();
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.note, std::nullopt);
  EXPECT_EQ(s.count, 7);
  EXPECT_EQ(s.shade, Colour::Red);
  EXPECT_EQ(s.items, std::vector<Inner>{Inner{3}});
  EXPECT_EQ(s.id.text(), kId);
}

TEST(RecordFields, MemberRules) {
  struct Case {
    const char* name;
    const char* key;
    WireJSON value;
    bool ok;
    std::string path;
  };
  // In the nested case the second element lacks "size", so the path is built as "size",
  // "[1].size", "items[1].size". The two count cases show that a double is taken as an integer
  // when it has no fraction: 1e3 passes, 12.5 fails.
  const Case cases[] = {
      {"need absent", "name", WireJSON(), false, "name"},
      {"need wrong kind", "name", WireJSON::integer(1), false, "name"},
      {"maybe null is absent", "note", WireJSON(), true, ""},
      {"maybe wrong kind fails", "note", WireJSON::boolean(true), false, "note"},
      {"lenient wrong kind dropped", "colour", WireJSON::integer(4), true, ""},
      {"lenient unknown raw dropped", "colour", WireJSON::string("pink"), true, ""},
      {"unknownAs on unknown raw", "shade", WireJSON::string("pink"), true, ""},
      {"unknownAs does not accept non-strings", "shade", WireJSON::integer(1), false, "shade"},
      {"integer refuses a fraction", "count", WireJSON::number(12.5), false, "count"},
      {"integer accepts integral double", "count", WireJSON::number(1e3), true, ""},
      {"nested failure has a path", "items",
       WireJSON::array({object({{"size", WireJSON::integer(1)}}), object({})}), false,
       "items[1].size"},
      {"uuid must be canonical", "id", WireJSON::string("{1F0C2B3A}"), false, "id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WireJSON input = minimal();
    // Overwrites a member such as name that minimal() already has, or adds one such as note that
    // it lacks.
    input.set(c.key, c.value);
    auto decoded = decodeValue<Sample>(input, kWire);
    EXPECT_EQ(decoded.isOk(), c.ok);
    // EXPECT_EQ does not stop the test, so the result is checked again before its error is read.
    if (!c.ok && decoded.isError()) {
      EXPECT_EQ(decoded.error().path, c.path);
    }
  }
}

TEST(RecordFields, UnknownRawFallsBackPerField) {
  WireJSON input = minimal();
  input.set("shade", WireJSON::string("pink"));
  // Blue can only come from unknownAs, since the default of shade is Red.
  EXPECT_EQ(decodeValue<Sample>(input, kWire).value().shade, Colour::Blue);
}

TEST(RecordFields, EncodesInDeclarationOrderAndOmitsEmptyOptionals) {
  Sample s{.name = "x", .items = {Inner{1}}, .id = *Uuid::parse(kId)};
  const WireJSON encoded = wireEncode(s, kWire);
  std::vector<std::string> keys;
  for (const auto& m : *encoded.objectValue()) keys.push_back(m.key);
  // note, colour and at are empty and flag is false under omitWhen(false), so these four are left
  // out. count and shade are written although they equal their defaults.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "count", "shade", "items", "id"}));
  EXPECT_EQ(*encoded["id"]->stringValue(), kId);  // upper case when written
  s.flag = true;
  s.at = Date::fromMilliseconds(1500);
  const WireJSON withFlag = wireEncode(s, kWire);
  EXPECT_EQ(withFlag["flag"]->boolValue(), true);
  EXPECT_EQ(withFlag["at"]->integerValue(), 1500);
}

TEST(RecordFields, RoundTripsThroughEveryDateForm) {
  // The half second is exact in binary in both numeric forms, 1700000000500 milliseconds and
  // 721692800.5 seconds since 2001, so exact equality holds.
  Sample s{.name = "x", .at = Date::fromSecondsSince1970(1700000000.5), .id = *Uuid::parse(kId)};
  for (DateForm form : {DateForm::Milliseconds1970, DateForm::Seconds2001}) {
    const CodingOptions options{form};
    EXPECT_EQ(decodeValue<Sample>(wireEncode(s, options), options).value(), s);
  }
  // ISO 8601 keeps whole seconds only.
  s.at = Date::fromSecondsSince1970(1700000000);
  const CodingOptions iso{DateForm::Iso8601};
  const WireJSON encoded = wireEncode(s, iso);
  EXPECT_EQ(*encoded["at"]->stringValue(), "2023-11-14T22:13:20Z");
  EXPECT_EQ(decodeValue<Sample>(encoded, iso).value(), s);
}

TEST(ObjectReader, RulesMatchTheFieldTable) {
  const WireJSON input = object({{"a", WireJSON::integer(1)}, {"b", WireJSON()},
                                 {"c", WireJSON::string("x")}});
  // The reader keeps a reference to input, so input has to be a named value that outlives it.
  ObjectReader reader(input, kWire);
  EXPECT_EQ(reader.need<std::int64_t>("a"), 1);
  EXPECT_EQ(reader.maybe<std::int64_t>("b"), std::nullopt);
  EXPECT_EQ(reader.lenient<std::int64_t>("c"), std::nullopt);
  // The same null that maybe turned into nothing fails under need; likewise the string in "c" is
  // dropped by lenient but fails under maybe.
  EXPECT_THROW(reader.need<std::int64_t>("b"), DecodeFailure);
  EXPECT_THROW(reader.maybe<std::int64_t>("c"), DecodeFailure);
  EXPECT_THROW(ObjectReader(WireJSON::array(), kWire), DecodeFailure);
}

TEST(EnumNames, RawValuesRoundTrip) {
  EXPECT_EQ(rawValue(Colour::Green), "green");
  EXPECT_EQ(enumFromRaw<Colour>("blue"), Colour::Blue);
  // Raw names match by exact text, so a different case is an unknown name.
  EXPECT_EQ(enumFromRaw<Colour>("Blue"), std::nullopt);
}

}  // namespace
}  // namespace varnel::base
