/*
 * Checks text search over JSONL transcripts, from the needle up to whole-file scans. Small
 * hand-written records pin down query cleaning, which records count as hits, snippets and offsets.
 * The fixture tests write real files and read them back in chunks, where a line may be split at
 * any byte. The last tests use recorded transcripts as input and compare two ways of getting one
 * answer: the fast find against fold-then-find, and the chunked scan against one search of all
 * bytes.
 */
#include "node/core/transcript/transcript_search.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// The text goes between the quotes as it is, so callers pass it already JSON-escaped: a quote in
// the message is written as backslash and quote. No line feed is added; callers append it where a
// line should end.
std::string user(const std::string& id, const std::string& jsonText) {
  return R"({"type":"user","uuid":")" + id +
         R"(","timestamp":"2026-12-16T20:58:29.000Z","message":{"role":"user","content":")" +
         jsonText + "\"}}";
}

std::string assistant(const std::string& id, const std::string& jsonText) {
  return R"({"type":"assistant","uuid":")" + id +
         R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + jsonText +
         "\"}]}}";
}

// Length is counted in characters after trimming: " a " shrinks to one and is refused, and "한" is
// refused although it takes three bytes in UTF-8. A CR LF pair becomes one space, not two.
TEST(TranscriptSearch, QueriesAreNormalisedAndNeedTwoCharacters) {
  struct Case {
    const char* query;
    std::optional<std::string> normalised;
  };
  const std::vector<Case> cases = {
      {" a ", std::nullopt},  {"", std::nullopt},          {"ab", "ab"},
      {"ab\ncd", "ab cd"},    {"ab\r\ncd", "ab cd"},       {"\t x y \t", "x y"},
      {"한", std::nullopt},    {"한글", "한글"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto search = TranscriptSearch::create(c.query);
    EXPECT_EQ(search ? std::optional(search->query()) : std::nullopt, c.normalised);
  }
}

// The needle is compared with the raw bytes of a line, where a quote is stored as backslash and
// quote, so the query takes that form too. Slash and é stay as they are. '@' and '[' stand just
// outside A to Z in ASCII and must survive folding, as must the bytes of É.
TEST(TranscriptSearch, NeedleIsTheFoldedJsonForm) {
  EXPECT_EQ(TranscriptSearch::jsonEscaped("a\"b\\c\td\x01/é"), "a\\\"b\\\\c\\td\\u0001/é");
  EXPECT_EQ(TranscriptSearch::folded("AbZ[@É"), "abz[@É");
  EXPECT_EQ(TranscriptSearch::create("Say \"Hi\"")->needle(), "say \\\"hi\\\"");
}

TEST(TranscriptSearch, FindsTextsOfUsersAndAssistantsOnly) {
  struct Case {
    const char* name;
    std::string query;
    std::string line;
    std::vector<std::string> ids;
  };
  // Several rows hold the query in the raw line and still expect no hit, so a byte match alone is
  // not enough: the line must parse, be a main-chain user or assistant record, and have the match
  // in its text. A user hit carries the record's uuid, while the first text block of an assistant
  // record gives "a1#0".
  const std::vector<Case> cases = {
      {"ascii letters fold", "Hello", user("u1", "say HELLO there"), {"u1"}},
      {"assistant text", "reply", assistant("a1", "the Reply text"), {"a1#0"}},
      {"non-ascii bytes compare exactly", "é!", user("u1", "É!"), {}},
      {"quote and backslash", "a\"b\\c", user("u1", "x a\\\"b\\\\c y"), {"u1"}},
      {"only in a tool input", "needle",
       R"({"type":"assistant","uuid":"a1","message":{"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"needle"}}]}})",
       {}},
      {"side chain", "hello",
       R"({"type":"user","isSidechain":true,"uuid":"u1","message":{"role":"user","content":"hello"}})",
       {}},
      {"not json", "hello", "{\"hello\"", {}},
      {"noise record", "hello", R"({"type":"last-prompt","text":"hello"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto search = TranscriptSearch::create(c.query);
    // Stops here on a refused query, since the next lines dereference the optional.
    ASSERT_TRUE(search);
    std::vector<std::string> ids;
    for (const auto& hit : search->search(c.line + "\n", 0)) ids.push_back(hit.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(TranscriptSearch, TwoTextsOfOneRecordGiveTwoHitsAtTheLineOffset) {
  const std::string line =
      R"({"type":"assistant","uuid":"a1","message":{"role":"assistant","content":[{"type":"text","text":"one match"},{"type":"text","text":"two match"}]}})";
  auto search = TranscriptSearch::create("match");
  // The matching record is second in the chunk, so its offset must be the base 1000 plus the first
  // line and its line feed. Both hits report the start of the line, not the place of their own
  // text block.
  const std::string chunk = user("u0", "nothing") + "\n" + line + "\n";
  auto hits = search->search(chunk, 1000);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) {
    EXPECT_EQ(hit.offset, static_cast<std::int64_t>(1000 + user("u0", "nothing").size() + 1));
    EXPECT_EQ(hit.role, TranscriptHit::Role::Assistant);
  }
}

TEST(TranscriptSearch, SnippetKeepsEightyUnitsAroundTheMatch) {
  // The match has only 10 units before it, so the snippet starts at the text's start with no
  // ellipsis and the match stays at 10. Behind it 80 of the 985 units are kept and an ellipsis
  // marks the cut.
  const std::string text = std::string(10, 'a') + "MATCH" + std::string(985, 'b');
  auto search = TranscriptSearch::create("match");
  auto excerpt = search->excerpt(text);
  ASSERT_TRUE(excerpt);
  EXPECT_EQ(excerpt->snippet, std::string(10, 'a') + "MATCH" + std::string(80, 'b') + "…");
  EXPECT_EQ(excerpt->match, (Utf16Range{.location = 10, .length = 5}));

  // The match starts at unit 202 (200 letters, x, tab), so 122 units are cut in front and the
  // ellipsis moves it to 1 + 80 = 81. Tab and line feed each turn into one space, which keeps the
  // positions in step.
  const std::string later = std::string(200, 'a') + "x\tMATCH\n" + "😀" + std::string(200, 'b');
  auto cut = search->excerpt(later);
  ASSERT_TRUE(cut);
  // 80 units before, "…" in front; the emoji counts two units.
  EXPECT_EQ(cut->snippet.substr(0, 3), "…");
  EXPECT_EQ(cut->match.location, 81);
  EXPECT_NE(cut->snippet.find("x MATCH 😀"), std::string::npos);
  EXPECT_EQ(TranscriptHit::roleFrom("user"), TranscriptHit::Role::User);
  EXPECT_EQ(TranscriptHit::roleFrom("system"), std::nullopt);
}

// Gives each test its own directory, named by process id and test name so that test processes
// running side by side do not share files. SetUp clears what an earlier run with the same id may
// have left. The file at path_ is not created here; a test writes it if it needs it.
class SearchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("varnel-search-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "t.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string path_;
};

TEST_F(SearchFileTest, LinesAcrossChunkBordersAreSearchedWholeWithTheirOffsets) {
  std::string body;
  std::vector<std::int64_t> offsets;
  for (int i = 0; i < 30; ++i) {
    if (i % 7 == 3) offsets.push_back(static_cast<std::int64_t>(body.size()));
    body += user("u" + std::to_string(i), i % 7 == 3 ? "find the Needle here" : "plain") + "\n";
  }
  // The last line has no line feed and holds a match too.
  offsets.push_back(static_cast<std::int64_t>(body.size()));
  body += user("last", "needle at the end");
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the scan opens it.
  std::ofstream(path_, std::ios::binary) << body;
  auto search = TranscriptSearch::create("needle");
  // A chunk of 1 byte splits every line and the needle itself; the largest chunk takes the whole
  // file at once. The offsets must not depend on the size.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{13}, std::size_t{100}, std::size_t{1} << 22}) {
    SCOPED_TRACE(chunk);
    std::vector<std::int64_t> found;
    auto done = search->scan(path_, chunk, [] { return false; },
                             [&](std::vector<TranscriptHit> hits) {
                               for (const auto& hit : hits) found.push_back(hit.offset);
                             });
    ASSERT_TRUE(done.isOk());
    EXPECT_EQ(found, offsets);
  }
}

