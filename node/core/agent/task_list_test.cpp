/*
 * Drives the task list through the sequences a transcript can produce: a tool use is announced,
 * its result or created entry arrives in some order, and the resulting items and unknown ids are
 * checked. The small helpers turn literals into JSON and lists into id sequences, so most tests
 * read as an input and an expected list. Comparing a list with a default TaskList covers its
 * waiting changes and unknown ids too, not just its items. Table-driven tests build their state
 * afresh for each row. Further tests cover the static readers, file paths, recorded task files,
 * the transcript parser's id reading and the printed form.
 */
#include "node/core/agent/task_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/wire_json.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using Status = TaskList::Item::Status;
using Items = std::vector<TaskList::Item>;

// Uses EXPECT, not ASSERT, because a fatal gtest assertion returns without a value and so does not
// compile in a function that returns one. Bad JSON therefore marks the test as failed and hands
// back a default value.
WireJSON json(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  EXPECT_TRUE(parsed.isOk()) << text;
  return parsed.isOk() ? parsed.value() : WireJSON();
}

// Keeps the list's order, so comparing the result checks the sequence as well as which tasks are
// present.
std::vector<std::string> ids(const TaskList& tasks) {
  std::vector<std::string> out;
  for (const auto& item : tasks.items()) out.push_back(item.id);
  return out;
}

TEST(TaskList, TaskIDReadings) {
  struct Case {
    const char* json;
    std::optional<std::string> expected;
  };
  // The rows around 2^63 pin the range: -9223372036854775808 is the smallest signed 64-bit value
  // and is accepted, while 9223372036854775808.0 is one above the largest and gives no id.
  const Case cases[] = {
      {R"("7")", "7"},
      {R"(" 7 ")", " 7 "},  // strings stay untrimmed
      {R"("")", std::nullopt},
      {"3", "3"},
      {"3.9", "3"},
      {"-2.5", "-2"},
      {"7.0", "7"},
      {"1e300", std::nullopt},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808.0", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const WireJSON value = json(c.json);
    EXPECT_EQ(TaskList::taskID(&value), c.expected);
  }
  // Null has to read as "no id", so a caller can pass on the pointer from a member lookup without
  // testing it first.
  EXPECT_EQ(TaskList::taskID(nullptr), std::nullopt);
}

TEST(TaskList, StatusWordsAndRawValues) {
  EXPECT_EQ(TaskList::statusFromWord("in_progress"), Status::InProgress);
  EXPECT_EQ(TaskList::statusFromWord("completed"), Status::Completed);
  // The status words and the raw texts are two vocabularies that must not be mixed. "inProgress"
  // is a raw text, so as a word it falls back to pending, and "in_progress" below is no raw text,
  // so it gives nothing.
  EXPECT_EQ(TaskList::statusFromWord("inProgress"), Status::Pending);
  EXPECT_EQ(TaskList::statusFromWord(std::nullopt), Status::Pending);
  // The statuses are listed by hand, so a new enum value is covered by this round trip only once
  // it is added here.
  for (Status status : {Status::Pending, Status::InProgress, Status::Completed}) {
    EXPECT_EQ(TaskList::statusFromRaw(TaskList::rawValue(status)), status);
  }
  EXPECT_EQ(TaskList::statusFromRaw("in_progress"), std::nullopt);
  EXPECT_TRUE(TaskList::isTool("TaskGet"));
  EXPECT_FALSE(TaskList::isTool("taskget"));
}

TEST(TaskList, CreateWaitsForTheCreatedEntry) {
  TaskList tasks;
  tasks.noteToolUse("TaskCreate", "t1", json(R"({"subject":"Ship","activeForm":"Shipping"})"));
  tasks.noteResult("t1", false);
  EXPECT_TRUE(tasks.isEmpty()) << "a successful result alone does not add the task";
  tasks.noteCreated("t1", "4");
  ASSERT_EQ(tasks.items().size(), 1u);
  EXPECT_EQ(
      tasks.items()[0],
      (TaskList::Item{
          .id = "4", .subject = "Ship", .activeForm = "Shipping", .status = Status::Pending}));
  // The change is used up.
  tasks.noteCreated("t1", "5");
  // The first created entry consumed the change, so repeating it under the same tool use id adds
  // no second task, even with a new task id.
  EXPECT_EQ(ids(tasks), std::vector<std::string>{"4"});
}

