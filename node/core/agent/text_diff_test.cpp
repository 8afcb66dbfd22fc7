#include "node/core/agent/text_diff.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using Kind = DiffLine::Kind;

}  // namespace

// Readable failures; internal to this test program.
static void PrintTo(const DiffLine& line, std::ostream* out) {
  *out << (line.kind == DiffLine::Kind::Added ? '+' : line.kind == DiffLine::Kind::Removed ? '-' : ' ')
       << line.text;
}
static void PrintTo(const DiffHunk& hunk, std::ostream* out) {
  *out << "@@ " << (hunk.newStart ? std::to_string(*hunk.newStart) : "?") << " [";
  for (const DiffLine& line : hunk.lines) {
    PrintTo(line, out);
    *out << "|";
  }
  *out << "]";
}

namespace VARNEL_UNITY_ID {

DiffLine context(std::string text) { return DiffLine{Kind::Context, std::move(text)}; }
DiffLine added(std::string text) { return DiffLine{Kind::Added, std::move(text)}; }
DiffLine removed(std::string text) { return DiffLine{Kind::Removed, std::move(text)}; }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Applies a diff whose hunks cover the whole script (a context larger than both
// texts): the old text is its context and removed lines, the new text its context
// and added lines.
struct Sides {
  std::vector<std::string> oldLines;
  std::vector<std::string> newLines;
  int changed = 0;
};
Sides sidesOf(const std::vector<DiffHunk>& hunks) {
  Sides sides;
  for (const DiffHunk& hunk : hunks) {
    for (const DiffLine& line : hunk.lines) {
      if (line.kind != Kind::Added) sides.oldLines.push_back(line.text);
      if (line.kind != Kind::Removed) sides.newLines.push_back(line.text);
      if (line.kind != Kind::Context) ++sides.changed;
    }
  }
  return sides;
}

TEST(DiffLine, ReadsUnifiedLines) {
  struct Case {
    std::string line;
    std::optional<DiffLine> expected;
  };
  const std::vector<Case> cases = {
      {"+added text", added("added text")},
      {"-gone", removed("gone")},
      {" kept", context("kept")},
      {" ", context("")},
      {"+", added("")},
      {"", std::nullopt},
      {"@@ -1,3 +1,4 @@", std::nullopt},
      {"\\ No newline at end of file", std::nullopt},
      {"xyz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(DiffLine::fromUnifiedLine(c.line), c.expected);
  }
}

TEST(TextDiff, SplitsTwoChangesFarApartIntoTwoHunks) {
  // c and j changed: seven script positions apart (c's removal and addition take
  // two), more than 2 × 3.
  const std::string oldText = "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk\nl\n";
  const std::string newText = "a\nb\nC\nd\ne\nf\ng\nh\ni\nJ\nk\nl\n";
  const std::vector<DiffHunk> expected = {
      {std::nullopt,
       {context("a"), context("b"), removed("c"), added("C"), context("d"), context("e"),
        context("f")}},
      {std::nullopt,
       {context("g"), context("h"), context("i"), removed("j"), added("J"), context("k"),
        context("l")}},
  };
  EXPECT_EQ(TextDiff::hunks(oldText, newText, 3), expected);
}

TEST(TextDiff, ChangesCloserThanTwiceTheContextShareAHunk) {
  // Six unchanged lines between the changes: the contexts just meet, two hunks;
  // five: one hunk.
  const auto hunkCount = [](const std::string& middle) {
    return TextDiff::hunks("x\n" + middle + "y\n", "X\n" + middle + "Y\n", 3).size();
  };
  EXPECT_EQ(hunkCount("1\n2\n3\n4\n5\n6\n"), 2u);
  EXPECT_EQ(hunkCount("1\n2\n3\n4\n5\n"), 1u);
}

TEST(TextDiff, LaysOutRemovalsBeforeInsertionsBeforeCommonLines) {
  const std::vector<DiffHunk> expected = {
      {std::nullopt,
       {removed("one"), removed("two"), added("uno"), added("dos"), context("same"),
        added("new tail")}},
  };
  EXPECT_EQ(TextDiff::hunks("one\ntwo\nsame", "uno\ndos\nsame\nnew tail\n", 3), expected);
}

TEST(TextDiff, EqualTextsGiveNoHunks) {
  EXPECT_TRUE(TextDiff::hunks("a\nb\n", "a\nb", 3).empty());
  EXPECT_TRUE(TextDiff::hunks("", "", 3).empty());
}

TEST(TextDiff, SplitsAtEveryLineBreak) {
  // LF, CR LF (one break), CR, VT, FF, NEL, LINE and PARAGRAPH SEPARATOR.
  const std::vector<DiffHunk> hunks =
      TextDiff::addition("a\nb\r\nc\rd\ve\ff\u0085g\u2028h\u2029i");
  ASSERT_EQ(hunks.size(), 1u);
  std::vector<std::string> texts;
  for (const DiffLine& line : hunks[0].lines) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
}

TEST(TextDiff, OnlyAFinalLineFeedEndsTheLastLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"a\nb", {"a", "b"}},   {"a\nb\n", {"a", "b"}}, {"a\r\n", {"a"}},
      {"\n", {""}},           {"\n\n", {"", ""}},     {"a\r", {"a", ""}},
      {"a\u2028", {"a", ""}}, {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> lines;
    for (const DiffHunk& hunk : TextDiff::addition(c.text)) {
      EXPECT_EQ(hunk.newStart, 1);
      for (const DiffLine& line : hunk.lines) lines.push_back(line.text);
    }
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(TextDiff, ForToolPrefersTheReportedPatch) {
  const std::vector<DiffHunk> patch = {{7, {context("x"), added("y")}}};
  EXPECT_EQ(TextDiff::forTool("Read", WireJSON(), patch), patch);
  WireJSON edit = WireJSON::object();
  edit.set("old_string", WireJSON::string("a"));
  edit.set("new_string", WireJSON::string("b"));
  EXPECT_EQ(TextDiff::forTool("Edit", edit, patch), patch);
}

TEST(TextDiff, ForToolComputesEditsAndWrites) {
  WireJSON onlyNew = WireJSON::object();
  onlyNew.set("new_string", WireJSON::string("p\nq"));
  WireJSON sameStrings = WireJSON::object();
  sameStrings.set("old_string", WireJSON::string("s"));
  sameStrings.set("new_string", WireJSON::string("s"));
  WireJSON wrongKinds = WireJSON::object();
  wrongKinds.set("old_string", WireJSON::integer(5));
  wrongKinds.set("new_string", WireJSON::string("n"));
  WireJSON write = WireJSON::object();
  write.set("content", WireJSON::string("w1\nw2\n"));

  struct Case {
    std::string name;
    WireJSON input;
    std::vector<DiffHunk> expected;
  };
  const std::vector<Case> cases = {
      {"Edit", onlyNew, {{std::nullopt, {added("p"), added("q")}}}},
      {"Edit", sameStrings, {}},
      {"Edit", wrongKinds, {{std::nullopt, {added("n")}}}},
      {"Write", write, {{1, {added("w1"), added("w2")}}}},
      {"Write", WireJSON::object(), {}},
      {"MultiEdit", onlyNew, {}},
      {"NotebookEdit", write, {}},
      {"edit", onlyNew, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextDiff::forTool(c.name, c.input, {}), c.expected);
  }
}

TEST(TextDiff, NegativeContextCountsAsNone) {
  // Without context even neighbouring changes lie more than 0 positions apart.
  const std::vector<DiffHunk> expected = {{std::nullopt, {removed("b")}},
                                          {std::nullopt, {added("B")}}};
  EXPECT_EQ(TextDiff::hunks("a\nb\nc\n", "a\nB\nc\n", -2), expected);
}

// Old and new middles of k changed lines with k - 1 shared lines between them
// (x0 s0 x1 s1 … x(k-1) against y0 s0 y1 …): a minimal diff removes and adds k
// lines, D = 2k, over N + M = 4k - 2 lines.
std::pair<std::string, std::string> interleaved(int k) {
  std::string oldText, newText;
  for (int i = 0; i < k; ++i) {
    if (i > 0) {
      oldText += "shared " + std::to_string(i) + "\n";
      newText += "shared " + std::to_string(i) + "\n";
    }
    oldText += "old " + std::to_string(i) + "\n";
    newText += "new " + std::to_string(i) + "\n";
  }
  return {oldText, newText};
}

TEST(TextDiff, ExactUpToTheWorkBudgetThenCoarse) {
  static_assert(TextDiff::kWorkBudget == 16'777'216);
  // k = 1448: D × (N + M) = 2896 × 5790 = 16,767,840 ≤ 2^24: still minimal.
  {
    const auto [oldText, newText] = interleaved(1448);
    const Sides sides = sidesOf(TextDiff::hunks(oldText, newText, 1 << 20));
    EXPECT_EQ(sides.changed, 2 * 1448);
  }
  // k = 1449: 2898 × 5794 = 16,791,012 > 2^24: every old line removed, then every
  // new line added, and the result still turns the old text into the new one.
  {
    const auto [oldText, newText] = interleaved(1449);
    const std::vector<DiffHunk> hunks = TextDiff::hunks(oldText, newText, 3);
    ASSERT_EQ(hunks.size(), 1u);
    const std::vector<DiffLine>& lines = hunks[0].lines;
    ASSERT_EQ(lines.size(), 2u * (2 * 1449 - 1));
    EXPECT_EQ(lines.front(), removed("old 0"));
    EXPECT_EQ(lines[2 * 1449 - 2], removed("old 1448"));
    EXPECT_EQ(lines[2 * 1449 - 1], added("new 0"));
    EXPECT_EQ(lines.back(), added("new 1448"));
    const Sides sides = sidesOf(hunks);
    EXPECT_EQ(joinLines(sides.oldLines), oldText);
    EXPECT_EQ(joinLines(sides.newLines), newText);
  }
}

TEST(TextDiff, CoarseDiffKeepsTheSharedStartAndEnd) {
  auto [middleOld, middleNew] = interleaved(2000);
  const std::string oldText = "head 1\nhead 2\n" + middleOld + "tail\n";
  const std::string newText = "head 1\nhead 2\n" + middleNew + "tail\n";
  const std::vector<DiffHunk> hunks = TextDiff::hunks(oldText, newText, 1);
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0].lines.front(), context("head 2"));
  EXPECT_EQ(hunks[0].lines[1], removed("old 0"));
  EXPECT_EQ(hunks[0].lines.back(), context("tail"));
}

TEST(TextDiff, LargeFilesWithSmallEditsStayExact) {
  // A one-line change in 100,000 lines: the shared start and end are set aside
  // before the budget applies.
  std::string oldText, newText;
  for (int i = 0; i < 100000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    oldText += line;
    newText += i == 50000 ? "changed\n" : line;
  }
  const std::vector<DiffHunk> expected = {
      {std::nullopt,
       {context("line 49999"), removed("line 50000"), added("changed"), context("line 50001")}}};
  EXPECT_EQ(TextDiff::hunks(oldText, newText, 1), expected);
}

// Random pairs of small texts against GNU diff's --minimal: the same number of
// changed lines (both are LCS-minimal), and the diff turns the old text into the
// new one. All pairs go to one `diff -r` run: starting a process is slow.
class TextDiffAgainstGnuDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "text-diff-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    std::filesystem::create_directory(folder_ / "old");
    std::filesystem::create_directory(folder_ / "new");
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  static std::string name(std::size_t pair) {
    char text[32];
    std::snprintf(text, sizeof text, "%05zu", pair);
    return text;
  }

  // Lines GNU diff reports as removed ("<") plus added (">"), for each pair.
  std::vector<int> gnuChangedLines(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      std::ofstream(folder_ / "old" / name(i), std::ios::binary) << pairs[i].first;
      std::ofstream(folder_ / "new" / name(i), std::ios::binary) << pairs[i].second;
    }
    std::vector<int> changed(pairs.size(), 0);
    const std::string command = "cd '" + folder_.string() + "' && diff --minimal -r old new";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    // Each differing pair opens with "diff --minimal -r old/NAME new/NAME".
    const std::string header = "diff --minimal -r old/";
    std::size_t current = pairs.size();
    std::string line;
    for (int c = std::fgetc(pipe); c != EOF; c = std::fgetc(pipe)) {
      if (c != '\n') {
        line += static_cast<char>(c);
        continue;
      }
      if (line.starts_with(header)) {
        current = std::stoul(line.substr(header.size(), 5));
      } else if ((line.starts_with("<") || line.starts_with(">")) && current < pairs.size()) {
        ++changed[current];
      }
      line.clear();
    }
    const int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return {};
    return changed;
  }

