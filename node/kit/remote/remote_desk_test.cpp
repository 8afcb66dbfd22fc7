// The remote desk over a real sessions hub: the dispatcher and the tool lists, the approval
// cards and their answers, the one-second step, a calling session's end, and the listing's
// probes run at the same time on a manual clock.
#include "node/kit/remote/remote_desk.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/async/blocking.h"
#include "base/async/manual_executor.h"
#include "base/async/sleep.h"
#include "base/async/spawn.h"
#include "base/testing/temp_folder.h"
#include "node/core/launch/varnel_tool.h"
#include "node/kit/mcp/mcp_catalogue.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::WireJSON;
using wire::WireNet;
using ChildState = RemoteChild::State;
using Decision = wire::ClientMessage::Decision;

// The system is fixed to "Linux", so the hint test can expect "(Linux)" after each name, with ",
// offline" added when online is false.
WireNet::Machine listed(std::string id, std::string name, bool online) {
  WireNet::Machine m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.os = "Linux";
  m.online = online;
  return m;
}

// What the desk told the node to publish, by calling session.
struct Published {
  // Each notification appends an entry, so repeats and their order stay visible. A test can
  // compare the whole vector to prove that exactly one change was published.
  std::vector<base::Uuid> cards;
  std::vector<base::Uuid> children;
};

class RemoteDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hub has to exist first: makeDesk dereferences sessions.hub to fill the desk's services.
    sessions.make();
    desk = makeDesk(sessions.executor);
  }
  void TearDown() override {
    // The desk works on *sessions.hub, so its share is dropped in the callback given to the hub's
    // teardown, not left for the fixture's destructor.
    sessions.end([&] { desk.reset(); });
  }

  // The executor is the only thing that varies between desks. Network and Marks keep a reference
  // to the fixture, so a desk must not outlive it.
  std::shared_ptr<RemoteDesk> makeDesk(base::Executor& executor) {
    return RemoteDesk::create(RemoteDesk::Services{.executor = executor,
                                                   .clock = clock,
                                                   .sessions = *sessions.hub,
                                                   .network = std::make_shared<Network>(*this),
                                                   .here = std::make_shared<Here>(),
                                                   .environment = {{"HOME", "/home/me"}},
                                                   .marks = std::make_shared<Marks>(*this)});
  }

  // The record `net`; every probe through fakeProbe.
  class Network final : public RemoteDesk::Network {
   public:
    explicit Network(RemoteDeskTest& test) : test_(test) {}
    // Copies net at the moment of the call, so a test may fill in the record after the desk has
    // been built.
    wire::WireNet record() const override { return test_.net; }
    base::Task<PeerProbe> probe(std::string machine, double timeout) override {
      // The coroutine gets the fixture's address and its own copy of the id, nothing of this
      // Network object, so a probe still asleep does not depend on the object that started it.
      return fakeProbe(&test_, std::move(machine), timeout);
    }

   private:
    RemoteDeskTest& test_;
  };
  class Here final : public RemoteDesk::Here {
   public:
    std::string nodeName() const override { return "책상 PC"; }
  };
  // What the desk told the node to publish, in `published`.
  class Marks final : public RemoteDesk::Marks {
   public:
    explicit Marks(RemoteDeskTest& test) : test_(test) {}
    void cardsChanged(const base::Uuid& caller) override { test_.published.cards.push_back(caller); }
    void childrenChanged(const base::Uuid& caller) override { test_.published.children.push_back(caller); }

   private:
    RemoteDeskTest& test_;
  };

  // Answers after the delay named for the machine (on the desk's clock); a machine with no
  // delay named never answers.
  static base::Task<PeerProbe> fakeProbe(RemoteDeskTest* test, std::string machine, double timeout) {
    // Recorded before the first suspension, so a test can see which probes were started while none
    // of them has answered yet.
    test->timeouts.push_back(timeout);
    const auto delay = test->delays.find(machine);
    // An hour stands for "never", being far beyond the 8 s limit. The delay is read out before the
    // sleep, so a test may change delays while a probe is asleep without leaving it a stale
    // iterator.
    const auto wait = delay == test->delays.end() ? std::chrono::hours(1) : delay->second;
    co_await base::sleepFor(std::chrono::duration_cast<base::Clock::Duration>(wait));
    wire::WireHello hello;
    // The name differs from the one in the network record, so a test can tell which source the
    // listing used: "c의 노드" comes from an answered probe, "C" from the record.
    hello.name = machine + "의 노드";
    hello.features = std::vector<std::string>{"remoteRun"};
    co_return PeerProbe{hello, std::nullopt, std::nullopt, std::nullopt};
  }

  // Puts a card straight into the hub's approvals, with no tool call behind it and its decision
  // unset. The returned pointer shares the hub's object, so a test sees the decision change and
  // can still read the card after the hub has dropped it.
  std::shared_ptr<RemoteApproval> approval(const base::Uuid& caller, std::string machineName) {
    auto made = std::make_shared<RemoteApproval>();
    made->id = base::Uuid::random();
    made->caller = caller;
    made->request.machine = "100.64.0.2";
    made->request.machineName = std::move(machineName);
    made->request.folder = "/home/b/p";
    made->request.task = "빌드를 고쳐 줘";
    desk->hub().approvals.emplace(made->id, made);
    return made;
  }

  // Puts a child straight into the hub in the given state, with a random session id. doneAt also
  // sets the last wait, whatever the state, so a Done child starts with both of its times equal;
  // tests then adjust the fields that matter to them.
  std::shared_ptr<RemoteChild> child(const base::Uuid& caller, ChildState state, double doneAt) {
    auto made = std::make_shared<RemoteChild>();
    made->id = base::Uuid::random();
    made->caller = caller;
    made->machine = "100.64.0.2";
    made->machineName = "B";
    made->state = state;
    made->startedAt = at(0);
    made->lastWaited = at(doneAt);
    // Only a Done child has a finishing time; a Working or Opening one leaves doneSince unset.
    if (state == ChildState::Done) made->turn.doneSince = at(doneAt);
    made->session = base::Uuid::random();
    desk->hub().children.emplace(made->id, made);
    return made;
  }

  // Test times are offsets from one fixed moment: at(300) is 1,000,300 s and lies exactly 300 s
  // after at(0). These dates are passed in by hand and do not follow the manual clock.
  static base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1'000'000 + seconds); }

  // Runs the work on the hub's executor and blocks the test thread until its result is there. It
  // takes a callable, or the result of a hub call such as addWorkspace.
  template <class F>
  auto onDesk(F&& f) {
    return base::blocking(sessions.executor, std::forward<F>(f));
  }

  test_support::TempFolder folder{"varnel-remote"};
  base::ManualClock clock;
  // Declared after folder and clock because its initializer uses both; members are built in
  // declaration order. PATH names a directory that should not exist, so programs installed on the
  // test machine are not found through it.
  testing::TestHub sessions{clock, folder.path(), {{"HOME", "/home/me"}, {"PATH", "/nonexistent"}}};
  std::shared_ptr<RemoteDesk> desk;
  WireNet net;
  // Keyed by machine id, not by display name.
  std::map<std::string, std::chrono::milliseconds> delays;
  std::vector<double> timeouts;
  Published published;
};

TEST_F(RemoteDeskTest, ToolsAreFoundByTheirExactNameOnly) {
  const base::Uuid caller = base::Uuid::random();
  // Every call passes an empty argument object. That is why the transfer tool's answer has nothing
  // between "session " and the full stop: the handle it prints is empty.
  const auto call = [&](std::string name) {
    return base::blocking(sessions.executor, desk->runVarnelTool(name, WireJSON::object(), caller, [] { return false; }));
  };
  // net has no machines here, yet the listing succeeds and still has an entry for this PC.
  const MCPServer::CallResult listed = call("varnel_list_machines");
  EXPECT_FALSE(listed.isError);
  EXPECT_NE(listed.text.find("\"thisPC\":true"), std::string::npos) << listed.text;
  EXPECT_EQ(call("VARNEL_LIST_MACHINES"), (MCPServer::CallResult{"Unknown tool VARNEL_LIST_MACHINES", true}));
  // The name is not trimmed, and the answer repeats it with its trailing space.
  EXPECT_EQ(call("varnel_list_machines "), (MCPServer::CallResult{"Unknown tool varnel_list_machines ", true}));
  // A transfer tool names no session of this caller: the handle text, never "Unknown tool".
  EXPECT_EQ(call("varnel_send_files"),
            (MCPServer::CallResult{"Unknown session . Use the handle returned by varnel_open_session.", true}));
}

