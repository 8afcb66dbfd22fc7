/*
 * Builds a pending permission from a hook envelope and reads tool-specific content out of its raw
 * input on demand. Nothing parsed is stored, so each accessor checks the tool name first and then
 * looks into `input` again.
 */
#include "node/core/session/pending_permission.h"

#include "base/json/wire_json_members.h"

namespace varnel::core {
namespace {

constexpr std::string_view kAskUserQuestion = "AskUserQuestion";
constexpr std::string_view kExitPlanMode = "ExitPlanMode";

}  // namespace

std::optional<PendingPermission> PendingPermission::create(const base::Uuid& requestID,
                                                           const HookEnvelope& envelope) {
  const auto* request = envelope.event.as<HookEvent::PermissionRequest>();
  if (request == nullptr) return std::nullopt;
  return PendingPermission{
      .id = requestID,
      .agentID = envelope.agentID,
      .toolName = request->toolName,
      .input = request->input,
  };
}

std::vector<UserQuestion> PendingPermission::questions() const {
  if (toolName != kAskUserQuestion) return {};
  return UserQuestion::parse(input);
}

// Parses the whole input just to test for emptiness; a caller that also needs the questions can
// call `questions()` once and check the result.
bool PendingPermission::isAnswerableQuestion() const { return !questions().empty(); }

bool PendingPermission::isPlanApproval() const { return toolName == kExitPlanMode; }

std::optional<std::string> PendingPermission::plan() const {
  // Without this check a "plan" member in another tool's input, such as Write, would be taken for
  // a plan.
  if (!isPlanApproval()) return std::nullopt;
  return base::optionalStringMember(input, "plan");
}

std::optional<std::string> PendingPermission::planFilePath() const {
  if (!isPlanApproval()) return std::nullopt;
  return base::optionalStringMember(input, "planFilePath");
}

}  // namespace varnel::core
