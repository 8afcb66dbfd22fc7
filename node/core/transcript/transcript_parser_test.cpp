/*
 * Checks the transcript parser in two ways: on small hand-written lines whose complete entry lists
 * are spelled out, and on recorded transcripts read from disk. The hand-written tests feed tables
 * of cases to parseLine, parseRecord, taskNotices, meta or the summary functions and compare whole
 * values, so a wrong id, order or count fails as much as a wrong text. The recorded tests turn a
 * file into one flat list of entries, pick out the kinds they need in file order, and compare
 * those with what the recording holds. Tests share no mutable state, and the summary tests are
 * where the order of calls matters, because one summary is carried from step to step.
 */
#include "node/core/transcript/transcript_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/json/wire_json.h"
#include "node/core/testdata/recordings.h"

namespace varnel::core {

// Readable failures; internal to this test program.
static void PrintTo(const TranscriptEntry& entry, std::ostream* out) {
  using E = TranscriptEntry;
  // GoogleTest finds PrintTo through argument-dependent lookup, which is why it stands beside the
  // entry type in this namespace and not in the inner one further down. Without it, a failed
  // comparison of entry lists would show raw bytes instead of ids and texts.
  std::visit(
      [out](const auto& value) {
        using T = std::decay_t<decltype(value)>;
        // The lambda is instantiated once per kind of entry, and the members differ between kinds,
        // so the choice has to be made with if constexpr: an ordinary if would not compile. The
        // last branch takes whatever has no branch of its own, so a newly added kind prints as
        // Malformed until it gets one; comparisons are not affected. A queue operation prints as
        // the index of its variant alternative, and a task outcome as its number.
        if constexpr (std::is_same_v<T, E::UserText>) {
          *out << "UserText(" << value.id << ", " << value.text << ")";
        } else if constexpr (std::is_same_v<T, E::AssistantText>) {
          *out << "AssistantText(" << value.id << ", " << value.text << ")";
        } else if constexpr (std::is_same_v<T, E::Thinking>) {
          *out << "Thinking(" << value.id << ")";
        } else if constexpr (std::is_same_v<T, E::Thought>) {
          *out << "Thought(" << value.id << ", " << value.text << ")";
        } else if constexpr (std::is_same_v<T, E::ToolUse>) {
          *out << "ToolUse(" << value.id << ", " << value.toolUseID << ", " << value.name << ")";
        } else if constexpr (std::is_same_v<T, E::ToolResult>) {
          *out << "ToolResult(" << value.id << ", " << value.toolUseID << ", "
               << value.content.text() << ", error " << value.isError << ")";
        } else if constexpr (std::is_same_v<T, E::FilePatch>) {
          *out << "FilePatch(" << value.toolUseID << ", " << value.hunks.size() << " hunks)";
        } else if constexpr (std::is_same_v<T, E::TaskCreated>) {
          *out << "TaskCreated(" << value.toolUseID << ", " << value.taskID << ")";
        } else if constexpr (std::is_same_v<T, E::Command>) {
          *out << "Command(" << value.id << ", " << value.name << ", " << value.args << ")";
        } else if constexpr (std::is_same_v<T, E::CommandOutput>) {
          *out << "CommandOutput(" << value.id << ", " << value.text << ")";
        } else if constexpr (std::is_same_v<T, E::ShellCommand>) {
          *out << "ShellCommand(" << value.id << ", " << value.command << ")";
        } else if constexpr (std::is_same_v<T, E::Interrupted>) {
          *out << "Interrupted(" << value.id << ")";
        } else if constexpr (std::is_same_v<T, E::ApiError>) {
          *out << "ApiError(" << value.id << ", " << value.text << ")";
        } else if constexpr (std::is_same_v<T, E::CompactBoundary>) {
          *out << "CompactBoundary(" << value.id << ")";
        } else if constexpr (std::is_same_v<T, E::Queue>) {
          *out << "Queue(#" << value.operation.value.index() << ")";
        } else if constexpr (std::is_same_v<T, E::TaskNotification>) {
          *out << "TaskNotification(" << value.notice.taskID << ", "
               << value.notice.toolUseID.value_or("-") << ", "
               << static_cast<int>(value.notice.outcome) << ")";
        } else if constexpr (std::is_same_v<T, E::TurnDuration>) {
          *out << "TurnDuration(" << value.id << ", " << value.seconds << ")";
        } else {
          *out << "Malformed";
        }
      },
      entry.value);
}

namespace VARNEL_UNITY_ID {

using base::WireJSON;
using E = TranscriptEntry;
using Entries = std::vector<TranscriptEntry>;
using Outcome = TaskNotice::Outcome;

// One row of a table test: a raw transcript line and the full list of entries it must give.
struct LineCase {
  // Used for the failure trace and nothing else; it has no effect on the comparison.
  std::string name;
  std::string line;
  // Compared as a whole, in order. An empty list means that the line is accepted and shows
  // nothing, which is a different result from a list holding one Malformed entry.
  Entries expected;
};

// Runs a table through parseLine, the entry point that includes the noise check and the JSON
// parsing. The non-fatal EXPECT_EQ lets the remaining rows run after a failure, so one run shows
// each row that broke.
void expectLines(const std::vector<LineCase>& cases) {
  for (const LineCase& c : cases) {
    // The trace lasts until the end of the iteration, so a failure names its own row. Without it,
    // failures of different rows would all point at the same source line.
    SCOPED_TRACE(c.name + ": " + c.line);
    EXPECT_EQ(TranscriptParser::parseLine(c.line), c.expected);
  }
}

// The noise check compares bytes at the start of the line and parses nothing. The head {"type":"
// is 9 bytes long; with the 40 bytes in which the type has to close, that makes the 49 bytes that
// may be looked at.
TEST(TranscriptParser, DropsNoiseBeforeParsing) {
  EXPECT_TRUE(TranscriptParser::isNoise(R"({"type":"mode","mode":"normal"})"));
  // The message object here is never closed. The answer is still true, because nothing after the
  // closing quote of the type counts.
  EXPECT_TRUE(TranscriptParser::isNoise(R"({"type":"api-request-blob","message":{)"));
  // A title line is noise for the chat, although the summary reads its title; the two paths treat
  // the same line differently on purpose, as the title test further down relies on.
  EXPECT_TRUE(TranscriptParser::isNoise(R"({"type":"ai-title","aiTitle":"x"})"));
  // Written with a space after the colon the head does not match.
  EXPECT_FALSE(TranscriptParser::isNoise(R"({"type": "mode","mode":"normal"})"));
  // "model" begins with the noise type "mode". The double quote has to follow the type directly,
  // otherwise longer type names would be dropped along with the short one.
  EXPECT_FALSE(TranscriptParser::isNoise(R"({"type":"model"})"));
  // The same rule for a name that continues after a hyphen: "api-request" is a noise type,
  // "api-request-route" is not.
  EXPECT_FALSE(TranscriptParser::isNoise(R"({"type":"api-request-route"})"));
  // The line ends before the closing quote, so the type might have gone on; an unfinished name
  // does not match.
  EXPECT_FALSE(TranscriptParser::isNoise(R"({"type":"mode)"));
  // The head has to start at the first byte. One leading space shifts it, and the line then takes
  // the normal path through the JSON parser.
  EXPECT_FALSE(TranscriptParser::isNoise(R"( {"type":"mode"})"));
  // The type must close within 40 bytes after the head.
  EXPECT_FALSE(TranscriptParser::isNoise(R"({"type":")" + std::string(40, 'm') + R"("})"));

  // A noise line is dropped even when it is not valid JSON; the spaced variant is
  // parsed like any record and gives nothing.
  EXPECT_TRUE(TranscriptParser::parseLine(R"({"type":"mode",broken)").empty());
  EXPECT_TRUE(TranscriptParser::parseLine(R"({"type": "mode","mode":"normal"})").empty());
}

// Separates the two ways in which a line can yield nothing useful. Text that is not a JSON value
// gives one Malformed entry, while blank lines and valid JSON without a usable record give an
// empty list.
TEST(TranscriptParser, ReadsLinesThatHoldNoRecord) {
  // Blank includes Unicode white space, as the ideographic space U+3000 shows. The array [1,2] is
  // valid JSON and therefore not malformed, merely no record. A record whose type is missing or is
  // a number gives nothing even when its message could be read, because the type decides how the
  // rest is interpreted.
  expectLines({
      {"empty", "", {}},
      {"spaces", "    ", {}},
      {"tab and ideographic space", "\t\u3000", {}},
      {"opening brace", "{", {E::Malformed{}}},
      {"truncated record", R"({"type":"user","message":{"content":"hi")", {E::Malformed{}}},
      {"not an object", "[1,2]", {}},
      {"no type", R"({"uuid":"u1","message":{"content":"hi"}})", {}},
      {"type not a string", R"({"type":5,"uuid":"u1","message":{"content":"hi"}})", {}},
      {"unknown type", R"({"type":"file-history-snapshot","uuid":"u1"})", {}},
      {"title records", R"({"type":"custom-title","customTitle":"T"})", {}},
  });
}

// Bytes that are not UTF-8 cost one character and not the whole line: a, the byte FF, b reads as
// a, U+FFFD, b.
TEST(TranscriptParser, RepairsInvalidUtf8) {
  // The literal is split right after \xFF because a hex escape takes in as many hex digits as
  // follow it. Written together, the b would become part of the escape and no longer be the letter
  // expected in the text.
  EXPECT_EQ(TranscriptParser::parseLine("{\"type\":\"user\",\"uuid\":\"u\",\"message\":{\"content\":"
                                        "\"a\xFF"
                                        "b\"}}"),
            (Entries{E::UserText{"u", "a\uFFFDb"}}));
  // Repairing the bytes does not make a line valid. After the replacement this is still an opening
  // brace followed by a stray character, so the result is Malformed.
  EXPECT_EQ(TranscriptParser::parseLine("{\xFF"), (Entries{E::Malformed{}}));
}

// An agent may cut a text between the halves of a surrogate pair and write the lone
// half as an escape; the line is read with U+FFFD in its place, as bytes that are not
// UTF-8 are, and a member the parser only passes over does not cost the record either.
TEST(TranscriptParser, ReadsALoneSurrogateEscapeAsReplacement) {
  expectLines({
      {"lone high half in a tool result", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ab\ud83d"}]}})",
       {E::ToolResult{"u#0", "t1", ToolResultContent::Text{"ab\uFFFD"}, false}}},
      {"lone low half", R"({"type":"user","uuid":"u","message":{"content":"\ude00x"}})",
       {E::UserText{"u", "\uFFFDx"}}},
      {"high half before another escape", R"({"type":"user","uuid":"u","message":{"content":"\ud83d\u0041"}})",
       {E::UserText{"u", "\uFFFDA"}}},
      {"whole pair still one scalar", R"({"type":"user","uuid":"u","message":{"content":"\ud83d\ude00"}})",
       {E::UserText{"u", "\U0001F600"}}},
      {"in a member passed over", R"({"type":"user","uuid":"u","toolUseResult":{"stdout":"\udc00"},"message":{"content":"hi"}})",
       {E::UserText{"u", "hi"}}},
  });
}

// Fixes how a user record gets its ids and when it counts as something a person typed. String
// content takes the record's uuid as it is; a block takes the uuid, a # and its position, as in
// u1#0. Without a uuid the same scheme leaves an empty id or #0 and #1.
TEST(TranscriptParser, ReadsUserRecords) {
  // The flags that hide a record count when they are the JSON value true; the string "true" hides
  // nothing. An origin whose kind is not a string is read as human, but any other named kind
  // reduces the record to its task notices, so the trailing " more" disappears. Missing content,
  // or content that is neither string nor list, is Malformed, whereas a list holding just an image
  // is well formed and gives nothing. The interrupt marker is recognised in a text block and left
  // as text in a plain string.
  expectLines({
      {"plain prompt", R"({"type":"user","uuid":"u1","message":{"content":"hello"}})",
       {E::UserText{"u1", "hello"}}},
      {"interrupt marker as a string stays text",
       R"({"type":"user","uuid":"u1","message":{"content":"[Request interrupted by user]"}})",
       {E::UserText{"u1", "[Request interrupted by user]"}}},
      {"interrupt marker as a block",
       R"({"type":"user","uuid":"u1","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})",
       {E::Interrupted{"u1#0"}}},
      {"meta", R"({"type":"user","uuid":"u1","isMeta":true,"message":{"content":"x"}})", {}},
      {"meta as a string does not count",
       R"({"type":"user","uuid":"u1","isMeta":"true","message":{"content":"x"}})",
       {E::UserText{"u1", "x"}}},
      {"compact summary",
       R"({"type":"user","uuid":"u1","isCompactSummary":true,"message":{"content":"x"}})", {}},
      {"transcript only",
       R"({"type":"user","uuid":"u1","isVisibleInTranscriptOnly":true,"message":{"content":"x"}})",
       {}},
      {"human origin", R"({"type":"user","uuid":"u1","origin":{"kind":"human"},"message":{"content":"x"}})",
       {E::UserText{"u1", "x"}}},
      {"origin kind of another type counts as human",
       R"({"type":"user","uuid":"u1","origin":{"kind":7},"message":{"content":"x"}})",
       {E::UserText{"u1", "x"}}},
      {"non-human origin gives only its task notices",
       R"({"type":"user","uuid":"u1","origin":{"kind":"task-notification"},"message":{"content":"<task-notification><task-id>t1</task-id><status>completed</status></task-notification> more"}})",
       {E::TaskNotification{{"t1", std::nullopt, Outcome::Completed}}}},
      {"non-human origin with blocks",
       R"({"type":"user","uuid":"u1","origin":{"kind":"agent"},"message":{"content":[{"text":"<task-notification><task-id>t2</task-id><status>failed</status>"}]}})",
       {E::TaskNotification{{"t2", std::nullopt, Outcome::Failed}}}},
      {"no uuid", R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}})",
       {E::UserText{"#0", "a"}, E::UserText{"#1", "b"}}},
      {"no uuid, string content", R"({"type":"user","message":{"content":"a"}})",
       {E::UserText{"", "a"}}},
      {"no content", R"({"type":"user","uuid":"u1","message":{}})", {E::Malformed{}}},
      {"content of another kind", R"({"type":"user","uuid":"u1","message":{"content":3}})",
       {E::Malformed{}}},
      {"image block", R"({"type":"user","uuid":"u1","message":{"content":[{"type":"image"}]}})",
       {}},
  });
}

