/*
 * Tests splitting, counting and cutting text by the characters a reader sees, using samples whose
 * clusters span many bytes. Expected positions are byte offsets, so the tables rest on the UTF-8
 * lengths of the shared sample strings. Several rows sit where the ASCII shortcut hands over to
 * the ICU break iterator, since both paths must give the same answer. The last test runs the count
 * on several threads at once, each of which gets its own iterator.
 */
#include "base/text/grapheme.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace varnel::base::text {
namespace VARNEL_UNITY_ID {

// Four 4-byte emoji and three 3-byte joiners: 16 + 9 = 25. Changing a sample string shifts the
// offsets in the tables that use it.
const std::string kFamily = "👨‍👩‍👧‍👦";  // four emoji joined by three ZWJs: 25 bytes
const std::string kKorea = "🇰🇷";          // two regional indicators: 8 bytes
const std::string kThumb = "👍🏽";          // emoji and skin-tone modifier: 8 bytes
const std::string kHanComposed = "\uD55C";  // 한
// A leading consonant, a vowel and a final consonant of 3 bytes each, so one cluster of 9 bytes.
const std::string kHanJamo = "\u1112\u1161\u11AB";

struct ClusterCase {
  const char* name;
  std::string text;
  // Includes both 0 and the text's size, so a text of n clusters lists n + 1 offsets.
  std::vector<std::size_t> boundaries;
};

TEST(Grapheme, BoundariesOfExtendedClusters) {
  // Regional indicators pair up from the left, so three of them make a flag of 8 bytes and a
  // single of 4: {0, 8, 12}. Of the ill-formed rows, C0 and AF can't begin or continue a valid
  // sequence together and split in two, while F0 9F 98 is the start of a valid one and stays
  // whole.
  const std::vector<ClusterCase> cases = {
      {"empty", "", {0}},
      {"ascii", "abc", {0, 1, 2, 3}},
      {"crlf is one character", "a\r\nb", {0, 1, 3, 4}},
      {"lf cr is two", "\n\r", {0, 1, 2}},
      {"combining acute", "e\u0301x", {0, 3, 4}},
      {"two marks on one base", "a\u0323\u0301", {0, 5}},
      {"flag", kKorea, {0, 8}},
      {"two flags", kKorea + "🇯🇵", {0, 8, 16}},
      {"odd regional indicator", kKorea + "\U0001F1EF", {0, 8, 12}},
      {"family zwj sequence", kFamily, {0, 25}},
      {"zwj sequence then text", "👩‍💻!", {0, 11, 12}},
      {"skin tone", kThumb, {0, 8}},
      {"keycap", "1\uFE0F\u20E3", {0, 7}},
      {"composed hangul", "한국어", {0, 3, 6, 9}},
      {"hangul jamo", kHanJamo + "\u1100\u116E\u11A8", {0, 9, 18}},
      {"lv jamo without final", "\u1100\u1161", {0, 6}},
      {"ill-formed bytes are clusters of their own", "a\xC0\xAF", {0, 1, 2, 3}},
      {"truncated emoji is one cluster", "\xF0\x9F\x98" "b", {0, 3, 4}},
      {"mark after ill-formed byte joins it", "a\xFF\u0301", {0, 1, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(graphemeBoundaries(c.text), c.boundaries);
    EXPECT_EQ(graphemeCount(c.text), c.boundaries.size() - 1);
    const auto clusters = graphemes(c.text);
    ASSERT_EQ(clusters.size(), c.boundaries.size() - 1);
    std::string joined;
    for (auto cluster : clusters) joined += cluster;
    // Joining the clusters must give back the exact bytes, ill-formed ones included: the views
    // show the original text, with no U+FFFD put in.
    EXPECT_EQ(joined, c.text);
  }
}

TEST(Grapheme, CountMixedText) {
  EXPECT_EQ(graphemeCount("👩‍💻 한국"), 4u);
  // "Hello, " is 7, the two syllables make 9, "! " makes 11, and the family and the flag bring it
  // to 13.
  EXPECT_EQ(graphemeCount("Hello, 세계! " + kFamily + kKorea), 13u);
  // The carriage return ends the ASCII shortcut, so this long text is counted by the break
  // iterator, which takes "\r\n" as one.
  EXPECT_EQ(graphemeCount(std::string(1000, 'x') + "\r\n"), 1001u);
}

TEST(Grapheme, BoundaryQueries) {
  const std::string text = "a" + kKorea + "b";  // 0 | 1..8 | 9, size 10
  struct Case {
    std::size_t offset;
    bool boundary;
    std::size_t before;
    std::size_t after;
  };
  // Offset 5 falls between the flag's two indicators: a scalar starts there, yet it is inside the
  // cluster, so the neighbours are 1 and 9. Offset 11 is past the end, so it is no boundary, but
  // the two searches clamp it to 10.
  const std::vector<Case> cases = {
      {0, true, 0, 0},   {1, true, 1, 1},    {2, false, 1, 9},   {5, false, 1, 9},
      {6, false, 1, 9},
      {9, true, 9, 9},   {10, true, 10, 10}, {11, false, 10, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(isGraphemeBoundary(text, c.offset), c.boundary);
    EXPECT_EQ(graphemeBoundaryAtOrBefore(text, c.offset), c.before);
    EXPECT_EQ(graphemeBoundaryAtOrAfter(text, c.offset), c.after);
  }
}

TEST(Grapheme, PrefixAndSuffix) {
  // Four clusters of 25, 3, 9 and 1 bytes. Asking for 50 must stop at the ends of the text and
  // return all of it.
  const std::string text = kFamily + "a\u0301" + kHanJamo + "z";
  struct Case {
    std::size_t count;
    std::string prefix;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {0, "", ""},
      {1, kFamily, "z"},
      {2, kFamily + "a\u0301", kHanJamo + "z"},
      {3, kFamily + "a\u0301" + kHanJamo, "a\u0301" + kHanJamo + "z"},
      {4, text, text},
      {50, text, text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(graphemePrefix(text, c.count), c.prefix);
    EXPECT_EQ(graphemeSuffix(text, c.count), c.suffix);
  }
}

// The ASCII shortcut must not split a character whose first scalar is ASCII.
TEST(Grapheme, PrefixDoesNotSplitAsciiBaseFromItsMark) {
  // Three plain ASCII bytes lead the text, one more than the count, so the shortcut can answer.
  // With a count of 3 on the next line it would need a fourth; the mark stops it, and the iterator
  // returns "c" together with its accent.
  EXPECT_EQ(graphemePrefix("abc\u0301d", 2), "ab");
  EXPECT_EQ(graphemePrefix("abc\u0301d", 3), "abc\u0301");
  EXPECT_EQ(graphemePrefix("a\r\nb", 1), "a");
  EXPECT_EQ(graphemePrefix("a\r\nb", 2), "a\r\n");
  EXPECT_EQ(graphemePrefix("abc", 3), "abc");
}

TEST(Grapheme, CutAddsTheMarkerOnlyWhenSomethingIsLeftOut) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string cut;
  };
  // With limit 0 the empty text stays empty, since nothing was left out, while "a" becomes the
  // marker alone. The marker is not counted towards the limit.
  const std::vector<Case> cases = {
      {"empty", "", 0, ""},
      {"fits exactly", "abc", 3, "abc"},
      {"one over", "abcd", 3, "abc…"},
      {"limit zero", "a", 0, "…"},
      {"emoji count as one each", kFamily + kThumb + kKorea, 2, kFamily + kThumb + "…"},
      {"emoji fit", kFamily + kThumb + kKorea, 3, kFamily + kThumb + kKorea},
      {"korean", "가나다라마", 4, "가나다라…"},
      {"decomposed korean counts syllables", kHanJamo + kHanJamo, 1, kHanJamo + "…"},
      {"crlf is one", "a\r\nb", 2, "a\r\n…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cutToGraphemes(c.text, c.limit), c.cut);
  }
  EXPECT_EQ(cutToGraphemes("abcdef", 3, "\n…"), "abc\n…");
}

// Each thread keeps its own break iterator; they must not share state.
TEST(Grapheme, CountsFromSeveralThreads) {
  std::vector<std::thread> threads;
  // One slot per thread, so no two threads write to the same element and no lock is needed.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      // Odd threads count a 31-byte text and even ones a 24-byte text, so neighbouring threads
      // work on different boundaries at the same time.
      const std::string text = t % 2 ? kFamily + "한국" : kKorea + kKorea + kKorea;
      const std::size_t expected = t % 2 ? 3 : 3;
      for (int i = 0; i < 500; ++i) {
        if (graphemeCount(text) != expected) ++wrong[t];
      }
    });
  }
  // All threads must be joined before the counters are read; the comparison then happens on the
  // test's own thread.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace varnel::base::text
