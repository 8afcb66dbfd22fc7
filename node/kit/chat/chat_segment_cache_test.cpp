// The segment cache against full builds: over every prefix of every recorded transcript (main
// and sub-agent files), line by line and with trimming, the incremental segments (and a chat
// stream fed from the same log, and a viewer applying its changes) equal a full build of the
// same log; plus the cache's and the notes' own rules on small logs.

#include "node/kit/chat/chat_segment_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "node/core/testdata/recordings.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/chat/chat_notes.h"
#include "node/kit/chat/chat_stream.h"
#include "node/kit/chat/segment_builders.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using core::ChatItem;
using core::ChatLog;
using core::ChatTool;
using core::TranscriptEntry;
using wire::WireSegment;

std::vector<ChatLog::Line> recordedLines(const std::filesystem::path& path) {
  std::vector<ChatLog::Line> lines;
  for (const std::string& line : core::recordings::readLines(path))
    lines.push_back({.entries = core::TranscriptParser::parseLine(line),
                     .bytes = static_cast<std::int64_t>(line.size() + 1)});
  return lines;
}

std::vector<WireSegment> fullBuild(const ChatLog& log, const std::optional<std::string>& cwd) {
  ChatSegmentCache fresh;
  EXPECT_EQ(fresh.update(log, cwd, {}), 0u);
  return fresh.segments();
}

wire::WireText noteText() {
  return wire::WireText(wire::WireText::Code::SubagentAutoAllowed, {{"tool", "Bash"}});
}

TEST(ChatSegmentCache, EveryPrefixOfTheRecordingsEqualsAFullBuild) {
  const std::vector<std::filesystem::path> files = core::recordings::transcriptFiles();
  ASSERT_FALSE(files.empty());
  // Unlimited, and limits small enough that the recordings trim their heads: after every
  // line, and after batches of lines (a trim then meets several appends and may cut a run of
  // tools or a command from its output at any item).
  const ChatLog::Limit small{.maxItems = 24, .keepItems = 16, .maxBytes = 1 << 30,
                             .keepBytes = 1 << 30};
  const ChatLog::Limit tight{.maxItems = 9, .keepItems = 4, .maxBytes = 1 << 30,
                             .keepBytes = 1 << 30};
  // With notes, the stream lays them among the segments (a note on the empty log stays first
  // until the head is trimmed; one added at line 30 goes when its place is trimmed away).
  struct Case {
    const char* name;
    std::optional<ChatLog::Limit> limit;
    std::size_t batch;
    bool notes = false;
  };
  const Case cases[] = {{"untrimmed", std::nullopt, 1},
                        {"trimmed", small, 1},
                        {"trimmed in batches of 3", small, 3},
                        {"trimmed hard in batches of 7", tight, 7},
                        {"trimmed, with notes", small, 2, true}};
  const std::optional<std::string> cwd = "/home/me/project";
  for (const auto& path : files) {
    const std::vector<ChatLog::Line> lines = recordedLines(path);
    for (const Case& c : cases) {
      SCOPED_TRACE(path.string() + " (" + c.name + ")");
      ChatLog log;
      ChatSegmentCache cache;
      std::vector<WireSegment> before;
      // A stream on the same log, and a viewer that applies the stream's changes.
      ChatStream stream;
      std::vector<WireSegment> viewer;
      for (std::size_t k = 0; k < lines.size(); ++k) {
        if (c.notes && (k == 0 || k == 30)) stream.notes().add(noteText(), log, std::nullopt);
        log.append({lines[k]});
        if (c.limit) log.trim(*c.limit);
        if ((k + 1) % c.batch != 0 && k + 1 < lines.size()) continue;
        const std::size_t from = cache.update(log, cwd, {});
        ChatSegmentCache full;
        full.update(log, cwd, {});
        const std::vector<WireSegment>& expected = full.segments();
        ASSERT_EQ(cache.segments(), expected) << "after line " << k + 1;
        ASSERT_EQ(cache.starts(), full.starts()) << "after line " << k + 1;
        // Everything before the reported index is what the cache held before.
        ASSERT_LE(from, expected.size());
        for (std::size_t i = 0; i < from && i < before.size(); ++i)
          ASSERT_EQ(before[i], expected[i]) << "line " << k + 1 << ", segment " << i;
        if (from == expected.size()) {
          ASSERT_EQ(before, expected) << "line " << k + 1;
        }
        if (auto update = stream.rebuild(log, cwd, {}, {})) {
          auto applied = stream.change(*update).applied(viewer);
          ASSERT_TRUE(applied) << "line " << k + 1;
          viewer = std::move(*applied);
        }
        ChatNotes notes = stream.notes();
        const std::vector<WireSegment> merged =
            notes.layout(expected, full.starts(), log, 0).segments(0, expected);
        ASSERT_EQ(stream.segments(), merged) << "line " << k + 1;
        ASSERT_EQ(viewer, merged) << "line " << k + 1;
        before = expected;
      }
    }
  }
}