TEST(TaskList, CreatedEntryBeforeTheResultStillApplies) {
  TaskList tasks;
  tasks.noteToolUse("TaskCreate", "t1", json(R"({"subject":"Ship"})"));
  tasks.noteCreated("t1", "1");
  // The result is an error on purpose: the task is already in the list, and a late error must not
  // take it out again.
  tasks.noteResult("t1", true);  // nothing waits any more: ignored
  EXPECT_EQ(ids(tasks), std::vector<std::string>{"1"});
}

TEST(TaskList, ErrorResultDropsACreate) {
  TaskList tasks;
  tasks.noteToolUse("TaskCreate", "t1", json(R"({"subject":"Ship"})"));
  tasks.noteResult("t1", true);
  tasks.noteCreated("t1", "1");
  EXPECT_TRUE(tasks.isEmpty());
  // isEmpty looks at the items alone. This comparison also proves that the dropped change no
  // longer waits.
  EXPECT_EQ(tasks, TaskList());
}

TEST(TaskList, CreateNeedsASubject) {
  for (const char* input : {R"({})", R"({"subject":"  \n"})", R"({"subject":3})", "null"}) {
    SCOPED_TRACE(input);
    TaskList tasks;
    tasks.noteToolUse("TaskCreate", "t1", json(input));
    // No result is sent here, so the equality shows that the input was refused when announced
    // rather than stored and discarded later. Whitespace counts as no subject, and so does a
    // number.
    EXPECT_EQ(tasks, TaskList());
  }
}

TEST(TaskList, CreatedForAKnownIDRenamesIt) {
  TaskList tasks(
      Items{{.id = "1", .subject = "old", .activeForm = "x", .status = Status::Completed}});
  // This create carries no activeForm, and the old "x" is cleared rather than kept, unlike an
  // update, where an absent field leaves the old value. Only the status survives from the existing
  // task.
  tasks.noteToolUse("TaskCreate", "t1", json(R"({"subject":"new"})"));
  tasks.noteCreated("t1", "1");
  ASSERT_EQ(tasks.items().size(), 1u);
  EXPECT_EQ(tasks.items()[0].subject, "new");
  EXPECT_EQ(tasks.items()[0].activeForm, std::nullopt);
  EXPECT_EQ(tasks.items()[0].status, Status::Completed);
}

