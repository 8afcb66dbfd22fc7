// Real transcripts of the agent CLI, read line by line through the parser into
// a chat log and its segments: what a person reads in each file must be what
// the chat shows.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "node/core/chat/chat_log.h"
#include "node/core/chat/chat_segment.h"
#include "node/core/agent/task_list.h"
#include "node/core/testdata/recordings.h"
#include "node/core/agent/text_diff.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// VARNEL_SHARED_DIR comes from the build as a string literal, so the recordings are found whatever
// directory the test runs in.
fs::path scenario(const std::string& name) {
  return fs::path(VARNEL_SHARED_DIR) / "testdata/claude-code/transcripts" / name;
}

// The one main transcript of a scenario (subagent files live in a subfolder).
fs::path transcriptOf(const std::string& name) {
  // The search goes one level below "projects" and no deeper, which is what keeps subagent
  // transcripts out. Directory order is unspecified, so the result is only well defined while a
  // scenario holds a single .jsonl at that level.
  for (const auto& folder : fs::directory_iterator(scenario(name) / "projects")) {
    for (const auto& file : fs::directory_iterator(folder.path())) {
      if (file.path().extension() == ".jsonl") return file.path();
    }
  }
  // ADD_FAILURE marks the test as failed without leaving the function, which a fatal assertion
  // cannot do in a function that returns a value. The empty path then reads as an empty file and
  // gives an empty chat.
  ADD_FAILURE() << "no transcript in " << name;
  return {};
}

// Binary mode keeps each byte as it is on disk, so lengths taken from the string can serve as file
// offsets. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Each line with its line feed, as the transcript reader hands them over.
std::vector<ChatLog::Line> linesOf(const fs::path& path) {
  // The string has to stay alive through the loop, because parseLine gets views into it rather
  // than copies.
  const std::string bytes = readFile(path);
  std::vector<ChatLog::Line> lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    // `end` stops before the line feed and `next` starts after it. For "ab\ncd" the first round
    // gives end 2 and next 3, so 3 bytes; the second finds no line feed and takes 5 for both, so 2
    // bytes. The sum is the full 5.
    std::size_t end = bytes.find('\n', start);
    const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
    if (end == std::string::npos) end = bytes.size();
    // The parser sees the text without its line feed while the byte count includes it. Lines that
    // parse to no entries are still pushed, since leaving them out would make the byte total fall
    // short of the file.
    lines.push_back(ChatLog::Line{
        .entries = TranscriptParser::parseLine(std::string_view(bytes).substr(start, end - start)),
        .bytes = static_cast<std::int64_t>(next - start)});
    // A file that ends in a line feed leaves start equal to the size here, so no empty extra line
    // is produced at the end.
    start = next;
  }
  return lines;
}

// One scenario after reading: the log, the segments built from its items, and the sum of the line
// lengths, kept apart from the log's own count so that the two can be compared.
struct Read {
  ChatLog log;
  std::vector<ChatSegment> segments;
  std::int64_t fileBytes = 0;
};

// Loads a scenario into two logs, one fed line by line and one fed in a single batch, and returns
// the batch one once both agree. Every test that calls it therefore also checks that the way lines
// are grouped into appends does not alter the chat.
Read read(const std::string& name) {
  Read out;
  std::vector<ChatLog::Line> lines = linesOf(transcriptOf(name));
  for (const ChatLog::Line& line : lines) out.fileBytes += line.bytes;
  // Line by line, as a tail delivers them, gives the same chat as one batch.
  ChatLog oneByOne;
  // This loop copies each line and must run before the batch append below, which moves the lines
  // away.
  for (const ChatLog::Line& line : lines) oneByOne.append({line});
  out.log.append(std::move(lines));
  // These are non-fatal checks because the function returns a value. A mismatch fails the calling
  // test, which still goes on to its own expectations.
  EXPECT_EQ(oneByOne.items(), out.log.items());
  EXPECT_EQ(oneByOne.bytes(), out.log.bytes());
  EXPECT_EQ(oneByOne.tasks(), out.log.tasks());
  EXPECT_EQ(oneByOne.recentInputs(), out.log.recentInputs());
  // Segments are built from the log's items alone, so later changes to the log do not reach them;
  // a test that trims has to build them again.
  out.segments = ChatSegment::build(out.log.items());
  return out;
}