// A paged window with segments before it or kept in front, caught up as the current
// version, must get what anchoring it anew (the same window, its version forgotten) gets,
// also when the log's head is trimmed under it; and the client that applies the deltas holds
// the stream's segments from its window on. (A window of the whole list gets the whole list
// on a trim, and is replaced here by a new client's.)
TEST(ChatSegmentCache, PagedWindowsOverATrimmedLogGetWhatAnchoringThemAnewGives) {
  // The recordings hold up to 17 items: trimmed often, a few items at a time.
  const ChatLog::Limit small{.maxItems = 12, .keepItems = 9, .maxBytes = 1 << 30,
                             .keepBytes = 1 << 30};
  const std::optional<std::string> cwd = "/home/me/project";
  for (const auto& path : core::recordings::transcriptFiles()) {
    const std::vector<ChatLog::Line> lines = recordedLines(path);
    for (const std::size_t batch : {1, 3}) {
      for (const std::int64_t page : {2, 4}) {
        SCOPED_TRACE(path.string() + ", batch " + std::to_string(batch) + ", page " +
                     std::to_string(page));
        ChatLog log;
        ChatStream stream;
        std::optional<ChatWindow> window;
        std::vector<WireSegment> held;
        for (std::size_t k = 0; k < lines.size(); ++k) {
          log.append({lines[k]});
          log.trim(small);
          if ((k + 1) % batch != 0 && k + 1 < lines.size()) continue;
          auto update = stream.rebuild(log, cwd, {}, {});
          if (!update) continue;
          // A window of the whole list is dropped for a new client's.
          if (!window || (window->older.value_or(0) == 0 && window->front == 0)) {
            auto focus = stream.focus(std::nullopt, std::nullopt, page);
            held = focus.delta->segments;
            window = std::move(focus.window);
            continue;
          }
          ChatWindow stale = *window;
          stale.version.reset();
          auto anew = stream.catchUp(stale, *update, page);
          auto answer = stream.catchUp(std::move(window), *update, page);
          ASSERT_EQ(answer.delta, anew.delta) << "line " << k + 1;
          ASSERT_EQ(answer.window, anew.window) << "line " << k + 1;
          if (answer.delta) {
            auto applied = answer.delta->applied(held);
            ASSERT_TRUE(applied) << "line " << k + 1;
            held = std::move(*applied);
          }
          window = std::move(answer.window);
          const auto older = static_cast<std::size_t>(window->older.value_or(0));
          ASSERT_GE(held.size(), window->front);
          EXPECT_TRUE(std::equal(held.begin() + static_cast<std::ptrdiff_t>(window->front),
                                 held.end(), stream.segments().begin() +
                                                 static_cast<std::ptrdiff_t>(older),
                                 stream.segments().end()))
              << "line " << k + 1;
        }
      }
    }
  }
}

ChatLog::Line lineOf(std::vector<TranscriptEntry> entries) { return {.entries = std::move(entries)}; }

TranscriptEntry toolUse(std::string id, std::string toolUseID, std::string name) {
  return TranscriptEntry::ToolUse{.id = std::move(id), .toolUseID = std::move(toolUseID),
                                  .name = std::move(name), .input = base::WireJSON::object({})};
}

TEST(ChatSegmentCache, UpdatesReportWhereTheChangeBegins) {
  ChatLog log;
  ChatSegmentCache cache;
  log.append({lineOf({TranscriptEntry::UserText{.id = "u1", .text = "hi"}}),
              lineOf({TranscriptEntry::AssistantText{.id = "a1", .text = "yes"}})});
  EXPECT_EQ(cache.update(log, std::nullopt, {}), 0u);
  EXPECT_EQ(cache.segments().size(), 2u);
  // Same revision: the count, nothing else.
  EXPECT_EQ(cache.update(log, std::nullopt, {}), 2u);
  log.append({lineOf({toolUse("t1", "toolu_1", "Read")})});
  EXPECT_EQ(cache.update(log, std::nullopt, {}), 2u);
  EXPECT_EQ(cache.segments().back().kind, WireSegment::Kind::Tools);
  // A second tool joins the run: the run's segment changes.
  log.append({lineOf({toolUse("t2", "toolu_2", "Grep")})});
  EXPECT_EQ(cache.update(log, std::nullopt, {}), 2u);
  ASSERT_TRUE(cache.segments().back().tools);
  EXPECT_EQ(cache.segments().back().tools->size(), 2u);
  // A changed working folder is a full build.
  EXPECT_EQ(cache.update(log, "/tmp/x", {}), 0u);
  EXPECT_EQ(cache.segments(), fullBuild(log, "/tmp/x"));
}