// Covers prompts stored as one string with tags inside. The tags decide whether the string reads
// as a command, command output, a shell command or ordinary text.
TEST(TranscriptParser, ReadsTaggedUserStrings) {
  // Builds the record as a value instead of as JSON text, so the quotes, line breaks and escape
  // bytes in the cases below need no second layer of escaping.
  auto user = [](const std::string& text) {
    WireJSON record = WireJSON::object();
    record.set("type", WireJSON::string("user"));
    record.set("uuid", WireJSON::string("u"));
    WireJSON message = WireJSON::object();
    message.set("content", WireJSON::string(text));
    record.set("message", message);
    // Goes in behind the line-level work: the noise check, UTF-8 repair and JSON parsing are not
    // part of this test.
    return TranscriptParser::parseRecord(record);
  };
  // No name is needed here, since the text itself serves as the failure trace.
  struct Case {
    std::string text;
    Entries expected;
  };
  // A command tag counts when the string begins with it, so "say <command-name>..." stays text, as
  // does an output tag that is never closed. Standard output and error are joined with a line
  // break when both have text, giving "ok\nwarn"; with an empty first part there is no leading
  // break. Removing paste tags takes the line breaks next to the body with them but keeps its
  // trailing space. Colour sequences are stripped; in the last row ESC[12b is complete and goes.
  const std::vector<Case> cases = {
      {"<command-name>/model</command-name>", {E::Command{"u", "/model", ""}}},
      {"<command-name>/effort</command-name>\n  <command-message>effort</command-message>\n  "
       "<command-args>high</command-args>",
       {E::Command{"u", "/effort", "high"}}},
      {"<command-message>model</command-message>",
       {E::UserText{"u", "<command-message>model</command-message>"}}},
      {"say <command-name>/x</command-name>",
       {E::UserText{"u", "say <command-name>/x</command-name>"}}},
      {"<local-command-stdout></local-command-stdout>", {E::CommandOutput{"u", ""}}},
      {"<local-command-stderr>\x1B[31mbad\x1B[0m</local-command-stderr>",
       {E::CommandOutput{"u", "bad"}}},
      {"<local-command-caveat>c</local-command-caveat><local-command-stdout>out</local-command-stdout>",
       {E::CommandOutput{"u", "out"}}},
      {"<local-command-stdout>open", {E::UserText{"u", "<local-command-stdout>open"}}},
      {"<bash-input>ls -la</bash-input>", {E::ShellCommand{"u", "ls -la"}}},
      {"<bash-stdout>\x1B[1;32mok\x1B[m</bash-stdout><bash-stderr>warn</bash-stderr>",
       {E::CommandOutput{"u", "ok\nwarn"}}},
      {"<bash-stdout></bash-stdout><bash-stderr>only err</bash-stderr>",
       {E::CommandOutput{"u", "only err"}}},
      {"<bash-stdout>out</bash-stdout>", {E::CommandOutput{"u", "out"}}},
      {"see\n<pasted_content id=\"p1\">\nbody\n</pasted_content id=\"p1\">\nend",
       {E::UserText{"u", "see\nbody\nend"}}},
      {"<pasted_content id=\"p\">\n\nbody \n</pasted_content id=\"p\">",
       {E::UserText{"u", "body "}}},
      {"a <pasted_content id=\"unclosed>", {E::UserText{"u", "a <pasted_content id=\"unclosed>"}}},
      // An escape that is not a complete sequence stays.
      {"<bash-stdout>a\x1B[12b\x1B(B\x1B</bash-stdout>", {E::CommandOutput{"u", "a\x1B(B\x1B"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(user(c.text), c.expected);
  }
}

// Fixes the entries for replies, thinking, tool calls and API errors. The position in a block id
// is the block's place in the content list, so it does not shift when an earlier block is
// unusable.
TEST(TranscriptParser, ReadsAssistantRecords) {
  // The input expected for the tool call, built member by member and compared by value with what
  // the parser read from the line.
  WireJSON input = WireJSON::object();
  input.set("command", WireJSON::string("ls"));
  // Thinking that is missing or blank gives an entry without text, while "\nhmm " keeps its white
  // space. A tool call without an id gives Malformed in its place and the block after it is still
  // read, as a1#1. An API error is one entry for the whole record: it carries the plain uuid and
  // joins the texts of its blocks with line breaks. The interrupt marker has no special meaning in
  // a reply.
  expectLines({
      {"text", R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"text","text":"hi"}]}})",
       {E::AssistantText{"a1#0", "hi"}}},
      {"string content", R"({"type":"assistant","uuid":"a1","message":{"content":"hi"}})",
       {E::AssistantText{"a1", "hi"}}},
      {"marker text is just text",
       R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})",
       {E::AssistantText{"a1#0", "[Request interrupted by user]"}}},
      {"text without text", R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"text"}]}})",
       {E::AssistantText{"a1#0", ""}}},
      {"thinking", R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"thinking","thinking":" \n"},{"type":"thinking","thinking":"\nhmm "},{"type":"thinking"}]}})",
       {E::Thinking{"a1#0"}, E::Thought{"a1#1", "\nhmm "}, E::Thinking{"a1#2"}}},
      {"tool use", R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
       {E::ToolUse{"a1#0", "t1", "Bash", input}}},
      {"tool use without input", R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash"}]}})",
       {E::ToolUse{"a1#0", "t1", "Bash", WireJSON()}}},
      {"tool use without id", R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"tool_use","name":"Bash"},{"type":"text","text":"after"}]}})",
       {E::Malformed{}, E::AssistantText{"a1#1", "after"}}},
      {"blocks without a type or of other types",
       R"({"type":"assistant","uuid":"a1","message":{"content":[{"text":"x"},{"type":"redacted_thinking"},5]}})",
       {}},
      {"api error", R"({"type":"assistant","uuid":"a1","isApiErrorMessage":true,"message":{"content":[{"type":"text","text":"API Error: 500"},{"type":"text","text":"retry"}]}})",
       {E::ApiError{"a1", "API Error: 500\nretry"}}},
      {"api error without content", R"({"type":"assistant","uuid":"a1","isApiErrorMessage":true})",
       {E::ApiError{"a1", ""}}},
  });
}

