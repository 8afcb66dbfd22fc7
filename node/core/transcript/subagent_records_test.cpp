/*
 * Checks the path rules, the metadata decoding, the lookup and the auto-allow rule for subagents.
 * Path and decode tests work on strings alone, while the lookup tests write small metadata files
 * into a temporary folder made anew for each test. A further test walks recorded transcripts and
 * follows each link both ways, from metadata to transcript and back to the launching call. The
 * auto-allow test starts from one request that passes and changes one condition at a time.
 */
#include "node/core/transcript/subagent_records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "node/core/chat/chat_item.h"
#include "node/core/session/turn_activity.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// The build must define VARNEL_SHARED_DIR as a string literal for this path to compile.
fs::path corpus() { return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code"; }

TEST(SubagentPaths, NamesAndIds) {
  EXPECT_EQ(SubagentPaths::agentID("/d/s/subagents/agent-a1b2.jsonl"), "a1b2");
  // This name ends with ".jsonl" as a transcript does, yet it is refused because of the ".meta"
  // before it.
  EXPECT_EQ(SubagentPaths::agentID("agent-a1b2.meta.jsonl"), std::nullopt);
  EXPECT_EQ(SubagentPaths::agentID("/d/s.jsonl"), std::nullopt);
  // An empty id is extracted here as it stands; the path builder is the one that refuses it, as
  // the next test shows.
  EXPECT_EQ(SubagentPaths::agentID("agent-.jsonl"), "");
  EXPECT_EQ(SubagentPaths::directory("/d/s.jsonl"), "/d/s/subagents");
  EXPECT_EQ(SubagentPaths::transcript("x", "/d/s.jsonl"), "/d/s/subagents/agent-x.jsonl");
  EXPECT_EQ(SubagentPaths::metaFile("/d/s/subagents/agent-x.jsonl"),
            "/d/s/subagents/agent-x.meta.json");
}

TEST(SubagentPaths, AgentIdsThatCouldLeaveTheFolderAreRefused) {
  // The id with a NUL is given its length of 3. Built from the literal alone it would end at the
  // NUL and become "a", which is an acceptable id.
  for (std::string_view id : {std::string_view("../x"), std::string_view("a/b"), std::string_view("a\\b"),
                              std::string_view(".."), std::string_view("a\0b", 3),
                              std::string_view(""), std::string_view("a.b"), std::string_view("x y"),
                              std::string_view("é")}) {
    SCOPED_TRACE(std::string(id));
    EXPECT_EQ(SubagentPaths::transcript(id, "/d/s.jsonl"), std::nullopt);
  }
  for (std::string_view id : {"a1ba6d6552a12e52e", "b-c_1", "0f3c2a1b-1111-4222-8333-94445555AAAA"})
    EXPECT_TRUE(SubagentPaths::transcript(id, "/d/s.jsonl")) << id;
}

TEST(SubagentMeta, DecodesTheMetadataFile) {
  // The unknown key "x" holds an array, which shows that other keys are ignored whatever their
  // kind.
  auto meta = SubagentMeta::decode(
      R"({"agentType":"general-purpose","description":"Count","toolUseId":"toolu_1","x":[1]})");
  ASSERT_TRUE(meta.isOk());
  EXPECT_EQ(meta.value(), (SubagentMeta{.agentType = "general-purpose",
                                        .description = "Count",
                                        .toolUseID = "toolu_1"}));
  // In turn: not JSON, not an object, no "agentType", an optional key that is a number, and an
  // "agentType" that is a number.
  for (std::string_view bad : {"not json", "[1]", R"({"description":"x"})",
                               R"({"agentType":"a","toolUseId":3})", R"({"agentType":1})"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_TRUE(SubagentMeta::decode(bad).isError());
  }
}

// Gives each lookup test its own subagent folder beside a main transcript path. The transcript
// file itself is never created, since the lookup uses only its path to find the folder.
class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnel-subagents-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; stale metadata could answer a
    // lookup.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "s" / "subagents");
    main_ = (dir_ / "s.jsonl").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void meta(const std::string& name, const std::string& json) {
    std::ofstream(dir_ / "s" / "subagents" / name) << json;
  }
  fs::path dir_;
  std::string main_;
};

TEST_F(LookupTest, FirstMatchingMetadataInNameOrderAnswers) {
  meta("agent-a.meta.json", R"({"toolUseId":"t1"})");  // no agentType: skipped
  meta("agent-b.meta.json", R"({"agentType":"x","toolUseId":"t2"})");
  meta("agent-c.meta.json", R"({"agentType":"x","toolUseId":"t1"})");
  meta("agent-d.meta.json", R"({"agentType":"x","toolUseId":"t1"})");
  meta("agent-e.jsonl", R"({"agentType":"x","toolUseId":"t3"})");  // not metadata
  // agent-a holds "t1" too but fails to decode, so it does not end the search. Of the two good
  // matches, agent-c comes before agent-d by name.
  EXPECT_EQ(SubagentLookup::agentID("t1", main_), "c");
  EXPECT_EQ(SubagentLookup::agentID("t2", main_), "b");
  // agent-e.jsonl holds this id, but only names ending in ".meta.json" are read.
  EXPECT_EQ(SubagentLookup::agentID("t3", main_), std::nullopt);
  // This path leads to the folder "other/subagents", which does not exist, and that counts as no
  // match rather than an error.
  EXPECT_EQ(SubagentLookup::agentID("t1", (dir_ / "other.jsonl").string()), std::nullopt);
}

TEST_F(LookupTest, AMatchOutsideTheAgentFormEndsTheSearchWithNothing) {
  meta("agent-z.meta.json", R"({"agentType":"x","toolUseId":"t1"})");
  // "a-notes" sorts before "agent-z" because "-" comes before "g" in ASCII. It therefore matches
  // first, and its name yields no id.
  meta("a-notes.meta.json", R"({"agentType":"x","toolUseId":"t1"})");  // listed first
  EXPECT_EQ(SubagentLookup::agentID("t1", main_), std::nullopt);
}

TEST(SubagentLookupCorpus, FindsEveryRecordedSubagentFromItsToolUseId) {
  int found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus() / "transcripts")) {
    const std::string path = entry.path().string();
    if (!path.ends_with(".meta.json")) continue;
    std::ifstream in(path);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto meta = SubagentMeta::decode(bytes);
    ASSERT_TRUE(meta.isOk()) << path;
    // Every recorded metadata file must carry the id, as the lookup below dereferences it.
    ASSERT_TRUE(meta.value().toolUseID) << path;
    // <dir>/<session>/subagents/agent-X.meta.json belongs to <dir>/<session>.jsonl.
    const fs::path session = entry.path().parent_path().parent_path();
    const std::string mainTranscript = session.string() + ".jsonl";
    ASSERT_TRUE(fs::exists(mainTranscript));
    auto id = SubagentLookup::agentID(*meta.value().toolUseID, mainTranscript);
    ASSERT_TRUE(id) << path;
    // The id found must build the path of a transcript that exists, so the round trip through the
    // file name is covered as well.
    EXPECT_TRUE(fs::exists(*SubagentPaths::transcript(*id, mainTranscript)));
    // The main transcript holds the launching call with that tool use id.
    std::ifstream main(mainTranscript);
    const std::string text((std::istreambuf_iterator<char>(main)), std::istreambuf_iterator<char>());
    // This is a search in the raw text, so it relies on the transcript having no space after the
    // colon.
    EXPECT_NE(text.find("\"id\":\"" + *meta.value().toolUseID + "\""), std::string::npos);
    ++found;
  }
  // Without this check a corpus with no metadata files would pass, since the loop would have
  // tested nothing.
  EXPECT_GE(found, 1) << "the recorded CLI corpus is missing its subagent";
}

