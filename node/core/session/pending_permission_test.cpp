/*
 * Checks how permission requests are created and how their questions and plans are read, first
 * with small hand-written inputs and then with a recorded hook file. The helpers build an envelope
 * around a tool name and JSON text; the tests pass it through `create` and compare what the
 * accessors return.
 */
#include "node/core/session/pending_permission.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

// Takes the parsed value without checking for failure, so `text` has to be valid JSON.
WireJSON json(std::string_view text) { return WireJSON::parse(text).value(); }

const base::Uuid kRequestID = *base::Uuid::parse("5B1E6C1A-7F0B-4D3A-9C1E-2B4F6A8D0E13");

// Leaves `agentID` unset, which stands for the main agent; a test that needs a subagent sets it
// afterwards.
HookEnvelope permissionRequest(std::string toolName, WireJSON input) {
  return {.sessionID = "s",
          .event = HookEvent::PermissionRequest{.toolName = std::move(toolName),
                                                .input = std::move(input)}};
}

TEST(PendingPermission, CreatedOnlyFromPermissionRequests) {
  HookEnvelope envelope = permissionRequest("Bash", json(R"({"command":"ls"})"));
  envelope.agentID = "a1";
  EXPECT_EQ(PendingPermission::create(kRequestID, envelope),
            (PendingPermission{.id = kRequestID,
                               .agentID = "a1",
                               .toolName = "Bash",
                               .input = json(R"({"command":"ls"})")}));

  const HookEnvelope preToolUse{.sessionID = "s",
                                .event = HookEvent::PreToolUse{.call = {.name = "Bash"}}};
  EXPECT_EQ(PendingPermission::create(kRequestID, preToolUse), std::nullopt);
  // The event's type decides, not its name: an `Other` event that calls itself "PermissionRequest"
  // still creates nothing.
  const HookEnvelope other{.sessionID = "s",
                           .event = HookEvent::Other{.name = "PermissionRequest"}};
  EXPECT_EQ(PendingPermission::create(kRequestID, other), std::nullopt);
}

TEST(PendingPermission, QuestionsAndPlans) {
  struct Case {
    const char* name;
    const char* tool;
    const char* input;
    std::size_t questions;
    bool planApproval;
    std::optional<std::string> plan;
    std::optional<std::string> planFilePath;
  };
  // Malformed input never fails, it only yields less: questions given as an object count as 0, and
  // a plan that is an array, or an input of null, gives no plan text. `planApproval` stays true in
  // those plan cases because it depends on the tool name alone.
  const Case cases[] = {
      {"question form", "AskUserQuestion", R"({"questions":[{"question":"A"},{"question":"B"}]})",
       2, false, std::nullopt, std::nullopt},
      {"questions not an array", "AskUserQuestion", R"({"questions":{"question":"A"}})", 0, false,
       std::nullopt, std::nullopt},
      {"questions of another tool are not read", "Bash", R"({"questions":[{"question":"A"}]})", 0,
       false, std::nullopt, std::nullopt},
      {"tool names are exact", "askUserQuestion", R"({"questions":[{"question":"A"}]})", 0, false,
       std::nullopt, std::nullopt},
      {"plan approval", "ExitPlanMode", R"({"plan":"1. Do it","planFilePath":"/p/plan.md"})", 0,
       true, "1. Do it", "/p/plan.md"},
      {"plan of another kind", "ExitPlanMode", R"({"plan":["x"],"planFilePath":3})", 0, true,
       std::nullopt, std::nullopt},
      {"plan without input", "ExitPlanMode", "null", 0, true, std::nullopt, std::nullopt},
      {"plan of another tool", "Write", R"({"plan":"x","planFilePath":"/p"})", 0, false,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pending =
        PendingPermission::create(kRequestID, permissionRequest(c.tool, json(c.input)));
    // Stops before the accessors below would dereference an empty optional.
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->questions().size(), c.questions);
    EXPECT_EQ(pending->isAnswerableQuestion(), c.questions > 0);
    EXPECT_EQ(pending->isPlanApproval(), c.planApproval);
    EXPECT_EQ(pending->plan(), c.plan);
    EXPECT_EQ(pending->planFilePath(), c.planFilePath);
  }
}

// The question form the real CLI asked for: one single-choice and one
// multiple-choice question.
TEST(PendingPermissionRecorded, QuestionForm) {
  std::ifstream in(std::filesystem::path(VARNEL_SHARED_DIR) /
                   "testdata/claude-code/hooks/07-askuserquestion.jsonl");
  std::optional<PendingPermission> pending;
  std::string line;
  // Stops at the first line that holds a permission request; earlier lines with other events
  // decode but leave `pending` empty.
  while (std::getline(in, line) && !pending) {
    const std::size_t start = line.find(R"("body": )");
    // Cuts the hook body out of its wrapper. The searched key is 8 characters long, and the last
    // brace closes the wrapper, so the body must be its last member. For {"body": {"a":1}} the key
    // starts at 1 and the last brace is at 16, so 7 characters from position 9 give {"a":1}.
    auto envelope = HookEnvelope::decode(line.substr(start + 8, line.rfind('}') - start - 8));
    ASSERT_TRUE(envelope.isOk());
    pending = PendingPermission::create(kRequestID, envelope.value());
  }
  // Also catches a recording that could not be opened, since the loop then never runs.
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->toolName, "AskUserQuestion");
  EXPECT_EQ(pending->agentID, std::nullopt);
  ASSERT_TRUE(pending->isAnswerableQuestion());
  const std::vector<UserQuestion> questions = pending->questions();
  // The sizes are asserted before indexing, because an index past the end of a vector is undefined
  // behaviour.
  ASSERT_EQ(questions.size(), 2u);
  EXPECT_EQ(questions[0].question, "Which build system should the fixture use?");
  EXPECT_EQ(questions[0].header, "Build");
  EXPECT_FALSE(questions[0].multiSelect);
  ASSERT_EQ(questions[0].options.size(), 3u);
  EXPECT_EQ(questions[0].options[1],
            (UserQuestion::Option{.label = "Meson", .description = "Use Meson and Ninja"}));
  EXPECT_EQ(questions[1].header, "Checks");
  EXPECT_TRUE(questions[1].multiSelect);
  EXPECT_FALSE(pending->isPlanApproval());
}

}  // namespace
}  // namespace varnel::core