TEST_F(SearchFileTest, StopAndMissingFile) {
  std::ofstream(path_, std::ios::binary) << user("u1", "needle") << "\n";
  auto search = TranscriptSearch::create("needle");
  int calls = 0;
  // Being stopped is a success without hits, not an error, although the file holds a match. A
  // missing file is an error that carries the system's errno.
  auto stopped = search->scan(path_, 4096, [] { return true; },
                              [&](std::vector<TranscriptHit>) { ++calls; });
  EXPECT_TRUE(stopped.isOk());
  EXPECT_EQ(calls, 0);
  auto missing = search->scan((dir_ / "none").string(), 4096, [] { return false; },
                              [&](std::vector<TranscriptHit>) { ++calls; });
  ASSERT_TRUE(missing.isError());
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_EQ(calls, 0);
}

TEST_F(SearchFileTest, OverlongLineIsSkippedAndTheRestStillSearched) {
  {
    // The inner block closes the stream, and so flushes it, before the scan reads the file.
    std::ofstream out(path_, std::ios::binary);
    out << user("u1", "needle one") << "\n";
    // Longer than the limit by 3 MiB, so dropping it has to go on across chunks until its line
    // feed. Losing that line feed would swallow the u2 record as well.
    out << std::string(TranscriptSearch::maxLineBytes + 3 * 1048576, 'n') << "needle\n";
    out << user("u2", "needle two") << "\n";
  }
  auto search = TranscriptSearch::create("needle");
  std::vector<std::string> ids;
  auto done = search->scan(path_, 1 << 22, [] { return false; },
                           [&](std::vector<TranscriptHit> hits) {
                             for (const auto& hit : hits) ids.push_back(hit.id);
                           });
  ASSERT_TRUE(done.isOk());
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u2"}));
}

