/*
 * Checks the list of changed files from both of its sources, hooks and the chat log, and then both
 * against recorded sessions. Helpers build hooks and transcript entries from short strings. The
 * log tests append entries, remember a revision and merge again, which is how a caller picks up
 * only what is new. Comparing whole FileChanges values checks the order list and the lookup set
 * together.
 */
#include "node/core/chat/file_changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using Paths = std::vector<std::string>;
using E = TranscriptEntry;
using Line = ChatLog::Line;

WireJSON json(std::string_view text) {
  auto parsed = WireJSON::parse(text);
  EXPECT_TRUE(parsed.isOk()) << text;
  // EXPECT_TRUE does not end the function, so a failed parse returns a default value instead of
  // reading a result that is not there.
  return parsed.isOk() ? parsed.value() : WireJSON();
}

// A hook for a call that succeeded, the one kind that applying() records.
HookEnvelope post(std::string name, std::string_view input) {
  return HookEnvelope{.sessionID = "s",
                      .event = HookEvent::PostToolUse{
                          .call = ToolCall{.name = std::move(name), .input = json(input)}}};
}

TEST(FileChanges, ChangedPath) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<std::string> path;
  };
  // The first NotebookEdit row has both keys and must take its own. The second has only the key of
  // the other tools and gives nothing. In the second row the JSON escapes stand for single
  // backslashes, which come back unchanged.
  const Case cases[] = {
      {"Edit", R"({"file_path":"a.txt"})", "a.txt"},
      {"Write", R"({"file_path":"C:\\w\\b.txt"})", "C:\\w\\b.txt"},
      {"MultiEdit", R"({"file_path":"m"})", "m"},
      {"NotebookEdit", R"({"notebook_path":"n.ipynb","file_path":"x"})", "n.ipynb"},
      {"NotebookEdit", R"({"file_path":"x"})", std::nullopt},
      {"Write", R"({"file_path":3})", std::nullopt},
      {"Write", R"({})", std::nullopt},
      {"Read", R"({"file_path":"a.txt"})", std::nullopt},
      {"edit", R"({"file_path":"a.txt"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    EXPECT_EQ(FileChanges::changedPath(c.name, json(c.input)), c.path);
  }
}

TEST(FileChanges, HooksRecordAndMoveToTheFront) {
  FileChanges changes = FileChanges::empty();
  // The third write finds a.txt already listed and moves it, so the list holds two paths and not
  // three.
  for (const char* path : {"a.txt", "b.txt", "a.txt"}) {
    changes = changes.applying(post("Write", std::string(R"({"file_path":")") + path + "\"}"));
  }
  EXPECT_EQ(changes.paths(), (Paths{"a.txt", "b.txt"}));

  // None of the four hooks below may change this value: a path that is no string, a tool that
  // changes no file, a failed call, and a call that has not run yet.
  const FileChanges before = changes;
  EXPECT_EQ(changes.applying(post("Write", R"({"file_path":1})")), before);
  EXPECT_EQ(changes.applying(post("Read", R"({"file_path":"c.txt"})")), before);
  HookEnvelope failed{
      .sessionID = "s",
      .event = HookEvent::PostToolUseFailure{
          .call = ToolCall{.name = "Write", .input = json(R"({"file_path":"c"})")}}};
  EXPECT_EQ(changes.applying(failed), before);
  HookEnvelope pre{.sessionID = "s",
                   .event = HookEvent::PreToolUse{
                       .call = ToolCall{.name = "Write", .input = json(R"({"file_path":"c"})")}}};
  EXPECT_EQ(changes.applying(pre), before);
}

// The same file written with two separators is two entries, yet a folder query finds either one.
TEST(FileChanges, ContainsComparesTextButFoldersAcceptEitherSeparator) {
  FileChanges changes = FileChanges::empty()
                            .applying(post("Write", R"({"file_path":"C:\\w\\src\\a.txt"})"))
                            .applying(post("Edit", R"({"file_path":"C:/w/src/a.txt"})"));
  EXPECT_EQ(changes.paths().size(), 2u);
  EXPECT_TRUE(changes.contains("C:/w/src/a.txt"));
  // Only the case of the drive letter differs, and that is enough for no match.
  EXPECT_FALSE(changes.contains("c:/w/src/a.txt"));
  EXPECT_TRUE(changes.containsChanges("C:/w"));
  // A closing separator on the folder makes no difference.
  EXPECT_TRUE(changes.containsChanges("C:\\w\\src\\"));
  // A recorded file does not count as lying inside itself.
  EXPECT_FALSE(changes.containsChanges("C:/w/src/a.txt"));
  // "C:/ww" and "C:/w" share their first letters, but a folder must match a whole path component.
  EXPECT_FALSE(changes.containsChanges("C:/ww"));
  EXPECT_FALSE(FileChanges::empty().containsChanges("/"));
}

// The id ties a call to its result: toolUse("1", ...) and result("1") both carry "tu-1". The path
// goes into the JSON as it is, so it must need no escaping.
E toolUse(std::string id, std::string name, std::string path) {
  return E::ToolUse{.id = id,
                    .toolUseID = "tu-" + id,
                    .name = std::move(name),
                    .input = json(R"({"file_path":")" + path + "\"}")};
}
E result(std::string id, bool isError = false) {
  return E::ToolResult{.id = "r-" + id,
                       .toolUseID = "tu-" + id,
                       .content = ToolResultContent::Text{.text = "ok"},
                       .isError = isError};
}

