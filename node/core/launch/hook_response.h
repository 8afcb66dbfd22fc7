#pragma once
// HookResponse: the bodies of the node's answers to the agent's hooks. Every hook
// but one is acknowledged with an empty body; a permission request is held until
// the user decides, and its answer carries the decision: allow (maybe with a
// changed input), deny with a message, approve a plan and switch the permission
// mode, or keep the agent planning with the user's feedback.
//
//   HookResponse::permission(PermissionDecision::allow())
//   // {"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}}
//
// Bodies are compact JSON with sorted keys and "/" escaped; a body that cannot be
// written (a number that is not finite in a tool input) is empty, like
// `kAcknowledge`.
//
// Thread safety: pure functions; safe from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/wire_json.h"

namespace varnel::core {

struct PermissionDecision {
  enum class Behavior { Allow, Deny };
  Behavior behavior = Behavior::Allow;
  std::string message;  // deny only

  static PermissionDecision allow() { return {Behavior::Allow, {}}; }
  static PermissionDecision deny(std::string message) {
    return {Behavior::Deny, std::move(message)};
  }
  bool operator==(const PermissionDecision&) const = default;
};

struct PlanDecision {
  enum class Kind { Approve, KeepPlanning };
  Kind kind = Kind::Approve;
  std::optional<std::string> mode;  // approve: the permission mode to switch to
  std::string feedback;             // keep planning: the user's reason

  static PlanDecision approve(std::optional<std::string> mode) {
    return {Kind::Approve, std::move(mode), {}};
  }
  static PlanDecision keepPlanning(std::string feedback) {
    return {Kind::KeepPlanning, std::nullopt, std::move(feedback)};
  }
  // The modes an approval may switch to; the node passes any other as none.
  static bool isApprovalMode(std::string_view mode) {
    return mode == "acceptEdits" || mode == "default";
  }
  bool operator==(const PlanDecision&) const = default;
};

namespace HookResponse {

// The body of every hook answer but a held permission request's: empty.
inline constexpr std::string_view kAcknowledge = "";
inline constexpr std::string_view kDenialMessage = "사용자가 Varnel Code에서 거부했어요.";

std::string permission(const PermissionDecision& decision);
// Allow as the user's plain "yes": ExitPlanMode goes the plan way (approved, no
// mode switch), the other interactive tool (AskUserQuestion) gets its input
// repeated, every other tool keeps the input it asked with.
std::string allow(std::string_view toolName, const base::WireJSON& input);
// Allow repeating the input (automatic approval of subagent requests);
// ExitPlanMode as allow().
std::string allowAsRequested(std::string_view toolName, const base::WireJSON& input);
std::string plan(const PlanDecision& decision, const base::WireJSON& input);
// The answers of a question form: the questions passed through unchanged, one
// string member per answer.
std::string answer(const base::WireJSON& questions,
                   const std::map<std::string, std::string>& answers);

// The plan tool's input without "plan" and "planFilePath"; {} for a non-object.
base::WireJSON planInput(const base::WireJSON& input);
// The deny message that keeps the agent in plan mode, with the user's trimmed
// feedback after two line feeds when there is any.
std::string keepPlanningMessage(std::string_view feedback);

}  // namespace HookResponse
}  // namespace varnel::core
