/*
 * Tests HistoryWindow at two scales: on the recorded transcripts, and on a two-line transcript
 * whose ids and byte offsets are known in advance. The first test follows the path from
 * HistoryFiles::list through HistorySearch::scanFile to HistoryWindow::build, so a hit's offset
 * and id must lead back to its own record. The fixture tests pin how offset, segment, place and a
 * missing conversation shape the window. The last test calls HistoryWindow::target alone, on
 * segments made by hand.
 */
#include "node/kit/history/history_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/files/atomic_file.h"
#include "base/testing/temp_folder.h"
#include "node/kit/history/history_files.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using test_support::TempFolder;

const fs::path kTranscripts = fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts";

// Every projects folder of the recorded transcripts: read only, never written.
std::vector<fs::path> recordedRoots() {
  std::vector<fs::path> roots;
  for (const auto& entry : fs::directory_iterator(kTranscripts))
    if (fs::is_directory(entry.path() / "projects")) roots.push_back(entry.path() / "projects");
  // directory_iterator gives no fixed order; sorting keeps the order of the roots the same from
  // run to run.
  std::sort(roots.begin(), roots.end());
  return roots;
}

// Cuts a segment id to its record: "a1#0" gives "a1", and an id without '#', such as "u1", comes
// back whole.
std::optional<std::string> recordOf(const std::string& id) {
  const std::size_t hash = id.find('#');
  return hash == std::string::npos ? id : id.substr(0, hash);
}

// Over every transcript the real CLI wrote: each hit of a common word opens on a window that
// holds its line, and the window scrolls to the hit's own segment.
TEST(HistoryWindow, OpeningAHitShowsTheTargetLine) {
  const std::vector<fs::path> roots = recordedRoots();
  const std::vector<HistoryFile> files = HistoryFiles::list(roots);
  // An empty list would mean no loop passes, and the expectations below would never be tried.
  ASSERT_FALSE(files.empty());
  const auto search = core::TranscriptSearch::create("the").value();
  std::size_t opened = 0;
  for (const HistoryFile& file : files) {
    SCOPED_TRACE(file.path.string());
    const auto hits = HistorySearch::scanFile(file, search, 5, [] { return false; });
    for (const core::TranscriptHit& hit : hits) {
      SCOPED_TRACE(hit.id);
      const wire::WireHistoryWindow window = HistoryWindow::build(
          {.request = "w", .conversation = file.conversation, .offset = hit.offset, .segment = hit.id},
          roots, std::nullopt, false);
      ASSERT_EQ(window.error, std::nullopt);
      EXPECT_EQ(window.request, "w");
      // The window covers [start, end) in bytes: the hit may lie on start but must lie before end.
      EXPECT_LE(window.start, hit.offset);
      EXPECT_LT(hit.offset, window.end);
      EXPECT_EQ(window.before, window.start > 0);
      ASSERT_TRUE(window.target.has_value());
      // Only the records are compared, since a hit's id may name a part that has no segment of its
      // own; the target is then another segment of that record.
      EXPECT_EQ(recordOf(*window.target), recordOf(hit.id));
      const auto shown = std::find_if(window.segments.begin(), window.segments.end(),
                                      [&](const wire::WireSegment& s) { return s.id == *window.target; });
      ASSERT_NE(shown, window.segments.end());
      // The offset alone finds the same line's entry.
      const wire::WireHistoryWindow byOffset = HistoryWindow::build(
          {.request = "w", .conversation = file.conversation, .offset = hit.offset}, roots,
          std::nullopt, false);
      ASSERT_TRUE(byOffset.target.has_value());
      EXPECT_EQ(recordOf(*byOffset.target), recordOf(hit.id));
      // Segments are compared whole: leaving out the segment id must not change what the window
      // holds.
      EXPECT_EQ(byOffset.segments, window.segments);
      // The segment alone centres on its record.
      const wire::WireHistoryWindow bySegment = HistoryWindow::build(
          {.request = "w", .conversation = file.conversation, .segment = hit.id}, roots,
          std::nullopt, false);
      EXPECT_EQ(bySegment.target, window.target);
      ++opened;
    }
  }
  // Guards against a pass without a single hit, which would skip the whole inner loop.
  EXPECT_GT(opened, 0u);
}

// Puts one conversation of two records in a temporary home and opens windows on it. Members
// initialise in declaration order, so home must stay above root, which is built from its path.
class HistoryWindowFile : public ::testing::Test {
 protected:
  static constexpr const char* kConversation = "0f3c2a1b-1111-4222-8333-94445555aaaa";
  TempFolder home;
  fs::path root = home.path() / "projects";
  base::Uuid conversation = *base::Uuid::parse(kConversation);
  // A window without a place takes its title and folder from this record's content and cwd. The
  // content is a plain string, so the segment id is the bare "u1"; the block list in the next
  // record gives "a1#0".
  std::string first = R"({"type":"user","uuid":"u1","timestamp":"2026-01-02T03:04:05Z","cwd":"/home/ann/app","message":{"role":"user","content":"fix the parser"}})";
  std::string second = R"({"type":"assistant","uuid":"a1","timestamp":"2026-01-02T03:04:09Z","message":{"role":"assistant","content":[{"type":"text","text":"Fixed it."}]}})";