TEST(TaskList, UpdateChangesOneTask) {
  struct Case {
    const char* name;
    const char* input;
    bool isError;
    TaskList::Item expected;
  };
  // Serves as the starting item and as the expected item of the error row, which must leave the
  // task exactly as it was.
  const TaskList::Item start{
      .id = "1", .subject = "A", .activeForm = "a", .status = Status::Pending};
  // Fields missing from an input keep their starting values. In the numeric row, 1.5 truncates to
  // "1" and so finds the task with that id.
  const Case cases[] = {
      {"in progress",
       R"({"taskId":"1","status":"in_progress"})",
       false,
       {.id = "1", .subject = "A", .activeForm = "a", .status = Status::InProgress}},
      {"numeric id",
       R"({"taskId":1.5,"status":"completed"})",
       false,
       {.id = "1", .subject = "A", .activeForm = "a", .status = Status::Completed}},
      {"other word means pending",
       R"({"taskId":"1","status":"blocked"})",
       false,
       {.id = "1", .subject = "A", .activeForm = "a", .status = Status::Pending}},
      {"subject and form",
       R"({"taskId":"1","subject":"B","activeForm":"b"})",
       false,
       {.id = "1", .subject = "B", .activeForm = "b", .status = Status::Pending}},
      {"blank subject is absent",
       R"({"taskId":"1","subject":" ","status":"completed"})",
       false,
       {.id = "1", .subject = "A", .activeForm = "a", .status = Status::Completed}},
      {"error result", R"({"taskId":"1","status":"completed"})", true, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskList tasks(Items{start});
    tasks.noteToolUse("TaskUpdate", "u", json(c.input));
    tasks.noteResult("u", c.isError);
    ASSERT_EQ(tasks.items().size(), 1u);
    EXPECT_EQ(tasks.items()[0], c.expected);
    EXPECT_TRUE(tasks.unknownIDs().empty());
  }
}

TEST(TaskList, UpdateDeletes) {
  TaskList tasks(Items{{.id = "1", .subject = "A"}, {.id = "2", .subject = "B"}});
  // The input also carries a new subject; deletion wins, and the task goes instead of being
  // renamed.
  tasks.noteToolUse("TaskUpdate", "u", json(R"({"taskId":"1","status":"deleted","subject":"X"})"));
  tasks.noteResult("u", false);
  EXPECT_EQ(ids(tasks), std::vector<std::string>{"2"});
}

TEST(TaskList, UpdateOfAMissingTaskCollectsItsID) {
  TaskList tasks;
  tasks.noteToolUse("TaskUpdate", "u1", json(R"({"taskId":"9","status":"deleted"})"));
  tasks.noteResult("u1", false);
  EXPECT_TRUE(tasks.unknownIDs().empty()) << "a deleted task is not looked for";
  tasks.noteToolUse("TaskUpdate", "u2", json(R"({"taskId":"9","status":"in_progress"})"));
  tasks.noteResult("u2", false);
  // Equality needs both sets to have the same type, so the expected one must name the transparent
  // comparator std::less<> as well.
  EXPECT_EQ(tasks.unknownIDs(), (std::set<std::string, std::less<>>{"9"}));
  // The created entry for that id takes it out of the unknown ids.
  tasks.noteToolUse("TaskCreate", "c", json(R"({"subject":"Nine"})"));
  tasks.noteResult("c", false);
  tasks.noteCreated("c", "9");
  EXPECT_TRUE(tasks.unknownIDs().empty());
  // The earlier in_progress update left only its id behind. Its status is not replayed when the
  // task appears, so the new task starts as pending.
  EXPECT_EQ(tasks.items()[0].status, Status::Pending);
}

TEST(TaskList, UpdateWithoutIDDoesNothing) {
  TaskList tasks;
  tasks.noteToolUse("TaskUpdate", "u", json(R"({"taskId":"","status":"completed"})"));
  tasks.noteToolUse("TaskUpdate", "v", json(R"({"status":"completed"})"));
  EXPECT_EQ(tasks, TaskList());
}

TEST(TaskList, TodoWriteReplacesTheList) {
  TaskList tasks(Items{{.id = "old", .subject = "Old"}});
  tasks.noteToolUse("TaskUpdate", "u", json(R"({"taskId":"x","status":"completed"})"));
  tasks.noteResult("u", false);
  // Guards the later check: the unknown id must exist before the write, or finding none afterwards
  // would prove nothing.
  ASSERT_FALSE(tasks.unknownIDs().empty());
  tasks.noteToolUse("TodoWrite", "w", json(R"({"todos":[
      {"content":"first","status":"in_progress","activeForm":"Doing first"},
      {"content":"   "},
      {"content":"third","status":"completed"},
      {"content":"fourth","id":7.0},
      {"content":"fifth","id":"e"},
      "not an object"]})"));
  EXPECT_EQ(ids(tasks), std::vector<std::string>{"old"}) << "waits for the result";
  tasks.noteResult("w", false);
  // Positions count skipped elements: the third todo gets id 3.
  EXPECT_EQ(ids(tasks), (std::vector<std::string>{"1", "3", "7", "e"}));
  EXPECT_EQ(tasks.items()[0].status, Status::InProgress);
  EXPECT_EQ(tasks.items()[0].activeForm, "Doing first");
  EXPECT_EQ(tasks.items()[1].status, Status::Completed);
  EXPECT_EQ(tasks.items()[2].status, Status::Pending);
  EXPECT_TRUE(tasks.unknownIDs().empty());
  EXPECT_EQ(tasks.active()->id, "1");
  EXPECT_EQ(tasks.completedCount(), 1u);
  // Remaining means not completed, so the task in progress counts along with the two pending ones:
  // four items less one completed gives 3.
  EXPECT_EQ(tasks.remainingCount(), 3u);
}

TEST(TaskList, TodoWriteNeedsAnArray) {
  TaskList tasks(Items{{.id = "1", .subject = "A"}});
  // An object in place of the array is ignored and the list stays, whereas the empty array further
  // down is a valid replacement that clears it.
  tasks.noteToolUse("TodoWrite", "w", json(R"({"todos":{}})"));
  tasks.noteResult("w", false);
  EXPECT_EQ(ids(tasks), std::vector<std::string>{"1"});
  tasks.noteToolUse("TodoWrite", "w2", json(R"({"todos":[]})"));
  tasks.noteResult("w2", false);
  EXPECT_TRUE(tasks.isEmpty());
}

