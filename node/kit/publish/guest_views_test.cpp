/*
 * Checks the guest's cut of the node state and of a session's permission cards against owner
 * records filled with data that must not get through. One helper builds an owner with two
 * workspaces, another a card with nearly every field set, so that a field left in by mistake shows
 * up as a difference. The card tests go through guestDetail, which covers the choice between the
 * two cuts as well as the cuts themselves.
 */
#include "node/kit/publish/guest_views.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::WireSession;
using wire::WireShareRole;

// Appends the five new session ids to `ids` in workspace order, so a test can share one by its
// index. The second workspace has no sessions.
wire::WireState ownerWithFiveSessions(std::vector<base::Uuid>& ids) {
  wire::WireState owner{.nodeID = base::Uuid::random(), .nodeName = "작업실 PC", .os = "Linux",
                        .setup = wire::WireState::Setup::Ready, .claudeVersion = "2.1.0",
                        .account = "me@example.com"};
  wire::WireWorkspace workspace{.id = base::Uuid::random(), .name = "varnel",
                                .folderPath = "/home/me/varnel", .branch = "main",
                                .shells = std::vector<wire::WireShell>{}};
  for (int i = 0; i < 5; ++i) {
    ids.push_back(base::Uuid::random());
    // Memos and watchers are set on each session so that the guest's copy has something to lose or
    // replace.
    workspace.sessions.push_back(WireSession{.id = ids.back(), .memos = 3,
                                             .watchers = std::vector<std::string>{"나"}});
  }
  owner.workspaces = {workspace, wire::WireWorkspace{.id = base::Uuid::random(), .name = "other",
                                                     .folderPath = "/srv/other"}};
  // Together with the account above, this gives the owner node-level fields that a guest must find
  // unset.
  owner.hidden = std::vector<std::string>{"ext:x"};
  return owner;
}

TEST(GuestViews, AGuestSeesOnlyItsSharedSessionsAndNoPaths) {
  std::vector<base::Uuid> ids;
  const wire::WireState owner = ownerWithFiveSessions(ids);
  // Only the third of five sessions is shared, so neighbours on both sides in the same workspace
  // must be dropped.
  GuestShares shares{.roles = {{ids[2], WireShareRole::Write}},
                     .watchers = {{ids[2], {"주인", "다른 손님"}}},
                     .muted = std::vector<std::string>{ids[2].text()}};
  const wire::WireState guest = guestState(owner, shares);
  EXPECT_EQ((std::tuple{guest.nodeID, guest.nodeName, guest.os, guest.setup, guest.claudeVersion}),
            (std::tuple{owner.nodeID, owner.nodeName, owner.os, owner.setup, owner.claudeVersion}));
  // Asserted, not just expected, because the next line indexes the list. The owner has two
  // workspaces; "other" goes because it holds no shared session.
  ASSERT_EQ(guest.workspaces.size(), 1u);
  const wire::WireWorkspace& workspace = guest.workspaces[0];
  // The owner's path was /home/me/varnel; the guest gets the workspace's name in its place.
  EXPECT_EQ(workspace.folderPath, "varnel");
  EXPECT_EQ(workspace.branch, "main");
  EXPECT_EQ(workspace.shells, std::nullopt);
  ASSERT_EQ(workspace.sessions.size(), 1u);
  const WireSession& session = workspace.sessions[0];
  EXPECT_EQ(session.id, ids[2]);
  EXPECT_EQ(session.memos, std::nullopt);
  EXPECT_EQ(session.role, WireShareRole::Write);
  // The owner's own list held one other name, so this also shows that the guest's list replaces it
  // and is not added to it.
  EXPECT_EQ(session.watchers, (std::vector<std::string>{"주인", "다른 손님"}));
  EXPECT_EQ(guest.muted, shares.muted);
  EXPECT_EQ((std::tuple{guest.account, guest.hidden}), (std::tuple{std::optional<std::string>(),
                                                                  std::optional<std::vector<std::string>>()}));
}

TEST(GuestViews, AGuestWithoutActiveSharesSeesTheNodeAlone) {
  std::vector<base::Uuid> ids;
  // With no roles each session is skipped, both workspaces end up empty and neither is added,
  // while the node's identity is still copied.
  const wire::WireState guest = guestState(ownerWithFiveSessions(ids), {});
  EXPECT_TRUE(guest.workspaces.empty());
  EXPECT_EQ(guest.nodeName, "작업실 PC");
}

// Uses the tool name for the display name and the share gate's tool too, so a test can compare
// them with the one string it passed in.
wire::WirePermission fullCard(std::string tool, std::optional<std::string> kind = std::nullopt) {
  return wire::WirePermission{.id = base::Uuid::random(), .agentID = "agent-1", .toolName = tool,
                              .displayName = tool, .title = "무엇을 할까요", .command = "rm -rf build",
                              .input = base::WireJSON::object({base::WireJSONMember{"machine", base::WireJSON::string("laptop")}}),
                              .questions = std::vector<wire::WireQuestion>{{.question = "할까요?"}},
                              .answerableQuestion = true,
                              .detail = "자세히", .kind = kind,
                              .titleText = wire::WireText::tasksDone(1),
                              .shareGate = wire::WireShareGate{.tool = tool, .machine = "laptop",
                                                               .summary = "laptop에서 실행",
                                                               .requestedBy = "손님"}};
}