// What a segment shows, in short: "user: <text>", "assistant: <text>",
// "thought: <text>", "tools: <summary>", "tool: <name>", "command: <label> → <output>".
std::vector<std::string> shown(const std::vector<ChatSegment>& segments) {
  std::vector<std::string> out;
  for (const ChatSegment& segment : segments) {
    // Grouped tool calls and commands have segment kinds of their own. What remains is taken to be
    // a single item, and the last branch dereferences it unchecked, so a further segment kind
    // would need its own branch before it.
    if (const auto* tools = segment.as<ChatSegment::Tools>()) {
      out.push_back("tools: " + ChatSegment::summary(tools->tools));
    } else if (const auto* command = segment.as<ChatSegment::Command>()) {
      // A command without output shows as "-", which keeps it apart from one whose output is empty
      // text.
      out.push_back("command: " + command->label + " → " + command->output.value_or("-"));
    } else {
      const ChatItem& item = segment.as<ChatSegment::Item>()->item;
      if (const auto* user = item.as<ChatItem::User>()) {
        out.push_back("user: " + user->text);
      } else if (const auto* reply = item.as<ChatItem::Assistant>()) {
        out.push_back("assistant: " + reply->text);
      } else if (const auto* thought = item.as<ChatItem::Thought>()) {
        out.push_back("thought: " + thought->text);
      } else if (const auto* tool = item.as<ChatTool>()) {
        out.push_back("tool: " + tool->name);
      } else {
        // An item kind without a branch above still adds a row, so an unexpected item breaks the
        // comparison instead of vanishing from it.
        out.push_back("other: " + item.id());
      }
    }
  }
  return out;
}

// The index counts log items, not segments: two shell calls shown as one "tools" row are still two
// items. An index past the end throws from at().
const ChatTool& toolAt(const ChatLog& log, std::size_t index) {
  const ChatTool* tool = log.items().at(index).as<ChatTool>();
  EXPECT_NE(tool, nullptr) << "item " << index;
  // The fallback is static because the function returns a reference, and a local object would be
  // gone by the time the caller used it.
  static const ChatTool none;
  return tool ? *tool : none;
}

// Checks the byte account of an untrimmed log: its bytes must add up to the whole file, including
// lines that show nothing in the chat. After a trim the skipped bytes would have to be added.
void expectWholeFileCounted(const Read& read) {
  // The lines before the first prompt included: they count for the first item.
  EXPECT_EQ(read.log.bytes(), read.fileBytes);
  EXPECT_EQ(read.log.malformedLines(), 0);
}

TEST(ChatLogRecorded, PlainReply) {
  const Read r = read("01-oneshot-text");
  EXPECT_EQ(shown(r.segments),
            (std::vector<std::string>{
                "user: Say hello to the fixture",
                "assistant: Hello, fixture! This is a scripted reply.\n\nIt has a second paragraph "
                "with `inline code` and a list:\n- one\n- two"}));
  EXPECT_EQ(r.log.firstUserText(), "Say hello to the fixture");
  // "Hello, fixture!" is exactly 15 characters, so the comparison covers the opening sentence and
  // leaves out the rest of the reply.
  EXPECT_EQ(r.log.lastAssistantText()->substr(0, 15), "Hello, fixture!");
  // The prompt went through the agent's queue: one input, recorded once.
  EXPECT_EQ(r.log.recentInputs(),
            (std::vector<RecordedInput>{{.serial = 1, .text = "Say hello to the fixture"}}));
  // An input that was queued and then sent must leave the queue, or it would appear both as
  // waiting and as delivered.
  EXPECT_TRUE(r.log.queuedInputs().empty());
  expectWholeFileCounted(r);
}

TEST(ChatLogRecorded, ThinkingThenReply) {
  const Read r = read("02-thinking-text");
  EXPECT_EQ(shown(r.segments),
            (std::vector<std::string>{
                "user: Think about primes below 20",
                "thought: Primes below 20: 2, 3, 5, 7, 11, 13, 17, 19. That is eight of them.",
                "assistant: There are 8 primes below 20."}));
  expectWholeFileCounted(r);
}