// A tool result keeps the shape of its content: a string becomes Text, a list becomes Blocks with
// the joined text and the kinds of the blocks that are not text.
TEST(TranscriptParser, ReadsToolResults) {
  // In the list of five blocks, the two with text give "a\nb". The text block that has no text
  // adds neither an empty line nor a kind, the image adds "image", and the object without a type
  // adds "unknown". The error flag counts when it is the JSON value true. A result without a tool
  // use id could not be matched to its call and is Malformed, while missing content is read as
  // empty text.
  expectLines({
      {"string result", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"done"}]}})",
       {E::ToolResult{"u#0", "t1", ToolResultContent::Text{"done"}, false}}},
      {"error", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"bad","is_error":true}]}})",
       {E::ToolResult{"u#0", "t1", ToolResultContent::Text{"bad"}, true}}},
      {"error flag of another kind", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":"true"}]}})",
       {E::ToolResult{"u#0", "t1", ToolResultContent::Text{""}, false}}},
      {"blocks", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text"},{"x":1},{"type":"text","text":"b"}]}]}})",
       {E::ToolResult{"u#0", "t1", ToolResultContent::Blocks{"a\nb", {"image", "unknown"}}, false}}},
      {"without tool use id", R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","content":"x"}]}})",
       {E::Malformed{}}},
  });
}

// A subagent that ran to its end hands its report back inside the harness's
// frame; the record's structured result holds the report alone.
TEST(TranscriptParser, SubagentResultShowsItsReport) {
  // The content member of a result as the model received it. The two leading spaces and the final
  // agentId line are there so that a comparison shows whether the framed text came through
  // unchanged.
  const std::string framed =
      R"("content":[{"type":"text","text":"  <tools-used-before-summary>Bash</tools-used-before-summary>\n[Subagent hand-back] The report follows:\n  Done: 3.\nagentId: a1"}])";
  // Puts one or more results next to a single structured result. The first argument goes inside
  // the content list, so several results have to be joined with commas by the caller.
  const auto record = [](const std::string& results, const std::string& toolUseResult) {
    return R"({"type":"user","uuid":"u","message":{"content":[)" + results +
           R"(]},"toolUseResult":)" + toolUseResult + "}";
  };
  const std::string one = R"({"type":"tool_result","tool_use_id":"t1",)" + framed + "}";
  // What the result looks like when the report is not used: the frame stays complete, down to its
  // leading spaces. The rows that must not substitute anything expect this value.
  const E::ToolResult asFramed{
      "u#0", "t1",
      ToolResultContent::Blocks{"  <tools-used-before-summary>Bash</tools-used-before-summary>\n"
                                "[Subagent hand-back] The report follows:\n  Done: 3.\nagentId: a1",
                                {}},
      false};
  const std::string report = R"({"agentId":"a1","content":[{"type":"text","text":"Done: 3."}]})";
  // The report replaces the content when the structured result has an agent id, its content is a
  // list with text that is not blank, and the record holds exactly one tool result. With two
  // results nothing says which one the report belongs to, so both stay as they are. The error flag
  // comes from the result itself and survives the replacement, even where the replaced content was
  // the plain string "x".
  expectLines({
      {"the report",
       record(one, R"({"agentId":"a1","status":"completed","content":[{"type":"text","text":"Done: 3."},{"type":"image"},{"type":"text","text":"Second part."}]})"),
       {E::ToolResult{"u#0", "t1", ToolResultContent::Blocks{"Done: 3.\nSecond part.", {"image"}},
                      false}}},
      {"an error keeps its flag",
       record(R"({"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"x"})", report),
       {E::ToolResult{"u#0", "t1", ToolResultContent::Blocks{"Done: 3.", {}}, true}}},
      {"no agent id: another tool's result",
       record(one, R"({"content":[{"type":"text","text":"Done: 3."}]})"), {asFramed}},
      {"a blank report",
       record(one, R"({"agentId":"a1","content":[{"type":"text","text":" \n"}]})"), {asFramed}},
      {"content that is no list", record(one, R"({"agentId":"a1","content":"Done: 3."})"),
       {asFramed}},
      {"two results: whose report it is is unclear",
       record(one + R"(,{"type":"tool_result","tool_use_id":"t2","content":"y"})", report),
       {asFramed, E::ToolResult{"u#1", "t2", ToolResultContent::Text{"y"}, false}}},
  });
}