// The raw-byte search against the straightforward one (fold a copy, then find) and the
// chunked file scan against one search of the whole file, over every transcript the real CLI
// wrote, with needles cut from the files themselves.
std::vector<fs::path> recordedTranscripts() {
  std::vector<fs::path> files;
  const fs::path corpus = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts";
  for (const auto& entry : fs::recursive_directory_iterator(corpus))
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") files.push_back(entry.path());
  // Directory iteration has no fixed order; sorting keeps runs comparable.
  std::sort(files.begin(), files.end());
  return files;
}

std::string contents(const fs::path& path) {
  // Binary mode and stream-buffer iterators keep every byte, white space included, so positions in
  // the string are file offsets.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TranscriptSearch, FastFindAgreesWithFoldingOnRecordedTranscripts) {
  const std::vector<fs::path> files = recordedTranscripts();
  ASSERT_FALSE(files.empty());
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    const std::string bytes = contents(path);
    const std::string foldedBytes = TranscriptSearch::folded(bytes);
    // '@' and '`' differ only in the bit that also separates 'A' from 'a', so a find that ignores
    // this bit for all bytes would report false matches.
    std::vector<std::string> needles = {"the", "\\n", "\"type\"", "zqv-nowhere", "ab", "\\u001b[", "@`"};
    // Pieces of the file at spread places, of lengths 2 to 40, folded.
    for (std::size_t i = 1; i <= 8 && bytes.size() > 64; ++i)
      needles.push_back(TranscriptSearch::folded(bytes.substr(bytes.size() * i / 9, 2 + (i * 5) % 39)));
    for (const std::string& needle : needles) {
      SCOPED_TRACE(needle);
      std::vector<std::size_t> fast;
      std::vector<std::size_t> plain;
      // Going on one byte after each match also finds overlapping ones: "aa" in "aaa" gives 0 and
      // 1. The plain loop below steps the same way, or the lists could not be compared.
      for (auto at = TranscriptSearch::find(bytes, needle, 0); at;
           at = TranscriptSearch::find(bytes, needle, *at + 1))
        fast.push_back(*at);
      for (std::size_t at = foldedBytes.find(needle); at != std::string::npos;
           at = foldedBytes.find(needle, at + 1))
        plain.push_back(at);
      EXPECT_EQ(fast, plain);
    }
  }
}

TEST(TranscriptSearch, ChunkedScanAgreesWithOneSearchOfTheWholeFile) {
  for (const fs::path& path : recordedTranscripts()) {
    SCOPED_TRACE(path.string());
    const std::string bytes = contents(path);
    for (const char* query : {"the", "Read", "파일", "fixture"}) {
      SCOPED_TRACE(query);
      const TranscriptSearch search = TranscriptSearch::create(query).value();
      const std::vector<TranscriptHit> whole = search.search(bytes, 0);
      for (std::size_t chunk : {std::size_t{4096}, std::size_t{65536}, std::size_t{4194304}}) {
        std::vector<TranscriptHit> scanned;
        ASSERT_TRUE(search
                        .scan(path.string(), chunk, [] { return false; },
                              [&](std::vector<TranscriptHit> group) {
                                // Hits may come in several groups; joined in order of arrival they
                                // must equal the single search, order included.
                                scanned.insert(scanned.end(), group.begin(), group.end());
                              })
                        .isOk());
        EXPECT_EQ(scanned, whole) << "chunk " << chunk;
      }
    }
  }
}

}  // namespace
}  // namespace varnel::core
