/*
 * Drives ChatLog through its public calls with small hand-made transcript lines and compares the
 * items, serials, revisions and byte counts that come out. Short builders make the entries, and
 * each test appends them to a log of its own, so the tests share no log. The process-wide revision
 * counter is shared, though, which is why revisions are compared with each other and not with
 * fixed numbers, except for the 0 of an untouched log. Within a test the order of appends matters:
 * serials, the queue and the known ids carry over from one step to the next. The result of append
 * is often the point of a check, since false means that nothing in the log changed.
 */
#include "node/core/chat/chat_log.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/json/wire_json.h"
#include "node/core/chat/chat_revision.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using E = TranscriptEntry;
using Line = ChatLog::Line;

E user(std::string id, std::string text) {
  return E::UserText{.id = std::move(id), .text = std::move(text)};
}
E reply(std::string id, std::string text) {
  return E::AssistantText{.id = std::move(id), .text = std::move(text)};
}
// The input defaults to an empty object for tests in which only the ids and the tool name matter.
E toolUse(std::string id, std::string toolUseID, std::string name,
          WireJSON input = WireJSON::object()) {
  return E::ToolUse{.id = std::move(id),
                    .toolUseID = std::move(toolUseID),
                    .name = std::move(name),
                    .input = std::move(input)};
}
E toolResult(std::string toolUseID, std::string text, bool isError = false) {
  // The order of these initializers matters: a braced list is evaluated from left to right, so the
  // id is built from toolUseID before the next line moves the string away. For "tu1" the id is
  // "r-tu1".
  return E::ToolResult{.id = "r-" + toolUseID,
                       .toolUseID = std::move(toolUseID),
                       .content = ToolResultContent::Text{.text = std::move(text)},
                       .isError = isError};
}
E queue(QueueOperation operation) { return E::Queue{.operation = std::move(operation)}; }
// An entry counts as typed by the user unless a test passes false, which stands for an input sent
// by a program. A nullopt text makes an enqueue record that carries no text.
E enqueue(std::optional<std::string> text, bool human = true) {
  return queue(QueueOperation::Enqueue{.text = std::move(text), .human = human});
}

WireJSON json(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  // EXPECT and not ASSERT, because gtest's ASSERT macros can't be used in a function that returns
  // a value. Bad JSON therefore marks the test as failed and the caller goes on with a default
  // value.
  EXPECT_TRUE(parsed.isOk()) << text;
  return parsed.isOk() ? parsed.value() : WireJSON();
}

TEST(ChatLog, EmptyLog) {
  const ChatLog log = ChatLog::empty();
  EXPECT_TRUE(log.items().empty());
  EXPECT_EQ(log.revision(), 0);
  EXPECT_EQ(log.origin(), 0);
  EXPECT_EQ(log.firstUserText(), std::nullopt);
  EXPECT_EQ(log.lastAssistantText(), std::nullopt);
  EXPECT_EQ(log.firstChange(0), std::nullopt);
  EXPECT_EQ(log, ChatLog());
}

TEST(ChatLog, AppendsItemsAndSetsTheOrigin) {
  ChatLog log;
  // Taking a number from the shared counter first gives a lower bound: the append has to draw a
  // later one, whatever other tests have used up.
  const std::int64_t before = ChatRevision::next();
  EXPECT_TRUE(log.append({Line{.entries = {user("u1", "hi"), reply("a1", "hello")}, .bytes = 10}}));
  EXPECT_GT(log.revision(), before);
  EXPECT_EQ(log.origin(), log.revision());
  EXPECT_EQ(log.items(), (std::vector<ChatItem>{ChatItem::User{.id = "u1", .text = "hi"},
                                                ChatItem::Assistant{.id = "a1", .text = "hello"}}));
  // Both items came with one append, so they carry the same revision, which is also the origin
  // because this was the log's first change.
  EXPECT_EQ(log.itemRevisions(), (std::vector<std::int64_t>{log.revision(), log.revision()}));
  const std::int64_t origin = log.origin();
  EXPECT_TRUE(log.append({Line{.entries = {reply("a2", "more")}, .bytes = 4}}));
  EXPECT_EQ(log.origin(), origin);
  EXPECT_GT(log.revision(), origin);
  EXPECT_EQ(log.firstUserText(), "hi");
  EXPECT_EQ(log.lastAssistantText(), "more");
}

