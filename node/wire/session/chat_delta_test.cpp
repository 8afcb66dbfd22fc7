/*
 * Checks, mostly through tables of cases, that a delta between two lists, applied to the first,
 * gives the second, and that one made for another copy of the list is refused. The expected values
 * compare whole records, so a field left out of an expectation must hold its default. JSON is
 * compared as exact text on writing. On reading, most cases check only whether the value is
 * accepted, because decoding and fitting a held list are separate questions.
 */
#include "node/wire/session/chat_delta.h"

#include <gtest/gtest.h>

#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Kind = WireSegment::Kind;
using List = std::vector<WireSegment>;

// The text is built from the id, so two calls with the same id and kind give equal segments, and
// different ids give segments that differ in more than the id. WithOlder relies on this exact text
// in its expected JSON.
WireSegment seg(const char* id, Kind kind = Kind::Assistant) {
  return WireSegment{.id = id, .kind = kind, .text = std::string("text of ") + id};
}

// Two runs made with the same id differ in the running flag alone, deep inside the tools list.
// That makes a pair which a comparison by id would take for the same segment.
WireSegment toolRun(const char* id, bool running) {
  return WireSegment{.id = id,
                     .kind = Kind::Tools,
                     .tools = std::vector<WireTool>{{.id = "t",
                                                     .toolUseID = "u",
                                                     .name = "Bash",
                                                     .displayName = "Bash",
                                                     .title = "ls",
                                                     .running = running}}};
}

class ChatDeltaTest : public testing::Test {
 protected:
  // gtest builds a fresh fixture for each test, and the members are const, so no case can alter
  // the segments that another one uses.
  const WireSegment a = seg("a"), b = seg("b"), c = seg("c"), d = seg("d"), e = seg("e");
  // Shares its id with b but is a tools segment; Between pairs it with a still running b1.
  const WireSegment b2 = toolRun("b", false);
};

TEST_F(ChatDeltaTest, Between) {
  // The earlier state of b2: same id, same tool, still running.
  const WireSegment b1 = toolRun("b", true);
  struct Case {
    const char* name;
    List before;
    List after;
    std::optional<ChatDelta> expected;
  };
  // In the middle change, position 0 is equal and position 1 differs in the running flag, so from
  // is 1. Everything after it travels, c included although it is the same in both lists, and 1 + 2
  // gives the total of 3. In the last case a against b already differs at position 0, so from is 0
  // and both remaining segments are sent again.
  const Case cases[] = {
      {"two empty lists", {}, {}, std::nullopt},
      {"equal lists", {a, b}, {a, b}, std::nullopt},
      {"from empty", {}, {a}, ChatDelta{.from = 0, .segments = {a}, .total = 1}},
      {"to empty", {a}, {}, ChatDelta{.from = 0, .segments = {}, .total = 0}},
      {"only shrank", {a, b, c}, {a, b}, ChatDelta{.from = 2, .segments = {}, .total = 2}},
      {"only grew", {a, b}, {a, b, c}, ChatDelta{.from = 2, .segments = {c}, .total = 3}},
      {"change in the middle resends the rest",
       {a, b1, c},
       {a, b2, c},
       ChatDelta{.from = 1, .segments = {b2, c}, .total = 3}},
      {"no search for moved segments",
       {a, b, c},
       {b, c},
       ChatDelta{.from = 0, .segments = {b, c}, .total = 2}},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    const std::optional<ChatDelta> delta = ChatDelta::between(x.before, x.after);
    // No expectation sets older, so this also checks that between() leaves it absent.
    EXPECT_EQ(delta, x.expected);
    // Equal lists give no delta, so there is nothing to apply for them.
    if (delta) {
      EXPECT_TRUE(delta->fits(x.before));
      EXPECT_EQ(delta->applied(x.before), x.after);  // applying the delta gives the new list
      // between() yields a delta only for unequal lists, so changes() has to be true here, also
      // when the list merely shrank and the delta carries no segments.
      EXPECT_TRUE(delta->changes(x.before));
    }
  }
}

