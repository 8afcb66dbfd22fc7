/*
 * Cuts the owner's records down for a share guest in two opposite ways. The node state starts
 * empty and takes over chosen fields, so a field added to it later stays hidden until it is copied
 * here. Sessions and the session detail start as full copies and lose chosen fields, so a new
 * field there reaches guests unless it is reset. Permission cards take one of two cuts, picked by
 * a predicate that also feeds the owner-only decision.
 */
#include "node/kit/publish/guest_views.h"

#include "node/core/launch/varnel_tool.h"
#include "node/core/terminal/terminal_prompt.h"

namespace varnel::kit {

wire::WireState guestState(const wire::WireState& owner, const GuestShares& shares) {
  wire::WireState guest;
  guest.nodeID = owner.nodeID;
  guest.nodeName = owner.nodeName;
  guest.os = owner.os;
  guest.setup = owner.setup;
  guest.claudeVersion = owner.claudeVersion;
  for (const wire::WireWorkspace& workspace : owner.workspaces) {
    wire::WireWorkspace cut{.id = workspace.id,
                            .name = workspace.name,
                            .folderPath = workspace.name,
                            .branch = workspace.branch};
    for (const wire::WireSession& session : workspace.sessions) {
      auto role = shares.roles.find(session.id);
      if (role == shares.roles.end()) continue;
      wire::WireSession seen = session;
      seen.openedBy.reset();
      seen.memos.reset();
      seen.shares.reset();
      seen.role = role->second;
      // The copy may carry the owner's own watcher list, so it is cleared even when the guest has
      // no entry to replace it.
      seen.watchers.reset();
      if (auto names = shares.watchers.find(session.id);
          names != shares.watchers.end() && !names->second.empty())
        seen.watchers = names->second;
      cut.sessions.push_back(std::move(seen));
    }
    if (!cut.sessions.empty()) guest.workspaces.push_back(std::move(cut));
  }
  guest.muted = shares.muted;
  guest.notices = shares.notices;
  guest.seenNotices = shares.seenNotices;
  return guest;
}

namespace {

// The node's own tools reach other PCs or the node's settings: a guest sees only that such
// a card is open.
bool guestSeesOnlyItsOpenState(const wire::WirePermission& card) {
  using P = wire::WirePermission;
  // A missing kind becomes an empty view, so such a card is judged by its tool name alone.
  const std::string_view kind = card.kind ? std::string_view(*card.kind) : std::string_view();
  return kind == P::remoteSessionKind || kind == P::remoteFilesKind || kind == P::shareGateKind ||
         card.toolName.starts_with(core::VarnelTool::qualified(""));
}

}  // namespace

// An empty role compares unequal to Write, so a guest without a share is refused just like a
// reader.
bool ownerOnlyForGuest(const wire::WirePermission& card, std::optional<wire::WireShareRole> role) {
  return role != wire::WireShareRole::Write || guestSeesOnlyItsOpenState(card);
}

wire::WirePermission withoutOtherPCs(const wire::WirePermission& card) {
  // Built from a new card, not a copy: command, input, questions, detail and plan keep their
  // defaults, and a field added later stays hidden.
  wire::WirePermission cut{.id = card.id,
                           .agentID = card.agentID,
                           .toolName = card.toolName,
                           .displayName = card.displayName,
                           .kind = card.kind,
                           .ownerOnly = true};
  if (card.kind == wire::WirePermission::shareGateKind) {
    cut.titleText = wire::WireText::shareGateWaiting();
    cut.title = cut.titleText->korean().value_or("");
  }
  if (card.shareGate)
    cut.shareGate = wire::WireShareGate{.tool = card.shareGate->tool,
                                        .requestedBy = card.shareGate->requestedBy};
  return cut;
}

wire::WirePermission withoutStandingOptions(const wire::WirePermission& card) {
  if (card.toolName != wire::WirePermission::terminalPromptTool || !card.questions) return card;
  wire::WirePermission cut = card;
  for (wire::WireQuestion& question : *cut.questions)
    std::erase_if(question.options, [](const wire::WireQuestion::Option& option) {
      // Only options are erased; their question stays, even if none are left.
      return core::TerminalPrompt::grantsStanding(option.label, option.description);
    });
  return cut;
}

wire::WireSessionDetail guestDetail(const wire::WireSessionDetail& owner,
                                    std::optional<wire::WireShareRole> role) {
  wire::WireSessionDetail guest = owner;
  for (wire::WirePermission& card : guest.permissions) {
    const bool ownerOnly = ownerOnlyForGuest(card, role);
    card = guestSeesOnlyItsOpenState(card) ? withoutOtherPCs(card) : withoutStandingOptions(card);
    if (card.plan) card.plan->path.reset();
    // Written only when true, so a writer's answerable card keeps the value it was copied with
    // instead of gaining an explicit false.
    if (ownerOnly) card.ownerOnly = true;
  }
  guest.changes.clear();
  guest.remoteChildren.reset();
  guest.viewers.reset();
  return guest;
}

}  // namespace varnel::kit
