/*
 * Compares the JSON of both records with exact texts, reads it back, and feeds the reader records
 * that must fail. Keys are expected in alphabetical order, not in the order the fields are
 * declared, so a change in key order or number format shows up as a mismatch.
 */
#include "node/wire/files/wire_file_entry.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

TEST(WireFileEntry, Writing) {
  struct Case {
    const char* name;
    WireFileEntry entry;
    const char* json;
  };
  const Case cases[] = {
      {"folder without attributes",
       {.name = "src", .path = "C:/work/src", .isDirectory = true},
       R"({"isDirectory":true,"name":"src","path":"C:/work/src"})"},
      {"empty file keeps its size",
       {.name = "a", .path = "/a", .size = 0},
       R"({"isDirectory":false,"name":"a","path":"/a","size":0})"},
      {"file with time",
       {.name = "a", .path = "/a", .size = 5, .modifiedAt = base::Date::fromMilliseconds(1700000000000)},
       R"({"isDirectory":false,"modifiedAt":1700000000000,"name":"a","path":"/a","size":5})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MUST(encodeWire(c.entry)), c.json);
    EXPECT_EQ(decodeWire<WireFileEntry>(c.json).value(), c.entry);
  }
  // An absent size means unknown and 0 means empty, so the two must stay unequal.
  EXPECT_NE((WireFileEntry{.name = "a", .path = "/a", .size = 0}),
            (WireFileEntry{.name = "a", .path = "/a"}));
  EXPECT_EQ((WireFileEntry{.name = "a", .path = "/x/a"}).id(), "/x/a");
}

TEST(WireFileEntry, Reading) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // The failing rows show that no value is converted to fit: "5" is not parsed, 5.5 is not rounded
  // and 1 is not taken for true.
  const Case cases[] = {
      {"nulls are absent", R"({"name":"a","path":"/a","isDirectory":false,"size":null,"modifiedAt":null})", true},
      {"unknown keys", R"({"name":"a","path":"/a","isDirectory":false,"mode":"0644"})", true},
      {"no isDirectory", R"({"name":"a","path":"/a"})", false},
      {"size a string", R"({"name":"a","path":"/a","isDirectory":false,"size":"5"})", false},
      {"size a fraction", R"({"name":"a","path":"/a","isDirectory":false,"size":5.5})", false},
      {"isDirectory a number", R"({"name":"a","path":"/a","isDirectory":1})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeWire<WireFileEntry>(c.json).isOk(), c.ok);
  }
  // The number counts milliseconds since 1970: 1700000000000 / 1000 is 1700000000 seconds, the
  // instant checked below.
  const auto timed =
      decodeWire<WireFileEntry>(R"({"name":"a","path":"/a","isDirectory":false,"modifiedAt":1700000000000})");
  EXPECT_EQ(timed.value().modifiedAt->iso8601(), "2023-11-14T22:13:20Z");
}

TEST(WireSuggestion, AllMembersRequired) {
  const WireSuggestion review{.name = "/review", .detail = "코드 검토", .isBuiltin = true};
  EXPECT_EQ(MUST(encodeWire(review)), R"({"detail":"코드 검토","isBuiltin":true,"name":"/review"})");
  EXPECT_EQ(decodeWire<WireSuggestion>(MUST(encodeWire(review))).value(), review);
  // The first text lacks `isBuiltin`, the second `detail`. A missing flag is an error, not a
  // silent false.
  EXPECT_TRUE(decodeWire<WireSuggestion>(R"({"name":"/review","detail":"x"})").isError());
  EXPECT_TRUE(decodeWire<WireSuggestion>(R"({"name":"/review","isBuiltin":false})").isError());
}

}  // namespace
}  // namespace varnel::wire