TEST_F(ChatDeltaTest, AppliedRefusesADeltaThatDoesNotFit) {
  struct Case {
    const char* name;
    ChatDelta delta;
    List held;
    std::optional<List> expected;  // nothing: does not fit
  };
  // Each refused case breaks one rule where it can, so that the check for that rule is what
  // refuses it. With from -3, one segment and total -2 the sum is right (-3 + 1 = -2) and only the
  // sign of from is wrong. With from 5 and two segments the total of 7 is right too, but the
  // receiver holds just three. The cases with totals -1, 5 and 2 have a valid from and fail on the
  // sum alone: 0, 2 and 3 segments would result.
  const Case cases[] = {
      {"keeps the head and appends",
       {.from = 2, .segments = {d}, .total = 3},
       {a, b, c},
       List{a, b, d}},
      {"shrinks", {.from = 2, .segments = {}, .total = 2}, {a, b, c}, List{a, b}},
      {"replaces everything", {.from = 0, .segments = {d, e}, .total = 2}, {a, b, c}, List{d, e}},
      {"receiver holds fewer than from",
       {.from = 5, .segments = {d, e}, .total = 7},
       {a, b, c},
       std::nullopt},
      {"negative from", {.from = -3, .segments = {d}, .total = -2}, {a, b}, std::nullopt},
      {"negative total", {.from = 0, .segments = {}, .total = -1}, {a}, std::nullopt},
      {"total beyond what the delta brings",
       {.from = 1, .segments = {d}, .total = 5},
       {a, b},
       std::nullopt},
      {"total short of what the delta brings",
       {.from = 1, .segments = {d, e}, .total = 2},
       {a, b},
       std::nullopt},
      {"from exactly the held length",
       {.from = 3, .segments = {d}, .total = 4},
       {a, b, c},
       List{a, b, c, d}},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    // fits() and applied() must agree: a list comes back exactly when the delta fits.
    EXPECT_EQ(x.delta.fits(x.held), x.expected.has_value());
    EXPECT_EQ(x.delta.applied(x.held), x.expected);
  }
}

TEST_F(ChatDeltaTest, UnchangedKeepsTheListAndWritesAnEmptySegmentArray) {
  // Here from and total are both 4 and no segments travel, so the sum rule holds as 4 + 0 = 4.
  const ChatDelta delta = ChatDelta::unchanged(4);
  const List four{a, b, c, d};
  EXPECT_EQ(delta.applied(four), four);
  EXPECT_FALSE(delta.changes(four));
  // Three held segments are fewer than the four to keep; a receiver that lost one must notice it
  // even though nothing is meant to change.
  EXPECT_FALSE(delta.fits(List{a, b, c}));
  // The empty array has to be written, because reading a delta without the segments key fails (see
  // Reading). The absent older is left out altogether.
  EXPECT_EQ(encodeWire(delta).value(), R"({"from":4,"segments":[],"total":4})");
}

TEST_F(ChatDeltaTest, Changes) {
  struct Case {
    const char* name;
    ChatDelta delta;
    List list;
    bool changes;
  };
  // The last case does not fit its list, since 2 + 0 is not 3, yet changes() answers true. It says
  // whether a delta could matter, not whether it can be applied; fits() answers that.
  const Case cases[] = {
      {"cuts a longer list", {.from = 2, .total = 2}, {a, b, c}, true},
      {"same length, no segments", {.from = 2, .total = 2}, {a, b}, false},
      {"carries segments", {.from = 2, .segments = {c}, .total = 3}, {a, b}, true},
      {"total larger without segments errs on true", {.from = 2, .total = 3}, {a, b}, true},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(x.delta.changes(x.list), x.changes);
  }
}

TEST_F(ChatDeltaTest, WithOlder) {
  const ChatDelta delta{.from = 1, .segments = {b}, .total = 2};
  EXPECT_EQ(delta.withOlder(40).older, 40);
  // Clearing older again gives back an equal delta, so withOlder() touches no other field.
  EXPECT_EQ(delta.withOlder(40).withOlder(std::nullopt), delta);
  EXPECT_EQ(encodeWire(delta.withOlder(40)).value(),
            R"({"from":1,"older":40,"segments":[{"id":"b","kind":"assistant","text":"text of b"}],)"
            R"("total":2})");
}

