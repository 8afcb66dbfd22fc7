#pragma once
// ChatLog: one session's chat as a value, built batch by batch from the entries
// of its Claude Code transcript, with the bookkeeping its readers need.
//
// Where the input comes from: the transcript reader parses each JSONL line
// into entries (TranscriptParser) and hands them over as Lines (the entries of
// one line and the line's size in bytes). The log turns them into ChatItems:
// prompts, replies, thoughts, tool calls (later joined by their results and
// patches), commands, marks. Beside the items it keeps the agent's queue of
// typed-ahead inputs, the recently recorded inputs, the task list, turn
// durations and background-task notices.
//
//   ChatLog log;                                    // ChatLog::empty()
//   log.append({{.entries = {TranscriptEntry::UserText{.id = "u1", .text = "hi"}},
//                .bytes = 120}});                   // true: one user item
//   std::int64_t seen = log.revision();
//   log.append(moreLines);
//   auto from = log.firstChange(seen);              // first item to redraw
//
// Revisions: every change takes the next number of the process-wide
// ChatRevision. `origin` is set by the first change and by skipping(bytes:)
// only, so a reader compares origin first (another origin: start over) and
// revisions second. Trimming drops old items from the front (trimmedItems says
// how many so far) and keeps the origin.
//
// Bytes: each line counts for the first item it makes or changes, else for the
// last item, and the lines before the first item for that item, so that the
// items' bytes after skippedBytes() reach the end of what was read.
//
// Size: the log keeps at most 64 change marks, 32 recent inputs and 64 task
// notices; items are bounded by trim(to:) with a Limit.
//
// Thread safety: a plain value with one owner (the session core on the node
// actor, a transcript feed, or a history request on a blocking thread); only
// the revision counter is shared, and it is thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "node/core/chat/chat_item.h"
#include "node/core/agent/task_list.h"
#include "node/core/agent/transcript_entry.h"

namespace varnel::core {

struct TranscriptBatch;

class ChatLog {
 public:
  // What one JSONL line of the transcript yielded (zero, one or several
  // entries) and the line's size in bytes.
  struct Line {
    std::vector<TranscriptEntry> entries{};
    std::int64_t bytes = 0;
    // False for a line the log holds nothing of (one too long to keep, dropped
    // unread, or a noise record passed over): its bytes count for the file's
    // offsets but not against the log's memory limit.
    bool held = true;
    bool operator==(const Line&) const = default;
  };

  // How large a log may grow before trim(to:) drops old items. Trimming starts
  // above maxItems items or maxBytes bytes held (lines not held
  // count none), keeps at most keepItems items and
  // drops further items until at most keepBytes bytes remain.
  struct Limit {
    std::int64_t maxItems = 0;
    std::int64_t keepItems = 0;
    std::int64_t maxBytes = 0;
    std::int64_t keepBytes = 0;

    // The node's limit for every log of a running transcript: 6000 items or
    // 16 MiB, trimmed to 5000 items and 12 MiB.
    static const Limit node;

    bool operator==(const Limit&) const = default;
  };

  // The log with nothing in it (origin 0).
  static ChatLog empty() { return ChatLog(); }

  // Adds the entries of the lines, in order. Returns true when anything
  // changed (an item, the queue, the recent inputs, a counter, the task
  // notices, the task list); false leaves revision and origin as they were.
  // Never fails: duplicate ids, results for unknown tools and operations on an
  // empty queue are ignored, malformed lines only counted.
  bool append(std::vector<Line> lines);
  ChatLog appending(std::vector<Line> lines) const;
  // One line of 0 bytes holding the entries.
  ChatLog appending(std::vector<TranscriptEntry> entries) const;
  // Folds a reader's batch in: a batch with a reset starts the log anew
  // (skipping(reset) of the empty log, a change in itself), then its lines are
  // appended and, with a limit, the log is trimmed. True when anything changed.
  bool apply(TranscriptBatch batch, const std::optional<Limit>& limit);

  // Drops old items from the front when the log exceeds the limit (see
  // Limit); always keeps the newest item. True when items were dropped.
  bool trim(const Limit& limit);
  ChatLog trimmed(const Limit& limit) const;

  // A copy that starts anew: fresh origin and revision, every item stamped
  // with it, and `bytes` as the transcript offset the log does not cover.
  // Callers apply it to empty() when a transcript is read anew.
  ChatLog skipping(std::uint64_t bytes) const;

  // The index of the first item appended or changed after the revision;
  // nothing when no item was. Items that trimming dropped are not reported
  // (see trimmedItems).
  std::optional<std::size_t> firstChange(std::int64_t after) const;

  // The first user prompt of the conversation, even after trimming dropped it.
  std::optional<std::string> firstUserText() const;
  // The text of the last reply.
  std::optional<std::string> lastAssistantText() const;

  // Two texts are the same input when they are canonically equal once every
  // white-space character (line breaks included) is removed from both. Case
  // and punctuation count.
  static bool sameInput(std::string_view a, std::string_view b);

  // The typed inputs waiting in the agent's queue, ids "queued-<serial>".
  std::vector<PendingInput> queuedInputs() const;

