#include "node/kit/publish/session_detail.h"

#include "node/core/screen/folder_trust.h"

namespace varnel::kit {

std::vector<wire::WirePermission> permissionCards(const SessionHost& host) {
  std::vector<wire::WirePermission> cards;
  if (host.terminalPrompt.card) cards.push_back(host.terminalPrompt.card->permission());
  return cards;
}

wire::WireSessionDetail makeDetail(SessionHost& host, base::Date now) {
  wire::WireSessionDetail detail{.id = host.id, .permissions = permissionCards(host)};
  const bool exited =
      std::holds_alternative<core::SessionState::Phase::Exited>(host.core.state().phase.value);
  const bool runs = host.terminal && host.terminal->running();
  const auto& launchedAt = host.core.launchedAt();
  if (runs && !exited && !host.core.status() && !host.core.launchError() && launchedAt &&
      now.secondsSince(*launchedAt) >= kSilentHintAfter) {
    const core::TerminalScreen screen = host.terminalScreen();
    using Kind = wire::WireHint::Kind;
    if (core::FolderTrustPrompt::detect(screen))
      detail.hint = wire::WireHint{Kind::FolderTrust,
                                   host.trustStuck ? std::optional(true) : std::nullopt};
    else
      detail.hint = wire::WireHint{screen.isEmpty() ? Kind::BlankScreen : Kind::WaitingInTerminal};
  }
  if (exited) detail.exitReason = host.exitReason;
  return detail;
}

}  // namespace varnel::kit