TEST_F(ChatDeltaTest, CompatibleRewritesThoughtsOnlyWhenAsked) {
  // The live flag is set so that the rewrite has something to drop: the expected assistant segment
  // below leaves live at its default and keeps only id and text. The position, total and older
  // count stay as they were.
  const WireSegment thought{.id = "th", .kind = Kind::Thought, .text = "hm", .live = true};
  const ChatDelta withThought{.from = 1, .segments = {b, thought}, .total = 3, .older = 7};
  const ChatDelta rewritten = withThought.compatible(ThoughtSupport::Unsupported);
  EXPECT_EQ(rewritten,
            (ChatDelta{.from = 1,
                       .segments = {b, {.id = "th", .kind = Kind::Assistant, .text = "hm"}},
                       .total = 3,
                       .older = 7}));
  // A const object selects the copying overload, so the source must still be intact here after the
  // earlier rewrite.
  EXPECT_EQ(withThought.compatible(ThoughtSupport::Supported), withThought);

  const ChatDelta plain{.from = 0, .segments = {a, b}, .total = 2, .older = 3};
  EXPECT_EQ(plain.compatible(ThoughtSupport::Unsupported), plain);

  // A delta without thoughts hands its own segment storage on when moved.
  ChatDelta moved = plain;
  // The address is taken before the move. Moving a vector hands over its buffer while a copy would
  // allocate another one, so finding the same address in the result proves that no segments were
  // copied. The pointer is only compared, never read through.
  const WireSegment* storage = moved.segments.data();
  const ChatDelta out = std::move(moved).compatible(ThoughtSupport::Unsupported);
  EXPECT_EQ(out.segments.data(), storage);
}

TEST_F(ChatDeltaTest, Reading) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
  };
  // Reading checks the shape of the record and not its arithmetic. That is why from -3 with total
  // -1 is accepted here; such a delta is turned away later, when fits() or applied() sees it.
  const Case cases[] = {
      {"complete", R"({"from":0,"segments":[],"total":0})", true},
      {"with older", R"({"from":0,"segments":[],"total":0,"older":2})", true},
      {"without segments", R"({"from":0,"total":0})", false},
      {"segments null", R"({"from":0,"segments":null,"total":0})", false},
      {"without total", R"({"from":0,"segments":[]})", false},
      {"from as a string", R"({"from":"0","segments":[],"total":0})", false},
      {"a bad segment fails the delta", R"({"from":0,"segments":[{"id":"a"}],"total":1})", false},
      {"negative values still read", R"({"from":-3,"segments":[],"total":-1})", true},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    EXPECT_EQ(decodeWire<ChatDelta>(x.json).isOk(), x.ok);
  }
}

TEST_F(ChatDeltaTest, HaveSummary) {
  // The summary owns its copy of the last id, so it may outlive the temporary list it was made
  // from.
  const WireChatHave empty = WireChatHave::of(List{});
  EXPECT_EQ(empty, (WireChatHave{.count = 0}));
  EXPECT_EQ(encodeWire(empty).value(), R"({"count":0})");
  EXPECT_TRUE(empty.matches(List{}));
  EXPECT_FALSE(empty.matches(List{a}));

  // Both count and last must agree with a list; the cases below vary them one at a time where they
  // can.
  const WireChatHave two = WireChatHave::of(List{a, b});
  EXPECT_EQ(two, (WireChatHave{.count = 2, .last = "b"}));
  struct Case {
    const char* name;
    std::int64_t count;
    const char* last;  // nullptr: absent
    List list;
    bool matches;
  };
  // Count 1 without a last id and count 0 with one contradict themselves, so no list can match
  // them. In the last case the count is right and only the letter case of the id differs, which is
  // enough to refuse.
  const Case cases[] = {
      {"same count and last", 2, "b", {a, b}, true},
      {"same count, other last", 2, "b", {a, c}, false},
      {"other count", 2, "b", {a, b, c}, false},
      {"count 1 without last matches nothing", 1, nullptr, {a}, false},
      {"count 0 with a last matches nothing", 0, "a", {}, false},
      {"last compared exactly", 1, "A", {a}, false},
  };
  for (const Case& x : cases) {
    SCOPED_TRACE(x.name);
    WireChatHave have{.count = x.count};
    // The id is assigned only when there is one, since a std::string must not be made from a null
    // pointer.
    if (x.last) have.last = x.last;
    EXPECT_EQ(have.matches(x.list), x.matches);
  }
  EXPECT_EQ(decodeWire<WireChatHave>(R"({"count":2,"last":"b"})").value(), two);
  // The count is required even when the last id is present.
  EXPECT_FALSE(decodeWire<WireChatHave>(R"({"last":"b"})").isOk());
}

}  // namespace
}  // namespace varnel::wire