TEST(TaskList, ReadingToolsChangeNothing) {
  TaskList tasks;
  tasks.noteToolUse("TaskList", "l", json("{}"));
  tasks.noteToolUse("TaskGet", "g", json(R"({"taskId":"1"})"));
  // The input would suit a TaskCreate, so this shows that the tool's name decides, not the shape
  // of its input.
  tasks.noteToolUse("Bash", "b", json(R"({"subject":"x"})"));
  EXPECT_EQ(tasks, TaskList());
}

TEST(TaskList, FillAddsUnknownTasksAndSorts) {
  TaskList tasks(Items{{.id = "5", .subject = "five"}});
  // Each id doubles as the tool use id, which keeps the three waiting changes under separate keys.
  for (const char* id : {"10", "2", "a"}) {
    tasks.noteToolUse("TaskUpdate", id,
                      json(std::string(R"({"taskId":")") + id + R"(","status":"completed"})"));
    tasks.noteResult(id, false);
  }
  ASSERT_EQ(tasks.unknownIDs().size(), 3u);
  // Only ids that were asked for are taken, so "99" is left out, and of the two items with id "2"
  // the first wins.
  tasks.fill({{.id = "a", .subject = "A"},
              {.id = "10", .subject = "ten"},
              {.id = "99", .subject = "not asked for"},
              {.id = "2", .subject = "two"},
              {.id = "2", .subject = "two again"}});
  // The order is numeric: sorting by text would put "10" before "2". The id that is no number goes
  // last.
  EXPECT_EQ(ids(tasks), (std::vector<std::string>{"2", "5", "10", "a"}));
  EXPECT_EQ(tasks.items()[0].subject, "two");
  EXPECT_TRUE(tasks.unknownIDs().empty());
}

TEST(TaskList, SortKeysReadSignedDecimals) {
  TaskList tasks(Items{{.id = "b"},
                       {.id = ""},
                       {.id = "+3"},
                       {.id = "-1"},
                       {.id = "3"},
                       {.id = "99999999999999999999"},
                       {.id = "1.5"},
                       {.id = "-9223372036854775808"}});
  // Nothing is added, yet the list is still sorted, which lets this test look at the ordering
  // alone.
  tasks.fill({});
  // "+3" reads as 3 and so sits beside "3". The empty id, "1.5" and the value too large for 64
  // bits do not count as numbers; they follow by text, together with "b".
  EXPECT_EQ(ids(tasks), (std::vector<std::string>{"-9223372036854775808", "-1", "+3", "3", "",
                                                  "1.5", "99999999999999999999", "b"}));
}

TEST(TaskList, TaskFiles) {
  struct Case {
    const char* name;
    const char* bytes;
    std::optional<TaskList::Item> expected;
  };
  // A task file is read more loosely than a TaskCreate input: an empty subject is accepted as long
  // as it is a string. The active form keeps its outer spaces, and a status that is not a string
  // reads as pending.
  const Case cases[] = {
      {"full", R"({"id":"1","subject":"S","activeForm":" f ","status":"in_progress"})",
       TaskList::Item{
           .id = "1", .subject = "S", .activeForm = " f ", .status = Status::InProgress}},
      {"numeric id, no status", R"({"id":2,"subject":""})",
       TaskList::Item{.id = "2", .subject = "", .status = Status::Pending}},
      {"deleted", R"({"id":"1","subject":"S","status":"deleted"})", std::nullopt},
      {"numeric subject", R"({"id":"1","subject":3})", std::nullopt},
      {"no id", R"({"subject":"S"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"status of another kind", R"({"id":"1","subject":"S","status":1})",
       TaskList::Item{.id = "1", .subject = "S", .status = Status::Pending}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TaskList::file(c.bytes), c.expected);
  }
}

// Ids that reach the file system must not name anything outside the session's
// task folder.
TEST(TaskList, UnsafeIDsNeverBecomeFileNames) {
  // The NUL entry needs its explicit length of 2, because a string_view built from the bare
  // literal would stop at the NUL and hold just "1".
  const std::string_view unsafe[] = {
      "", ".", "..", "../1", "a/b", "a\\b", "..\\..\\x", std::string_view("1\0", 2), "/etc/passwd"};
  for (std::string_view id : unsafe) {
    SCOPED_TRACE(std::string(id));
    EXPECT_FALSE(TaskList::isSafeFileName(id));
    // The id under test takes the session's place here and the task's place below. The other id is
    // a valid one each time, so the refusal can only come from the tested id.
    EXPECT_EQ(TaskList::filePath("/h/.claude", id, "1"), std::nullopt);
    EXPECT_EQ(TaskList::filePath("/h/.claude", "s", id), std::nullopt);
  }
  // Dots are refused only when they make up the whole name "." or "..", so "..1" and "a.b" remain
  // ordinary file names.
  for (std::string_view id : {"1", "..1", "a.b", "task-7"}) {
    EXPECT_TRUE(TaskList::isSafeFileName(id)) << id;
  }
  EXPECT_EQ(TaskList::filePath("/h/.claude", "84EAE73B-4EB4", "12"),
            "/h/.claude/tasks/84eae73b-4eb4/12.json");
  // A home folder that already ends in a slash must not give a doubled separator.
  EXPECT_EQ(TaskList::filePath("/h/.claude/", "s", "1"), "/h/.claude/tasks/s/1.json");

  // An update that names an unsafe id is not collected for lookup.
  TaskList tasks;
  tasks.noteToolUse("TaskUpdate", "u1", json(R"({"taskId":"../../secret","status":"completed"})"));
  tasks.noteResult("u1", false);
  tasks.noteToolUse("TaskUpdate", "u2", json(R"({"taskId":"a\u0000b","status":"completed"})"));
  tasks.noteResult("u2", false);
  EXPECT_TRUE(tasks.unknownIDs().empty());
}

// The created-task entry of the parser uses the same id reading.
TEST(TaskList, ParserReadsCreatedTaskIDsTheSameWay) {
  const auto entries = TranscriptParser::parseLine(
      R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]},"toolUseResult":{"task":{"id":3.9}}})");
  std::optional<std::string> created;
  // One transcript line may yield several entries, so the loop picks out the created-task kind. If
  // none is found the optional stays empty and the comparison below fails.
  for (const auto& entry : entries) {
    if (const auto* task = entry.as<TranscriptEntry::TaskCreated>()) created = task->taskID;
  }
  EXPECT_EQ(created, "3");
}