// The structured result belongs to the record and not to a block, so a patch is tied to a call
// through the tool use id of the record's one result. The patch entry follows the result entry.
TEST(TranscriptParser, ReadsFilePatchesOfASingleResult) {
  const std::string result = R"({"type":"tool_result","tool_use_id":"t1","content":"ok"})";
  auto record = [&](const std::string& content, const std::string& toolUseResult) {
    return R"({"type":"user","uuid":"u","message":{"content":[)" + content +
           R"(]},"toolUseResult":)" + toolUseResult + "}";
  };
  const E::ToolResult okResult{"u#0", "t1", ToolResultContent::Text{"ok"}, false};
  // The first character of a line gives its kind and is then removed: "-b" becomes Removed with
  // the text b. Lines starting with a backslash or @, empty lines and values that are not strings
  // are left out. A start of 3.7 is cut to 3, and 1e30 is beyond the integer range, so that hunk
  // stays without a start. The third hunk has no lines member and is dropped; if no hunk is left,
  // there is no patch entry. With two results neither the patch nor the task is assigned.
  expectLines({
      {"patch",
       record(result,
              R"({"structuredPatch":[{"newStart":3.7,"lines":[" a","-b","+B","\\ No newline at end of file","",5,"@@ x"]},{"newStart":1e30,"lines":[]},{"newStart":2}],"originalFile":"ignored"})"),
       {okResult,
        E::FilePatch{"t1",
                     {DiffHunk{3,
                               {{DiffLine::Kind::Context, "a"},
                                {DiffLine::Kind::Removed, "b"},
                                {DiffLine::Kind::Added, "B"}}},
                      DiffHunk{std::nullopt, {}}}}}},
      {"empty patch", record(result, R"({"structuredPatch":[]})"), {okResult}},
      {"hunks without lines", record(result, R"({"structuredPatch":[{"newStart":1}]})"), {okResult}},
      {"patch of another kind", record(result, R"({"structuredPatch":{"lines":[]}})"), {okResult}},
      {"tool use result is a string", record(result, R"("Error: no")"), {okResult}},
      {"two results",
       record(result + "," + R"({"type":"tool_result","tool_use_id":"t2","content":"ok"})",
              R"({"structuredPatch":[{"newStart":1,"lines":["+x"]}],"task":{"id":"9"}})"),
       {okResult, E::ToolResult{"u#1", "t2", ToolResultContent::Text{"ok"}, false}}},
  });
}

// A created task links the id of the tool call to the id that the task received, which later calls
// use to refer to it.
TEST(TranscriptParser, ReadsCreatedTasks) {
  // Both arguments are pasted in as JSON source. The id therefore brings its own quotes when it is
  // a string, and the error flag brings its leading comma.
  auto record = [](const std::string& isError, const std::string& id) {
    return R"({"type":"user","uuid":"u","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"c")" +
           isError + R"(}]},"toolUseResult":{"task":{"id":)" + id + R"(,"subject":"s"}}})";
  };
  const E::ToolResult okResult{"u#0", "t1", ToolResultContent::Text{"c"}, false};
  // Numeric ids lose their fraction towards zero: 3.9 gives "3", and -2.5 gives "-2" where
  // rounding down would give "-3". An empty id or a boolean creates no task, and the result entry
  // remains. A failed call created nothing, so its id is ignored even though it is well formed.
  expectLines({
      {"string id", record("", R"("7")"), {okResult, E::TaskCreated{"t1", "7"}}},
      {"number id", record("", "3.9"), {okResult, E::TaskCreated{"t1", "3"}}},
      {"negative number id", record("", "-2.5"), {okResult, E::TaskCreated{"t1", "-2"}}},
      {"empty id", record("", R"("")"), {okResult}},
      {"id of another kind", record("", "true"), {okResult}},
      {"error result", record(R"(,"is_error":true)", R"("7")"),
       {E::ToolResult{"u#0", "t1", ToolResultContent::Text{"c"}, true}}},
  });
}

// Covers the records that describe the queue of waiting prompts. The second value of Enqueue says
// whether a person queued the text, as opposed to a program.
TEST(TranscriptParser, ReadsQueueOperations) {
  using Q = QueueOperation;
  // A queued shell command is shown as "! ls" and a slash command as "/model opus", but a single
  // leading space is enough to leave the command tags as raw text. Blank text is treated like
  // missing text. A task notification keeps its text, is marked as not human, and gives a second
  // entry with the notice. Removing the same kind of text gives no notice, because removal reports
  // nothing new about the task. Unknown operations give nothing.
  expectLines({
      {"enqueue", R"({"type":"queue-operation","operation":"enqueue","content":"next please"})",
       {E::Queue{Q::Enqueue{"next please", true}}}},
      {"enqueue without content", R"({"type":"queue-operation","operation":"enqueue"})",
       {E::Queue{Q::Enqueue{std::nullopt, true}}}},
      {"enqueue of blank text", R"({"type":"queue-operation","operation":"enqueue","content":"  \n"})",
       {E::Queue{Q::Enqueue{std::nullopt, true}}}},
      {"enqueue of a shell command", R"({"type":"queue-operation","operation":"enqueue","content":"<bash-input>ls</bash-input>"})",
       {E::Queue{Q::Enqueue{"! ls", true}}}},
      {"enqueue of a slash command after a space",
       R"({"type":"queue-operation","operation":"enqueue","content":" <command-name>/model</command-name>"})",
       {E::Queue{Q::Enqueue{" <command-name>/model</command-name>", true}}}},
      {"enqueue of a slash command at the start", R"({"type":"queue-operation","operation":"enqueue","content":"<command-name>/model</command-name><command-args>opus</command-args>"})",
       {E::Queue{Q::Enqueue{"/model opus", true}}}},
      {"enqueue of command output", R"({"type":"queue-operation","operation":"enqueue","content":"<local-command-stdout>x</local-command-stdout>"})",
       {E::Queue{Q::Enqueue{std::nullopt, false}}}},
      {"enqueue of a task notification",
       R"({"type":"queue-operation","operation":"enqueue","content":"<task-notification>\n<task-id> a1 </task-id>\n<tool-use-id>toolu_1</tool-use-id>\n<status>killed</status>\n</task-notification>"})",
       {E::Queue{Q::Enqueue{"<task-notification>\n<task-id> a1 </task-id>\n<tool-use-id>toolu_1</tool-use-id>\n<status>killed</status>\n</task-notification>", false}},
        E::TaskNotification{{"a1", "toolu_1", Outcome::Killed}}}},
      {"remove", R"({"type":"queue-operation","operation":"remove","content":"typo"})",
       {E::Queue{Q::Remove{"typo"}}}},
      {"remove without content", R"({"type":"queue-operation","operation":"remove"})",
       {E::Queue{Q::Remove{std::nullopt}}}},
      {"remove does not read notices", R"({"type":"queue-operation","operation":"remove","content":"<task-notification><task-id>a</task-id><status>completed</status>"})",
       {E::Queue{Q::Remove{"<task-notification><task-id>a</task-id><status>completed</status>"}}}},
      {"dequeue", R"({"type":"queue-operation","operation":"dequeue"})", {E::Queue{Q::Dequeue{}}}},
      {"popAll", R"({"type":"queue-operation","operation":"popAll"})", {E::Queue{Q::PopAll{}}}},
      {"unknown operation", R"({"type":"queue-operation","operation":"shuffle"})", {}},
      {"operation of another kind", R"({"type":"queue-operation","operation":1})", {}},
  });
}

// A prompt that waited in the queue can arrive as an attachment. Without a mode or an origin it is
// taken as a person's prompt and goes through the same tag reading as a typed one.
TEST(TranscriptParser, ReadsQueuedCommands) {
  // The id is the record's uuid; without one it is "queued:" followed by the source uuid, then the
  // delivery id, then the prompt itself. The row with both s1 and d1 fixes that order. Blocks are
  // joined as "a\nb", with the image left out. Of the two notices in the notification row, the one
  // still running is dropped, since that is not an outcome.
  expectLines({
      {"prompt without mode and origin",
       R"({"type":"attachment","uuid":"at","attachment":{"type":"queued_command","prompt":"do it"}})",
       {E::UserText{"at", "do it"}}},
      {"prompt blocks",
       R"({"type":"attachment","uuid":"at","attachment":{"type":"queued_command","commandMode":"prompt","origin":{"kind":"human"},"prompt":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}})",
       {E::UserText{"at", "a\nb"}}},
      {"id from the source uuid",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"p","source_uuid":"s1","delivery_id":"d1"}})",
       {E::UserText{"queued:s1", "p"}}},
      {"id from the delivery id",
       R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"p","delivery_id":"d1"}})",
       {E::UserText{"queued:d1", "p"}}},
      {"id from the prompt", R"({"type":"attachment","attachment":{"type":"queued_command","prompt":"p"}})",
       {E::UserText{"queued:p", "p"}}},
      {"shell command", R"({"type":"attachment","uuid":"at","attachment":{"type":"queued_command","prompt":"<bash-input>pwd</bash-input>"}})",
       {E::ShellCommand{"at", "pwd"}}},
      {"program text", R"({"type":"attachment","uuid":"at","attachment":{"type":"queued_command","prompt":"<system-reminder>x</system-reminder>"}})",
       {}},
      {"blank prompt", R"({"type":"attachment","uuid":"at","attachment":{"type":"queued_command","prompt":" "}})", {}},
      {"other origin", R"({"type":"attachment","uuid":"at","attachment":{"type":"queued_command","origin":{"kind":"agent"},"prompt":"p"}})",
       {}},
      {"task notifications",
       R"({"type":"attachment","uuid":"at","attachment":{"type":"queued_command","commandMode":"task-notification","prompt":"<task-notification><task-id>b7</task-id><status>completed</status></task-notification><task-notification><task-id>b8</task-id><status>running</status></task-notification>"}})",
       {E::TaskNotification{{"b7", std::nullopt, Outcome::Completed}}}},
      {"other attachments", R"({"type":"attachment","uuid":"at","attachment":{"type":"hook_success","content":"x"}})",
       {}},
  });
}