TEST_F(RemoteDeskTest, EveryOfferedToolHasARowAndEveryRowIsOffered) {
  std::vector<std::string> rows;
  for (const RemoteDesk::ToolRow& row : RemoteDesk::toolRows()) rows.emplace_back(row.name);
  std::vector<std::string> offered;
  for (const MCPServer::Tool& tool : MCPServer::tools(true)) offered.push_back(tool.name);
  // Whole vectors are compared, so a new tool needs both its row and its offer, at the same
  // position in each.
  EXPECT_EQ(rows, offered);
  // Rows keep the catalogue's order.
  std::vector<std::string> inOrder;
  // Catalogue names without a row are skipped, so the catalogue may hold more than the desk
  // offers. A row missing from the catalogue makes inOrder shorter than rows, and the comparison
  // fails.
  for (std::string_view name : core::VarnelTool::kAll)
    if (std::find(rows.begin(), rows.end(), name) != rows.end()) inOrder.emplace_back(name);
  EXPECT_EQ(rows, inOrder);
}

TEST_F(RemoteDeskTest, ToolListsPerSession) {
  const fs::path project = folder.path() / "project";
  fs::create_directories(project);
  auto added = onDesk(sessions.hub->addWorkspace(project.string(), std::nullopt));
  // addWorkspace answers with an error text, so an empty optional is success.
  ASSERT_FALSE(added) << *added;
  // Adding the workspace is relied on to host a session; its id is the first key of the hosts.
  const base::Uuid own = onDesk([&] { return sessions.hub->hosts().begin()->first; });

  // A session another PC opened, imported into the same workspace.
  core::WorkspaceList imported = onDesk([&] { return sessions.hub->list(); });
  const base::Uuid delegated = base::Uuid::random();
  // The session is added to a copy of the current list, which is then imported whole, so the PC's
  // own session stays in the list beside it. The origin at the end is what marks it as opened from
  // another PC.
  imported.workspaces.front().sessions.push_back(core::WorkspaceSession{
      delegated, base::Uuid::random(), std::nullopt, false, std::nullopt, std::nullopt,
      core::SessionOrigin{.node = base::Uuid::random(), .machineName = "노트북", .session = base::Uuid::random()}});
  onDesk([&] { sessions.hub->importWorkspaces(imported); });

  // Keeps "no tool list at all" (nullopt) apart from a list that is empty; the last checks of this
  // test depend on the difference.
  const auto names = [&](const base::Uuid& id) -> std::optional<std::vector<std::string>> {
    auto tools = onDesk([&] { return desk->mcpTools(id); });
    if (!tools) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& tool : *tools) out.push_back(tool.name);
    return out;
  };
  std::vector<std::string> all;
  for (const auto& tool : MCPServer::tools(true)) all.push_back(tool.name);
  EXPECT_EQ(names(own), all);
  // Confirms that the imported session is listed, has its origin and is hosted. Without this, a
  // shorter list could not be put down to the origin alone.
  ASSERT_TRUE(onDesk([&] {
    auto entry = sessions.hub->list().session(delegated);
    return entry && entry->openedBy && sessions.hub->host(delegated) != nullptr;
  }));
  const auto smaller = names(delegated);
  ASSERT_TRUE(smaller.has_value());
  // This is an upper bound: no tool outside these five may reach a session that another PC opened.
  for (const std::string& name : *smaller)
    EXPECT_TRUE(name == "varnel_list_machines" || name == "varnel_wait" || name == "varnel_send" ||
                name == "varnel_read" || name == "varnel_close")
        << name;
  EXPECT_EQ(names(base::Uuid::random()), std::nullopt);  // not listed
  onDesk([&] { sessions.hub->stopSession(own); });
  EXPECT_EQ(names(own), std::nullopt);  // listed, no longer hosted
}