// Opens in binary mode so the bytes arrive without newline translation. A file that cannot be
// opened gives an empty string, which shows up as a mismatch wherever a task is expected.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

TEST(TaskListRecorded, TaskFiles) {
  // The recorded folder has the layout that filePath builds: "tasks", the session id in lower
  // case, then one JSON file per task.
  const auto folder = std::filesystem::path(VARNEL_SHARED_DIR) /
                      "testdata/claude-code/transcripts/05-tasks/tasks/"
                      "84eae73b-4eb4-434e-8738-eb8dc76a4f81";
  EXPECT_EQ(TaskList::file(readFile(folder / "1.json")),
            (TaskList::Item{.id = "1",
                            .subject = "Build the release",
                            .activeForm = "Building the release",
                            .status = Status::Completed}));
  EXPECT_EQ(TaskList::file(readFile(folder / "2.json")),
            (TaskList::Item{.id = "2",
                            .subject = "Run the test suite",
                            .activeForm = "Running the test suite",
                            .status = Status::Pending}));
  EXPECT_EQ(TaskList::file(readFile(folder / ".lock")), std::nullopt);
}

// A failing check shows the tasks as a person reads them, not as bytes.
TEST(TaskList, PrintsReadably) {
  TaskList tasks(
      Items{{.id = "1", .subject = "Ship", .activeForm = "Shipping", .status = Status::InProgress},
            {.id = "2", .subject = "Test"}});
  // PrintToString uses a type's stream operator when it has one, the same route a failing
  // EXPECT_EQ takes to print its values.
  EXPECT_EQ(testing::PrintToString(tasks.items()[0]), "#1 [inProgress] Ship (Shipping)");
  EXPECT_EQ(testing::PrintToString(Status::Completed), "completed");
  EXPECT_EQ(testing::PrintToString(tasks), "{#1 [inProgress] Ship (Shipping); #2 [pending] Test}");
  tasks.noteToolUse("TaskCreate", "t1", json(R"({"subject":"Later"})"));
  tasks.noteToolUse("TaskUpdate", "t2", json(R"({"taskId":"7","status":"completed"})"));
  tasks.noteResult("t2", false);
  // The create still waits because its created entry never came, and the update of the absent task
  // 7 was applied and left its id. Both parts are missing from the earlier output, since they
  // print only when there is something to show.
  EXPECT_EQ(testing::PrintToString(tasks),
            "{#1 [inProgress] Ship (Shipping); #2 [pending] Test, 1 waiting, unknown [7]}");
  EXPECT_EQ(testing::PrintToString(TaskList()), "{no tasks}");
}

}  // namespace
}  // namespace varnel::core