TEST(ChatLog, RepeatedLinesAddNothing) {
  const std::vector<Line> lines{
      Line{.entries = {user("u1", "hi"), E::Thought{.id = "t1", .text = "hm"},
                       E::Command{.id = "c1", .name = "/model", .args = ""},
                       toolUse("a1", "tu1", "Bash", json(R"({"command":"ls"})"))},
           .bytes = 100}};
  ChatLog log;
  ASSERT_TRUE(log.append(lines));
  // A log is a plain value, so this copy keeps the earlier state to compare with.
  const ChatLog once = log;
  EXPECT_FALSE(log.append(lines));
  EXPECT_EQ(log.revision(), once.revision());
  EXPECT_EQ(log.origin(), once.origin());
  EXPECT_EQ(log.items(), once.items());

  // A result changes its tool again each time, even when it is the same result.
  std::vector<Line> result{Line{.entries = {toolResult("tu1", "ok")}, .bytes = 0}};
  ASSERT_TRUE(log.append(result));
  const std::int64_t first = log.revision();
  EXPECT_TRUE(log.append(result));
  EXPECT_GT(log.revision(), first);
  // The tool is the fourth item, after u1, t1 and c1, hence index 3. Only a new revision on that
  // item lets a reader who stopped at `first` find out that it must redraw from there.
  EXPECT_EQ(log.itemRevisions()[3], log.revision());
  EXPECT_EQ(log.firstChange(first), 3u);
}

// Bytes are observed through trimming: dropping the first item adds its bytes
// to skippedBytes.
std::int64_t bytesOfFirstItems(const ChatLog& log, std::int64_t count) {
  // Trims a copy, so the log under test stays whole. Both maxima are 0, which makes any log with
  // items exceed the limit; keepItems then sets how many go, and the huge keepBytes stops the byte
  // limit from dropping more. With 4 items and a count of 3, keepItems is 1. The count must not
  // exceed the number of items, or keepItems would be negative.
  ChatLog copy = log;
  const auto items = static_cast<std::int64_t>(copy.items().size());
  const std::uint64_t before = copy.skippedBytes();
  copy.trim(ChatLog::Limit{.maxItems = 0,
                           .keepItems = items - count,
                           .maxBytes = 0,
                           .keepBytes = std::numeric_limits<std::int64_t>::max()});
  return static_cast<std::int64_t>(copy.skippedBytes() - before);
}

TEST(ChatLog, LineBytesGoToTheFirstItemTheLineTouches) {
  ChatLog log;
  // On an empty log a line that makes no item counts for the first item to come: trimming
  // that item moves the chat's start past it too.
  EXPECT_FALSE(log.append({Line{.entries = {E::Thinking{.id = "x"}}, .bytes = 70}}));
  // The 70 bytes were read but have no item to belong to yet, so they stay out of bytes() until
  // the first item arrives.
  EXPECT_EQ(log.bytes(), 0);

  log.append({Line{.entries = {user("u1", "a"), reply("a1", "b")}, .bytes = 500}});
  EXPECT_EQ(log.bytes(), 70 + 500);
  EXPECT_EQ(bytesOfFirstItems(log, 1), 70 + 500);
  // The second item adds nothing: a1 came from the same line as u1, and a line's bytes are not
  // split between the items it makes.
  EXPECT_EQ(bytesOfFirstItems(log, 2), 70 + 500);

  log.append({Line{.entries = {toolUse("t1", "tu1", "Read")}, .bytes = 30},
              Line{.entries = {reply("a2", "c")}, .bytes = 40}});
  // A line whose only entry is a result counts for the tool's item.
  log.append({Line{.entries = {toolResult("tu1", "file")}, .bytes = 200}});
  // The items are u1, a1, t1 and a2 with 570, 0, 30 and 40 bytes. The result's 200 bytes go back
  // to t1, although a2 is newer, so the first three make 570 + 0 + 230 = 800.
  EXPECT_EQ(bytesOfFirstItems(log, 3), 70 + 500 + 230);
  // A line that changes no item counts for the last item.
  log.append(
      {Line{.entries = {E::Thinking{.id = "th"}}, .bytes = 9}, Line{.entries = {}, .bytes = 1}});
  EXPECT_EQ(log.bytes(), 70 + 500 + 30 + 40 + 200 + 10);
  EXPECT_EQ(bytesOfFirstItems(log, 3), 70 + 730);
  // The 9 and 1 bytes of the two lines without an item went to a2, giving it 40 + 10 = 50 and the
  // four items 850 in all.
  EXPECT_EQ(bytesOfFirstItems(log, 4), 70 + 780);
}