TEST(FileChanges, MergesSuccessfulCallsOnceTheirResultsArrive) {
  ChatLog log;
  // Call 1 ends in an error and call 2 has no result yet, so neither counts as a change.
  log.append({Line{.entries = {toolUse("1", "Edit", "c.txt"), result("1", true),
                               toolUse("2", "Write", "d.txt")}}});
  FileChanges changes = FileChanges::empty().merging(log);
  EXPECT_TRUE(changes.paths().empty()) << "an error and a call still running add nothing";
  const std::int64_t seen = log.revision();
  // Nothing has changed since the remembered revision, so merging from it returns an equal value.
  EXPECT_EQ(changes.merging(log, seen), changes);

  log.append({Line{.entries = {result("2")}}});
  // The call itself was appended before the remembered revision. Its result changes that item and
  // gives it a later revision, so the merge finds it now.
  changes = changes.merging(log, seen);
  EXPECT_EQ(changes.paths(), (Paths{"d.txt"}));
}

// The walk runs from call 5 back to call 1: the Read changes no file, "old" is already listed, x
// and then y are noted, and the first call for x is a repeat. The stored order becomes old, y, x.
TEST(FileChanges, MergingKeepsThePlaceOfKnownPaths) {
  FileChanges changes = FileChanges::empty().applying(post("Write", R"({"file_path":"old"})"));
  ChatLog log;
  log.append({Line{.entries = {toolUse("1", "Edit", "x"), result("1"), toolUse("2", "Edit", "y"),
                               result("2"), toolUse("3", "Edit", "x"), result("3"),
                               toolUse("4", "Write", "old"), result("4"), toolUse("5", "Read", "z"),
                               result("5")}}});
  changes = changes.merging(log);
  // y's latest call is older than x's: y comes first, x last; "old" stays.
  EXPECT_EQ(changes.paths(), (Paths{"x", "y", "old"}));
  EXPECT_TRUE(changes.contains("y"));
  // A hook for y moves it to the front.
  EXPECT_EQ(changes.applying(post("Edit", R"({"file_path":"y"})")).paths(),
            (Paths{"y", "x", "old"}));
}

TEST(FileChanges, MergesOnlyItemsChangedAfterTheRevision) {
  ChatLog log;
  log.append({Line{.entries = {toolUse("1", "Edit", "early"), result("1")}}});
  const std::int64_t seen = log.revision();
  // Only this call and its result lie after the remembered revision, so "early" must not appear.
  log.append({Line{.entries = {toolUse("2", "Edit", "late"), result("2")}}});
  EXPECT_EQ(FileChanges::empty().merging(log, seen).paths(), (Paths{"late"}));
  // Merging from the log's newest revision leaves nothing to look at.
  EXPECT_EQ(FileChanges::empty().merging(log, log.revision()).paths(), Paths{});
}

// The real CLI's write-and-edit session: the hooks and the transcript name
// the same one file.
TEST(FileChangesRecorded, WriteAndEdit) {
  const auto shared = std::filesystem::path(VARNEL_SHARED_DIR) / "testdata/claude-code";
  FileChanges fromHooks = FileChanges::empty();
  std::ifstream hooks(shared / "hooks/04-write-edit.jsonl");
  std::string line;
  while (std::getline(hooks, line)) {
    // Each recorded line wraps the hook's JSON in a "body" member, which must be the last one for
    // the cut below to work.
    const std::size_t start = line.find(R"("body": )");
    ASSERT_NE(start, std::string::npos);
    // The marker is 8 characters long, so the body starts at start + 8. It ends before the line's
    // last brace, which closes the wrapper and not the body.
    auto envelope = HookEnvelope::decode(line.substr(start + 8, line.rfind('}') - start - 8));
    ASSERT_TRUE(envelope.isOk());
    fromHooks = fromHooks.applying(envelope.value());
  }
  EXPECT_EQ(fromHooks.paths(), (Paths{"/tmp/fx/wsA/write-edit/notes.txt"}));

  ChatLog log;
  std::ifstream transcript(shared /
                           "transcripts/04-write-edit/projects/-tmp-fx-wsA-write-edit/"
                           "c10325d8-3515-490b-b0e9-d19524117583.jsonl");
  std::vector<Line> lines;
  while (std::getline(transcript, line)) {
    // getline() drops the line break, so one byte is added back to the size.
    lines.push_back(Line{.entries = TranscriptParser::parseLine(line),
                         .bytes = static_cast<std::int64_t>(line.size()) + 1});
  }
  log.append(std::move(lines));
  const FileChanges fromChat = FileChanges::empty().merging(log);
  EXPECT_EQ(fromChat.paths(), (Paths{"/tmp/fx/wsA/write-edit/notes.txt"}));
  EXPECT_TRUE(fromChat.containsChanges("/tmp/fx/wsA/write-edit"));
  // "write" is only the beginning of the folder name "write-edit", so it holds no change.
  EXPECT_FALSE(fromChat.containsChanges("/tmp/fx/wsA/write"));
  // The transcript names a file that the hooks already listed, so merging it adds nothing and
  // moves nothing.
  EXPECT_EQ(fromHooks.merging(log), fromHooks);
}

}  // namespace
}  // namespace varnel::core
