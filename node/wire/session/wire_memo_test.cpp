/*
 * Checks the JSON form of the memo book and of the requests that change it. Samples are encoded,
 * compared with the exact text where the keys matter, and decoded back to an equal value. For add
 * and edit requests the tests also fix which case wins when an object holds several case keys, and
 * what is reported when it holds none. The last test puts chosen lines into a hash set.
 */
#include "node/wire/session/wire_memo.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Kind = WireMemoPiece::Kind;

constexpr const char* kConversation = "6B1C2D3E-4F50-4162-8374-95A6B7C8D9E0";

// Sets only the required members, so the three optional ones stay empty. The odd milliseconds in
// the date show up any rounding to seconds.
WireMemoPiece note() {
  return {.id = "0f9a4c2e-1b3d-4e5f-8a7b-6c5d4e3f2a1b",
          .kind = Kind::Note,
          .blocks = {"메모 한 줄"},
          .at = base::Date::fromMilliseconds(1700000000123)};
}

TEST(WireMemoPiece, NoteWritesNoOptionalKeys) {
  const WireMemoPiece piece = note();
  // The exact comparison proves that segment, conversation and question leave no key behind, not
  // even a null.
  EXPECT_EQ(
      MUST(encodeWire(piece)),
      R"({"at":1700000000123,"blocks":["메모 한 줄"],"id":"0f9a4c2e-1b3d-4e5f-8a7b-6c5d4e3f2a1b",)"
      R"("kind":"note"})");
  EXPECT_EQ(decodeWire<WireMemoPiece>(MUST(encodeWire(piece))).value(), piece);
}

TEST(WireMemoPiece, RangeRoundTripsWithEveryField) {
  // With all members set, a key missing from the field table would show up as a difference after
  // the round trip.
  const WireMemoPiece piece{.id = "a",
                            .kind = Kind::Range,
                            .blocks = {"첫 블록", "둘째 블록"},
                            .at = base::Date::fromMilliseconds(1500),
                            .segment = "msg_01#2",
                            .conversation = base::Uuid::parse(kConversation),
                            .question = "왜 빌드가 깨졌지?"};
  const std::string text = MUST(encodeWire(piece));
  EXPECT_NE(text.find(R"("at":1500)"), std::string::npos);
  EXPECT_NE(text.find(kConversation), std::string::npos);
  EXPECT_EQ(decodeWire<WireMemoPiece>(text).value(), piece);
  // The memo files use the same form.
  EXPECT_EQ(base::decodeJson<WireMemoPiece>(text, kMemoFileOptions).value(), piece);
}