TEST(ChatLog, BlankRepliesAreNotRemembered) {
  ChatLog log;
  EXPECT_FALSE(log.append({Line{.entries = {reply("a1", " \n\t ")}}}));
  EXPECT_TRUE(log.items().empty());
  // The same id is accepted now, which shows that the blank reply did not mark a1 as known. The
  // text is stored with its line breaks; blankness is only a test, not a trimming.
  EXPECT_TRUE(log.append({Line{.entries = {reply("a1", "\nreal\n")}}}));
  EXPECT_EQ(log.items(),
            (std::vector<ChatItem>{ChatItem::Assistant{.id = "a1", .text = "\nreal\n"}}));
}

TEST(ChatLog, UserTextsMatchTheQueue) {
  ChatLog log;
  log.append({Line{.entries = {enqueue("fix  the\nbug")}}});
  // The input is recorded when it enters the queue, not when its prompt arrives, and its serial
  // gives the pending input its id.
  EXPECT_EQ(log.inputSerial(), 1);
  EXPECT_EQ(
      log.queuedInputs(),
      (std::vector<PendingInput>{{.id = "queued-1", .text = "fix  the\nbug", .failed = false}}));
  // Equal apart from white space: takes the queue entry, records nothing more.
  log.append({Line{.entries = {user("u1", "fix the bug")}}});
  EXPECT_TRUE(log.queuedInputs().empty());
  EXPECT_EQ(log.inputSerial(), 1);
  // The recorded text stays the one from the queue, with its double space and line break, and is
  // not replaced by the prompt's spelling.
  EXPECT_EQ(log.recentInputs(),
            (std::vector<RecordedInput>{{.serial = 1, .text = "fix  the\nbug"}}));
  // No queue entry: recorded with the next serial.
  log.append({Line{.entries = {user("u2", "fix the bug")}}});
  EXPECT_EQ(log.inputSerial(), 2);
  EXPECT_EQ(log.recentInputs().back(), (RecordedInput{.serial = 2, .text = "fix the bug"}));
  // A known id does nothing, not even recording.
  EXPECT_FALSE(log.append({Line{.entries = {user("u2", "other")}}}));
  EXPECT_EQ(log.inputSerial(), 2);
}

// The agent writes "dequeue" before the prompt record of a queued input: the
// prompt is the same input, not a second one.
TEST(ChatLog, DequeuedPromptsAreRecordedOnce) {
  ChatLog log;
  log.append({Line{.entries = {enqueue("Say hello"), queue(QueueOperation::Dequeue{})}}});
  EXPECT_EQ(log.inputSerial(), 1);
  EXPECT_TRUE(log.queuedInputs().empty());
  // True because the prompt still makes an item; it is the serial that must stay at 1.
  EXPECT_TRUE(log.append({Line{.entries = {user("u1", "Say  hello")}}}));
  EXPECT_EQ(log.inputSerial(), 1);
  EXPECT_EQ(log.recentInputs(), (std::vector<RecordedInput>{{.serial = 1, .text = "Say hello"}}));
  // The same text typed again later is a new input.
  log.append({Line{.entries = {user("u2", "Say hello")}}});
  EXPECT_EQ(log.inputSerial(), 2);

  // Once the agent answers, a taken input without its prompt record is
  // forgotten.
  log.append({Line{
      .entries = {enqueue("/compact"), queue(QueueOperation::Dequeue{}), reply("a1", "ok")}}});
  EXPECT_EQ(log.inputSerial(), 3);
  log.append({Line{.entries = {user("u3", "/compact")}}});
  // The prompt counts as a new input here because the reply in between cleared the dequeued text.
  // Without that, "/compact" would still be matched and the serial would stay at 3.
  EXPECT_EQ(log.inputSerial(), 4);
}