TEST(SubagentAutoAllow, OnlySubagentRequestsUnderBypassWhenEnabled) {
  PendingPermission request;
  request.toolName = "Bash";
  request.agentID = "a1";
  request.input = base::WireJSON::object();
  request.input.set("command", base::WireJSON::string("ls -1 | wc -l"));
  EXPECT_TRUE(SubagentAutoAllow::allows(request, PermissionMode::BypassPermissions, true));
  EXPECT_FALSE(SubagentAutoAllow::allows(request, PermissionMode::BypassPermissions, false));
  EXPECT_FALSE(SubagentAutoAllow::allows(request, PermissionMode::Auto, true));
  EXPECT_FALSE(SubagentAutoAllow::allows(request, std::nullopt, true));
  PendingPermission main = request;
  // A request without an agent id comes from the main session and still has to be asked about.
  main.agentID.reset();
  EXPECT_FALSE(SubagentAutoAllow::allows(main, PermissionMode::BypassPermissions, true));
  PendingPermission question = request;
  question.toolName = "AskUserQuestion";
  EXPECT_FALSE(SubagentAutoAllow::allows(question, PermissionMode::BypassPermissions, true));
  // The expected note is built with the same label function, so this pins which name, input and
  // folder are passed on, not the wording of the label.
  EXPECT_EQ(SubagentAutoAllow::note(request, std::string("/w")),
            wire::WireText::subagentAutoAllowed(
                TurnActivity::label(ChatTool{.id = {}, .toolUseID = {}, .name = "Bash",
                                             .input = request.input, .result = {},
                                             .isError = false, .patch = {}},
                                    std::string_view("/w"))));
}

}  // namespace
}  // namespace varnel::core