TEST(ChatLogRecorded, ShellToolsSucceedAndFail) {
  const Read r = read("03-bash-hooks");
  // Two shell calls in a row fold into one row. The Korean summary reads "2 tool calls · 2
  // commands", and the failed call is counted like the other one.
  EXPECT_EQ(shown(r.segments),
            (std::vector<std::string>{
                "user: List the project folder", "assistant: I will list the folder.",
                "tools: 도구 2번 · 명령 2",
                "assistant: The listing worked; the second command failed with exit code 3."}));
  // Items 0 and 1 are the prompt and the first reply, so the two calls are items 2 and 3.
  const ChatTool& listing = toolAt(r.log, 2);
  EXPECT_EQ(listing.name, "Bash");
  EXPECT_EQ(recordings::textAt(listing.input, {"command"}), "ls -la && echo fx-marker-A");
  EXPECT_FALSE(listing.isError);
  // The result is optional and the next line dereferences it, so this check has to be fatal.
  ASSERT_TRUE(listing.result);
  // Only the end is compared, because the directory listing comes before the marker. The result
  // also carries no trailing line feed.
  EXPECT_TRUE(listing.result->text().ends_with("\nfx-marker-A"));
  const ChatTool& failing = toolAt(r.log, 3);
  EXPECT_TRUE(failing.isError);
  // For a failed command the exit code is part of the result text, on a line ahead of the
  // command's output.
  EXPECT_EQ(failing.result->text(), "Exit code 3\ngoing-to-fail");
  expectWholeFileCounted(r);
}

TEST(ChatLogRecorded, WriteThenEditWithItsDiff) {
  const Read r = read("04-write-edit");
  // Write and Edit each keep a row of their own, unlike the shell calls that fold into a summary,
  // so each can be shown with its diff.
  EXPECT_EQ(
      shown(r.segments),
      (std::vector<std::string>{"user: Create notes.txt and then edit it",
                                "assistant: Creating the file.", "tool: Write", "tool: Edit",
                                "assistant: notes.txt was created and its second line edited."}));
  using K = DiffLine::Kind;
  // The write reported no patch: its diff is the whole new file.
  const ChatTool& write = toolAt(r.log, 2);
  EXPECT_TRUE(write.patch.empty());
  EXPECT_EQ(TextDiff::forTool(write.name, write.input, write.patch),
            (std::vector<DiffHunk>{{.newStart = 1,
                                    .lines = {{K::Added, "alpha line one"},
                                              {K::Added, "alpha line two"},
                                              {K::Added, "alpha line three"}}}}));
  // The edit carries the patch the agent reported.
  const ChatTool& edit = toolAt(r.log, 3);
  // One line is replaced by two, so the hunk holds one removed and two added lines between two
  // context lines, and the file grows from three lines to four.
  const std::vector<DiffHunk> expected{{.newStart = 1,
                                        .lines = {{K::Context, "alpha line one"},
                                                  {K::Removed, "alpha line two"},
                                                  {K::Added, "alpha line TWO (edited)"},
                                                  {K::Added, "alpha inserted line"},
                                                  {K::Context, "alpha line three"}}}};
  EXPECT_EQ(edit.patch, expected);
  // When a patch was reported, forTool returns it unchanged, with the context lines it came with.
  EXPECT_EQ(TextDiff::forTool(edit.name, edit.input, edit.patch), expected);
  EXPECT_FALSE(edit.isError);
  expectWholeFileCounted(r);
}