  const std::vector<ChatItem>& items() const { return items_; }
  // The newest item of each kind, or null: asked after every transcript read (did the user
  // interrupt the turn, and did a prompt follow?), so kept as items come and go rather
  // than looked for in a chat of thousands of items.
  const ChatItem* lastInterrupted() const { return itemAt(lastInterrupted_); }
  const ChatItem* lastUser() const { return itemAt(lastUser_); }
  // One per item: the revision at which it was appended or last changed.
  const std::vector<std::int64_t>& itemRevisions() const { return itemRevisions_; }
  std::int64_t revision() const { return revision_; }
  std::int64_t origin() const { return origin_; }
  std::int64_t trimmedItems() const { return trimmedItems_; }
  std::int64_t malformedLines() const { return malformedLines_; }
  // Transcript bytes the items do not stand for: the offset reading began at
  // plus the bytes of trimmed items.
  std::uint64_t skippedBytes() const { return skippedBytes_; }
  // Transcript bytes counted for the items held.
  std::int64_t bytes() const { return bytes_; }
  std::int64_t inputSerial() const { return inputSerial_; }
  // The latest inputs recorded from the transcript, oldest first, at most 32.
  const std::vector<RecordedInput>& recentInputs() const { return recentInputs_; }
  const TaskList& tasks() const { return tasks_; }
  // Item id to the duration, in seconds, of the turn that ended with it.
  const std::unordered_map<std::string, double>& turnDurations() const { return turnDurations_; }
  // The latest background-task notices, oldest first, at most 64.
  const std::vector<LoggedTaskNotice>& taskNotices() const { return taskNotices_; }

  static constexpr std::size_t kRecentInputs = 32;
  static constexpr std::size_t kTaskNotices = 64;
  static constexpr std::size_t kChangeMarks = 64;

  bool operator==(const ChatLog&) const = default;

 private:
  // An input in the agent's queue.
  struct Queued {
    std::int64_t serial = 0;
    std::optional<std::string> text{};
    // The user typed it (rather than a program sending it).
    bool human = false;
    bool operator==(const Queued&) const = default;
  };
  // At `revision`, the first item appended or changed had index `index`.
  struct ChangeMark {
    std::int64_t revision = 0;
    std::size_t index = 0;
    bool operator==(const ChangeMark&) const = default;
  };
  struct Change;

  void apply(TranscriptEntry& entry, Change& change);
  void appendItem(ChatItem item, Change& change);
  void changeItem(std::size_t index, Change& change);
  // Counts the current line's bytes for the item at `index`.
  void countLine(std::size_t index, const Change& change);
  void matchQueue(const std::string& text, Change& change);
  void recordInput(const std::string& text, Change& change);
  void applyQueue(QueueOperation& operation, Change& change);
  ChatTool* toolFor(const std::string& toolUseID);
  const ChatItem* itemAt(std::optional<std::size_t> index) const {
    return index ? &items_[*index] : nullptr;
  }

  std::vector<ChatItem> items_;
  // Indices into items_ of the newest Interrupted and User items.
  std::optional<std::size_t> lastInterrupted_;
  std::optional<std::size_t> lastUser_;
  std::vector<std::int64_t> itemRevisions_;
  std::int64_t revision_ = 0;
  std::int64_t origin_ = 0;
  std::int64_t trimmedItems_ = 0;
  std::int64_t malformedLines_ = 0;
  std::uint64_t skippedBytes_ = 0;
  // The lines read before the first item, counted for it once it comes.
  std::int64_t leadBytes_ = 0;
  std::int64_t leadHeld_ = 0;
  // Tool use id to the index of the tool item most recently appended for it.
  std::unordered_map<std::string, std::size_t> toolIndex_;
  std::unordered_set<std::string> itemIDs_;
  std::vector<std::int64_t> itemBytes_;
  std::int64_t bytes_ = 0;
  // Per item and in all, the bytes of lines the log holds in memory.
  std::vector<std::int64_t> itemHeld_;
  std::int64_t held_ = 0;
  std::optional<std::string> trimmedFirstUserText_;
  std::vector<Queued> queue_;
  // Texts of typed inputs that a dequeue took from the queue and whose prompt
  // record has not come yet. The agent writes the dequeue before the prompt,
  // so the prompt must not be recorded a second time; emptied once the agent
  // answers (a prompt that has not come by then never will).
  std::vector<std::string> dequeued_;
  std::int64_t inputSerial_ = 0;
  std::vector<RecordedInput> recentInputs_;
  TaskList tasks_;
  std::unordered_map<std::string, double> turnDurations_;
  std::unordered_set<std::string> seenTurnRecords_;
  std::vector<LoggedTaskNotice> taskNotices_;
  std::int64_t taskNoticeSerial_ = 0;
  std::vector<ChangeMark> changeMarks_;
  // Below this revision the change marks do not reach back far enough.
  std::int64_t changeFloor_ = 0;
};

inline constexpr ChatLog::Limit ChatLog::Limit::node{
    .maxItems = 6000, .keepItems = 5000, .maxBytes = 16777216, .keepBytes = 12582912};

}  // namespace varnel::core
