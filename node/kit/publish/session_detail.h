#pragma once
// Session details: the record a client that looks at a hosted session gets beside the
// session's summary ("session"). `sessionDetail` builds the whole record (hook cards,
// status-line figures, permission mode, notice, turn start); the parts read from the host's
// screen are built here: the card of a prompt open on the agent's terminal, a hint when a
// started agent stays silent, and why it ended. The cards, in their order: the session's
// hook cards, then the terminal card.
//
//   wire::WireSessionDetail d = screenDetail(host, now);
//   d.permissions;   // [terminal card] while the agent waits on its screen
//
// The controls' part (`controlsDetail`): the turn's activity, the task list and the
// agent's suggestion. The sub-agent tree and the changed files come from the session's
// model. Fields whose owners the node does not have (remote children, viewers) stay absent.
//
// Thread safety: reads the host; call on the node actor, which owns it.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/kit/controls/switch_prompt_watch.h"
#include "node/kit/session/session_host.h"
#include "node/wire/session/wire_session_detail.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::kit {

// The session's sub-agents in tree order (children after their parent, one level deeper);
// the running tool as its display name and title, paths relative to `cwd`.
std::vector<wire::WireAgent> wireAgents(const core::AgentTree& tree,
                                        const std::optional<std::string>& cwd);
// Changed paths under the workspace folder's real path spelt with the folder's own path
// (`folder`), as the client knows it; other paths unchanged.
std::vector<std::string> rebasedChanges(std::vector<std::string> paths, const std::string& folder,
                                        const std::string& realFolder);

// A started agent silent this long (no status line) gets a hint.
inline constexpr double kSilentHintAfter = 4.0;

// What the prompts keep of the session that the screen's part of the detail shows: the card
// of the prompt on its terminal (or null), why the agent ended, and whether answering the
// folder-trust dialog gave up.
struct ScreenParts {
  const core::TerminalCard* terminalCard = nullptr;
  std::optional<std::string> exitReason;
  bool trustStuck = false;
};
// The screen's part of the detail: the terminal card, the silent hint, the exit reason.
wire::WireSessionDetail screenDetail(SessionHost& host, base::Date now, const ScreenParts& parts);

class SessionControls;
// The controls' part of the detail: what the agent does in its turn (or in the background
// after it), its task list (none when it has no task) and the suggestion to offer.
void controlsDetail(wire::WireSessionDetail& detail, const SessionControls& controls,
                    SessionHost& host, const std::optional<std::string>& cwd, base::Date now);

// The plan texts read for the session's pending plan approvals, by request id (the hook
// desk's).
using PlanTexts = std::map<base::Uuid, std::string>;
// The session's permission cards in display order: hook cards in order of arrival (with the
// plan text read for a plan approval), then the switch dialog's card.
std::vector<wire::WirePermission> permissionCards(SessionHost& host,
                                                  const std::optional<std::string>& cwd,
                                                  const PlanTexts& planTexts,
                                                  const SwitchCard* switchCard);
// What other areas keep of the session that its detail shows.
struct DetailParts {
  // The hook desk's: plan texts, the notice shown now, when the turn started.
  const PlanTexts& planTexts;
  std::optional<wire::WireText> notice;
  std::optional<base::Date> turnStartedAt;
  // The controls': the card of the switch dialog on the screen, or null.
  const SwitchCard* switchCard = nullptr;
  // The prompts'.
  ScreenParts screen;
};
// Where a session runs, as the sessions hub lists it: its workspace's folder (none when not
// listed) and the folder the agent runs in (its real path; none: the workspace's).
struct DetailFolders {
  std::optional<std::string> workspace;
  std::optional<std::string> agent;
};
// The whole detail of a hosted session.
wire::WireSessionDetail sessionDetail(SessionHost& host, const DetailFolders& folders,
                                      const SessionControls& controls, const DetailParts& parts,
                                      base::Date now);

}  // namespace varnel::kit
