// The session detail a client gets for the session it looks at: its permission cards, the
// status-line figures, the permission mode, the node's notice, the silent hint, the turn's
// start, the exit reason, the sub-agent tree, the changed files, and the controls' activity,
// tasks and suggestion.
#include <chrono>

#include "node/core/chat/tool_summary.h"

#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/mode_line.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/session/session_host.h"
#include "node/kit/publish/permission_card.h"
#include "node/kit/publish/session_detail.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

// Makes the record that sessionDetail starts from. Its permissions hold at most the terminal card,
// which sessionDetail then places after the other cards or drops.
wire::WireSessionDetail screenDetail(SessionHost& host, base::Date now, const ScreenParts& parts) {
  const bool trustStuck = parts.trustStuck;
  wire::WireSessionDetail detail{.id = host.id};
  if (parts.terminalCard) detail.permissions.push_back(parts.terminalCard->permission());
  const bool exited =
      std::holds_alternative<core::SessionState::Phase::Exited>(host.core().state().phase.value);
  // A host without a terminal counts as not running, so it gets no hint.
  const bool runs = host.terminal() && host.terminal()->running();
  const auto& launchedAt = host.core().launchedAt();
  // The hint needs a running agent that has not exited, has sent no status, has no launch error
  // and has a known launch time. The limit is inclusive: launched at second 100, an agent gets no
  // hint at 103 (3 s) and gets one at 104 (4 s).
  if (runs && !exited && !host.core().status() && !host.core().launchError() && launchedAt &&
      now.secondsSince(*launchedAt) >= kSilentHintAfter) {
    const core::TerminalScreen screen = host.terminalScreen();
    using Kind = wire::WireHint::Kind;
    // The trust dialog is looked for first; since it puts text on the screen, the test below would
    // otherwise report it as WaitingInTerminal. The stuck flag is sent as true or left out, never
    // as false.
    if (core::FolderTrustPrompt::detect(screen))
      detail.hint = wire::WireHint{Kind::FolderTrust,
                                   trustStuck ? std::optional(true) : std::nullopt};
    else
      detail.hint = wire::WireHint{screen.isEmpty() ? Kind::BlankScreen : Kind::WaitingInTerminal};
  }
  // A reason kept in the parts is passed on only in the Exited phase, so a session in another
  // phase does not show one.
  if (exited) detail.exitReason = parts.exitReason;
  return detail;
}

// Fills three fields of an existing record in place and leaves the rest as the caller built it.
void controlsDetail(wire::WireSessionDetail& detail, const SessionControls& controls,
                    SessionHost& host, const std::optional<std::string>& cwd, base::Date now) {
  detail.activity = controls.activity(host, cwd);
  detail.tasks = controls.wireTasks(host);
  detail.suggestion = controls.promptSuggestion(host, now);
}

std::vector<wire::WirePermission> permissionCards(SessionHost& host,
                                                  const std::optional<std::string>& cwd,
                                                  const PlanTexts& planTexts,
                                                  const SwitchCard* switchCard) {
  std::vector<wire::WirePermission> cards;
  // Hook cards in order of arrival, then the switch dialog's card; the terminal card
  // follows (screenDetail). The node makes no remote or share-gate cards.
  for (const core::PendingPermission& permission : host.core().permissions()) {
    // Plan texts are keyed by request id. A request without an entry passes no text, and
    // permissionCard then relies on the plan in the input or shows an empty one.
    const auto plan = planTexts.find(permission.id);
    cards.push_back(permissionCard(permission, cwd ? std::optional<std::string_view>(*cwd)
                                                   : std::nullopt,
                                   plan == planTexts.end()
                                       ? std::nullopt
                                       : std::optional<std::string>(plan->second)));
  }
  if (switchCard) cards.push_back(switchCard->permission());
  return cards;
}

// Flattens the tree into a list. Row order and depth carry the structure, so the rows must stay in
// the order the tree gives them.
std::vector<wire::WireAgent> wireAgents(const core::AgentTree& tree,
                                        const std::optional<std::string>& cwd) {
  std::vector<wire::WireAgent> agents;
  for (const core::AgentTree::Row& row : tree.rows()) {
    const core::AgentNode& node = row.node;
    wire::WireAgent agent{.id = node.id,
                          .depth = row.depth,
                          .type = node.type,
                          .description = node.description,
                          .toolUseID = node.toolUseID,
                          .runsInBackground = node.runsInBackground,
                          .startedAt = node.startedAt,
                          .endedAt = node.endedAt,
                          .toolCount = node.toolCount};
    // These words go out on the wire, so changing one changes what clients receive.
    switch (node.status) {
      case core::AgentNode::Status::Running: agent.status = "running"; break;
      case core::AgentNode::Status::Finished: agent.status = "finished"; break;
      case core::AgentNode::Status::Interrupted: agent.status = "interrupted"; break;
    }
    // An agent with no current tool leaves the field unset. Otherwise the label is the display
    // name, a space and the title.
    if (const core::ToolCall* tool = node.currentTool())
      agent.currentTool = core::ToolSummary::displayName(tool->name) + " " +
                          core::ToolSummary::title(tool->name, tool->input,
                                                   cwd ? std::optional<std::string_view>(*cwd)
                                                       : std::nullopt);
    agents.push_back(std::move(agent));
  }
  return agents;
}