// System records give few entries: boundaries, turn times and the output of local commands.
TEST(TranscriptParser, ReadsSystemRecords) {
  expectLines({
      {"compact boundary", R"({"type":"system","uuid":"s","subtype":"compact_boundary"})",
       {E::CompactBoundary{"s"}}},
      {"turn duration", R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":1500})",
       {E::TurnDuration{"s", 1.5}}},
      {"zero turn duration", R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":0})",
       {E::TurnDuration{"s", 0}}},
      {"negative turn duration", R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":-1})", {}},
      {"turn duration as text", R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":"1500"})", {}},
      {"local command output",
       R"({"type":"system","uuid":"s","subtype":"local_command","content":"<local-command-stdout>Kept \u001b[1mmodel\u001b[22m</local-command-stdout>"})",
       {E::CommandOutput{"s", "Kept model"}}},
      {"local command without tags", R"({"type":"system","uuid":"s","subtype":"local_command","content":"plain"})",
       {E::CommandOutput{"s", "plain"}}},
      {"local command without content", R"({"type":"system","uuid":"s","subtype":"local_command"})",
       {E::CommandOutput{"s", ""}}},
      {"stop hook summary", R"({"type":"system","uuid":"s","subtype":"stop_hook_summary"})", {}},
      {"no subtype", R"({"type":"system","uuid":"s"})", {}},
  });
}

// Claude Code records the invocation of a local command such as /model in a
// local_command record of its own (the output follows in another): it reads as
// the command, not as output made of raw tags.
TEST(TranscriptParser, LocalCommandInvocationReadsAsACommand) {
  // The white space between the tags does not matter, and empty arguments give an empty string
  // instead of being left out. The entry has the same form as a command read from a user record.
  expectLines({
      {"invocation",
       R"({"type":"system","uuid":"s","subtype":"local_command","content":"<command-name>/model</command-name>\n            <command-message>model</command-message>\n            <command-args></command-args>"})",
       {E::Command{"s", "/model", ""}}},
  });
}

// Tests the notice reader on bare text, without a record around it. User records, queue operations
// and attachments yield the same kind of notice in the tests above.
TEST(TranscriptParser, FindsTaskNotices) {
  struct Case {
    std::string text;
    Entries expected;
  };
  // Values are trimmed before use: "\n failed \n" counts as failed, a blank tool use id becomes
  // absent, and a blank task id drops the notice. Statuses are compared with their exact case, so
  // "Completed" is unknown. In the first notice the closing tag is missing and the body runs to
  // the end of the text. Text between two notices is passed over.
  const std::vector<Case> cases = {
      {"", {}},
      {"<task-notification><task-id>x</task-id><status>completed</status>",
       {E::TaskNotification{{"x", std::nullopt, Outcome::Completed}}}},
      {"<task-notification><task-id>x</task-id><status>running</status></task-notification>", {}},
      {"<task-notification><status>failed</status></task-notification>", {}},
      {"<task-notification><task-id> </task-id><status>failed</status></task-notification>", {}},
      {"<task-notification><task-id>x</task-id><tool-use-id> </tool-use-id><status>\n failed \n</status></task-notification>",
       {E::TaskNotification{{"x", std::nullopt, Outcome::Failed}}}},
      {"a <task-notification><task-id>1</task-id><status>killed</status></task-notification> b "
       "<task-notification><task-id>2</task-id><tool-use-id>t</tool-use-id><status>completed</status></task-notification>",
       {E::TaskNotification{{"1", std::nullopt, Outcome::Killed}},
        E::TaskNotification{{"2", "t", Outcome::Completed}}}},
      // The tags are read inside each notice's own body only.
      {"<task-notification><task-id>1</task-id></task-notification><status>completed</status>", {}},
      {"<task-notification><task-id>1</task-id><status>Completed</status></task-notification>", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TranscriptParser::taskNotices(c.text), c.expected);
  }
}

// The side-chain flag and the time are read independently, so an unusable value in one does not
// disturb the other.
TEST(TranscriptParser, ReadsMeta) {
  // Calling value() directly assumes that the literal is valid JSON; these cases are about the
  // members and not about broken lines.
  auto meta = [](const std::string& line) {
    return TranscriptParser::meta(WireJSON::parse(line).value());
  };
  const auto fractional = meta(R"({"isSidechain":true,"timestamp":"2026-12-16T20:43:39.745Z"})");
  EXPECT_TRUE(fractional.sidechain);
  ASSERT_TRUE(fractional.at.has_value());
  // .745 has no exact binary form, and at this size neighbouring doubles lie about 2.4e-7 apart.
  // The tolerance of 1e-6 allows for a few such steps and still notices a wrong millisecond.
  EXPECT_NEAR(fractional.at->secondsSince1970(), 1797453819.745, 1e-6);
  const auto whole = meta(R"({"timestamp":"2026-12-16T20:43:39Z"})");
  EXPECT_FALSE(whole.sidechain);
  ASSERT_TRUE(whole.at.has_value());
  // Whole seconds of this size are exact in a double, so plain equality is right here.
  EXPECT_EQ(whole.at->secondsSince1970(), 1797453819.0);
  // Both values have the wrong form: "yes" is a string and not the value true, and "yesterday" is
  // not a date. They fall back to false and to no time, without an error.
  EXPECT_EQ(meta(R"({"isSidechain":"yes","timestamp":"yesterday"})"),
            (TranscriptParser::RecordMeta{false, std::nullopt}));
  // This number is the same instant in seconds, yet it is refused: the time has to be written as a
  // date string.
  EXPECT_EQ(meta(R"({"timestamp":1797453819})"), (TranscriptParser::RecordMeta{false, std::nullopt}));
}

// Parses with the field table and checks what is left out while the value is built. Looking up a
// member gives a pointer, and a null pointer means that the member is not there.
TEST(TranscriptParser, KeepsOnlyTheRecordFields) {
  const WireJSON record =
      WireJSON::parse(
          R"({"type":"user","parentUuid":"p","message":{"role":"user","content":"c","usage":{}},"toolUseResult":{"structuredPatch":[],"originalFile":"big","task":{"id":"1"}},"attachment":{"type":"skill_listing","skills":[1,2]}})",
          TranscriptParser::recordFields())
          .value();
  EXPECT_EQ(record["parentUuid"], nullptr);
  EXPECT_NE(record["type"], nullptr);
  // The table also narrows nested objects: the message is kept, but its role is not. A parser
  // change that starts to read a further member has to add it to the table, or the member will
  // look absent on every line.
  EXPECT_EQ((*record["message"])["role"], nullptr);
  EXPECT_NE((*record["message"])["content"], nullptr);
  // Such a member can hold a whole file. Skipping it while keeping its neighbours is what stops
  // large records from being built in full.
  EXPECT_EQ((*record["toolUseResult"])["originalFile"], nullptr);
  EXPECT_NE((*record["toolUseResult"])["task"], nullptr);
  EXPECT_EQ((*record["attachment"])["skills"], nullptr);
}

// Follows one summary through a session: first a block of lines that sets the first values, then
// single lines that switch the turn on and off.
TEST(TranscriptSummary, FollowsTheTurn) {
  std::vector<std::string> lines = {
      "",
      "not json",
      R"({"type":"mode","mode":"normal","sessionId":""})",
      R"({"type":"permission-mode","sessionId":"S1","cwd":"/w"})",
      R"({"type":"user","sessionId":"S2","cwd":"/x","isMeta":true,"message":{"content":"meta prompt"}})",
      R"({"type":"user","isSidechain":true,"message":{"content":"side prompt"}})",
      R"({"type":"user","origin":{"kind":"task-notification"},"message":{"content":"notice"}})",
      R"({"type":"user","message":{"content":"  "}})",
      R"({"type":"user","message":{"content":" first \n"}})",
  };
  // The blank line and the line that is not JSON are skipped. The mode record is read here,
  // although parseLine would drop it, but its empty session id does not count, so S1 and /w from
  // the next record are taken. S2 and /x come later and do not replace them. The meta prompt, the
  // side-chain prompt, the notice and the blank prompt are passed over before " first \n" becomes
  // the first prompt, with its white space intact.
  TranscriptSummary summary = TranscriptParser::summary(lines);
  EXPECT_EQ(summary, (TranscriptSummary{.sessionID = "S1",
                                        .cwd = "/w",
                                        .firstPrompt = " first \n",
                                        .customTitle = std::nullopt,
                                        .aiTitle = std::nullopt,
                                        .midTurn = true}));

  // A line and the state expected after it. The rows build on each other, so moving or removing
  // one can change what a later row proves.
  struct Step {
    std::string line;
    std::optional<bool> midTurn;
  };
  // A reply ends the turn when its stop reason is a finished one, such as end_turn or refusal;
  // tool_use, pause_turn or no reason at all leave it open. The side-chain reply says end_turn and
  // the state still stays true, because a subagent finishing does not finish the main turn. An API
  // error and an interrupt marker both end it. The /clear command arrives while the state is false
  // and must not start a turn.
  const std::vector<Step> steps = {
      {R"({"type":"assistant","message":{"content":[],"stop_reason":"tool_use"}})", true},
      {R"({"type":"assistant","message":{"content":[],"stop_reason":"end_turn"}})", false},
      {R"({"type":"assistant","message":{"content":[]}})", true},
      {R"({"type":"system","subtype":"stop_hook_summary"})", false},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]}})", true},
      {R"({"type":"assistant","isSidechain":true,"message":{"stop_reason":"end_turn"}})", true},
      {R"({"type":"assistant","isApiErrorMessage":true,"message":{"content":"x"}})", false},
      {R"({"type":"user","message":{"content":"again"}})", true},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"},{"type":"text","text":"x"}]}})",
       false},
      {R"({"type":"user","message":{"content":"<command-name>/clear</command-name>"}})", false},
      {R"({"type":"assistant","message":{"stop_reason":"refusal"}})", false},
      {R"({"type":"assistant","message":{"stop_reason":"pause_turn"}})", true},
      {R"({"type":"system","subtype":"turn_duration","durationMs":5})", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    // Passes one line at a time into the same summary, which also tests that a later call
    // continues the fold instead of starting again.
    TranscriptParser::summarize(std::vector<std::string>{step.line}, summary);
    EXPECT_EQ(summary.midTurn, step.midTurn);
  }
  // The steps contained a further prompt, "again"; the first one must still stand.
  EXPECT_EQ(summary.firstPrompt, " first \n");
}