// The hint goes into the agent's command line: a byte of it that is not this PC's text (a
// dangling view of a dropped string) is a garbled prompt and an argument that is no UTF-8.
TEST_F(RemoteDeskTest, TheHintNamesThisPCAndItsSystem) {
  const fs::path project = folder.path() / "project";
  fs::create_directories(project);
  auto added = onDesk(sessions.hub->addWorkspace(project.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  net.phase = WireNet::Phase::Joined;
  // net.id stays unset in this test, and the expected text names the first machine among the other
  // PCs even though it bears this PC's name.
  net.machines = {listed("100.64.0.1", "책상 PC", true), listed("100.64.0.2", "B", false)};
  const std::optional<std::string> hint = onDesk([&]() -> std::optional<std::string> {
    const auto& workspaces = sessions.hub->list().workspaces;
    return desk->remoteHint(workspaces.front().sessions.front());
  });
  ASSERT_TRUE(hint.has_value());
  // Only the beginning is fixed, up to the semicolon after the machines; the wording that follows
  // can change without breaking this test.
  EXPECT_TRUE(hint->starts_with("Varnel Code: this Claude Code session runs on the PC \"책상 PC\" (Linux). The "
                                "user's other PCs on Varnel: \"책상 PC\" (Linux), \"B\" (Linux, offline); "))
      << *hint;
}

TEST_F(RemoteDeskTest, ApprovalCardsInTheirIdsOrderAnsweredOnceByTheirSession) {
  const base::Uuid caller = base::Uuid::random();
  const base::Uuid other = base::Uuid::random();
  auto first = approval(caller, "B");
  auto second = approval(caller, "C");
  approval(other, "D");
  const auto cards = desk->remoteApprovalCards(caller);
  ASSERT_EQ(cards.size(), 2u);
  // Ids are random, so the order of the cards is unrelated to the order of creation. The next step
  // therefore looks for the first card by id instead of assuming its index.
  EXPECT_LT(cards[0].id.text(), cards[1].id.text());
  const wire::WirePermission& card = cards[0].id == first->id ? cards[0] : cards[1];
  EXPECT_EQ(card.title, "B에 새 세션을 열까요?");
  EXPECT_EQ(card.displayName, "다른 PC 세션");
  EXPECT_EQ(card.kind, "remoteSession");
  EXPECT_EQ(card.toolName, "remoteSession");
  EXPECT_EQ(card.detail, "폴더 /home/b/p\n할 일 빌드를 고쳐 줘");
  EXPECT_EQ(card.remote, first->request);
  EXPECT_TRUE(card.isRemoteSession());
  EXPECT_EQ(card.agentID, std::nullopt);
  EXPECT_EQ(card.ownerOnly, std::nullopt);

  // A card answered in another session is not taken.
  EXPECT_FALSE(desk->answerRemoteCard(first->id, other, Decision{Decision::Allow{}}));
  EXPECT_FALSE(desk->answerRemoteCard(base::Uuid::random(), caller, Decision{Decision::Allow{}}));
  EXPECT_EQ(first->decision, std::nullopt);

  EXPECT_TRUE(desk->answerRemoteCard(first->id, caller, Decision{Decision::Allow{}}));
  EXPECT_EQ(first->decision, true);
  // One entry after three attempts: the two refused answers published nothing.
  EXPECT_EQ(published.cards, std::vector<base::Uuid>{caller});
  // A late Deny is refused and must not turn the earlier true into false.
  EXPECT_FALSE(desk->answerRemoteCard(first->id, caller, Decision{Decision::Deny{}}));  // answered already
  EXPECT_EQ(first->decision, true);
  // The answered card has left the list, and only the second one is still open.
  ASSERT_EQ(desk->remoteApprovalCards(caller).size(), 1u);

  // Every answer but allow declines.
  const std::vector<Decision> declines = {Decision{Decision::Deny{}}, Decision{Decision::Terminal{}},
                                          Decision{Decision::Answers{{{"q", "a"}}}},
                                          Decision{Decision::KeepPlanning{}}};
  for (const Decision& decision : declines) {
    auto asked = approval(caller, "E");
    EXPECT_TRUE(desk->answerRemoteCard(asked->id, caller, decision));
    EXPECT_EQ(asked->decision, false);
  }
  // The second card stayed open through the loop above. Once it is answered the list is empty,
  // which also shows that the declined cards did not linger.
  EXPECT_TRUE(desk->answerRemoteCard(second->id, caller, Decision{Decision::Deny{}}));
  EXPECT_TRUE(desk->remoteApprovalCards(caller).empty());
}

TEST_F(RemoteDeskTest, TheTickClosesFinishedChildrenNobodyCollects) {
  const base::Uuid caller = base::Uuid::random();
  auto unclaimed = child(caller, ChildState::Done, 0);
  // A child with unclaimedSince set falls under the short limit of 300 s; one without it, like
  // idle below, gets the long limit of 1800 s.
  unclaimed->unclaimedSince = at(0);
  auto viewedLater = child(caller, ChildState::Done, 0);
  viewedLater->unclaimedSince = at(0);
  // A later view moves the start of the short limit: 100 + 300 makes this one due at 400, not at
  // 300.
  viewedLater->lastViewed = at(100);
  auto withMemo = child(caller, ChildState::Done, 0);
  withMemo->unclaimedSince = at(0);
  // It would be due at 300 like the first child, so its survival to the end is owed to the memo
  // alone.
  withMemo->memos = 1;
  auto idle = child(caller, ChildState::Done, 0);
  auto waitedOn = child(caller, ChildState::Done, 0);
  // A parked waiter holds the child open past the 1800 s that closes idle.
  waitedOn->waiters = 1;
  auto working = child(caller, ChildState::Working, 0);

  // The limit is inclusive: 299 s leaves the child Done, 300 s closes it. The same pair of steps
  // is made around 1800 further down.
  desk->tickRemote(at(299));
  EXPECT_EQ(unclaimed->state, ChildState::Done);
  desk->tickRemote(at(300));
  EXPECT_EQ(unclaimed->state, ChildState::Closed);
  EXPECT_EQ(unclaimed->reason, "끝난 뒤 받는 곳이 없어 자동으로 닫았어요");
  EXPECT_EQ(viewedLater->state, ChildState::Done);  // 300 s from its last view
  desk->tickRemote(at(400));
  EXPECT_EQ(viewedLater->state, ChildState::Closed);

  desk->tickRemote(at(1799));
  EXPECT_EQ(idle->state, ChildState::Done);
  desk->tickRemote(at(1800));
  EXPECT_EQ(idle->state, ChildState::Closed);
  EXPECT_EQ(idle->reason, "오래 쉬어 자동으로 닫았어요");
  // Far beyond both limits, so the children still open are exempt and not merely early.
  desk->tickRemote(at(100000));
  EXPECT_EQ(withMemo->state, ChildState::Done);
  EXPECT_EQ(waitedOn->state, ChildState::Done);
  EXPECT_EQ(working->state, ChildState::Working);
  EXPECT_FALSE(published.children.empty());
}

TEST_F(RemoteDeskTest, ACallerThatEndsTakesItsRemoteWorkWithIt) {
  const base::Uuid caller = base::Uuid::random();
  auto card = approval(caller, "B");
  auto waiting = child(caller, ChildState::Opening, 0);
  // An opening child still waiting for the user has no session yet, only the id of its card. That
  // link is how the card goes away together with the child.
  waiting->session.reset();
  waiting->approval = card->id;
  auto plain = child(caller, ChildState::Working, 0);
  auto kept = child(caller, ChildState::Done, 0);
  kept->memos = 2;
  // No child refers to this card. It is expected to be answered with false, while the linked card
  // is removed from the approvals.
  auto declinedLater = approval(caller, "C");
  const base::Uuid stranger = base::Uuid::random();
  auto strangers = child(stranger, ChildState::Working, 0);

  // With Stays, ended children change state but keep their entries, and a child with memos is left
  // as it is. Gone, further down, closes that one too and removes the caller's entries.
  desk->remoteCallerEnded(caller, RemoteDesk::Hosting::Stays);
  EXPECT_EQ(waiting->state, ChildState::Failed);
  EXPECT_TRUE(waiting->withdrawn);
  EXPECT_EQ(waiting->toolError, "This session closed before the user answered.");
  EXPECT_FALSE(desk->hub().approvals.contains(card->id));  // its card is gone
  EXPECT_EQ(plain->state, ChildState::Closed);
  EXPECT_EQ(plain->reason, "부른 세션이 끝나 닫았어요");
  EXPECT_EQ(kept->state, ChildState::Done);  // memos there: left running, still listed
  EXPECT_EQ(declinedLater->decision, false);
  EXPECT_EQ(strangers->state, ChildState::Working);
  // Three children of the caller and the stranger's one: ending them has not yet taken them out of
  // the hub.
  EXPECT_EQ(desk->hub().children.size(), 4u);

  desk->remoteCallerEnded(caller, RemoteDesk::Hosting::Gone);
  EXPECT_EQ(kept->state, ChildState::Closed);
  EXPECT_EQ(kept->reason, "부른 세션이 끝나 따라 읽기를 그만뒀어요");
  // Only the stranger's child is left. The caller's children can still be read here because the
  // test holds its own shares of them.
  EXPECT_EQ(desk->hub().children.size(), 1u);
  EXPECT_TRUE(desk->hub().children.contains(strangers->id));
}

TEST_F(RemoteDeskTest, EndedChildrenBeyondTheKeptNumberLeaveTheHub) {
  const base::Uuid caller = base::Uuid::random();
  // Lowered so that four children are enough to go over the limit.
  desk->hub().timing.keepClosed = 2;
  std::vector<std::shared_ptr<RemoteChild>> made;
  for (int i = 0; i < 4; ++i) made.push_back(child(caller, ChildState::Working, 0));
  // One waited on is not pruned while its wait is parked.
  made[0]->waiters = 1;
  for (int i = 0; i < 4; ++i) {
    // Moving the clock before each close sets the ends one second apart, so "newest" is
    // unambiguous: children 2 and 3 stay, child 0 is held by its waiter, and child 1 is the one to
    // leave.
    clock.advance(std::chrono::seconds(1));
    desk->markClosed(*made[i], "닫음");
  }
  // The newest two ended ones stay, and the one a wait still holds.
  EXPECT_EQ(desk->hub().children.size(), 3u);
  for (int kept : {0, 2, 3}) EXPECT_TRUE(desk->hub().children.contains(made[kept]->id)) << kept;
}

// The listing on a manual clock: its probes run at the same time, so it ends with the
// slowest one, and one that never answers is cut off at 8 s.
TEST_F(RemoteDeskTest, MachinesAreProbedAtTheSameTimeWithinTheTimeLimit) {
  // Nothing on this executor runs until the test drives it, and time moves only through advance,
  // so the moment the listing ends can be bracketed to within 200 ms.
  base::ManualExecutor manual(clock);
  auto listing = makeDesk(manual);
  net.phase = WireNet::Phase::Joined;
  net.id = "100.64.0.1";
  net.machines = {listed("b", "B", true), listed("c", "C", true), listed("d", "D", true),
                  listed("off", "Off", false), listed("..", "Odd", true)};
  delays = {{"b", std::chrono::seconds(3)}, {"c", std::chrono::seconds(7)}, {"d", std::chrono::seconds(5)}};
  std::optional<MCPServer::CallResult> result;
  base::spawn(manual, "listing", [&]() -> base::Task<void> {
    auto running = listing->runVarnelTool("varnel_list_machines", WireJSON::object(), base::Uuid::random(),
                                          [] { return false; });
    // Assigned only when the whole listing is done, so an empty result means that it is still
    // waiting.
    result = co_await running;
  });
  // Runs everything that is ready without moving time: the probes have started and are all asleep.
  manual.runReady();
  // Neither the offline machine nor one whose id could not stand in a window path is probed.
  EXPECT_EQ(timeouts, (std::vector<double>{8, 8, 8}));
  // At 6.9 s b (3 s) and d (5 s) have answered and c (7 s) has not; the listing gives out no
  // partial result.
  manual.advance(std::chrono::milliseconds(6900));
  EXPECT_FALSE(result.has_value());
  manual.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(result.has_value());  // 7 s: the slowest probe, not the 15 s of their sum
  auto parsed = WireJSON::parse(result->text).releaseValue();
  const WireJSON::Array& machines = *parsed["machines"]->arrayValue();
  // This PC comes first and the five machines of the record follow in their order: b, c and d at 1
  // to 3, the offline one at 4, the odd id at 5.
  ASSERT_EQ(machines.size(), 6u);
  for (std::size_t i = 1; i <= 3; ++i) EXPECT_EQ(machines[i]["commands"]->boolValue(), true);
  EXPECT_EQ(*machines[2]["name"]->stringValue(), "c의 노드");
  // For an offline machine the key is absent altogether, whereas a machine that was probed too
  // late carries it as false.
  EXPECT_EQ(machines[4]["commands"], nullptr);

  // A machine that never answers reads late at 8 s; the others are not held up by it.
  delays.erase("c");
  result.reset();
  base::spawn(manual, "listing", [&]() -> base::Task<void> {
    auto running = listing->runVarnelTool("varnel_list_machines", WireJSON::object(), base::Uuid::random(),
                                          [] { return false; });
    result = co_await running;
  });
  manual.runReady();
  // Delays count from the start of this second listing: 7.9 s is just short of the limit, and the
  // next 0.2 s crosses it.
  manual.advance(std::chrono::milliseconds(7900));
  EXPECT_FALSE(result.has_value());
  manual.advance(std::chrono::milliseconds(200));
  ASSERT_TRUE(result.has_value());
  // This replaces the value that `machines` refers into, so the array must be fetched again
  // through parsed from here on.
  parsed = WireJSON::parse(result->text).releaseValue();
  const WireJSON& late = (*parsed["machines"]->arrayValue())[2];
  // With no answer to take a name from, the name in the network record is used.
  EXPECT_EQ(*late["name"]->stringValue(), "C");
  EXPECT_EQ(*late["problem"]->stringValue(), PeerProbe::kLate);
  EXPECT_EQ(late["commands"]->boolValue(), false);
  EXPECT_EQ((*parsed["machines"]->arrayValue())[1]["commands"]->boolValue(), true);
  listing.reset();
}


// Every desk call is queued without a share of the desk: its hop onto the executor was posted
// when the desk went (the node stopping). Each answers alone, touching nothing of the desk.
TEST_F(RemoteDeskTest, CallsQueuedWhenTheDeskGoesAnswerAlone) {
  using Operation = std::function<base::Task<MCPServer::CallResult>(RemoteDesk&)>;
  // start makes the call on a desk that is still alive; text is what the call must answer once
  // that desk is gone. Every one of these answers is also flagged as an error.
  struct Case {
    std::string name;
    Operation start;
    std::string text;
  };
  const base::Uuid caller = base::Uuid::random();
  const WireJSON none = WireJSON::object();
  const std::string stopping = "Varnel Code on this PC is stopping; the session was not followed further.";
  std::vector<Case> cases = {
      {"open", [&](RemoteDesk& d) { return d.varnelOpen(none, caller, {}); }, stopping},
      {"wait", [&](RemoteDesk& d) { return d.varnelWait(none, caller, {}); }, stopping},
      {"list", [&](RemoteDesk& d) { return d.varnelListMachines(caller); }, "Cancelled."},
      {"run", [&](RemoteDesk& d) { return d.runs().varnelRun(none, caller, {}); }, std::string(RemoteRuns::kGone)},
      {"put", [&](RemoteDesk& d) { return d.copies().varnelPutFiles(none, caller, {}); },
       std::string(RemoteCopies::kGone)},
  };
  // Through the dispatcher even a name that has a row must answer "Unknown tool" once the desk is
  // gone. The name is captured as its own string because the stored callable runs long after this
  // loop.
  for (const RemoteDesk::ToolRow& row : RemoteDesk::toolRows())
    cases.push_back({std::string(row.name),
                     [&, name = std::string(row.name)](RemoteDesk& d) {
                       return d.runVarnelTool(name, none, caller, [] { return false; });
                     },
                     "Unknown tool " + std::string(row.name)});

  base::ManualExecutor manual(clock);
  auto queued = makeDesk(manual);
  // Sized in advance, so each coroutine can write to its own slot by index and the vector never
  // reallocates beneath them.
  std::vector<std::optional<MCPServer::CallResult>> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    base::spawn(manual, "queued call", [&, i]() -> base::Task<void> {
      auto running = cases[i].start(*queued);
      results[i] = co_await running;
    });
  // Each root starts and posts its hop; the desk goes before any hop runs.
  for (std::size_t i = 0; i < cases.size(); ++i) ASSERT_TRUE(manual.runOne());
  queued.reset();
  manual.runReady();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A call must finish with an answer even though its desk is gone; an empty slot would mean
    // that it was left hanging.
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(*results[i], (MCPServer::CallResult{cases[i].text, true}));
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