TEST(ChatLogRecorded, TaskTools) {
  const Read r = read("05-tasks");
  // The summary reads "7 tool calls · 6 to-dos · 1 other". The calls are items 1 to 7, right after
  // the prompt, which is why index 7 below is the last of them.
  EXPECT_EQ(shown(r.segments),
            (std::vector<std::string>{"user: Track the release tasks",
                                      "tools: 도구 7번 · 할 일 6 · 기타 1",
                                      "assistant: Tasks tracked: one completed, one pending."}));
  using Status = TaskList::Item::Status;
  const TaskList& tasks = r.log.tasks();
  // The list is the end state after all the calls have been applied in order, not a record of the
  // single steps.
  EXPECT_EQ(tasks.items(), (std::vector<TaskList::Item>{{.id = "1",
                                                         .subject = "Build the release",
                                                         .activeForm = "Building the release",
                                                         .status = Status::Completed},
                                                        {.id = "2",
                                                         .subject = "Run the test suite",
                                                         .activeForm = "Running the test suite",
                                                         .status = Status::Pending}}));
  EXPECT_TRUE(tasks.unknownIDs().empty());
  // Active means a task in progress. One task is completed and the other still pending, so there
  // is none, and the pending one is what counts as remaining.
  EXPECT_EQ(tasks.active(), std::nullopt);
  EXPECT_EQ(tasks.completedCount(), 1u);
  EXPECT_EQ(tasks.remainingCount(), 1u);
  // The rejected TodoWrite changed nothing; it shows as a failed call.
  EXPECT_TRUE(toolAt(r.log, 7).isError);
  EXPECT_EQ(toolAt(r.log, 7).name, "TodoWrite");

  // The agent's own task files agree with what the transcript showed.
  const fs::path folder = scenario("05-tasks") / "tasks/84eae73b-4eb4-434e-8738-eb8dc76a4f81";
  EXPECT_EQ(TaskList::file(readFile(folder / "1.json")), tasks.items()[0]);
  EXPECT_EQ(TaskList::file(readFile(folder / "2.json")), tasks.items()[1]);
  // The id is passed in upper case while the folder on disk is lower case, so filePath has to
  // lower it; on a case-sensitive file system the path would not match otherwise.
  EXPECT_EQ(TaskList::filePath(scenario("05-tasks").string(),
                               "84EAE73B-4EB4-434E-8738-EB8DC76A4F81", "2"),
            (folder / "2.json").string());
  expectWholeFileCounted(r);
}

TEST(ChatLogRecorded, BackgroundAgentAndItsNotice) {
  const Read r = read("06-subagent");
  // Two replies stand next to each other because the notice that set off the second one has no row
  // between them.
  EXPECT_EQ(shown(r.segments),
            (std::vector<std::string>{"user: Delegate the counting to a helper",
                                      "assistant: Handing this to a subagent.", "tool: Agent",
                                      "assistant: The subagent finished counting.",
                                      "assistant: The helper reported back: ALPHA-COUNT-DONE."}));
  const ChatTool& agent = toolAt(r.log, 2);
  EXPECT_TRUE(agent.result->text().starts_with("Async agent launched successfully."));
  // The notice reaches the log (from the queued text and from the prompt that
  // carried it); it never shows as a prompt.
  ASSERT_FALSE(r.log.taskNotices().empty());
  for (const LoggedTaskNotice& logged : r.log.taskNotices()) {
    EXPECT_EQ(logged.notice, (TaskNotice{.taskID = "a1ba6d6552a12e52e",
                                         .toolUseID = "toolu_213d094c0eb84cebbf92",
                                         .outcome = TaskNotice::Outcome::Completed}));
  }
  // The prompt that carried the notice is not counted as an input either: only the person's own
  // request is left.
  EXPECT_EQ(r.log.recentInputs().size(), 1u);
  EXPECT_TRUE(r.log.queuedInputs().empty());
  expectWholeFileCounted(r);
}

TEST(ChatLogRecorded, QuestionToolAndTurnDuration) {
  const Read r = read("07-askuserquestion");
  // A single question call still becomes a "tools" row, here "1 tool call · 1 other", so grouping
  // does not depend on having several calls.
  EXPECT_EQ(shown(r.segments), (std::vector<std::string>{
                                   "user: Ask me about the build setup", "tools: 도구 1번 · 기타 1",
                                   "assistant: Thanks, noted your build choices."}));
  EXPECT_TRUE(toolAt(r.log, 1).result->text().starts_with("Your questions have been answered"));
  // Durations are in seconds and keyed by the id of the item they belong to, here the last reply.
  EXPECT_EQ(r.log.turnDurations(),
            (std::unordered_map<std::string, double>{{r.log.items().back().id(), 0.439}}));
  expectWholeFileCounted(r);
}