TEST(GuestViews, CardsAboutOtherPCsOrTheNodesOwnToolsShowOnlyThatTheyAreOpen) {
  // The first case is caught by its tool name with no kind, the next two by their kind although
  // Bash is an ordinary tool, and the last by both. Only the share gate gets a title of its own.
  const struct {
    std::string tool;
    std::optional<std::string> kind;
    std::string title;
  } cases[] = {
      {"mcp__varnel__varnel_run", std::nullopt, ""},
      {"Bash", "remoteSession", ""},
      {"Bash", "remoteFiles", ""},
      {"mcp__varnel__varnel_run", "shareGate", "공유한 사람의 승인을 기다려요"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.kind.value_or("-"));
    const wire::WirePermission card = fullCard(c.tool, c.kind);
    wire::WireSessionDetail owner{.id = base::Uuid::random(), .permissions = {card}};
    // The role is Write on purpose: a reader's cards are all owner-only, which would hide whether
    // the card itself caused the mark.
    const wire::WirePermission seen =
        guestDetail(owner, WireShareRole::Write).permissions.at(0);
    EXPECT_EQ((std::tuple{seen.id, seen.agentID, seen.toolName, seen.displayName, seen.kind}),
              (std::tuple{card.id, card.agentID, card.toolName, card.displayName, card.kind}));
    EXPECT_EQ(seen.title, c.title);
    // The structured title goes with the plain one: present for the share gate, absent for the
    // other three, although the owner's card had one.
    EXPECT_EQ(seen.titleText.has_value(), !c.title.empty());
    EXPECT_EQ((std::tuple{seen.command, seen.questions, seen.detail, seen.answerableQuestion}),
              (std::tuple{std::optional<std::string>(), std::optional<std::vector<wire::WireQuestion>>(),
                          std::optional<std::string>(), false}));
    // The owner's input named a machine, so an empty object proves it was not copied.
    EXPECT_EQ(seen.input, base::WireJSON::object());
    EXPECT_EQ(seen.ownerOnly, true);
    // Who asked and for which tool stay; the other PC and what would run there go.
    ASSERT_TRUE(seen.shareGate);
    EXPECT_EQ(*seen.shareGate, (wire::WireShareGate{.tool = c.tool, .requestedBy = "손님"}));
  }
}

TEST(GuestViews, AGuestsCardsByRole) {
  // Neither this tool name nor the missing kind marks the card as one of the node's own, so it
  // takes the lighter cut and its command, input and questions must survive.
  wire::WirePermission edit = fullCard("Write");
  edit.shareGate.reset();
  edit.plan = wire::WirePlan{.text = "# 계획", .path = "/home/me/.claude/plans/a.md"};
  wire::WirePermission prompt{.id = base::Uuid::random(),
                              .toolName = std::string(wire::WirePermission::terminalPromptTool),
                              .questions = std::vector<wire::WireQuestion>{
                                  {.question = "Do you want to proceed?",
                                   .options = {{.label = "Yes"},
                                               {.label = "Yes, and don't ask again for npm test"},
                                               {.label = "Yes, allow all edits during this session"},
                                               {.label = "No"}}}}};
  const wire::WireSessionDetail owner{
      .id = base::Uuid::random(), .permissions = {edit, prompt}, .changes = {"src/a.c"},
      .remoteChildren = std::vector<wire::WireRemoteChild>{{}}, .viewers = 2,
      .suggestion = "테스트 돌려줘"};
  // An unset ownerOnly is expected for the writer, not false, because guestDetail leaves the field
  // alone when the guest may answer.
  const struct {
    std::optional<WireShareRole> role;
    std::optional<bool> ownerOnly;
  } cases[] = {{WireShareRole::Write, std::nullopt},
               {WireShareRole::Read, true},
               {std::nullopt, true}};
  for (const auto& c : cases) {
    // A missing role is traced as -1 to tell it apart from the enum's values.
    SCOPED_TRACE(c.role ? static_cast<int>(*c.role) : -1);
    const wire::WireSessionDetail seen = guestDetail(owner, c.role);
    ASSERT_EQ(seen.permissions.size(), 2u);
    // The edit stays as it is but for the plan file's path.
    wire::WirePermission expected = edit;
    expected.plan->path.reset();
    expected.ownerOnly = c.ownerOnly;
    // Whole cards are compared, so any further field the cut changed would fail here.
    EXPECT_EQ(seen.permissions[0], expected);
    // The terminal prompt loses the choices that would grant more than this one request.
    std::vector<std::string> labels;
    for (const auto& option : seen.permissions[1].questions->at(0).options) labels.push_back(option.label);
    // Four choices go in and two come out: the two longer "Yes" answers reach beyond this request,
    // and the remaining order is kept.
    EXPECT_EQ(labels, (std::vector<std::string>{"Yes", "No"}));
    EXPECT_EQ(seen.permissions[1].ownerOnly, c.ownerOnly);
    EXPECT_TRUE(seen.changes.empty());
    EXPECT_EQ(seen.remoteChildren, std::nullopt);
    EXPECT_EQ(seen.viewers, std::nullopt);
    // The suggestion stands for the fields guestDetail does not touch, which pass through by the
    // full copy.
    EXPECT_EQ(seen.suggestion, owner.suggestion);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
