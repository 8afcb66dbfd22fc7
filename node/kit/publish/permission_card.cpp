/*
 * Builds one wire card from one pending permission in a single pass and keeps nothing between
 * calls. Whether the request is a plan approval decides the heading and how the input is carried.
 * The shell command, the diff and the questions are then added independently of that choice, each
 * only when the permission yields it.
 */
#include "node/kit/publish/permission_card.h"

#include "node/core/agent/text_diff.h"
#include "node/core/chat/tool_summary.h"
#include "node/core/launch/hook_response.h"

namespace varnel::kit {

namespace {

wire::WireDiffLine::Kind wireLineKind(core::DiffLine::Kind kind) {
  switch (kind) {
    case core::DiffLine::Kind::Added: return wire::WireDiffLine::Kind::Added;
    case core::DiffLine::Kind::Removed: return wire::WireDiffLine::Kind::Removed;
    // Leaves the switch for the return below, so a value outside the three enumerators also ends
    // up as context.
    case core::DiffLine::Kind::Context: break;
  }
  return wire::WireDiffLine::Kind::Context;
}

}  // namespace

wire::WirePermission permissionCard(const core::PendingPermission& permission,
                                    std::optional<std::string_view> cwd,
                                    const std::optional<std::string>& planText) {
  wire::WirePermission card{.id = permission.id,
                            .agentID = permission.agentID,
                            .toolName = permission.toolName};
  if (permission.isPlanApproval()) {
    card.displayName = "계획 승인";
    card.title = "계획을 승인할까요?";
    card.input = core::HookResponse::planInput(permission.input);
    // The fallback goes by absence, not emptiness: a plan that is present but empty in the input
    // wins over a filled planText.
    card.plan = wire::WirePlan{.text = permission.plan().value_or(planText.value_or("")),
                               .path = permission.planFilePath()};
  } else {
    card.displayName = core::ToolSummary::displayName(permission.toolName);
    card.title = core::ToolSummary::permissionTitle(permission.toolName, permission.input, cwd);
    card.input = permission.input;
    card.titleText = core::ToolSummary::permissionText(permission.toolName, permission.input);
  }
  // The command is set only if the input has a "command" entry and that entry is a string;
  // otherwise the card keeps its other fields and goes out without it.
  if (core::ToolSummary::isShellTool(permission.toolName))
    if (const base::WireJSON* command = permission.input["command"])
      if (const std::string* text = command->stringValue()) card.command = *text;
  const auto hunks = core::TextDiff::forTool(permission.toolName, permission.input, {});
  // Without hunks the diff field is left untouched instead of being assigned an empty list; the
  // questions below follow the same rule.
  if (!hunks.empty()) {
    std::vector<wire::WireHunk> diff;
    diff.reserve(hunks.size());
    for (const core::DiffHunk& hunk : hunks) {
      wire::WireHunk out{.newStart = hunk.newStart};
      out.lines.reserve(hunk.lines.size());
      for (const core::DiffLine& line : hunk.lines)
        out.lines.push_back({wireLineKind(line.kind), line.text});
      diff.push_back(std::move(out));
    }
    card.diff = std::move(diff);
  }
  const auto questions = permission.questions();
  if (!questions.empty()) {
    std::vector<wire::WireQuestion> asked;
    for (const core::UserQuestion& question : questions) {
      wire::WireQuestion out{.question = question.question, .header = question.header,
                             .multiSelect = question.multiSelect};
      for (const auto& option : question.options)
        out.options.push_back({option.label, option.description});
      asked.push_back(std::move(out));
    }
    card.questions = std::move(asked);
  }
  card.answerableQuestion = permission.isAnswerableQuestion();
  return card;
}

}  // namespace varnel::kit
