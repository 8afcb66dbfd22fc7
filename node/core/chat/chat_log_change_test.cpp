// Property: what a chat log reports as changed since a revision is exactly what
// changed. Readers redraw only from firstChange(after:) on (re-segmenting from
// one segment before it), so that must equal redrawing everything, over random
// appends, trims and fresh starts (seeded, fixed number of steps).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/json/wire_json.h"
#include "node/core/chat/chat_log.h"
#include "node/core/chat/chat_segment.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using E = TranscriptEntry;
using Line = ChatLog::Line;

// Makes random transcript lines that touch every kind of entry the log knows.
class LineMaker {
 public:
  explicit LineMaker(std::uint32_t seed) : random_(seed) {}

  std::vector<Line> lines(const ChatLog& log) {
    std::vector<Line> out(pick(1, 3));
    for (Line& line : out) {
      const int count = pick(0, 3);
      for (int i = 0; i < count; ++i) line.entries.push_back(entry(log));
      line.bytes = chance(20) ? 0 : pick(1, 300);
    }
    return out;
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool chance(int percent) { return pick(1, 100) <= percent; }

 private:
  std::string fresh(const char* prefix) { return prefix + std::to_string(++serial_); }

  E entry(const ChatLog& log) {
    static const char* const kTools[] = {"Read",  "Grep",      "Bash",
                                         "Edit",  "Write",     "TaskCreate",
                                         "Agent", "mcp__x__y", "mcp__varnel__varnel_open_session"};
    const int roll = pick(1, 100);
    if (roll <= 10)
      return E::UserText{.id = fresh("u"), .text = "prompt " + std::to_string(serial_)};
    if (roll <= 24) {
      return E::AssistantText{.id = fresh("a"), .text = chance(10) ? " \n" : "reply"};
    }
    if (roll <= 28) return E::Thought{.id = fresh("t"), .text = "hm"};
    if (roll <= 48) {
      std::string toolUseID = !toolUseIDs_.empty() && chance(5) ? toolUseIDs_.back() : fresh("tu");
      toolUseIDs_.push_back(toolUseID);
      return E::ToolUse{.id = fresh("c"),
                        .toolUseID = toolUseID,
                        .name = kTools[pick(0, std::size(kTools) - 1)],
                        .input = base::WireJSON::object()};
    }
    if (roll <= 62) {
      const std::string toolUseID = toolUseIDs_.empty() || chance(10)
                                        ? "unknown"
                                        : toolUseIDs_[pick(0, toolUseIDs_.size() - 1)];
      return E::ToolResult{.id = fresh("r"),
                           .toolUseID = toolUseID,
                           .content = ToolResultContent::Text{.text = fresh("out")},
                           .isError = chance(20)};
    }
    if (roll <= 66 && !toolUseIDs_.empty()) {
      return E::FilePatch{
          .toolUseID = toolUseIDs_[pick(0, toolUseIDs_.size() - 1)],
          .hunks = {DiffHunk{.newStart = pick(1, 9),
                             .lines = {{.kind = DiffLine::Kind::Added, .text = fresh("l")}}}}};
    }
    if (roll <= 71)
      return E::Command{.id = fresh("m"), .name = "/cmd", .args = chance(50) ? "" : "x"};
    if (roll <= 79) return E::CommandOutput{.id = fresh("o"), .text = "output"};
    if (roll <= 81) return E::ShellCommand{.id = fresh("s"), .command = "ls"};
    if (roll <= 83) return E::Interrupted{.id = fresh("i")};
    if (roll <= 88) {
      if (!turnIDs_.empty() && chance(20))
        return E::TurnDuration{.id = turnIDs_.back(), .seconds = 1};
      turnIDs_.push_back(fresh("d"));
      return E::TurnDuration{.id = turnIDs_.back(), .seconds = pick(1, 60) / 4.0};
    }
    if (roll <= 93 && !log.items().empty()) {
      // An entry whose id the log already holds.
      const std::string& id = log.items()[pick(0, log.items().size() - 1)].id();
      return E::UserText{.id = id, .text = "again"};
    }
    if (roll <= 95) return E::Malformed{};
    if (roll <= 98)
      return E::Queue{.operation = QueueOperation::Enqueue{.text = "prompt", .human = true}};
    return E::TaskNotification{.notice = TaskNotice{.taskID = fresh("b"),
                                                    .toolUseID = std::nullopt,
                                                    .outcome = TaskNotice::Outcome::Completed}};
  }

  std::mt19937 random_;
  int serial_ = 0;
  std::vector<std::string> toolUseIDs_;
  std::vector<std::string> turnIDs_;
};

// What a reader held when it last looked.
struct Snapshot {
  std::int64_t origin = 0;
  std::int64_t revision = 0;
  std::int64_t trimmedItems = 0;
  std::vector<ChatItem> items;
};

Snapshot snapshot(const ChatLog& log) {
  return Snapshot{.origin = log.origin(),
                  .revision = log.revision(),
                  .trimmedItems = log.trimmedItems(),
                  .items = log.items()};
}

// Segments redrawn the way the chat paging does it: the held segments up to
// one segment before the one that holds the first changed item, then the
// items from there on segmented anew.
std::vector<ChatSegment::Indexed> redrawn(const std::vector<ChatItem>& held,
                                          const std::vector<ChatItem>& items,
                                          std::size_t firstChange) {
  const auto old = ChatSegment::indexed(held);
  std::size_t holding = old.size();
  for (std::size_t k = 0; k < old.size(); ++k) {
    if (old[k].start <= firstChange) holding = k;
  }
  if (firstChange >= held.size()) holding = old.size();
  const std::size_t from = holding > 0 ? holding - 1 : 0;
  const std::size_t start = from < old.size() ? old[from].start : 0;
  std::vector<ChatSegment::Indexed> out(old.begin(),
                                        old.begin() + static_cast<std::ptrdiff_t>(from));
  auto tail = ChatSegment::indexed(std::span(items).subspan(start), start);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

void check(const ChatLog& log, const Snapshot& held) {
  // The answer equals a scan of every item's own revision.
  const auto& revisions = log.itemRevisions();
  std::optional<std::size_t> scanned;
  for (std::size_t i = 0; i < revisions.size(); ++i) {
    if (revisions[i] > held.revision) {
      scanned = i;
      break;
    }
  }
  const auto first = log.firstChange(held.revision);
  ASSERT_EQ(first, scanned);

  // Before it, the items are the ones the reader holds (less the trimmed ones).
  const auto shift = static_cast<std::size_t>(log.trimmedItems() - held.trimmedItems);
  const std::vector<ChatItem> kept(
      held.items.begin() + static_cast<std::ptrdiff_t>(std::min(shift, held.items.size())),
      held.items.end());
  const std::size_t unchanged = first.value_or(log.items().size());
  ASSERT_LE(unchanged, kept.size());
  for (std::size_t i = 0; i < unchanged; ++i) {
    ASSERT_EQ(log.items()[i], kept[i]) << "item " << i;
  }
  if (!first) {
    ASSERT_EQ(log.items().size(), kept.size());
  }

  // Redrawing from there gives what redrawing everything gives.
  EXPECT_EQ(redrawn(kept, log.items(), unchanged), ChatSegment::indexed(log.items()));
}

TEST(ChatLogChanges, MarksEqualAFullRebuild) {
  constexpr int kSeeds = 12;
  constexpr int kSteps = 400;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    LineMaker maker(static_cast<std::uint32_t>(seed));
    ChatLog log;
    // The same appends without trims or fresh starts: the items must agree.
    ChatLog whole;
    std::vector<Snapshot> readers;
    for (int step = 0; step < kSteps; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const int roll = maker.pick(1, 100);
      if (roll <= 70) {
        std::vector<Line> lines = maker.lines(log);
        whole.append(lines);
        log.append(std::move(lines));
      } else if (roll <= 84) {
        const int maxItems = maker.pick(3, 40);
        const int maxBytes = maker.pick(100, 3000);
        log.trim(ChatLog::Limit{.maxItems = maxItems,
                                .keepItems = maker.pick(0, maxItems),
                                .maxBytes = maxBytes,
                                .keepBytes = maker.pick(0, maxBytes)});
      } else if (roll <= 86) {
        // A fresh start: readers of the old origin start over.
        log = log.skipping(static_cast<std::uint64_t>(maker.pick(0, 5000)));
        readers.clear();
      } else {
        readers.push_back(snapshot(log));
        if (readers.size() > 8) readers.erase(readers.begin());
      }

      ASSERT_EQ(log.itemRevisions().size(), log.items().size());
      // A reader that looked before the log's first change holds origin 0 and
      // starts over, like one that sees any other origin.
      std::erase_if(readers,
                    [&](const Snapshot& held) { return held.origin == 0 && log.origin() != 0; });
      for (const Snapshot& held : readers) {
        ASSERT_EQ(held.origin, log.origin());
        ASSERT_NO_FATAL_FAILURE(check(log, held));
      }
      const auto trimmed = static_cast<std::size_t>(log.trimmedItems());
      ASSERT_EQ(whole.items().size(), trimmed + log.items().size());
      ASSERT_TRUE(std::equal(log.items().begin(), log.items().end(),
                             whole.items().begin() + static_cast<std::ptrdiff_t>(trimmed)));
    }
  }
}

}  // namespace
}  // namespace varnel::core
