#include "node/core/session/turn_activity.h"

#include <algorithm>
#include <utility>

#include "base/json/wire_json_members.h"
#include "base/text/grapheme.h"
#include "node/core/chat/tool_summary.h"

namespace varnel::core {

namespace {

// The newest tool without a result in the current turn; nullptr when none. A
// user message ends the search: tools before it belong to an earlier turn.
const ChatTool* runningTool(const std::vector<ChatItem>& chat) {
  for (auto item = chat.rbegin(); item != chat.rend(); ++item) {
    if (item->is<ChatItem::User>()) return nullptr;
    const ChatTool* tool = item->as<ChatTool>();
    if (tool != nullptr && !tool->result) return tool;
  }
  return nullptr;
}

bool launchesAgents(const ChatTool& tool) { return tool.name == "Agent" || tool.name == "Task"; }

}  // namespace

std::string_view TurnActivity::rawValue(Phase phase) {
  switch (phase) {
    case Phase::Thinking:
      return "thinking";
    case Phase::Responding:
      return "responding";
    case Phase::Tool:
      return "tool";
    case Phase::Agents:
      return "agents";
  }
  return "thinking";
}

TurnActivity TurnActivity::evaluate(const std::vector<ChatItem>& chat, std::int64_t runningAgents,
                                    std::optional<std::string> verb,
                                    std::optional<std::int64_t> tokens, Writing writing,
                                    std::optional<std::string_view> cwd) {
  TurnActivity activity{.verb = std::move(verb), .tokens = tokens};
  const ChatTool* tool = runningTool(chat);
  if (tool != nullptr && !launchesAgents(*tool)) {
    // A running tool outranks text on the screen: that text is from before it.
    activity.phase = Phase::Tool;
    activity.tool = label(*tool, cwd);
  } else if (writing == Writing::Yes) {
    activity.phase = Phase::Responding;
  } else if (tool != nullptr) {
    // The launching call is still open, so at least its own agent works, even
    // before its start hook is counted.
    activity.phase = Phase::Agents;
    activity.agents = std::max<std::int64_t>(runningAgents, 1);
  } else if (runningAgents > 0) {
    activity.phase = Phase::Agents;
    activity.agents = runningAgents;
  } else {
    activity.phase = Phase::Thinking;
  }
  return activity;
}

std::string TurnActivity::label(const ChatTool& tool, std::optional<std::string_view> cwd) {
  std::string text;
  const std::string* command = base::stringMember(tool.input, "command");
  if (ToolSummary::isShellTool(tool.name) && command != nullptr) {
    text = ToolSummary::firstLine(*command);
  } else {
    text = ToolSummary::title(tool.name, tool.input, cwd);
  }
  std::string shown = ToolSummary::displayName(tool.name);
  if (!shown.empty() && !text.empty()) shown += ' ';
  shown += text;
  return base::text::cutToGraphemes(shown, maxToolLength);
}

}  // namespace varnel::core
