/*
 * Pins the exact texts that ToolSummary gives for tool calls, permission cards and display names.
 * Most tests run a table of tool name, JSON input and expected text, with SCOPED_TRACE naming the
 * row that fails. The remote-run and remote-copy rows take tool names from the RemoteRun and
 * RemoteCopy constants, so they follow a rename there. One test decodes recorded hook lines
 * instead of handwritten input. The tests share no mutable state, so they can run in any order.
 */
#include "node/core/chat/tool_summary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/grapheme.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/chat/remote_copy.h"
#include "node/core/chat/remote_run.h"
#include "node/core/testdata/recordings.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

// The parse result is unwrapped without a check, so the text passed in has to be valid JSON.
WireJSON json(std::string_view text) { return WireJSON::parse(text).value(); }

// Counts units, not bytes: a unit may be several bytes or code points long, which the length tests
// rely on.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(ToolSummary, TitlesByTool) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<std::string_view> cwd;
    std::string expected;
  };
  // Rows for one tool show which member wins. A Bash description gives the title only when it is a
  // string with visible text; the number 7, the empty string and " \n" all fall back to the
  // command behind "$ ". Paths shorten only inside cwd, and "C:/w" matches a path written with
  // backslashes. For an unknown tool, "0" is skipped as a number and "a" as empty, so "b" gives
  // "second" although it stands first in the input.
  const Case cases[] = {
      {"Bash", "{}", std::nullopt, ""},
      {"Bash", R"({"command":"ls -la\necho done","description":"List files"})", std::nullopt,
       "List files"},
      {"Bash", R"({"command":"ls -la\necho done"})", std::nullopt, "$ ls -la"},
      {"Bash", R"({"command":"ls","description":7})", std::nullopt, "$ ls"},
      {"Bash", R"({"command":"ls","description":""})", std::nullopt, "$ ls"},
      {"Bash", R"({"command":"ls","description":" \n"})", std::nullopt, "$ ls"},
      {"PowerShell", R"({"command":"Get-ChildItem"})", std::nullopt, "$ Get-ChildItem"},
      {"Read", R"({"file_path":"/w/src/a.c"})", "/w", "src/a.c"},
      {"Read", R"({"file_path":"/w/src/a.c"})", std::nullopt, "/w/src/a.c"},
      {"Edit", R"({"file_path":"/elsewhere/a.c"})", "/w", "/elsewhere/a.c"},
      {"Write", R"({"file_path":"C:\\w\\notes.txt"})", "C:/w", "notes.txt"},
      {"Write", R"({"file_path":3})", "/w", ""},
      {"NotebookEdit", R"({"notebook_path":"/w/n.ipynb","file_path":"/w/x"})", "/w", "n.ipynb"},
      {"Glob", R"({"pattern":"**/*.h"})", std::nullopt, "**/*.h"},
      {"Grep", R"({"pattern":"TODO","path":"/w"})", std::nullopt, "TODO"},
      {"WebFetch", R"({"url":"https://example.com/a"})", std::nullopt, "https://example.com/a"},
      {"WebSearch", R"({"query":"gcc 12 coroutines"})", std::nullopt, "gcc 12 coroutines"},
      {"Agent", R"({"description":"Count files","subagent_type":"Explore"})", std::nullopt,
       "Count files"},
      {"Task", R"({"subagent_type":"Explore"})", std::nullopt, "Explore"},
      {"AskUserQuestion", R"({"questions":[{"question":"Which build?"},{"question":"x"}]})",
       std::nullopt, "Which build?"},
      {"AskUserQuestion", R"({"questions":[]})", std::nullopt, ""},
      {"AskUserQuestion", R"({"questions":{"question":"x"}})", std::nullopt, ""},
      {"AskUserQuestion", R"({"questions":[{"header":"x"},{"question":"y"}]})", std::nullopt, ""},
      {"TaskCreate", R"({"subject":"Ship it","description":"all of it"})", std::nullopt, "Ship it"},
      // Unknown tools: the first non-empty string member by name.
      {"mcp__other__do", R"({"b":"second","a":"","c":"third","0":5})", std::nullopt, "second"},
      {"Skill", R"({"z":"only"})", std::nullopt, "only"},
      {"Skill", R"({"z":1})", std::nullopt, ""},
      {"Skill", R"(["a"])", std::nullopt, ""},
      // Names are compared exactly.
      {"bash", R"({"command":"ls","a":"x"})", std::nullopt, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    // The equality is exact, so an input of the wrong shape, such as an array or an object where a
    // list is expected, has to give the empty title and not an error.
    EXPECT_EQ(ToolSummary::title(c.name, json(c.input), c.cwd), c.expected);
  }
}

// The task tools name the task and the change to it, not whichever member
// sorts first (an owner's name, "deleted", the bare id).
TEST(ToolSummary, TaskToolTitles) {
  struct Case {
    const char* name;
    const char* input;
    std::string expected;
  };
  // The status goes before the subject, and its underscore turns into a space: "in_progress" reads
  // "in progress". An empty status or a blank subject adds nothing after the id. The id may be a
  // string or a number, and 12.0 prints as "12". Without an id the title starts with the bare word
  // "Task".
  const Case cases[] = {
      {"TaskUpdate", R"({"taskId":"3","status":"in_progress"})", "Task 3: in progress"},
      {"TaskUpdate", R"({"taskId":"3","status":"completed","subject":"Ship"})",
       "Task 3: completed"},
      {"TaskUpdate", R"({"taskId":"3","status":"deleted"})", "Task 3: deleted"},
      {"TaskUpdate", R"({"taskId":"3","subject":"Ship the signed build\nsoon"})",
       "Task 3: Ship the signed build"},
      {"TaskUpdate", R"({"taskId":"3","owner":"release-bot"})", "Task 3"},
      {"TaskUpdate", R"({"taskId":3,"status":""})", "Task 3"},
      {"TaskUpdate", R"({"taskId":"3","subject":"  "})", "Task 3"},
      {"TaskUpdate", R"({"status":"completed"})", "Task: completed"},
      {"TaskGet", R"({"taskId":"12"})", "Task 12"},
      {"TaskGet", R"({"taskId":12.0,"owner":"x"})", "Task 12"},
      {"TaskList", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    EXPECT_EQ(ToolSummary::title(c.name, json(c.input), std::nullopt), c.expected);
  }
}

// The task tools of a recorded session, titled as its calls went.
TEST(ToolSummaryRecorded, TaskToolTitles) {
  std::vector<std::string> titles;
  const recordings::Scenario scenario{recordings::ownRecordings(), "task-titles"};
  // Lines are visited in recorded order, and the expected list depends on that order.
  for (const std::string& line : scenario.hookLines()) {
    auto envelope = HookEnvelope::decode(recordings::hookBody(line));
    ASSERT_TRUE(envelope.isOk());
    // Other hook events are passed over, so a call gives one title when it is about to run and
    // none for its later events.
    if (const auto* pre = envelope.value().event.as<HookEvent::PreToolUse>()) {
      if (pre->call.name.starts_with("Task")) {
        // The tool name is put in front so that an empty title still leaves a visible entry:
        // TaskList shows up as "TaskList " with its trailing space.
        titles.push_back(pre->call.name + " " +
                         ToolSummary::title(pre->call.name, pre->call.input, std::nullopt));
      }
    }
  }
  EXPECT_EQ(titles,
            (std::vector<std::string>{"TaskCreate Ship the build", "TaskUpdate Task 1: in progress",
                                      "TaskUpdate Task 1", "TaskGet Task 1",
                                      "TaskUpdate Task 1: Ship the signed build",
                                      "TaskUpdate Task 1: deleted", "TaskList "}));
}

TEST(ToolSummary, TitleIsOneLineOfAtMost120Characters) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Each of these syllables takes three bytes in UTF-8, so this text is 360 bytes long yet exactly
  // at the limit of 120 characters. A limit counted in bytes would cut it.
  const std::string korean120 = repeated("가", 120);
  // The mark "…" comes on top of the limit, so a cut title has 121 characters. An "e" with a
  // combining accent is two code points but counts once, and the cut must not part them. A line of
  // spaces is not empty: it is chosen as the first line and then trimmed to nothing, so "second"
  // is not reached. A line with no characters at all is skipped.
  const Case cases[] = {
      {"exactly 120", korean120, korean120},
      {"121 characters", korean120 + "나", korean120 + "…"},
      {"graphemes, not bytes", repeated("e\u0301", 121), repeated("e\u0301", 120) + "…"},
      {"empty first line", "\n\n  second  \nthird", "second"},
      {"crlf breaks", "\r\nfirst\r\nsecond", "first"},
      {"lone carriage return", "one\rtwo", "one\rtwo"},
      {"tabs and spaces", "\t  x y \t", "x y"},
      {"blank first line is still the first line", "   \nsecond", ""},
      {"only breaks", "\n\r\n\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The input is built through the JSON interface because these texts hold raw line breaks and
    // tabs, which a JSON literal would need escaped. Grep is used since its pattern becomes the
    // title with no prefix, leaving only the trimming and cutting to be seen.
    WireJSON input = WireJSON::object();
    input.set("pattern", WireJSON::string(c.text));
    EXPECT_EQ(ToolSummary::title("Grep", input, std::nullopt), c.expected);
  }
}

TEST(ToolSummary, RemoteToolTitles) {
  // The machine name is trimmed and the command reduced to its first line before the two are
  // joined, so neither the outer spaces nor "make test" may appear.
  const WireJSON run = json(R"({"machine":" Desk ","command":"make\nmake test"})");
  EXPECT_EQ(ToolSummary::title(RemoteRun::runTool, run, std::nullopt), "Desk · make");
  // A wait call carries just the id of a run, so its input alone offers neither a machine nor a
  // command to show.
  EXPECT_EQ(ToolSummary::title(RemoteRun::waitTool, json(R"({"run":"r1"})"), std::nullopt), "");
  EXPECT_EQ(
      ToolSummary::title(RemoteCopy::getTool,
                         json(R"({"machine":"Desk","paths":["/a/report.txt"]})"), std::nullopt),
      "Desk → report.txt");
  EXPECT_EQ(ToolSummary::title(RemoteCopy::waitTool, json(R"({"transfer":"t"})"), std::nullopt),
            "");
}

TEST(ToolSummary, ChatToolTitlesReadTheRemoteResults) {
  // The wait tools learn their machine and their command or paths from results like these two, as
  // their own input holds only an id.
  const std::string runResult =
      R"({"state":"done","machine":"Laptop","command":"make all","exitCode":0,"elapsed":3})";
  const std::string copyResult =
      R"({"state":"done","direction":"get","transfer":"x1","machine":"Laptop",)"
      R"("paths":["/srv/logs/"],"folder":"/w","files":[]})";
  struct Case {
    const char* name;
    ChatTool tool;
    std::string expected;
  };
  // A result that parses as a remote answer supplies the title. Plain error text does not, so the
  // copy to Desk falls back to its input and keeps "Desk ← a.txt", while a wait call has nothing
  // to fall back to and stays empty. The arrow shows the direction: → for a get, ← for a put. The
  // path "/srv/logs/" still gives "logs" despite its trailing slash.
  const Case cases[] = {
      {"run wait with its answer",
       {.name = std::string(RemoteRun::waitTool),
        .input = json(R"({"run":"r"})"),
        .result = ToolResultContent::Text{runResult}},
       "Laptop · make all"},
      {"run wait without an answer", {.name = std::string(RemoteRun::waitTool)}, ""},
      {"copy wait with its answer",
       {.name = std::string(RemoteCopy::waitTool),
        .input = json(R"({"transfer":"x1"})"),
        .result = ToolResultContent::Text{copyResult}},
       "Laptop → logs"},
      {"copy with an error text",
       {.name = std::string(RemoteCopy::putTool),
        .input = json(R"({"machine":"Desk","paths":["a.txt"]})"),
        .result = ToolResultContent::Text{"Desk is offline"}},
       "Desk ← a.txt"},
      {"copy wait with an error text",
       {.name = std::string(RemoteCopy::waitTool),
        .input = json("{}"),
        .result = ToolResultContent::Text{"no such transfer"}},
       ""},
      {"ordinary tool",
       {.name = "Read",
        .input = json(R"({"file_path":"/w/a"})"),
        .result = ToolResultContent::Text{"{}"}},
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder "/w" matters to the ordinary tool row alone, where it shortens "/w/a" to "a".
    EXPECT_EQ(ToolSummary::title(c.tool, "/w"), c.expected);
  }
}

TEST(ToolSummary, PermissionTitles) {
  EXPECT_EQ(ToolSummary::permissionTitle(RemoteRun::runTool,
                                         json(R"({"machine":"Desk","command":"make\nmake test"})"),
                                         std::nullopt),
            "Desk에서 실행: make");
  // A machine name of only spaces counts as absent, so the sentence around it goes too and the
  // bare command remains.
  EXPECT_EQ(ToolSummary::permissionTitle(
                RemoteRun::runTool, json(R"({"machine":"  ","command":"make"})"), std::nullopt),
            "make");
  EXPECT_EQ(
      ToolSummary::permissionTitle(
          RemoteCopy::putTool, json(R"({"machine":"Desk","paths":["/w/a.txt"]})"), std::nullopt),
      "Desk에 파일 보내기: a.txt");
  // A tool without a permission sentence of its own gets the same title as in the chat.
  EXPECT_EQ(
      ToolSummary::permissionTitle("Bash", json(R"({"command":"rm -rf build"})"), std::nullopt),
      "$ rm -rf build");
}

TEST(ToolSummary, PermissionTextOfOrdinaryToolsIsNone) {
  for (const char* name :
       {"Bash", "Write", "mcp__varnel__varnel_send", "mcp__varnel__varnel_run_wait"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ToolSummary::permissionText(name, json(R"({"machine":"D","command":"x"})")));
  }
  // Being the right tool is not enough: without a machine there is no body either.
  EXPECT_FALSE(ToolSummary::permissionText(RemoteRun::runTool, json(R"({"command":"x"})")));
}

TEST(ToolSummary, PermissionTextKeepsOneLineTextsWhole) {
  const WireJSON input = json(R"({"machine":"Desk","command":"make"})");
  // Comparing with the text from RemoteRun itself, not with a literal, shows that a body already
  // on one line passes through with its code and arguments unchanged.
  EXPECT_EQ(ToolSummary::permissionText(RemoteRun::runTool, input),
            RemoteRun::permissionText(RemoteRun::runTool, input));
  const WireJSON copy = json(R"({"machine":"Desk","paths":["/a/b.txt","c.txt"]})");
  EXPECT_EQ(ToolSummary::permissionText(RemoteCopy::getTool, copy),
            RemoteCopy::permissionText(RemoteCopy::getTool, copy));
}

TEST(ToolSummary, PermissionTextCutsAMultiLineCommandToTheFirstLine) {
  const auto text = ToolSummary::permissionText(
      RemoteRun::runTool, json(R"({"machine":"Desk","command":"make\nmake test\nmake install"})"));
  // Stops the test here when there is no text, since the lines below dereference it.
  ASSERT_TRUE(text);
  // Only the command argument is shortened. The code and the machine must survive, because the
  // text is rendered again from its code and arguments, as korean() does below.
  EXPECT_EQ(text->code(), "remoteRun.title");
  EXPECT_EQ(*(*text)["command"], "make");
  EXPECT_EQ(*(*text)["machine"], "Desk");
  EXPECT_EQ(text->korean(), "Desk에서 실행: make");
}

TEST(ToolSummary, PermissionTextCutsALongCommandAt120CharactersOfTheSentence) {
  WireJSON input = json(R"({"machine":"Desk"})");
  input.set("command", WireJSON::string(repeated("x", 300)));
  const auto text = ToolSummary::permissionText(RemoteRun::runTool, input);
  ASSERT_TRUE(text);
  const std::string leadIn = "Desk에서 실행: ";
  // The lead-in shares the limit with the command. It has 11 characters (4 for the name, 2 for the
  // particle, a space, 2 for the verb, a colon and a space), so 109 of the 300 letters stay.
  const std::size_t kept = 120 - base::text::graphemeCount(leadIn);
  EXPECT_EQ(*(*text)["command"], repeated("x", kept) + "…");
  // 11 characters of lead-in, 109 letters and the "…" make 121.
  EXPECT_EQ(base::text::graphemeCount(*text->korean()), 121u);
}

TEST(ToolSummary, PermissionTextWhoseLeadInBreaksIsNone) {
  // A machine name that spans lines leaves no lead-in on the first line.
  EXPECT_FALSE(ToolSummary::permissionText(RemoteRun::runTool,
                                           json(R"({"machine":"Desk\nTwo","command":"make"})")));
}

TEST(ToolSummary, DisplayNames) {
  struct Case {
    const char* name;
    const char* expected;
  };
  // The prefix "mcp__" is matched with its case, and the server ends at the first "__" after it;
  // whatever follows belongs to the tool. So "mcp__a___b" splits into "a" and "_b", and "mcp____x"
  // has an empty server. With no second "__" the name stays as it is.
  const Case cases[] = {
      {"Bash", "Bash"},
      {"mcp__varnel__varnel_open_session", "varnel: varnel_open_session"},
      {"mcp__server__tool__part", "server: tool__part"},
      {"mcp__alone", "mcp__alone"},
      {"mcp__", "mcp__"},
      {"mcp__a___b", "a: _b"},
      {"mcp____x", ": x"},
      {"MCP__a__b", "MCP__a__b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToolSummary::displayName(c.name), c.expected);
  }
}

TEST(ToolSummary, FirstLine) {
  EXPECT_EQ(ToolSummary::firstLine(""), "");
  // The empty line is skipped, the tab and spaces are trimmed, and the carriage return goes with
  // its line feed.
  EXPECT_EQ(ToolSummary::firstLine("\n \tgit status \r\nmore"), "git status");
  // A carriage return at the very end has no line feed after it, so it is kept as text and
  // trimming leaves it alone.
  EXPECT_EQ(ToolSummary::firstLine("a\r"), "a\r");
}

}  // namespace
}  // namespace varnel::core