// Titles work the other way round from the session id: the latest usable one wins. "Better guess"
// replaces "First guess", while the empty custom title and the number 7 are ignored and do not
// erase what was there.
TEST(TranscriptSummary, KeepsTheLatestTitles) {
  const TranscriptSummary summary = TranscriptParser::summary(std::vector<std::string>{
      R"({"type":"ai-title","aiTitle":"First guess"})",
      R"({"type":"custom-title","customTitle":"Mine"})",
      R"({"type":"ai-title","aiTitle":"Better guess"})",
      R"({"type":"custom-title","customTitle":""})",
      R"({"type":"ai-title","aiTitle":7})",
  });
  EXPECT_EQ(summary.aiTitle, "Better guess");
  EXPECT_EQ(summary.customTitle, "Mine");
  // No record here belongs to a turn, so the state is absent. That differs from false, which says
  // that a turn has ended.
  EXPECT_EQ(summary.midTurn, std::nullopt);
}

// ---- Real transcripts written by the Claude Code CLI (testdata, set A) ----

std::filesystem::path transcriptFolder() { return recordings::sharedCorpus() / "transcripts"; }

std::vector<std::string> readLines(const std::filesystem::path& path) {
  return recordings::readLines(path);
}

// The one main transcript of a scenario (subagent files live one level deeper).
std::filesystem::path mainTranscript(const std::string& scenario) {
  // Looks exactly two levels down, at the files directly inside each project folder. The iterators
  // do not descend further, which keeps subagent transcripts out. The order of a directory listing
  // is unspecified, so taking the first match is sound as long as there is one such file; a
  // separate test below checks that. A missing projects folder makes the iterator throw.
  for (const auto& entry : std::filesystem::directory_iterator(transcriptFolder() / scenario / "projects")) {
    for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
      if (file.path().extension() == ".jsonl") return file.path();
    }
  }
  // An empty path means that no transcript was found; callers that care test for it.
  return {};
}

// Joins the entries of all lines into one list in file order. The borders between lines are lost,
// so tests relate entries to each other through ids and order.
Entries entriesOf(const std::filesystem::path& path) {
  Entries all;
  for (const std::string& line : readLines(path)) {
    Entries entries = TranscriptParser::parseLine(line);
    all.insert(all.end(), entries.begin(), entries.end());
  }
  return all;
}

// Picks the entries of one kind and keeps their order, so the first result found is the first in
// the transcript. The values are copied, which means that the returned list does not depend on the
// entries it came from.
template <class Case>
std::vector<Case> only(const Entries& entries) {
  std::vector<Case> found;
  for (const TranscriptEntry& entry : entries) {
    if (const Case* value = entry.as<Case>()) found.push_back(*value);
  }
  return found;
}

// Fixture for the tests that need the shared recordings.
class RecordedTranscripts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(transcriptFolder())) {
      // A fatal failure in SetUp keeps the test body from running. Missing data then shows up as
      // one clear message per test instead of an exception from a directory iterator.
      FAIL() << "no test data at " << transcriptFolder();
    }
  }
};

// Every line of every recorded transcript (main and subagent files, every
// folder of recordings) reads without a malformed entry.
TEST(TranscriptCorpus, EveryLineParses) {
  // Counts the lines read per folder. Without the counts this test would pass on an empty or
  // misplaced set of recordings, since the loops would simply not run.
  std::map<std::string, int> linesPerFolder;
  for (const std::filesystem::path& file : recordings::transcriptFiles()) {
    for (const std::string& line : readLines(file)) {
      SCOPED_TRACE(file.string() + ": " + line.substr(0, 120));
      for (const std::filesystem::path& folder : recordings::folders()) {
        // The slash is added so that a folder does not also collect the files of a sibling whose
        // name merely begins with its own.
        if (file.string().starts_with(folder.string() + "/")) ++linesPerFolder[folder.string()];
      }
      for (const TranscriptEntry& parsed : TranscriptParser::parseLine(line)) {
        EXPECT_FALSE(parsed.is<E::Malformed>());
      }
      // parseLine drops noise lines without parsing them, so the loop above says nothing about
      // their JSON. This second parse checks these lines as well, using the same field table as
      // the parser.
      EXPECT_TRUE(WireJSON::parse(line, TranscriptParser::recordFields()).isOk());
    }
  }
  EXPECT_GT(linesPerFolder[recordings::sharedCorpus().string()], 0) << recordings::sharedCorpus();
  EXPECT_GT(linesPerFolder[recordings::ownRecordings().string()], 0)
      << recordings::ownRecordings();
}

// Every recorded scenario keeps one main transcript beside its subagents'.
TEST(TranscriptCorpus, EveryScenarioHasOneMainTranscript) {
  for (const std::filesystem::path& folder : recordings::folders()) {
    const std::filesystem::path transcripts = folder / "transcripts";
    // A folder of recordings without transcripts is allowed and skipped.
    if (!std::filesystem::is_directory(transcripts)) continue;
    for (const auto& scenario : std::filesystem::directory_iterator(transcripts)) {
      SCOPED_TRACE(scenario.path().string());
      // Counted across all project folders of the scenario, one level deep, the same places that
      // the lookup helpers search. More than one would make their choice depend on the order of
      // the listing, and none would leave them without a file.
      int main = 0;
      for (const auto& project :
           std::filesystem::directory_iterator(scenario.path() / "projects")) {
        for (const auto& file : std::filesystem::directory_iterator(project.path())) {
          if (file.path().extension() == ".jsonl") ++main;
        }
      }
      EXPECT_EQ(main, 1);
    }
  }
}

// Names the scenarios that the tests rely on, so a lost recording is reported by name.
TEST_F(RecordedTranscripts, SharedCorpusHoldsEveryScenario) {
  for (const char* scenario :
       {"01-oneshot-text", "02-thinking-text", "03-bash-hooks", "04-write-edit", "05-tasks",
        "06-subagent", "07-askuserquestion", "08-interactive", "09-edit-write-prompts",
        "10-plan-mode", "11-question-form", "12-live-reply", "13-input-box", "14-model-errors",
        "15-compact-switch", "16-narrow", "17-wide"}) {
    SCOPED_TRACE(scenario);
    EXPECT_FALSE(mainTranscript(scenario).empty());
  }
}

