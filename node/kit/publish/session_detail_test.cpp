// The session detail as it is built for a client: the controls' suggestion, task list and
// activity reach it from a hosted session (its agent stood in by a fixed screen and a key
// recorder) with the real controls on a manual clock, and the session's summary carries the
// background counts and the pending switches.
#include <gtest/gtest.h>

#include <fstream>

#include "base/async/blocking.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/controls/controls_test_support.h"
#include "node/kit/publish/node_state.h"
#include "node/kit/publish/session_detail.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;

// One hosted session in the workspace folder `work`, its controls real.
class SessionDetailOfControls : public ::testing::Test {
 protected:
  void SetUp() override {
    f.session->setStandIn(SessionHost::StandIn{controls_test::suggestionScreen(), f.keys});
  }

  wire::WireSessionDetail detail() {
    const PlanTexts planTexts;
    return sessionDetail(*f.session, {.workspace = work, .agent = work}, *f.controls,
                         {.planTexts = planTexts}, f.now());
  }
  wire::WireSession summary() { return wireSession(f.entry, f.session.get()); }
  template <typename F>
  void onHost(F change) {
    change(*f.session);
  }
  void hook(const std::string& json) {
    f.session->apply(core::HookEnvelope::decode(json).value(), f.now());
  }

  controls_test::OneSessionFixture f;
  const std::string work = "/home/someone/work";
};

TEST_F(SessionDetailOfControls, AnIdleSessionOffersTheSuggestionAndNothingElse) {
  const wire::WireSessionDetail idle = detail();
  EXPECT_EQ(idle.suggestion, std::optional<std::string>("run the tests"));
  EXPECT_EQ(idle.tasks, std::nullopt) << "no tasks: none, not an empty list";
  EXPECT_EQ(idle.activity, std::nullopt);
  // A held text is pending: the suggestion is not offered beside it.
  onHost([](SessionHost& host) { host.input().hold("held-1", "later"); });
  EXPECT_EQ(detail().suggestion, std::nullopt);
}

TEST_F(SessionDetailOfControls, ATurnShowsItsActivityAndTheTranscriptsTasks) {
  const fs::path recording =
      fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "transcripts" / "05-tasks";
  std::vector<core::ChatLog::Line> lines;
  for (const auto& project : fs::directory_iterator(recording / "projects"))
    for (const auto& file : fs::directory_iterator(project.path())) {
      std::ifstream in(file.path());
      for (std::string json; std::getline(in, json);)
        lines.push_back(core::ChatLog::Line{core::TranscriptParser::parseLine(json),
                                            static_cast<std::int64_t>(json.size()), true});
    }
  ASSERT_FALSE(lines.empty());
  onHost([&](SessionHost& host) {
    host.read(std::nullopt, std::move(lines), std::nullopt, f.now());
  });
  hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");

  const wire::WireSessionDetail working = detail();
  ASSERT_TRUE(working.tasks.has_value());
  EXPECT_FALSE(working.tasks->empty());
  bool found = false;
  for (const wire::WireTask& task : *working.tasks) found |= task.subject == "Build the release";
  EXPECT_TRUE(found);
  ASSERT_TRUE(working.activity.has_value());
  EXPECT_NE(working.activity->phase, wire::WireActivity::Phase::Background);
  EXPECT_EQ(working.suggestion, std::nullopt) << "not while the agent works";
}

// The sub-agents the hooks report and the files the agent changed reach the detail.
TEST_F(SessionDetailOfControls, TheSubagentTreeAndTheChangedFilesAreInTheDetail) {
  hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");
  hook(R"({"hook_event_name":"SubagentStart","session_id":"s","agent_id":"a1","agent_type":"Explore"})");
  hook(R"({"hook_event_name":"PreToolUse","session_id":"s","agent_id":"a1","tool_name":"Read",)"
       R"("tool_use_id":"toolu_r1","tool_input":{"file_path":")" + work + R"(/notes.md"}})");
  for (const std::string& path : {work + "/a.txt", std::string("/elsewhere/b.txt")})
    hook(R"({"hook_event_name":"PostToolUse","session_id":"s","tool_name":"Write","tool_use_id":"toolu_w",)"
         R"("tool_input":{"file_path":")" + path + R"(","content":"x"},"tool_response":{}})");

  const wire::WireSessionDetail shown = detail();
  ASSERT_EQ(shown.agents.size(), 1u);
  EXPECT_EQ(shown.agents[0].id, "a1");
  EXPECT_EQ(shown.agents[0].type, "Explore");
  EXPECT_EQ(shown.agents[0].depth, 0);
  EXPECT_EQ(shown.agents[0].status, "running");
  EXPECT_EQ(shown.agents[0].toolCount, 1);
  EXPECT_EQ(shown.agents[0].currentTool, "Read notes.md");
  EXPECT_EQ(shown.changes, (std::vector<std::string>{"/elsewhere/b.txt", work + "/a.txt"}));
}

