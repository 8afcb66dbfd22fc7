// The session detail a client gets for the session it looks at: its permission cards, the
// status-line figures, the permission mode, the node's notice, and the turn's start. (The
// agent tree, changes, hint, activity, tasks and suggestion join with their builders.)
#include <chrono>

#include "node/core/screen/mode_line.h"
#include "node/kit/node/node.h"
#include "node/kit/publish/permission_card.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

std::vector<wire::WirePermission> Node::permissionCards(const base::Uuid& /*sessionID*/,
                                                        SessionHost& host,
                                                        const std::optional<std::string>& cwd) {
  std::vector<wire::WirePermission> cards;
  // Hook cards in order of arrival; the switch, terminal, remote and share-gate cards follow
  // once their owners exist.
  for (const core::PendingPermission& permission : host.core.permissions()) {
    const auto plan = host.planTexts.find(permission.id);
    cards.push_back(permissionCard(permission, cwd ? std::optional<std::string_view>(*cwd)
                                                   : std::nullopt,
                                   plan == host.planTexts.end()
                                       ? std::nullopt
                                       : std::optional<std::string>(plan->second)));
  }
  return cards;
}

std::optional<wire::WireSessionDetail> Node::makeDetail(const base::Uuid& sessionID) {
  SessionHost* host = sessions_->host(sessionID);
  if (!host) return std::nullopt;
  std::optional<std::string> cwd;
  if (auto workspace = sessions_->list().workspace(sessionID)) cwd = workspace->folderPath;
  const core::SessionCore& core = host->core;
  wire::WireSessionDetail detail{.id = sessionID};
  detail.permissions = permissionCards(sessionID, *host, cwd);
  if (const auto& status = core.status())
    detail.status = wire::WireStatus{.model = status->model,
                                     .modelID = status->modelID,
                                     .effort = status->effort,
                                     .contextPercent = status->contextPercent,
                                     .contextTokens = status->contextTokens,
                                     .contextWindowSize = status->contextWindowSize};
  std::optional<core::PermissionMode> mode = core::ModeLine::detect(host->terminalScreen());
  if (!mode) mode = core.permissionMode();
  if (mode) detail.permissionMode = std::string(core::PermissionModes::rawValue(*mode));
  if (host->notice) {
    detail.notice = host->notice->korean();
    detail.noticeText = host->notice;
  }
  detail.skippedBytes = core.chat().skippedBytes();
  detail.malformedLines = core.chat().malformedLines();
  const bool running = host->terminal && host->terminal->running();
  const bool exited =
      std::holds_alternative<core::SessionState::Phase::Exited>(core.state().phase.value);
  const bool inTurn =
      std::holds_alternative<core::SessionState::Phase::Working>(core.state().phase.value) ||
      core.state().pendingPermissions > 0;
  if (!exited && inTurn && running) detail.turnStartedAt = host->turnStartedAt;
  if (exited) detail.exitReason = host->exitReason;
  return detail;
}

}  // namespace varnel::kit