// A helper that ran in the foreground: its result in the chat is its report,
// not the frame in which the model received it.
TEST(TranscriptRecorded, ForegroundSubagentResultIsItsReport) {
  const std::filesystem::path file = recordings::ownRecordings() /
                                     "transcripts/foreground-agent/projects/"
                                     "-tmp-wt15lab-run-foreground-agent-proj/"
                                     "6ada3339-f204-4ad3-8c93-6f26678b6074.jsonl";
  const Entries entries = entriesOf(file);
  const auto calls = only<E::ToolUse>(entries);
  // Fatal, because the lines below index the lists; going on with an empty one would read past its
  // end.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "Agent");
  const auto results = only<E::ToolResult>(entries);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].toolUseID, calls[0].toolUseID);
  // The exact text shows that the frame is gone: neither the hand-back line nor the agent id line
  // is left.
  EXPECT_EQ(results[0].content.text(), "Counted the entries: 0. Report: FG-COUNT-DONE.");
  // The model got the frame; the record shows it.
  bool framed = false;
  // Looks for the frame in the raw lines. If the recording contained no frame, the comparison
  // above would hold without the parser having replaced anything.
  for (const std::string& line : readLines(file)) {
    framed = framed || line.find("[Subagent hand-back]") != std::string::npos;
  }
  EXPECT_TRUE(framed);
}

// The main transcript of one of the core's own recordings.
std::filesystem::path ownTranscript(const std::string& scenario) {
  // The counterpart of mainTranscript for the core's own recordings: same depth, first match.
  const std::filesystem::path projects =
      recordings::ownRecordings() / "transcripts" / scenario / "projects";
  for (const auto& entry : std::filesystem::directory_iterator(projects)) {
    for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
      if (file.path().extension() == ".jsonl") return file.path();
    }
  }
  // Records a failure without leaving the function. FAIL() contains a plain return and cannot be
  // used in a function that returns a value. The test goes on with the empty path.
  ADD_FAILURE() << "no transcript under " << projects;
  return {};
}

// A Bash call the person turned down at the terminal reads alike from CLI 2.1.349 and
// 2.1.358: an error result for that call. The newer CLI's own records beside it (the
// "declined-call" of the refusal, "call-started" before a call runs) add nothing to the
// chat, and the new keys on its user record ("toolDenialByPerson") change nothing.
TEST(TranscriptRecorded, ACallTurnedDownReadsAlikeFromBothVersions) {
  for (const char* scenario : {"rejected-prompt", "cli-2.1.358"}) {
    SCOPED_TRACE(scenario);
    const std::filesystem::path file = ownTranscript(scenario);
    const Entries entries = entriesOf(file);
    // Holds the id of the last Bash call in the file. The results are then matched by this id and
    // not by position, since other calls may stand in between.
    std::optional<std::string> bashCall;
    for (const auto& call : only<E::ToolUse>(entries))
      if (call.name == "Bash") bashCall = call.toolUseID;
    ASSERT_TRUE(bashCall);
    std::size_t results = 0;
    for (const auto& result : only<E::ToolResult>(entries)) {
      if (result.toolUseID != *bashCall) continue;
      ++results;
      EXPECT_TRUE(result.isError);
      EXPECT_TRUE(result.content.text().starts_with("The user doesn't want to proceed"));
    }
    // Makes sure that the checks inside the loop ran, and ran once; a missing result would
    // otherwise go unnoticed.
    EXPECT_EQ(results, 1u);
    for (const std::string& line : readLines(file)) {
      // Matches raw text, which depends on the type being the first member and on there being no
      // space after the colon.
      if (line.starts_with(R"({"type":"declined-call")") ||
          line.starts_with(R"({"type":"call-started")")) {
        SCOPED_TRACE(line.substr(0, 80));
        EXPECT_TRUE(TranscriptParser::parseLine(line).empty());
      }
    }
  }
}

// CLI 2.1.358 refuses ExitPlanMode with the plan only in its input by itself: the call's
// result is the CLI's error, no approval.
TEST(TranscriptRecorded, APlanGivenOnlyInTheInputIsRefusedAsAToolError) {
  const Entries entries = entriesOf(ownTranscript("cli-2.1.358"));
  // The ids of the plan calls in the order in which they were made.
  std::vector<std::string> exits;
  for (const auto& call : only<E::ToolUse>(entries))
    if (call.name == "ExitPlanMode") exits.push_back(call.toolUseID);
  ASSERT_EQ(exits.size(), 2u);
  std::vector<bool> errors;
  for (const std::string& id : exits)
    for (const auto& result : only<E::ToolResult>(entries))
      if (result.toolUseID == id) errors.push_back(result.isError);
  // The outer loop above goes over the calls, so the flags follow call order even if the results
  // were stored in another order. The first call was refused and the second went through. A
  // missing or doubled result would change the length of the list and fail here too.
  EXPECT_EQ(errors, (std::vector<bool>{true, false}));
}

// The smallest complete session: one prompt, one reply, and a summary whose turn has ended.
TEST_F(RecordedTranscripts, OneShotText) {
  const std::filesystem::path path = mainTranscript("01-oneshot-text");
  const Entries entries = entriesOf(path);
  const auto users = only<E::UserText>(entries);
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].text, "Say hello to the fixture");
  const auto replies = only<E::AssistantText>(entries);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].text.starts_with("Hello, fixture! This is a scripted reply."));
  EXPECT_TRUE(replies[0].text.ends_with("- one\n- two"));
  // The prompt passes through the queue before it is sent and is recorded there as well. The check
  // for a single user text above shows that the queue entry does not turn into a second prompt.
  EXPECT_EQ(only<E::Queue>(entries),
            (std::vector<E::Queue>{{QueueOperation::Enqueue{"Say hello to the fixture", true}},
                                   {QueueOperation::Dequeue{}}}));

  const TranscriptSummary summary = TranscriptParser::summary(readLines(path));
  EXPECT_EQ(summary, (TranscriptSummary{.sessionID = "36f3724c-551c-4006-9d2b-9c99fa787ae6",
                                        .cwd = "/tmp/fx/wsA/oneshot",
                                        .firstPrompt = "Say hello to the fixture",
                                        .customTitle = std::nullopt,
                                        .aiTitle = std::nullopt,
                                        .midTurn = false}));
}

// Thinking that has text appears as a Thought beside the reply. Had the text been lost, the entry
// would be of kind Thinking and this list would be empty.
TEST_F(RecordedTranscripts, ThinkingText) {
  const Entries entries = entriesOf(mainTranscript("02-thinking-text"));
  const auto thoughts = only<E::Thought>(entries);
  ASSERT_EQ(thoughts.size(), 1u);
  EXPECT_EQ(thoughts[0].text, "Primes below 20: 2, 3, 5, 7, 11, 13, 17, 19. That is eight of them.");
  const auto replies = only<E::AssistantText>(entries);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].text, "There are 8 primes below 20.");
}

TEST_F(RecordedTranscripts, BashCallsAndTheirResults) {
  const Entries entries = entriesOf(mainTranscript("03-bash-hooks"));
  EXPECT_EQ(only<E::UserText>(entries).size(), 1u);
  EXPECT_EQ(only<E::AssistantText>(entries).size(), 2u);
  const auto calls = only<E::ToolUse>(entries);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "Bash");
  EXPECT_EQ(recordings::textAt(calls[0].input, {"command"}), "ls -la && echo fx-marker-A");
  EXPECT_EQ(recordings::textAt(calls[1].input, {"command"}), "echo going-to-fail >&2; exit 3");
  const auto results = only<E::ToolResult>(entries);
  ASSERT_EQ(results.size(), 2u);
  // Calls and results are tied by id. That position agrees as well is a property of this
  // recording, in which the second call starts after the first has finished.
  EXPECT_EQ(results[0].toolUseID, calls[0].toolUseID);
  EXPECT_FALSE(results[0].isError);
  EXPECT_TRUE(results[0].content.text().ends_with("fx-marker-A"));
  EXPECT_EQ(results[1].toolUseID, calls[1].toolUseID);
  EXPECT_TRUE(results[1].isError);
  // A failed command reads as its exit code followed by what it wrote to standard error. The
  // expected text is wrapped in the outer content type because that is the type of the member it
  // is compared with.
  EXPECT_EQ(results[1].content, ToolResultContent(ToolResultContent::Text{"Exit code 3\ngoing-to-fail"}));
}