TEST(ChatLogRecorded, InteractiveSessionWithCommands) {
  const Read r = read("08-interactive");
  // Slash commands appear as rows of their own, with the label and the output joined, and not as
  // user prompts.
  EXPECT_EQ(shown(r.segments),
            (std::vector<std::string>{
                "user: Run the status check", "assistant: Running the check.",
                "tools: 도구 1번 · 명령 1", "assistant: Status check passed.",
                "user: Make the marker file", "assistant: Creating the marker.",
                "tools: 도구 1번 · 명령 1", "assistant: Marker file created.",
                "user: Do the slow job", "command: /model → Kept model as `Opus 5.5 (default)`",
                "command: /effort → Set effort level to high (saved as your default for new "
                "sessions): Comprehensive implementation with extensive testing and documentation",
                "user: Think slowly about it", "thought: Let me think this through step by step.",
                "assistant: Thought about it."}));
  // Each finished turn's duration sits on its last reply; the interrupted turn
  // has none.
  std::map<std::string, double> durations;
  // Item ids say little to a reader, so each duration is looked up by id and filed under its
  // reply's text. This relies on durations sitting on assistant items, since the cast is not
  // checked, and on the reply texts being distinct.
  for (const auto& [id, seconds] : r.log.turnDurations()) {
    for (const ChatItem& item : r.log.items()) {
      if (item.id() == id) durations[item.as<ChatItem::Assistant>()->text] = seconds;
    }
  }
  // Four prompts give three durations; "Do the slow job" is the one without.
  EXPECT_EQ(durations, (std::map<std::string, double>{{"Status check passed.", 0.411},
                                                      {"Marker file created.", 0.34},
                                                      {"Thought about it.", 4.084}}));
  std::vector<std::string> inputs;
  for (const RecordedInput& input : r.log.recentInputs()) inputs.push_back(input.text);
  // /model and /effort are absent: running a command does not count as an input.
  EXPECT_EQ(inputs, (std::vector<std::string>{"Run the status check", "Make the marker file",
                                              "Do the slow job", "Think slowly about it"}));
  EXPECT_EQ(r.log.firstUserText(), "Run the status check");
  EXPECT_EQ(r.log.lastAssistantText(), "Thought about it.");
  expectWholeFileCounted(r);
}

// A small limit over a real session: the chat keeps its newest part, the
// first prompt and the byte account.
TEST(ChatLogRecorded, TrimmedInteractiveSession) {
  Read r = read("08-interactive");
  const std::int64_t total = r.log.bytes();
  // The log holds 16 items, over maxItems 10, so the trim goes down to keepItems 5 and drops 11.
  // The byte limits of 1 GiB are far out of reach, which leaves the item count as the only
  // trigger.
  ASSERT_TRUE(r.log.trim(
      ChatLog::Limit{.maxItems = 10, .keepItems = 5, .maxBytes = 1 << 30, .keepBytes = 1 << 30}));
  EXPECT_EQ(r.log.items().size(), 5u);
  EXPECT_EQ(r.log.trimmedItems(), 11);
  // Trimming moves bytes from the held count to the skipped count, so the sum must stay at the
  // value taken before the trim.
  EXPECT_EQ(r.log.bytes() + static_cast<std::int64_t>(r.log.skippedBytes()), total);
  EXPECT_EQ(r.log.firstUserText(), "Run the status check");
  // Segments are rebuilt from the surviving items, and the cut falls so that the /effort command
  // still has both its label and its output.
  EXPECT_EQ(shown(ChatSegment::build(r.log.items())).front(),
            "command: /effort → Set effort level to high (saved as your default for new sessions): "
            "Comprehensive implementation with extensive testing and documentation");
  // Of the three durations only the one on the last reply remains, since the other two replies
  // were trimmed.
  EXPECT_EQ(r.log.turnDurations().size(), 1u);
}

}  // namespace
}  // namespace varnel::core
