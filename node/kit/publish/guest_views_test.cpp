#include "node/kit/publish/guest_views.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::WireSession;
using wire::WireShareRole;

wire::WireState ownerWithFiveSessions(std::vector<base::Uuid>& ids) {
  wire::WireState owner{.nodeID = base::Uuid::random(), .nodeName = "작업실 PC", .os = "Linux",
                        .setup = wire::WireState::Setup::Ready, .claudeVersion = "2.1.0",
                        .account = "me@example.com"};
  wire::WireWorkspace workspace{.id = base::Uuid::random(), .name = "varnel",
                                .folderPath = "/home/me/varnel", .branch = "main",
                                .shells = std::vector<wire::WireShell>{}};
  for (int i = 0; i < 5; ++i) {
    ids.push_back(base::Uuid::random());
    workspace.sessions.push_back(WireSession{.id = ids.back(), .memos = 3,
                                             .watchers = std::vector<std::string>{"나"}});
  }
  owner.workspaces = {workspace, wire::WireWorkspace{.id = base::Uuid::random(), .name = "other",
                                                     .folderPath = "/srv/other"}};
  owner.hidden = std::vector<std::string>{"ext:x"};
  return owner;
}

TEST(GuestViews, AGuestSeesOnlyItsSharedSessionsAndNoPaths) {
  std::vector<base::Uuid> ids;
  const wire::WireState owner = ownerWithFiveSessions(ids);
  GuestShares shares{.roles = {{ids[2], WireShareRole::Write}},
                     .watchers = {{ids[2], {"주인", "다른 손님"}}},
                     .muted = std::vector<std::string>{ids[2].text()}};
  const wire::WireState guest = guestState(owner, shares);
  EXPECT_EQ((std::tuple{guest.nodeID, guest.nodeName, guest.os, guest.setup, guest.claudeVersion}),
            (std::tuple{owner.nodeID, owner.nodeName, owner.os, owner.setup, owner.claudeVersion}));
  ASSERT_EQ(guest.workspaces.size(), 1u);
  const wire::WireWorkspace& workspace = guest.workspaces[0];
  EXPECT_EQ(workspace.folderPath, "varnel");
  EXPECT_EQ(workspace.branch, "main");
  EXPECT_EQ(workspace.shells, std::nullopt);
  ASSERT_EQ(workspace.sessions.size(), 1u);
  const WireSession& session = workspace.sessions[0];
  EXPECT_EQ(session.id, ids[2]);
  EXPECT_EQ(session.memos, std::nullopt);
  EXPECT_EQ(session.role, WireShareRole::Write);
  EXPECT_EQ(session.watchers, (std::vector<std::string>{"주인", "다른 손님"}));
  EXPECT_EQ(guest.muted, shares.muted);
  EXPECT_EQ((std::tuple{guest.account, guest.hidden}), (std::tuple{std::optional<std::string>(),
                                                                  std::optional<std::vector<std::string>>()}));
}

TEST(GuestViews, AGuestWithoutActiveSharesSeesTheNodeAlone) {
  std::vector<base::Uuid> ids;
  const wire::WireState guest = guestState(ownerWithFiveSessions(ids), {});
  EXPECT_TRUE(guest.workspaces.empty());
  EXPECT_EQ(guest.nodeName, "작업실 PC");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
