/*
 * Checks hookBody case by case and readPlan against real files. Expected bodies are built with the
 * same core::HookResponse functions that hookBody calls, so the tests pin which answer is chosen
 * and with which arguments, not the JSON itself. The PlanFile tests write into a temporary folder
 * and also try paths that name no regular file.
 */
#include "node/kit/hooks/hook_body.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "base/testing/temp_folder.h"
#include "node/core/launch/hook_response.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using Decision = wire::ClientMessage::Decision;
using base::WireJSON;
namespace HookResponse = core::HookResponse;

// The id can be random because hookBody reads only the tool name and the input.
core::PendingPermission pending(std::string tool, const std::string& input) {
  return {.id = base::Uuid::random(), .toolName = std::move(tool),
          .input = WireJSON::parse(input).value()};
}

// The body expected wherever a decision ends in a refusal, including keepPlanning on a tool that
// is not the plan tool.
std::string denied() {
  return HookResponse::permission(
      core::PermissionDecision::deny(std::string(HookResponse::kDenialMessage)));
}

TEST(HookBody, EachDecisionForPlansAndOtherTools) {
  const auto plan = pending("ExitPlanMode", R"({"plan":"# 계획","planFilePath":"/p.md"})");
  const auto write = pending("Write", R"({"file_path":"/w/a","content":"x"})");
  const auto ask = pending("AskUserQuestion", R"({"questions":[{"question":"어느 쪽?"}]})");
  const auto noQuestions = pending("AskUserQuestion", R"({})");
  // Plan decisions are tried on "Write" too, and general ones on a plan, since the tool can turn
  // one decision into another: keepPlanning on "Write" is a denial, answers to a plan an approval.
  struct Case {
    const char* name;
    Decision decision;
    core::PendingPermission permission;
    std::string body;
  } cases[] = {
      {"allow a plan approves it without a mode", {Decision::Allow{}}, plan,
       HookResponse::plan(core::PlanDecision::approve(std::nullopt), plan.input)},
      {"allow a tool", {Decision::Allow{}}, write, HookResponse::allow("Write", write.input)},
      {"allow a question passes its input back", {Decision::Allow{}}, ask,
       HookResponse::allow("AskUserQuestion", ask.input)},
      {"deny", {Decision::Deny{}}, write, denied()},
      {"deny a plan", {Decision::Deny{}}, plan, denied()},
      {"answers", {Decision::Answers{{{"어느 쪽?", "왼쪽"}}}}, ask,
       HookResponse::answer(*ask.input["questions"], {{"어느 쪽?", "왼쪽"}})},
      {"answers without questions", {Decision::Answers{{{"q", "a"}}}}, noQuestions,
       HookResponse::answer(WireJSON::array(), {{"q", "a"}})},
      {"answers to a plan approve it", {Decision::Answers{}}, plan,
       HookResponse::plan(core::PlanDecision::approve(std::nullopt), plan.input)},
      {"approvePlan with an approval mode", {Decision::ApprovePlan{"acceptEdits"}}, plan,
       HookResponse::plan(core::PlanDecision::approve("acceptEdits"), plan.input)},
      {"approvePlan with manual asks the agent for its default", {Decision::ApprovePlan{"manual"}},
       plan, HookResponse::plan(core::PlanDecision::approve("default"), plan.input)},
      {"approvePlan with default", {Decision::ApprovePlan{"default"}}, plan,
       HookResponse::plan(core::PlanDecision::approve("default"), plan.input)},
      {"approvePlan with another mode sets none", {Decision::ApprovePlan{"bypassPermissions"}},
       plan, HookResponse::plan(core::PlanDecision::approve(std::nullopt), plan.input)},
      {"approvePlan on a tool allows", {Decision::ApprovePlan{"acceptEdits"}}, write,
       HookResponse::allow("Write", write.input)},
      {"keepPlanning", {Decision::KeepPlanning{"더 작게"}}, plan,
       HookResponse::plan(core::PlanDecision::keepPlanning("더 작게"), plan.input)},
      {"keepPlanning on a tool denies", {Decision::KeepPlanning{"x"}}, write, denied()},
      {"terminal", {Decision::Terminal{}}, write, ""},
      {"terminal on a plan", {Decision::Terminal{}}, plan, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hookBody(c.decision, c.permission), c.body);
  }
}

TEST(HookBody, FreeTextKeepsTabAndLineFeedOnly) {
  const auto ask = pending("AskUserQuestion", R"({"questions":[{"question":"왜?"}]})");
  // The literal is split after \x7f and \x9b because a hex escape would take the following e or f
  // as another digit. The bytes C2 9B are U+009B, a single C1 control in UTF-8. Carriage return,
  // ESC, DEL and U+009B go, while the printable rest of the colour sequence, "[31m", stays.
  const std::string typed = "a\tb\nc\r\x1b[31md\x7f" "e\xc2\x9b" "f";
  EXPECT_EQ(hookBody({Decision::Answers{{{"왜?", typed}}}}, ask),
            HookResponse::answer(*ask.input["questions"], {{"왜?", "a\tb\nc[31mdef"}}));
  const auto plan = pending("ExitPlanMode", R"({"plan":"p"})");
  EXPECT_EQ(hookBody({Decision::KeepPlanning{"x\x07y\nz"}}, plan),
            HookResponse::plan(core::PlanDecision::keepPlanning("xy\nz"), plan.input));
}

class PlanFile : public ::testing::Test {
 protected:
  test_support::TempFolder folder{"varnel-plan"};
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = folder.path() / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(PlanFile, ARegularFileIsReadUpTo512KiB) {
  EXPECT_EQ(readPlan(write("short.md", "# 계획\n- 하나")), "# 계획\n- 하나");
  // 524288 + 100 bytes go in and the first 524288 come back.
  const std::string big(kPlanReadLimit + 100, 'p');
  EXPECT_EQ(readPlan(write("big.md", big)), big.substr(0, kPlanReadLimit));
  // Invalid UTF-8 is replaced, not refused.
  EXPECT_EQ(readPlan(write("bad.md", "a\xff" "b")), "a\xEF\xBF\xBD" "b");
}

TEST_F(PlanFile, NoTextFromWhatIsNoRegularFile) {
  EXPECT_EQ(readPlan(folder.path() / "missing.md"), std::nullopt);
  EXPECT_EQ(readPlan(folder.path()), std::nullopt);
  // A FIFO without a writer would block a plain open for ever.
  const auto fifo = folder.path() / "plan.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs on its own thread, so that a read that blocks shows as a timeout here; std::launch::async
  // rules out a deferred call, which wait_for would never report as ready.
  auto reading = std::async(std::launch::async, [fifo] { return readPlan(fifo); });
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(reading.get(), std::nullopt);
  // An endless character device, refused by its type before a byte is read.
  EXPECT_EQ(readPlan("/dev/zero"), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