TEST(ChatLog, ShellCommandsMatchTheQueueWithTheirMark) {
  ChatLog log;
  log.append({Line{.entries = {enqueue("!ls -la")}}});
  // The command lacks the "!" of the queued text, and punctuation counts in the comparison, so the
  // log must put the mark back before it matches. The space after the mark makes no difference:
  // "!ls -la" and "! ls -la" are the same input.
  log.append({Line{.entries = {E::ShellCommand{.id = "s1", .command = "ls -la"}}}});
  EXPECT_TRUE(log.queuedInputs().empty());
  EXPECT_EQ(log.inputSerial(), 1);
  EXPECT_EQ(log.items(),
            (std::vector<ChatItem>{ChatItem::ShellCommand{.id = "s1", .command = "ls -la"}}));
  log.append({Line{.entries = {E::ShellCommand{.id = "s2", .command = "pwd"}}}});
  EXPECT_EQ(log.recentInputs().back(), (RecordedInput{.serial = 2, .text = "! pwd"}));
}

TEST(ChatLog, QueueOperations) {
  ChatLog log;
  log.append({Line{.entries = {enqueue("a", false), enqueue(std::nullopt, true)}}});
  EXPECT_EQ(log.inputSerial(), 0) << "only human texts are recorded";
  // A third program-sent entry takes serial -1 minus the two before it.
  log.append({Line{.entries = {enqueue("note", false), enqueue("typed")}}});
  // The queue holds four entries by now, but only the typed one with a text is listed. The id ends
  // in 1 because the three others took no input serial.
  EXPECT_EQ(log.queuedInputs(),
            (std::vector<PendingInput>{{.id = "queued-1", .text = "typed", .failed = false}}));
  // Dequeue takes the first human entry.
  log.append({Line{.entries = {queue(QueueOperation::Dequeue{})}}});
  // The enqueue without a text came before "typed" and was flagged human, yet "typed" is the one
  // taken: an entry without text does not count as a typed input.
  EXPECT_TRUE(log.queuedInputs().empty());
  // Remove prefers a human entry and falls back to any entry with that text.
  log.append({Line{.entries = {enqueue("x", false), enqueue("x")}}});
  log.append({Line{.entries = {queue(QueueOperation::Remove{.text = "x"})}}});
  EXPECT_TRUE(log.queuedInputs().empty());
  // White space is ignored here too, so " x " removes the program's "x", the last entry with that
  // text. The next call therefore finds none.
  EXPECT_TRUE(log.append({Line{.entries = {queue(QueueOperation::Remove{.text = " x "})}}}));
  EXPECT_FALSE(log.append({Line{.entries = {queue(QueueOperation::Remove{.text = "x"})}}}));
  EXPECT_FALSE(log.append({Line{.entries = {queue(QueueOperation::Remove{})}}}));
  // Dequeue with only program entries takes the first one; popAll empties.
  EXPECT_TRUE(log.append({Line{.entries = {queue(QueueOperation::Dequeue{})}}}));
  EXPECT_TRUE(log.append({Line{.entries = {queue(QueueOperation::PopAll{})}}}));
  EXPECT_FALSE(log.append({Line{.entries = {queue(QueueOperation::PopAll{})}}}));
  EXPECT_FALSE(log.append({Line{.entries = {queue(QueueOperation::Dequeue{})}}}));
}

// The queue's inner order is visible through which entry a user text takes.
TEST(ChatLog, ProgramEntriesNeverMatchUserTexts) {
  ChatLog log;
  log.append({Line{.entries = {enqueue("hello", false)}}});
  log.append({Line{.entries = {user("u1", "hello")}}});
  EXPECT_EQ(log.inputSerial(), 1) << "recorded, the program entry stays";
  log.append({Line{.entries = {queue(QueueOperation::Remove{.text = "hello"})}}});
  // Nothing is left to dequeue: the prompt left the program's entry in place, and the removal by
  // text then took it.
  EXPECT_FALSE(log.append({Line{.entries = {queue(QueueOperation::Dequeue{})}}}));
}

