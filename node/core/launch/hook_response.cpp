/*
 * Builds the JSON texts that answer a permission request. Each public builder makes a decision
 * object with "allow" or "deny" and passes it to body(), which adds the common wrapping and writes
 * it out. Plans and question answers also carry changed input back in "updatedInput".
 */
#include "node/core/launch/hook_response.h"

#include "base/json/json_writer.h"
#include "base/text/whitespace.h"
#include "node/core/session/pending_permission.h"

namespace varnel::core::HookResponse {
namespace {

using base::WireJSON;

// Tells the agent that the user has not approved the plan yet, and that it should stay in plan
// mode and revise it.
constexpr std::string_view kKeepPlanningSentence =
    "사용자가 Varnel Code에서 아직 계획을 승인하지 않았어요. 계획 모드에 남아 계획을 고쳐 주세요.";

std::string body(WireJSON decision) {
  WireJSON specific = WireJSON::object();
  specific.set("hookEventName", WireJSON::string("PermissionRequest"));
  specific.set("decision", std::move(decision));
  WireJSON root = WireJSON::object();
  root.set("hookSpecificOutput", std::move(specific));
  // Sorted keys make the text independent of the order in which members were set.
  auto text = base::writeJson(
      root, {base::KeyOrder::Sorted, base::SlashStyle::Escaped, base::Layout::Compact});
  // A caller gets a reply even when writing fails, but that reply carries no decision built here.
  if (text.isError()) return std::string(kAcknowledge);
  return std::move(text).value();
}

WireJSON behavior(std::string_view value) {
  WireJSON decision = WireJSON::object();
  decision.set("behavior", WireJSON::string(std::string(value)));
  return decision;
}

WireJSON allowWithInput(WireJSON input) {
  WireJSON decision = behavior("allow");
  decision.set("updatedInput", std::move(input));
  return decision;
}

bool isInteractive(std::string_view toolName) {
  for (std::string_view tool : PendingPermission::interactiveTools) {
    if (tool == toolName) return true;
  }
  return false;
}

}  // namespace

std::string permission(const PermissionDecision& decision) {
  if (decision.behavior == PermissionDecision::Behavior::Allow) return body(behavior("allow"));
  WireJSON deny = behavior("deny");
  deny.set("message", WireJSON::string(decision.message));
  return body(std::move(deny));
}

std::string allow(std::string_view toolName, const WireJSON& input) {
  // Goes through plan() so that the plan members are removed from the input; no mode is passed, as
  // none was chosen.
  if (toolName == "ExitPlanMode") return plan(PlanDecision::approve(std::nullopt), input);
  // Interactive tools get their input echoed back; for others a bare "allow" is sent and the input
  // is left out.
  if (isInteractive(toolName)) return body(allowWithInput(input));
  return body(behavior("allow"));
}

std::string allowAsRequested(std::string_view toolName, const WireJSON& input) {
  // The plan tool keeps its own route here too, since echoing its input unchanged would send the
  // plan members back.
  if (toolName == "ExitPlanMode") return allow(toolName, input);
  return body(allowWithInput(input));
}

std::string plan(const PlanDecision& decision, const WireJSON& input) {
  if (decision.kind == PlanDecision::Kind::KeepPlanning) {
    WireJSON deny = behavior("deny");
    deny.set("message", WireJSON::string(keepPlanningMessage(decision.feedback)));
    return body(std::move(deny));
  }
  WireJSON approve = allowWithInput(planInput(input));
  // Without a mode, "updatedPermissions" is left out entirely and not sent as an empty array.
  if (decision.mode) {
    WireJSON setMode = WireJSON::object();
    setMode.set("type", WireJSON::string("setMode"));
    setMode.set("mode", WireJSON::string(*decision.mode));
    setMode.set("destination", WireJSON::string("session"));
    approve.set("updatedPermissions", WireJSON::array({std::move(setMode)}));
  }
  return body(std::move(approve));
}

std::string answer(const WireJSON& questions, const std::map<std::string, std::string>& answers) {
  WireJSON answerObject = WireJSON::object();
  for (const auto& [key, value] : answers) answerObject.set(key, WireJSON::string(value));
  WireJSON input = WireJSON::object();
  // The questions are returned beside the answers because "updatedInput" holds the tool's input,
  // not just the additions.
  input.set("questions", questions);
  input.set("answers", std::move(answerObject));
  return body(allowWithInput(std::move(input)));
}

WireJSON planInput(const WireJSON& input) {
  const WireJSON::Object* members = input.objectValue();
  // Input that is not an object yields {}, so "updatedInput" is still an object.
  if (!members) return WireJSON::object();
  WireJSON::Object kept;
  for (const base::WireJSONMember& member : *members) {
    // Only the top level is filtered: {"plan": "x", "a": 1} becomes {"a": 1}, and a "plan" nested
    // deeper stays.
    if (member.key == "plan" || member.key == "planFilePath") continue;
    kept.push_back(member);
  }
  return WireJSON::object(std::move(kept));
}

std::string keepPlanningMessage(std::string_view feedback) {
  const std::string_view trimmed = base::text::trimmingWhitespaceAndNewlines(feedback);
  std::string message(kKeepPlanningSentence);
  // Feedback of only white space counts as none, so no empty opinion heading is added.
  if (trimmed.empty()) return message;
  message += "\n\n사용자 의견: ";
  message += trimmed;
  return message;
}

}  // namespace varnel::core::HookResponse