  void SetUp() override {
    fs::create_directories(root / "-home-ann-app");
    // Each record ends in one line feed, so the second starts at first.size() + 1 and the file is
    // first.size() + second.size() + 2 bytes long.
    base::replaceFile(root / "-home-ann-app" / (std::string(kConversation) + ".jsonl"),
                      first + "\n" + second + "\n")
        .value();
  }
  wire::WireHistoryWindow open(std::optional<std::int64_t> offset, std::optional<std::string> segment,
                               const std::optional<HistoryPlace>& place = std::nullopt,
                               bool running = false) {
    // The first root does not exist, so each window opened here also shows that such a root is
    // passed over and the next one still searched.
    return HistoryWindow::build({.request = "r", .conversation = conversation, .offset = offset,
                                 .segment = std::move(segment)},
                                {home.path() / "missing", root}, place, running);
  }
};

TEST_F(HistoryWindowFile, TargetsFollowTheOffsetAndTheSegment) {
  const auto secondLine = static_cast<std::int64_t>(first.size() + 1);
  struct Case {
    const char* name;
    std::optional<std::int64_t> offset;
    std::optional<std::string> segment;
    std::optional<std::string> target;
  };
  // Offset 0 with "a1#0" points at two different records, which shows that the segment wins. 1 <<
  // 20 is 1048576, far past the few hundred bytes of the file.
  const Case cases[] = {
      {"neither: the end, no target", std::nullopt, std::nullopt, std::nullopt},
      // A reply's segments are "<record>#<block>".
      {"offset of a line: its first text's segment", secondLine, std::nullopt, "a1#0"},
      {"offset inside a line", secondLine + 3, std::nullopt, std::nullopt},
      {"offset and segment: the segment names the target", 0, "a1#0", "a1#0"},
      {"segment only", std::nullopt, "u1", "u1"},
      {"a part of a record not shown: its record's segment", std::nullopt, "a1#7", "a1#0"},
      {"offset past the end is clamped", 1 << 20, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::WireHistoryWindow window = open(c.offset, c.segment);
    EXPECT_EQ(window.error, std::nullopt);
    EXPECT_EQ(window.target, c.target);
    // Both records fit in one window, so whatever the offset or segment, it spans the file and
    // nothing lies before or after it.
    EXPECT_EQ(window.start, 0);
    EXPECT_EQ(window.end, static_cast<std::int64_t>(first.size() + second.size() + 2));
    EXPECT_FALSE(window.before);
    EXPECT_FALSE(window.after);
    ASSERT_EQ(window.segments.size(), 2u);
    EXPECT_EQ(window.segments[0].text, "fix the parser");
  }
}

TEST_F(HistoryWindowFile, NamesComeFromThePlaceOrTheTranscriptsHead) {
  const wire::WireHistoryWindow unplaced = open(std::nullopt, std::nullopt);
  EXPECT_EQ(unplaced.session, std::nullopt);
  EXPECT_EQ(unplaced.title, "fix the parser");
  EXPECT_EQ(unplaced.folder, "/home/ann/app");
  EXPECT_FALSE(unplaced.running);

  // Title and folder differ from what the transcript's head holds, so a match can only come from
  // the place.
  const HistoryPlace place{.session = base::Uuid::random(), .title = "앱 고치기", .folder = "/srv/app"};
  const wire::WireHistoryWindow placed = open(std::nullopt, std::nullopt, place, true);
  EXPECT_EQ(placed.session, place.session);
  EXPECT_EQ(placed.title, "앱 고치기");
  EXPECT_EQ(placed.folder, "/srv/app");
  EXPECT_TRUE(placed.running);
}

TEST_F(HistoryWindowFile, WhatCannotBeFoundIsOneEmptyWindowWithItsError) {
  const HistoryPlace place{.session = base::Uuid::random(), .title = "앱", .folder = "/srv/app"};
  struct Case {
    const char* name;
    base::Uuid conversation;
    std::optional<std::string> segment;
  };
  // The first case fails at finding the file; the second finds it but has no record "nowhere" in
  // it.
  const Case cases[] = {
      {"no root holds the conversation", base::Uuid::random(), std::nullopt},
      {"the record is not in the transcript", conversation, "nowhere#1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::WireHistoryWindow window = HistoryWindow::build(
        {.request = "r", .conversation = c.conversation, .segment = c.segment}, {root}, place, true);
    ASSERT_TRUE(window.error.has_value());
    EXPECT_EQ(window.error->code(), "history.notFound");
    EXPECT_TRUE(window.segments.empty());
    EXPECT_EQ(window.target, std::nullopt);
    EXPECT_EQ(window.start, 0);
    EXPECT_EQ(window.end, 0);
    // The place's names and the running flag survive the error.
    EXPECT_EQ(window.session, place.session);
    EXPECT_EQ(window.title, "앱");
    EXPECT_TRUE(window.running);
  }
}

TEST(HistoryWindowTarget, ExactIdElseTheFirstSegmentOfItsRecord) {
  std::vector<wire::WireSegment> segments(4);
  segments[0].id = "u1";
  segments[1].id = "a1#0";
  segments[2].id = "a1#2";
  segments[3].id = "note-x";
  struct Case {
    const char* key;
    std::optional<std::string> target;
  };
  // "a1#5" has no exact match, so its record "a1" gives the first segment, "a1#0". "u1#1" falls
  // back to the bare "u1" the same way. "#" has an empty record, which matches no segment.
  const Case cases[] = {{"a1#2", "a1#2"}, {"a1#5", "a1#0"}, {"a1", "a1#0"},
                        {"u1#1", "u1"},   {"b9", std::nullopt}, {"#", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(HistoryWindow::target(c.key, segments), c.target);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