// Swaps the real folder at the start of each path for the folder as the client spells it. With
// folder "/w/app" and realFolder "/real/app", "/real/app/src/a.c" becomes "/w/app/src/a.c", and
// "/tmp/x" stays as it is. The comparison is purely textual and does not touch the disk.
std::vector<std::string> rebasedChanges(std::vector<std::string> paths, const std::string& folder,
                                        const std::string& realFolder) {
  if (realFolder == folder) return paths;
  // The closing slash makes the match end at a folder boundary: "/real/app/" does not match
  // "/real/app2/x". A folder that already ends in a slash, such as the root, does not get a second
  // one.
  const std::string realPrefix = realFolder.ends_with('/') ? realFolder : realFolder + "/";
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  for (std::string& path : paths) {
    // The folder itself has no slash after it and would miss the prefix test, so it is handled
    // separately.
    if (path == realFolder)
      path = folder;
    else if (path.starts_with(realPrefix))
      path = prefix + path.substr(realPrefix.size());
  }
  return paths;
}

// Starts from the screen's record, replaces its cards with the full list, then adds the model's
// fields and last the controls'. DetailParts holds references and pointers, so what they refer to
// must live until this returns.
wire::WireSessionDetail sessionDetail(SessionHost& host, const DetailFolders& folders,
                                      const SessionControls& controls, const DetailParts& parts,
                                      base::Date now) {
  const std::optional<std::string>& cwd = folders.workspace;
  const core::SessionCore& core = host.core();
  wire::WireSessionDetail detail = screenDetail(host, now, parts.screen);
  // Collected apart from detail.permissions, which still holds the terminal card. With two hook
  // requests held, the result is those two and the switch card if there is one; with none, the
  // switch card comes first and the terminal card after it. A switch card alone does not suppress
  // the terminal card.
  std::vector<wire::WirePermission> cards = permissionCards(host, cwd, parts.planTexts, parts.switchCard);
  // A held hook request is the card of what the agent asks; the prompt it shows on its
  // screen for the same question is not a second card (the screen watch may have read it
  // before the hook came).
  if (host.core().permissions().empty())
    cards.insert(cards.end(), detail.permissions.begin(), detail.permissions.end());
  detail.permissions = std::move(cards);
  // Without a status the whole block stays absent, so clients can tell "no figures yet" from
  // figures that are zero.
  if (const auto& status = core.status())
    detail.status = wire::WireStatus{.model = status->model,
                                     .modelID = status->modelID,
                                     .effort = status->effort,
                                     .contextPercent = status->contextPercent,
                                     .contextTokens = status->contextTokens,
                                     .contextWindowSize = status->contextWindowSize};
  // The mode read from the screen wins over the one the core holds, which is used only when no
  // mode line is detected. If neither is known the field stays absent.
  std::optional<core::PermissionMode> mode = core::ModeLine::detect(host.terminalScreen());
  if (!mode) mode = core.permissionMode();
  if (mode) detail.permissionMode = std::string(core::PermissionModes::rawValue(*mode));
  // Both fields come from the same notice: its Korean text, and the wire text it was made from.
  if (parts.notice) {
    detail.notice = parts.notice->korean();
    detail.noticeText = parts.notice;
  }
  detail.skippedBytes = core.chat().skippedBytes();
  detail.malformedLines = core.chat().malformedLines();
  const bool running = host.terminal() && host.terminal()->running();
  const bool exited =
      std::holds_alternative<core::SessionState::Phase::Exited>(core.state().phase.value);
  // A pending permission counts as being in a turn even when the phase is not Working.
  const bool inTurn =
      std::holds_alternative<core::SessionState::Phase::Working>(core.state().phase.value) ||
      core.state().pendingPermissions > 0;
  // The start time kept in the parts is shown only during a turn of a running agent, so a leftover
  // value does not appear once the agent is idle or gone.
  if (!exited && inTurn && running) detail.turnStartedAt = parts.turnStartedAt;
  detail.agents = wireAgents(core.agents(), cwd);
  // The agent names the files by the folder's real path; the client knows the workspace's.
  detail.changes = core.changes().paths();
  // Without a listed workspace the paths go out as the agent named them. Without an agent folder
  // both arguments are the same, and rebasedChanges returns the list unchanged.
  if (cwd)
    detail.changes = rebasedChanges(std::move(detail.changes), *cwd,
                                    folders.agent.value_or(*cwd));
  controlsDetail(detail, controls, host, cwd, now);
  return detail;
}

}  // namespace varnel::kit
