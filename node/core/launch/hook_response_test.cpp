/*
 * Checks the reply bodies of HookResponse as the agent would read them. One test pins the exact
 * text of a plain allow; the table test parses each body and compares its decision object, so
 * member order plays no part there. The remaining tests cover the helpers for plan input and
 * feedback, the "/" escaping and the empty body of an input that cannot be written.
 */
#include "node/core/launch/hook_response.h"

#include <gtest/gtest.h>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

// Unwraps the parse result without a check, so it is for texts known to be valid JSON.
WireJSON json(std::string_view text) { return WireJSON::parse(text).value(); }

// The decision object inside a reply body.
WireJSON decisionOf(const std::string& body) {
  const WireJSON reply = json(body);
  // EXPECT and not ASSERT: GoogleTest's fatal checks only work in functions that return void.
  EXPECT_EQ(*(*reply["hookSpecificOutput"])["hookEventName"],
            WireJSON::string("PermissionRequest"));
  return *(*reply["hookSpecificOutput"])["decision"];
}

TEST(HookResponse, ExactBytesOfAPlainAllow) {
  EXPECT_EQ(HookResponse::permission(PermissionDecision::allow()),
            R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},)"
            R"("hookEventName":"PermissionRequest"}})");
  EXPECT_EQ(HookResponse::kAcknowledge, "");
}

TEST(HookResponse, Decisions) {
  const WireJSON bashInput = json(R"({"command":"rm -rf /tmp/x"})");
  const WireJSON askInput = json(R"({"questions":[{"question":"어느 쪽?"}]})");
  // "other" is there to survive: the plan cases show that just the two plan members are dropped.
  const WireJSON planIn = json(R"({"plan":"# Plan","planFilePath":"/p.md","other":1})");
  struct Case {
    const char* name;
    std::string body;
    const char* decision;
  };
  const Case cases[] = {
      {"deny", HookResponse::permission(PermissionDecision::deny("no")),
       R"({"behavior":"deny","message":"no"})"},
      {"allow, plain tool", HookResponse::allow("Bash", bashInput), R"({"behavior":"allow"})"},
      {"allow, question form repeats the input", HookResponse::allow("AskUserQuestion", askInput),
       R"({"behavior":"allow","updatedInput":{"questions":[{"question":"어느 쪽?"}]}})"},
      {"allow, plan loses its text", HookResponse::allow("ExitPlanMode", planIn),
       R"({"behavior":"allow","updatedInput":{"other":1}})"},
      {"as requested, plain tool", HookResponse::allowAsRequested("Bash", bashInput),
       R"({"behavior":"allow","updatedInput":{"command":"rm -rf /tmp/x"}})"},
      {"as requested, plan", HookResponse::allowAsRequested("ExitPlanMode", planIn),
       R"({"behavior":"allow","updatedInput":{"other":1}})"},
      {"approve with mode", HookResponse::plan(PlanDecision::approve("acceptEdits"), planIn),
       R"({"behavior":"allow","updatedInput":{"other":1},"updatedPermissions":)"
       R"([{"type":"setMode","mode":"acceptEdits","destination":"session"}]})"},
      {"keep planning", HookResponse::plan(PlanDecision::keepPlanning("  더 짧게 \n"), planIn),
       R"({"behavior":"deny","message":"사용자가 Varnel Code에서 아직 계획을 승인하지 않았어요. )"
       R"(계획 모드에 남아 계획을 고쳐 주세요.\n\n사용자 의견: 더 짧게"})"},
      {"answers", HookResponse::answer(json("[1]"), {{"어느 쪽?", "왼쪽"}}),
       R"({"behavior":"allow","updatedInput":{"questions":[1],"answers":{"어느 쪽?":"왼쪽"}}})"},
      {"no answers, questions not a list", HookResponse::answer(json(R"("q")"), {}),
       R"({"behavior":"allow","updatedInput":{"questions":"q","answers":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected texts may order members differently from the sorted body ("questions" before
    // "answers", say), so parsed values are compared and the raw body is only printed on failure.
    EXPECT_EQ(decisionOf(c.body), json(c.decision)) << c.body;
  }
}

TEST(HookResponse, PlanInputAndKeepPlanningMessage) {
  EXPECT_EQ(HookResponse::planInput(json("[1,2]")), WireJSON::object());
  EXPECT_EQ(HookResponse::planInput(json(R"("plan")")), WireJSON::object());
  EXPECT_EQ(HookResponse::planInput(json(R"({"a":1})")), json(R"({"a":1})"));
  // Feedback of nothing but white space counts as none: the message ends without the two line
  // feeds.
  EXPECT_EQ(HookResponse::keepPlanningMessage(" \n\t"),
            "사용자가 Varnel Code에서 아직 계획을 승인하지 않았어요. 계획 모드에 남아 계획을 "
            "고쳐 주세요.");
  EXPECT_TRUE(PlanDecision::isApprovalMode("default"));
  EXPECT_FALSE(PlanDecision::isApprovalMode("bypassPermissions"));
}

TEST(HookResponse, SlashesAreEscapedAndUnwritableInputGivesAnEmptyBody) {
  const std::string body =
      HookResponse::allowAsRequested("Write", json(R"({"file_path":"/tmp/a"})"));
  // Searched in the raw text, since parsing would turn "\/" back into "/".
  EXPECT_NE(body.find(R"(\/tmp\/a)"), std::string::npos);
  WireJSON input = WireJSON::object();
  // JSON has no text for infinity, so the value is built in code; writing it fails and the body
  // comes out empty.
  input.set("x", WireJSON::number(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(HookResponse::allowAsRequested("Write", input), "");
}

}  // namespace
}  // namespace varnel::core