  std::filesystem::path folder_;
};

TEST_F(TextDiffAgainstGnuDiff, RandomPairsAreMinimalAndApply) {
  std::mt19937 random(20261216);
  const std::vector<std::string> alphabet = {"", "a", "b", "c", "d", "e", "{", "}"};
  auto randomLines = [&](int most) {
    std::vector<std::string> lines(std::uniform_int_distribution<int>(0, most)(random));
    for (std::string& line : lines) {
      line = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    }
    return lines;
  };
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> pairs;
  // Mostly small texts; the last hundred longer, so the split into halves recurses.
  for (int round = 0; round < 1100; ++round) {
    const int most = round < 1000 ? 16 : 150;
    std::vector<std::string> oldLines = randomLines(most);
    std::vector<std::string> newLines;
    if (round % 2 == 0) {
      newLines = randomLines(most);
    } else {
      // A few edits of the old lines: closer to what an Edit call does.
      newLines = oldLines;
      const int edits = std::uniform_int_distribution<int>(1, most / 4)(random);
      for (int e = 0; e < edits; ++e) {
        const auto at = std::uniform_int_distribution<std::size_t>(0, newLines.size())(random);
        if (at < newLines.size() && random() % 2) {
          newLines.erase(newLines.begin() + static_cast<std::ptrdiff_t>(at));
        } else {
          newLines.insert(newLines.begin() + static_cast<std::ptrdiff_t>(at),
                          random() % 2 ? "x" : "a");
        }
      }
    }
    pairs.emplace_back(std::move(oldLines), std::move(newLines));
  }
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& [oldLines, newLines] : pairs) {
    texts.emplace_back(joinLines(oldLines), joinLines(newLines));
  }
  const std::vector<int> gnu = gnuChangedLines(texts);
  ASSERT_EQ(gnu.size(), pairs.size());

  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [oldText, newText] = texts[i];
    SCOPED_TRACE("pair " + name(i) + "\nold:\n" + oldText + "new:\n" + newText);
    const std::vector<DiffHunk> hunks = TextDiff::hunks(oldText, newText, 1000);
    const Sides whole = sidesOf(hunks);
    EXPECT_EQ(whole.changed, gnu[i]);
    if (hunks.empty()) {
      EXPECT_EQ(oldText, newText);
    } else {
      EXPECT_EQ(whole.oldLines, pairs[i].first);
      EXPECT_EQ(whole.newLines, pairs[i].second);
    }
    // Cutting into hunks drops only unchanged lines.
    EXPECT_EQ(sidesOf(TextDiff::hunks(oldText, newText, 3)).changed, whole.changed);
  }
}

}  // namespace
}  // namespace varnel::core