TEST(ChatLog, SameInput) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The cases go beyond ASCII: U+3000 is white space too, and an accented letter or a Hangul
  // syllable must equal its decomposed form, so comparing bytes after removing spaces would not be
  // enough.
  const Case cases[] = {
      {"fix the bug", "fixthebug", true},
      {"a\r\nb\t c", "abc", true},
      {"a\u3000b", "ab", true},
      {"Fix", "fix", false},
      {"fix.", "fix", false},
      {"\u00e9", "e\u0301", true},
      {"한", "\u1112\u1161\u11ab", true},
      {"", " \n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(ChatLog::sameInput(c.a, c.b), c.same);
  }
}

TEST(ChatLog, RecentInputsKeepThe32Latest) {
  ChatLog log;
  for (int i = 0; i < 40; ++i) log.append({Line{.entries = {user("u" + std::to_string(i), "p")}}});
  ASSERT_EQ(log.recentInputs().size(), ChatLog::kRecentInputs);
  // None of the 40 prompts was queued, so they take serials 1 to 40, and dropping the oldest 8
  // leaves 9 to 40. Equal texts are not merged: each prompt is an input of its own.
  EXPECT_EQ(log.recentInputs().front().serial, 9);
  EXPECT_EQ(log.recentInputs().back().serial, 40);
}

TEST(ChatLog, ToolResultsAndPatchesJoinTheirTool) {
  ChatLog log;
  log.append({Line{.entries = {toolUse("a1", "tu1", "Edit", json(R"({"file_path":"x"})"))}}});
  const DiffHunk hunk{.newStart = 2, .lines = {{.kind = DiffLine::Kind::Added, .text = "new"}}};
  log.append({Line{.entries = {toolResult("tu1", "done", true),
                               E::FilePatch{.toolUseID = "tu1", .hunks = {hunk}}}}});
  // This points into the log's items, and a later append may move them. The checks after the next
  // appends therefore fetch the tool again.
  const ChatTool* tool = log.items()[0].as<ChatTool>();
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->result, ToolResultContent(ToolResultContent::Text{.text = "done"}));
  EXPECT_TRUE(tool->isError);
  EXPECT_EQ(tool->patch, std::vector<DiffHunk>{hunk});
  EXPECT_EQ(tool->toolUseID, "tu1");

  // Unknown tool use ids change nothing.
  EXPECT_FALSE(log.append({Line{
      .entries = {toolResult("nope", "x"), E::FilePatch{.toolUseID = "nope", .hunks = {hunk}}}}}));
  // A later call with the same tool use id takes over the index.
  log.append({Line{.entries = {toolUse("a2", "tu1", "Bash")}}});
  log.append({Line{.entries = {toolResult("tu1", "second")}}});
  // The two calls differ in item id, so both are items, but a result reaches the newest one with
  // its tool use id. The older call keeps the result it had.
  EXPECT_EQ(log.items()[0].as<ChatTool>()->result->text(), "done");
  EXPECT_EQ(log.items()[1].as<ChatTool>()->result->text(), "second");
}

TEST(ChatLog, TaskToolsReachTheTaskList) {
  ChatLog log;
  const E create = toolUse("a1", "tu1", "TaskCreate", json(R"({"subject":"Ship"})"));
  log.append({Line{.entries = {create}}});
  log.append({Line{.entries = {toolResult("tu1", "Task #1 created")}}});
  // The tool use repeated with its known id still reaches the list: the change
  // waits again and the task-created entry completes it.
  log.append({Line{.entries = {create}}});
  EXPECT_TRUE(log.append({Line{.entries = {E::TaskCreated{.toolUseID = "tu1", .taskID = "1"}}}}))
      << "a change of the task list alone is a change";
  ASSERT_EQ(log.tasks().items().size(), 1u);
  EXPECT_EQ(log.tasks().items()[0].subject, "Ship");
  // The repeated tool use reached the task list but made no second item, because its id a1 was
  // already known.
  EXPECT_EQ(log.items().size(), 1u);

  const std::int64_t revision = log.revision();
  // No creation is waiting for tu1 any more, so the same entry a second time changes nothing and
  // must not use up a revision.
  EXPECT_FALSE(log.append({Line{.entries = {E::TaskCreated{.toolUseID = "tu1", .taskID = "1"}}}}));
  EXPECT_EQ(log.revision(), revision);
}

