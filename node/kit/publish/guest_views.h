#pragma once
// Guest views: the owner's records cut down for one share guest, who must see the sessions
// shared with it and nothing else of the node (no other sessions, folder paths, shells,
// power, outside sessions, usage, account or settings).
//
//   GuestShares shares{.roles = {{session, wire::WireShareRole::Read}}};
//   wire::WireState mine = guestState(node.makeState(), shares);
//   wire::WireSessionDetail seen = guestDetail(*node.makeDetail(session), shares.roles[session]);
//
// The share facts come from the share book and the notice logic of the node; this function
// only applies them.
//
// Thread safety: pure functions; any thread.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "node/wire/state/wire_state.h"
#include "node/wire/session/wire_session_detail.h"

namespace varnel::kit {

// What one guest account holds on this node.
struct GuestShares {
  // The account's role in each session where it holds an active share.
  std::map<base::Uuid, wire::WireShareRole> roles;
  // Who looks at each session, as this guest may be told (never the guest itself); a session
  // without an entry or with an empty list has no `watchers`.
  std::map<base::Uuid, std::vector<std::string>> watchers;
  // The session keys the guest muted; the notices meant for it and those it saw.
  std::optional<std::vector<std::string>> muted;
  std::optional<std::vector<wire::WireNotice>> notices;
  std::optional<std::vector<std::string>> seenNotices;
};

// The owner's state as the guest sees it: only workspaces holding a shared session, with only
// those sessions; folder paths replaced by the workspace's name; no shells; each session
// without `openedBy`, `memos` and `shares`, with the guest's `role` and `watchers`; of the
// node's fields only identity, os, setup and the agent's version.
wire::WireState guestState(const wire::WireState& owner, const GuestShares& shares);

// The owner's detail of a session as a guest with `role` in it sees it (none: the guest holds
// no active share there). Every card stays, cut down: a card about another PC or one of the
// node's own tools shows only that it is open (withoutOtherPCs); a terminal prompt loses the
// choices that grant more than the one request (withoutStandingOptions); a plan card keeps
// its text without the file's path; without a write role every card is owner-only. No
// changed files, remote child sessions or viewer count.
wire::WireSessionDetail guestDetail(const wire::WireSessionDetail& owner,
                                    std::optional<wire::WireShareRole> role);

// Whether a guest with `role` in the session may not answer `card` (the owner's alone): a
// card about another PC or one of the node's own tools, or any card without a write role.
// The guest's view marks the card by it and the guest's answer is judged by it.
bool ownerOnlyForGuest(const wire::WirePermission& card, std::optional<wire::WireShareRole> role);

// Only the card's identity, names and kind, owner-only, with an empty input; a share gate
// keeps its tool and who asked, says it waits for the owner, and names no machine.
wire::WirePermission withoutOtherPCs(const wire::WirePermission& card);
// A terminal-prompt card without the options that would grant a standing permission; any
// other card as it is.
wire::WirePermission withoutStandingOptions(const wire::WirePermission& card);

}  // namespace varnel::kit