TEST_F(RecordedTranscripts, WriteThenEditWithItsPatch) {
  const Entries entries = entriesOf(mainTranscript("04-write-edit"));
  const auto calls = only<E::ToolUse>(entries);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "Write");
  EXPECT_EQ(calls[1].name, "Edit");
  // The Write reported an empty patch, the Edit a real one.
  const auto patches = only<E::FilePatch>(entries);
  // Two calls, one patch: an empty patch list produces no entry, as in the hand-written case
  // above.
  ASSERT_EQ(patches.size(), 1u);
  using K = DiffLine::Kind;
  EXPECT_EQ(patches[0],
            (E::FilePatch{"toolu_269971814b2c4576ba3f",
                          {DiffHunk{1,
                                    {{K::Context, "alpha line one"},
                                     {K::Removed, "alpha line two"},
                                     {K::Added, "alpha line TWO (edited)"},
                                     {K::Added, "alpha inserted line"},
                                     {K::Context, "alpha line three"}}}}}));
  // The diff computed from the Edit's own input agrees with the reported one.
  const auto computed = TextDiff::forTool(calls[1].name, calls[1].input, {});
  ASSERT_EQ(computed.size(), 1u);
  // The computed lines are the reported ones without their context. The call's input holds the old
  // and the new text but not the untouched lines around them.
  EXPECT_EQ(computed[0].lines, (std::vector<DiffLine>{{K::Removed, "alpha line two"},
                                                      {K::Added, "alpha line TWO (edited)"},
                                                      {K::Added, "alpha inserted line"}}));
}

TEST_F(RecordedTranscripts, TasksCreatedAndListed) {
  const Entries entries = entriesOf(mainTranscript("05-tasks"));
  // Seven calls were made and two of them created tasks; updating and listing tasks must not give
  // further entries of this kind.
  EXPECT_EQ(only<E::TaskCreated>(entries),
            (std::vector<E::TaskCreated>{{"toolu_2cf1729af5a442cf9382", "1"},
                                         {"toolu_a426abd2571942d481d0", "2"}}));
  std::vector<std::string> names;
  for (const auto& call : only<E::ToolUse>(entries)) names.push_back(call.name);
  EXPECT_EQ(names, (std::vector<std::string>{"ToolSearch", "TaskCreate", "TaskCreate", "TaskUpdate",
                                             "TaskUpdate", "TaskList", "TodoWrite"}));
  const auto results = only<E::ToolResult>(entries);
  ASSERT_EQ(results.size(), 7u);
  // The answer of the tool search consists of references and has no text, so the text is empty and
  // the kind is listed once per block, repeats included.
  EXPECT_EQ(results[0].content,
            ToolResultContent(ToolResultContent::Blocks{
                "", {"tool_reference", "tool_reference", "tool_reference"}}));
  EXPECT_EQ(results[5].content.text(), "#1 [completed] Build the release\n#2 [pending] Run the test suite");
  EXPECT_TRUE(results[6].isError);
  EXPECT_TRUE(results[6].content.text().starts_with("<tool_use_error>Error: No such tool available: TodoWrite."));
}

TEST_F(RecordedTranscripts, BackgroundSubagentNotices) {
  const std::filesystem::path path = mainTranscript("06-subagent");
  const Entries entries = entriesOf(path);
  // The notice appears twice in the chat's entries, so whoever consumes them has to cope with the
  // same task id arriving again.
  const TaskNotice notice{"a1ba6d6552a12e52e", "toolu_213d094c0eb84cebbf92", Outcome::Completed};
  // Once from the queued notification, once from the user turn that delivers it.
  EXPECT_EQ(only<E::TaskNotification>(entries),
            (std::vector<E::TaskNotification>{{notice}, {notice}}));
  const auto queue = only<E::Queue>(entries);
  ASSERT_EQ(queue.size(), 4u);
  const auto* enqueued = queue[2].operation.as<QueueOperation::Enqueue>();
  // The pointer is null when the operation is of another kind; the check has to be fatal because
  // the next line reads through it.
  ASSERT_NE(enqueued, nullptr);
  EXPECT_FALSE(enqueued->human);
  const auto users = only<E::UserText>(entries);
  // The user turn that delivers the notice must not count as a prompt, which leaves the one that
  // the person typed.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].text, "Delegate the counting to a helper");
  EXPECT_EQ(only<E::AssistantText>(entries).back().text,
            "The helper reported back: ALPHA-COUNT-DONE.");
  EXPECT_EQ(only<E::ToolUse>(entries).at(0).name, "Agent");

  // The subagent's own file: every record on the side chain, with a time.
  const auto subagent = path.parent_path() / path.stem() / "subagents" / "agent-a1ba6d6552a12e52e.jsonl";
  // Subagent files lie in a folder named after the main transcript without its extension, next to
  // that file. The counter notes how many records were really checked.
  int records = 0;
  for (const std::string& line : readLines(subagent)) {
    // Skips the same lines as parseLine before parsing, so that the loop looks at the records the
    // parser would read.
    if (TranscriptParser::isNoise(line)) continue;
    const auto record = WireJSON::parse(line, TranscriptParser::recordFields());
    ASSERT_TRUE(record.isOk());
    const auto* type = record.value()["type"];
    // Tests both pointers before using the string: the member may be missing, and it may be of
    // another type.
    if (type && type->stringValue() && (*type->stringValue() == "user" || *type->stringValue() == "assistant")) {
      ++records;
      const TranscriptParser::RecordMeta meta = TranscriptParser::meta(record.value());
      EXPECT_TRUE(meta.sidechain);
      EXPECT_TRUE(meta.at.has_value());
    }
  }
  // An exact number, so that a file in which no record matched cannot pass.
  EXPECT_EQ(records, 5);
  const Entries sideEntries = entriesOf(subagent);
  EXPECT_EQ(only<E::UserText>(sideEntries).at(0).text,
            "SUBAGENT-ALPHA: count the entries in the current folder and report the number.");
  EXPECT_EQ(only<E::ToolResult>(sideEntries).at(0).content.text(), "0");
}

TEST_F(RecordedTranscripts, InteractiveSessionWithLocalCommands) {
  const std::filesystem::path path = mainTranscript("08-interactive");
  const Entries entries = entriesOf(path);
  std::vector<std::string> prompts;
  for (const auto& user : only<E::UserText>(entries)) prompts.push_back(user.text);
  // The two local commands in this session do not appear among the prompts; they are checked
  // separately below.
  EXPECT_EQ(prompts, (std::vector<std::string>{"Run the status check", "Make the marker file",
                                               "Do the slow job", "Think slowly about it"}));
  EXPECT_EQ(only<E::AssistantText>(entries).size(), 5u);
  // The ids are the plain uuids of the records, without a block position, because a command is
  // read from a single string and not from a list of blocks.
  EXPECT_EQ(only<E::Command>(entries),
            (std::vector<E::Command>{{"638eff8e-80b0-4610-9faa-4ae3a8ce53b7", "/model", ""},
                                     {"62554b2a-24ab-4c46-9c95-055d0282e58c", "/effort", ""}}));
  const auto outputs = only<E::CommandOutput>(entries);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[0].text, "Kept model as `Opus 5.5 (default)`");
  EXPECT_TRUE(outputs[1].text.starts_with("Set effort level to high"));
  // Compared exactly in spite of being fractions. Dividing whole milliseconds by 1000 gives the
  // double nearest to the result, which is also what the literal means: 411 ms is 0.411. Scaling
  // in another way, for example by multiplying by 0.001, could differ in the last bit.
  std::vector<double> seconds;
  for (const auto& turn : only<E::TurnDuration>(entries)) seconds.push_back(turn.seconds);
  EXPECT_EQ(seconds, (std::vector<double>{0.411, 0.340, 4.084}));
  ASSERT_EQ(only<E::Thought>(entries).size(), 1u);
  EXPECT_EQ(only<E::Thought>(entries)[0].text, "Let me think this through step by step.");
  const auto results = only<E::ToolResult>(entries);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content.text(), "status-ok-A\nLinux");

  const TranscriptSummary summary = TranscriptParser::summary(readLines(path));
  EXPECT_EQ(summary.sessionID, "4a1931e8-c8ff-4847-a726-844fc67bbd5e");
  EXPECT_EQ(summary.firstPrompt, "Run the status check");
  // False and not absent: turns took place, and the last of them is over.
  EXPECT_EQ(summary.midTurn, false);
}

TEST_F(RecordedTranscripts, AskUserQuestionCall) {
  const Entries entries = entriesOf(mainTranscript("07-askuserquestion"));
  const auto calls = only<E::ToolUse>(entries);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "AskUserQuestion");
  const WireJSON* questions = calls[0].input["questions"];
  // Fatal, as is the next check, because each pointer is used right after it. The first is null
  // when the input has no such member, the second when the member is not a list.
  ASSERT_NE(questions, nullptr);
  ASSERT_NE(questions->arrayValue(), nullptr);
  EXPECT_EQ(questions->arrayValue()->size(), 2u);
  const auto results = only<E::ToolResult>(entries);
  ASSERT_EQ(results.size(), 1u);
  // The person's answers come back as an ordinary tool result, so they need no entry kind of their
  // own.
  EXPECT_TRUE(results[0].content.text().starts_with("Your questions have been answered:"));
  EXPECT_EQ(only<E::TurnDuration>(entries).size(), 1u);
}

}  // namespace
}  // namespace varnel::core