TEST(ChatLog, TurnDurations) {
  ChatLog log;
  EXPECT_FALSE(log.append({Line{.entries = {E::TurnDuration{.id = "d0", .seconds = 3}}}}))
      << "before any item the record is lost";
  log.append({Line{.entries = {user("u1", "hi"), reply("a1", "yo")}}});
  // The id d0 was remembered even though there was no item to attach the duration to, so the
  // record is ignored when it comes again.
  EXPECT_FALSE(log.append({Line{.entries = {E::TurnDuration{.id = "d0", .seconds = 3}}}}));
  EXPECT_TRUE(log.turnDurations().empty());

  const std::int64_t before = log.revision();
  EXPECT_TRUE(
      log.append({Line{.entries = {E::TurnDuration{.id = "d1", .seconds = 4.5}}, .bytes = 80}}));
  EXPECT_EQ(log.turnDurations().at("a1"), 4.5);
  // The duration is stored under the id of the last item, outside the item itself. That item still
  // gets the new revision, or readers would not redraw it.
  EXPECT_EQ(log.itemRevisions()[1], log.revision());
  EXPECT_EQ(log.firstChange(before), 1u);
  EXPECT_FALSE(log.append({Line{.entries = {E::TurnDuration{.id = "d1", .seconds = 9}}}}));
  EXPECT_EQ(log.turnDurations().at("a1"), 4.5);
}

TEST(ChatLog, TaskNoticesKeepThe64Latest) {
  ChatLog log;
  for (int i = 1; i <= 70; ++i) {
    const TaskNotice notice{.taskID = "b" + std::to_string(i),
                            .toolUseID = std::nullopt,
                            .outcome = TaskNotice::Outcome::Completed};
    EXPECT_TRUE(log.append({Line{.entries = {E::TaskNotification{.notice = notice}}}}));
  }
  ASSERT_EQ(log.taskNotices().size(), ChatLog::kTaskNotices);
  // The notices are numbered from 1 and the oldest are dropped first: 70 - 64 = 6 are gone, so the
  // first one kept is number 7.
  EXPECT_EQ(log.taskNotices().front().serial, 7);
  EXPECT_EQ(log.taskNotices().front().notice.taskID, "b7");
  EXPECT_EQ(log.taskNotices().back().serial, 70);
  EXPECT_TRUE(log.items().empty());
}

TEST(ChatLog, MalformedLinesAreCounted) {
  ChatLog log;
  EXPECT_TRUE(log.append({Line{.entries = {E::Malformed{}}, .bytes = 5},
                          Line{.entries = {E::Malformed{}}, .bytes = 5}}));
  EXPECT_EQ(log.malformedLines(), 2);
  EXPECT_TRUE(log.items().empty());
  // Counting a malformed line is a change like any other, so it sets the origin even though the
  // log has no items.
  EXPECT_NE(log.origin(), 0);
}

TEST(ChatLog, ChangeMarksKeepThe64Latest) {
  ChatLog log;
  std::vector<std::int64_t> revisions;
  for (int i = 0; i < 65; ++i) {
    log.append({Line{.entries = {reply("a" + std::to_string(i), "x")}}});
    revisions.push_back(log.revision());
  }
  // The first append's mark is gone: asking from before it scans the item
  // revisions, which still know that item 0 came then.
  EXPECT_EQ(log.firstChange(revisions[0] - 1), 0u);
  EXPECT_EQ(log.firstChange(revisions[0]), 1u);
  // Item i was appended at revisions[i], and only changes after the given revision count, so
  // asking from revisions[40] skips item 40 and answers 41.
  EXPECT_EQ(log.firstChange(revisions[40]), 41u);
  EXPECT_EQ(log.firstChange(log.revision()), std::nullopt);
}

TEST(ChatLog, AppendingLeavesTheOriginalAlone) {
  const ChatLog empty;
  // Naming the vector's type picks the overload that takes entries over the one that takes lines.
  // It wraps them in one line of 0 bytes, hence the byte count of 0 below.
  const ChatLog log = empty.appending(std::vector<E>{user("u1", "hi")});
  EXPECT_TRUE(empty.items().empty());
  EXPECT_EQ(log.items().size(), 1u);
  EXPECT_EQ(log.bytes(), 0);
}

}  // namespace
}  // namespace varnel::core
