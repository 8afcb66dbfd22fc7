/*
 * Checks BackgroundTask through tables of cases: reading from JSON, the two classifiers, the
 * summary and the log line. Each test loops over its table and puts the case's name or input into
 * the failure trace, so a failing row can be told from its neighbours. Only the first test goes
 * through JSON; the others build the struct directly and leave the unnamed fields absent. The
 * length limits are probed on both sides, at the last length kept whole and at the first one cut.
 */
#include "node/core/agent/background_task.h"

#include <gtest/gtest.h>

#include <string>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

// The parse result is unwrapped right away, so each case must be well-formed JSON, even where its
// shape is wrong for a task.
WireJSON json(std::string_view text) { return WireJSON::parse(text).value(); }

// `count` is the number of copies, not of bytes; zero or less gives an empty string.
std::string repeated(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(BackgroundTask, ReadsStringMembersAndPassesOverTheRest) {
  struct Case {
    const char* json;
    BackgroundTask expected;
  };
  // Wrong types are tried member by member (number, null, array, boolean), then whole values that
  // are not objects: a bare string, and an array whose inner object must not be picked up.
  const Case cases[] = {
      {R"({"id":"b1","type":"shell","status":"running","description":"d","command":"ls","name":"n"})",
       {.id = "b1",
        .type = "shell",
        .status = "running",
        .description = "d",
        .command = "ls",
        .name = "n"}},
      // A number id is absent; the other members are still read.
      {R"({"id":7,"type":"subagent","agent_type":"general-purpose"})", {.type = "subagent"}},
      {R"({"id":null,"type":["shell"],"status":true})", {}},
      {R"("shell")", {}},
      {R"([{"id":"b1"}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The defaulted operator== compares all the fields, so a member that should have been passed
    // over fails the case as surely as one that was missed.
    EXPECT_EQ(BackgroundTask::fromJSON(json(c.json)), c.expected);
  }
}

TEST(BackgroundTask, HousekeepingAndFinishedNotice) {
  struct Case {
    std::optional<std::string> type;
    std::optional<std::string> description;
    bool housekeeping;
    bool finishedNotice;
  };
  // Both answers are stated in each row, so a type added to the wrong list shows up. Near misses
  // pin the exact match: other capitals, an underscore in "cloud_session", a prefix without its
  // closing space, and an artifact description on a shell task.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, false},
      {"dream", std::nullopt, true, false},
      {"auto-mode scan", std::nullopt, true, false},
      {"auto_mode_scan", std::nullopt, true, false},
      {"memory import", std::nullopt, true, false},
      {"local_memory_import", std::nullopt, true, false},
      {"Dream", std::nullopt, false, false},
      {"monitor", "live updates for artifact abc", true, false},
      {"monitor", "presence on artifact abc", true, false},
      {"monitor", "presence on artifactabc", false, false},
      {"monitor", "tail the build log", false, false},
      {"monitor", std::nullopt, false, false},
      {"Monitor", "presence on artifact abc", false, false},
      {"shell", "presence on artifact abc", false, false},
      {"subagent", std::nullopt, false, true},
      {"workflow", std::nullopt, false, true},
      {"teammate", std::nullopt, false, true},
      {"cloud session", std::nullopt, false, true},
      {"cloud_session", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type.value_or("<none>") + " / " + c.description.value_or("<none>"));
    const BackgroundTask task{.type = c.type, .description = c.description};
    EXPECT_EQ(task.isClaudeCodeHousekeeping(), c.housekeeping);
    EXPECT_EQ(task.holdsFinishedNotice(), c.finishedNotice);
  }
}

TEST(BackgroundTask, Summary) {
  struct Case {
    const char* name;
    BackgroundTask task;
    std::optional<std::string> expected;
  };
  // "가" is one character but three bytes in UTF-8, so 80 copies take 240 bytes. A limit counted in
  // bytes would cut this text and fail the case.
  const std::string eighty = repeated("가", 80);
  const std::string eightyOne = repeated("가", 81);
  // "first piece blank" expects nothing because a line of spaces is not an empty piece: it is
  // chosen first and trimmed to nothing afterwards, and "second" is never looked at. In
  // "one\x0Btwo" the hex escape ends at "t"; a following letter from a to f would be read as part
  // of it.
  const Case cases[] = {
      {"shell command first",
       {.type = "shell", .description = "d", .command = "npm run dev"},
       "npm run dev"},
      {"shell without command takes the description's first line",
       {.type = "shell", .description = "first line\nsecond line"},
       "first line"},
      {"workflow name", {.type = "workflow", .description = "d", .name = "release"}, "release"},
      {"workflow without name", {.type = "workflow", .description = "d"}, "d"},
      {"command of another type is not used", {.type = "subagent", .command = "ls"}, std::nullopt},
      {"no type uses the description", {.description = "count"}, "count"},
      {"leading empty lines and CRLF dropped",
       {.description = "\r\n\n  \tstart the server  \r\nmore"},
       "start the server"},
      {"line separators split", {.description = "one\u2028two"}, "one"},
      {"vertical tab and form feed split", {.description = "\v\fone\x0Btwo"}, "one"},
      {"first piece blank", {.description = "   \nsecond"}, std::nullopt},
      {"only newlines", {.description = "\n\r\n"}, std::nullopt},
      {"empty", {.description = ""}, std::nullopt},
      {"nothing", {.type = "shell"}, std::nullopt},
      {"80 characters whole", {.description = eighty}, eighty},
      {"81 characters cut", {.description = eightyOne}, repeated("가", 79) + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is between optionals, so an empty string in place of nothing would fail.
    EXPECT_EQ(c.task.summary(), c.expected);
  }
}

TEST(BackgroundTask, LogLine) {
  struct Case {
    const char* name;
    BackgroundTask task;
    std::string expected;
  };
  const std::string sixty = repeated("a", 60);
  const std::string sixtyOne = repeated("b", 61);
  // An absent type, status or id leaves a "?" in its place, while an absent or empty description
  // leaves out the quotes as well. The 61-character case ends up 60 long inside its quotes: 59
  // letters and the "…".
  const Case cases[] = {
      {"only housekeeping type", {.type = "dream"}, "dream ? ? (Claude Code 자체, 세지 않음)"},
      {"all absent", {}, "? ? ?"},
      {"full",
       {.id = "b1", .type = "shell", .status = "running", .description = "Start it"},
       "shell running b1 \"Start it\""},
      {"empty description left out",
       {.id = "b1", .type = "shell", .description = ""},
       "shell ? b1"},
      {"60 characters quoted whole",
       {.type = "shell", .description = sixty},
       "shell ? ? \"" + sixty + "\""},
      {"61 characters cut to 59",
       {.type = "shell", .description = sixtyOne},
       "shell ? ? \"" + repeated("b", 59) + "…\""},
      {"newlines kept", {.type = "subagent", .description = "a\nb"}, "subagent ? ? \"a\nb\""},
      {"housekeeping monitor with description",
       {.id = "m", .type = "monitor", .status = "running", .description = "presence on artifact x"},
       "monitor running m \"presence on artifact x\" (Claude Code 자체, 세지 않음)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.task.logLine(), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