// The session list's title is the first prompt without the attachment references it sent.
TEST_F(SessionDetailOfControls, TheTitleLeavesTheAttachmentReferencesOut) {
  const std::string json =
      R"({"type":"user","message":{"role":"user","content":"@.varnel/attachments/a.png fix this\nplease"},)"
      R"("uuid":"5b7c8d9e-0000-4000-8000-00000000d001","timestamp":"2026-12-16T20:41:53.536Z"})";
  onHost([&](SessionHost& host) {
    std::vector<core::ChatLog::Line> lines{core::ChatLog::Line{
        core::TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size()), true}};
    host.read(std::nullopt, std::move(lines), std::nullopt, f.now());
  });
  EXPECT_EQ(summary().title, "fix this");
}

// A card for a prompt open on the agent's screen makes the session await permission in the
// session list, as a hook's card does; without it, the session is idle. (That the prompts'
// card reaches the list is the node's composition: node/kit/node/node_rows_test.cpp.)
TEST_F(SessionDetailOfControls, AShownTerminalCardAwaitsPermissionInTheList) {
  EXPECT_EQ(wireSession(f.entry, f.session.get(), false).display.state, wire::WireDisplay::State::Idle);
  EXPECT_EQ(wireSession(f.entry, f.session.get(), true).display,
            (wire::WireDisplay{.state = wire::WireDisplay::State::AwaitingPermission, .count = 1}));
}

// A switch asked for and not yet settled is in the summary, each kind in its own field.
TEST_F(SessionDetailOfControls, PendingSwitchesAreInTheSummaryUntilSettled) {
  EXPECT_EQ(summary().pendingModel, std::nullopt);
  EXPECT_EQ(summary().pendingEffort, std::nullopt);
  onHost([&](SessionHost& host) {
    host.requestSwitch(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
    host.requestSwitch(core::SessionSwitches::Kind::Effort, "high", std::nullopt);
  });
  EXPECT_EQ(summary().pendingModel, std::optional<std::string>("opus"));
  EXPECT_EQ(summary().pendingEffort, std::optional<std::string>("high"));
  onHost([&](SessionHost& host) { host.dropSwitch(core::SessionSwitches::Kind::Model); });
  EXPECT_EQ(summary().pendingModel, std::nullopt);
  EXPECT_EQ(summary().pendingEffort, std::optional<std::string>("high"));
}

// Paths under the folder's real path are spelt with the workspace's path.
TEST(SessionDetailChanges, PathsUnderTheRealFolderTakeTheWorkspacesSpelling) {
  struct Case {
    const char* name;
    std::string folder;
    std::string real;
    std::vector<std::string> paths;
    std::vector<std::string> sent;
  };
  const std::vector<Case> cases{
      {"same folder", "/home/a/w", "/home/a/w", {"/home/a/w/x"}, {"/home/a/w/x"}},
      {"under the real folder", "/home/a/w", "/data/w", {"/data/w/x", "/data/w"}, {"/home/a/w/x", "/home/a/w"}},
      {"beside it", "/home/a/w", "/data/w", {"/data/wx/y", "/other"}, {"/data/wx/y", "/other"}},
      {"trailing slashes", "/home/a/w/", "/data/w/", {"/data/w/x"}, {"/home/a/w/x"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rebasedChanges(c.paths, c.folder, c.real), c.sent);
  }
}

TEST_F(SessionDetailOfControls, BackgroundWorkAfterTheTurnIsTheActivityAndTheSummarysCount) {
  hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");
  hook(R"({"hook_event_name":"Stop","session_id":"s","background_tasks":[)"
       R"({"id":"b1","type":"shell","status":"running","command":"sleep 100"},)"
       R"({"id":"b2","type":"shell","status":"running","command":"sleep 200"}]})");
  const wire::WireSessionDetail after = detail();
  ASSERT_TRUE(after.activity.has_value());
  EXPECT_EQ(after.activity->phase, wire::WireActivity::Phase::Background);
  EXPECT_EQ(after.activity->backgroundTasks, std::optional<std::int64_t>(2));
  ASSERT_TRUE(after.activity->backgroundWork.has_value());
  EXPECT_EQ(after.activity->backgroundWork->size(), 2u);
  EXPECT_EQ(summary().background, after.activity->backgroundTasks);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