TEST(WireMemoPiece, UnknownKindReadsAsText) {
  struct Case {
    // Raw JSON pasted into the object below, so strings carry their own quotes and a number can be
    // tried as well.
    const char* kind;
    bool ok;
    Kind expected;
  };
  // Unknown text falls back to Text, including "Note", because names are matched with case. The
  // number 3 is an error and not an unknown name.
  const Case cases[] = {{R"("range")", true, Kind::Range}, {R"("answer")", true, Kind::Answer},
                        {R"("quote")", true, Kind::Text},  {R"("Note")", true, Kind::Text},
                        {R"("")", true, Kind::Text},       {"3", false, Kind::Text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string text = std::string(R"({"id":"a","blocks":[],"at":0,"kind":)") + c.kind + "}";
    auto decoded = decodeWire<WireMemoPiece>(text);
    // Ends the test on a mismatch, because value() may only be read from a successful result.
    ASSERT_EQ(decoded.isOk(), c.ok);
    if (c.ok) {
      EXPECT_EQ(decoded.value().kind, c.expected);
    }
  }
  // Reading is lenient but not lossless: the piece goes back out as "text", with no trace of
  // "quote".
  auto quote = decodeWire<WireMemoPiece>(R"({"id":"a","blocks":[],"at":0,"kind":"quote"})");
  EXPECT_NE(MUST(encodeWire(quote.value())).find(R"("kind":"text")"), std::string::npos);
  // The strict lookup still reports the unknown name; only the record's field turns it into Text.
  EXPECT_EQ(base::enumFromRaw<Kind>("quote"), std::nullopt);
}

TEST(WireMemo, BookRoundTrips) {
  const WireMemo memo{.version = 7, .pieces = {note()}};
  EXPECT_EQ(decodeWire<WireMemo>(MUST(encodeWire(memo))).value(), memo);
  // The list of pieces is required, so a book without it does not pass for an empty one.
  EXPECT_TRUE(decodeWire<WireMemo>(R"({"version":1})").isError());
}

TEST(WireMemoAdd, PicksTheFirstPresentCase) {
  struct Case {
    const char* name;
    const char* text;
    // Follows the declaration order of the variant: Range 0, Answer 1, Text 2, Note 3. The decoder
    // tries note before text, so this number is not the rank in which a key is tried.
    std::size_t index;  // of the variant
  };
  // Several objects name the losing key first, to show that the position in the JSON has no say.
  // In the third case both keys of a Text are there, yet "note" wins and gives index 3. A null
  // under "range" counts as missing, so the answer is taken.
  const Case cases[] = {
      {"range before answer",
       R"({"answer":"s2","range":{"from":{"segment":"s","line":0},"to":{"segment":"s","line":3}}})",
       0},
      {"answer before note", R"({"note":"n","answer":"s2"})", 1},
      {"note before text", R"({"text":"t","segment":"s","note":"n"})", 3},
      {"text", R"({"text":"t","segment":"s"})", 2},
      {"null range is absent", R"({"range":null,"answer":"s2"})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireMemoAdd>(c.text);
    ASSERT_TRUE(decoded.isOk()) << decoded.error().description();
    EXPECT_EQ(decoded.value().value.index(), c.index);
  }
}

TEST(WireMemoAdd, RangeWithoutTextsHasAnEmptyList) {
  auto decoded = decodeWire<WireMemoAdd>(
      R"({"range":{"from":{"segment":"s","line":1},"to":{"segment":"s","line":4}}})");
  ASSERT_TRUE(decoded.isOk());
  // The expected Range leaves its texts at the default, so equality holds only if the missing key
  // was read as an empty list.
  EXPECT_EQ(decoded.value(), (WireMemoAdd{WireMemoAdd::Range{.from = {.segment = "s", .line = 1},
                                                             .to = {.segment = "s", .line = 4}}}));
}

TEST(WireMemoAdd, Failures) {
  struct Case {
    const char* name;
    const char* text;
    // Set only for failures that come from the add decoder's final branch; for the others it is
    // enough that decoding fails.
    std::string message;  // empty: any
  };
  // A case key that is present but incomplete or of the wrong type fails at once; the decoder does
  // not go on to try another. The keys "after" and "texts" belong to a case but do not choose one,
  // so together they end in the unknown-add message.
  const Case cases[] = {
      {"text without segment", R"({"text":"t"})", ""},
      {"empty object", "{}", std::string(kUnknownMemoAdd)},
      {"only unknown keys", R"({"after":"p","texts":[]})", std::string(kUnknownMemoAdd)},
      {"range without to", R"({"range":{"from":{"segment":"s","line":0}}})", ""},
      {"answer not text", R"({"answer":1})", ""},
      {"not an object", "[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decodeWire<WireMemoAdd>(c.text);
    ASSERT_TRUE(decoded.isError());
    if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().message, c.message);
    }
  }
}

TEST(WireMemoAdd, EncodingWritesExactlyTheCaseKeys) {
  struct Case {
    const char* name;
    WireMemoAdd add;
    const char* json;
  };
  // Keys come out in alphabetical order, not in the order the encoder puts them: a Text puts
  // "text" first, yet "segment" leads the JSON. The two note cases differ only in whether "after"
  // is set.
  const Case cases[] = {
      {"range",
       {WireMemoAdd::Range{.from = {.segment = "a", .line = 0},
                           .to = {.segment = "b", .line = 2},
                           .texts = {{.segment = "a", .text = "x"}}}},
       R"({"range":{"from":{"line":0,"segment":"a"},"to":{"line":2,"segment":"b"}},)"
       R"("texts":[{"segment":"a","text":"x"}]})"},
      {"answer", {WireMemoAdd::Answer{.segment = "s"}}, R"({"answer":"s"})"},
      {"text", {WireMemoAdd::Text{.text = "t", .segment = "s"}}, R"({"segment":"s","text":"t"})"},
      {"note", {WireMemoAdd::Note{.text = "n"}}, R"({"note":"n"})"},
      {"note after", {WireMemoAdd::Note{.text = "n", .after = "p"}}, R"({"after":"p","note":"n"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MUST(encodeWire(c.add)), c.json);
    // Reads the literal and not the encoder's output, so the decoder is tested on its own.
    EXPECT_EQ(decodeWire<WireMemoAdd>(c.json).value(), c.add);
  }
}

TEST(WireMemoEdit, CasesAndFailures) {
  struct Case {
    const char* name;
    WireMemoEdit edit;
    const char* json;
  };
  // Move and Note carry an object under their key, Remove a bare id.
  const Case cases[] = {
      {"move",
       {WireMemoEdit::Move{.piece = "p", .index = 2}},
       R"({"move":{"index":2,"piece":"p"}})"},
      {"remove", {WireMemoEdit::Remove{.piece = "p"}}, R"({"remove":"p"})"},
      {"note",
       {WireMemoEdit::Note{.piece = "p", .text = "t"}},
       R"({"note":{"piece":"p","text":"t"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MUST(encodeWire(c.edit)), c.json);
    EXPECT_EQ(decodeWire<WireMemoEdit>(c.json).value(), c.edit);
  }
  // Index 0 is Move: it wins although "remove" comes first in the text.
  EXPECT_EQ(decodeWire<WireMemoEdit>(R"({"remove":"p","move":{"piece":"q","index":0}})")
                .value()
                .value.index(),
            0u);
  auto noIndex = decodeWire<WireMemoEdit>(R"({"move":{"piece":"p"}})");
  ASSERT_TRUE(noIndex.isError());
  // The path names the nested member, which shows that the failure arose inside the object under
  // "move".
  EXPECT_EQ(noIndex.error().path, "move.index");
  auto empty = decodeWire<WireMemoEdit>("{}");
  ASSERT_TRUE(empty.isError());
  EXPECT_EQ(empty.error().message, kUnknownMemoEdit);
}

TEST(WireMemoLine, HashesBothFields) {
  // The first two are equal and must fall together, which needs equal hashes as well as equality.
  // The third differs only in its line and the fourth only in its segment, so three entries
  // remain.
  std::unordered_set<WireMemoLine> lines{{.segment = "a", .line = 1},
                                         {.segment = "a", .line = 1},
                                         {.segment = "a", .line = 2},
                                         {.segment = "b", .line = 1}};
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
}  // namespace varnel::wire