TEST(ChatSegmentCache, SingleToolsBecomeAgentOrEditSegments) {
  ChatLog log;
  log.append({lineOf({toolUse("t1", "toolu_1", "Task")}),
              lineOf({TranscriptEntry::AssistantText{.id = "a1", .text = "x"}}),
              lineOf({toolUse("t2", "toolu_2", "Edit")}),
              lineOf({toolUse("t3", "toolu_3", "Agent")})});
  ChatSegmentCache cache;
  cache.update(log, std::nullopt, {});
  ASSERT_EQ(cache.segments().size(), 4u);
  EXPECT_EQ(cache.segments()[0].kind, WireSegment::Kind::Agent);
  EXPECT_EQ(cache.segments()[2].kind, WireSegment::Kind::Edit);
  EXPECT_EQ(cache.segments()[3].kind, WireSegment::Kind::Agent);
  EXPECT_EQ(cache.segments()[3].id, "t3");
  EXPECT_TRUE(cache.segments()[3].tools->front().agent);
}

TEST(ChatSegmentCache, SendersNameTheirPrompts) {
  ChatLog log;
  log.append({lineOf({TranscriptEntry::UserText{.id = "u1", .text = "hi"}}),
              lineOf({TranscriptEntry::UserText{.id = "u2", .text = "again"}})});
  ChatSegmentCache cache;
  cache.update(log, std::nullopt, {{"u2", "민지"}});
  EXPECT_FALSE(cache.segments()[0].sender);
  EXPECT_EQ(cache.segments()[1].sender, "민지");
}

// ---- notes ----

TEST(ChatNotes, NotesStandAfterTheItemsOfTheirTimeAndKeepTheirOrder) {
  ChatLog log;
  ChatSegmentCache cache;
  ChatNotes notes;
  notes.add(noteText(), log, std::nullopt);  // on the empty log: place 0
  log.append({lineOf({TranscriptEntry::UserText{.id = "u1", .text = "hi"}}),
              lineOf({toolUse("t1", "toolu_1", "Read")})});
  notes.add(noteText(), log, std::nullopt);  // while the run of tools grows
  notes.add(noteText(), log, std::nullopt);  // same position: added order
  log.append({lineOf({toolUse("t2", "toolu_2", "Grep")}),
              lineOf({TranscriptEntry::AssistantText{.id = "a1", .text = "done"}})});
  const std::size_t same = cache.update(log, std::nullopt, {});
  ChatNotes::Layout layout = notes.layout(cache.segments(), cache.starts(), log, same);
  const std::vector<WireSegment> merged = layout.segments(0, cache.segments());
  std::vector<std::string> ids;
  for (const WireSegment& segment : merged) ids.push_back(segment.note ? "note" : segment.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"note", "u1", "t1", "note", "note", "a1"}));
  EXPECT_EQ(merged[3].id, notes.notes()[1].id);
  EXPECT_EQ(merged[4].id, notes.notes()[2].id);
  EXPECT_EQ(merged[0].label, "자동 허용됨 — 서브에이전트 · Bash");
  EXPECT_EQ(merged[0].kind, WireSegment::Kind::Command);
  EXPECT_EQ(merged[0].labelText, noteText());
  // From the middle: the rest of the merged list.
  EXPECT_EQ(layout.segments(4, cache.segments()),
            std::vector<WireSegment>(merged.begin() + 4, merged.end()));
  EXPECT_TRUE(layout.segments(9, cache.segments()).empty());
}

TEST(ChatNotes, ANoteThatLeavesTheLayoutResendsEverything) {
  ChatLog log;
  log.append({lineOf({TranscriptEntry::UserText{.id = "u1", .text = "hi"}})});
  ChatSegmentCache cache;
  ChatNotes notes;
  notes.add(noteText(), log, std::nullopt);
  std::size_t same = cache.update(log, std::nullopt, {});
  EXPECT_EQ(notes.layout(cache.segments(), cache.starts(), log, same).entries.size(), 1u);
  // Trimming the note's position away leaves it unplaced: nothing before index 0 is known.
  log.append({lineOf({TranscriptEntry::AssistantText{.id = "a1", .text = "x"}}),
              lineOf({TranscriptEntry::AssistantText{.id = "a2", .text = "y"}})});
  log.trim({.maxItems = 2, .keepItems = 1, .maxBytes = 1 << 30, .keepBytes = 1 << 30});
  same = cache.update(log, std::nullopt, {});
  ChatNotes::Layout layout = notes.layout(cache.segments(), cache.starts(), log, same);
  EXPECT_TRUE(layout.entries.empty());
  EXPECT_EQ(layout.sameBefore, 0u);
}

TEST(ChatNotes, KeepsTheNewestTwoHundred) {
  ChatLog log;
  ChatNotes notes;
  for (int i = 0; i < 205; ++i)
    notes.add(wire::WireText(wire::WireText::Code::SubagentAutoAllowed, {{"tool", std::to_string(i)}}),
              log, std::nullopt);
  ASSERT_EQ(notes.notes().size(), ChatNotes::kLimit);
  // The five oldest went; the rest stay in the order they came.
  for (std::size_t i = 0; i < ChatNotes::kLimit; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(notes.notes()[i].code);
    EXPECT_EQ(notes.notes()[i].code->args()->at("tool"), std::to_string(i + 5));
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
