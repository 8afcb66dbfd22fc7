#include "node/kit/publish/guest_views.h"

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

}  // namespace varnel::kit
