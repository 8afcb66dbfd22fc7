#include "node/kit/received/received_desk.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "node/kit/client/recording_socket_testing.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Kind = AccountFailure::Kind;
template <class T>
using Outcome = ReceivedDesk::Outcome<T>;

std::string nodeNo(int n) { return "BBBBBBBB-0000-4000-8000-00000000000" + std::to_string(n); }
std::string shareNo(int n) { return "AAAAAAAA-0000-4000-8000-00000000000" + std::to_string(n); }
base::Uuid sessionNo(int n) { return *base::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n)); }

ReceivedRow row(int n, wire::WireShareState state = wire::WireShareState::Active) {
  return ReceivedRow{.id = shareNo(n),
                     .owner = "Owner",
                     .node = nodeNo(n),
                     .machine = "pc",
                     .session = sessionNo(n),
                     .title = "t",
                     .role = wire::WireShareRole::Read,
                     .state = state};
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The hosted service and the network helper as the desk sees them: answers set by the test,
// every call counted. Runs on the node's executor.
struct World {
  ReceivedDesk::Account account{.email = "Me@Example.com", .remembered = true};
  std::optional<std::string> signIn = "me@example.com";
  std::optional<std::int64_t> generation = 1;
  Outcome<std::vector<ReceivedRow>> list = std::vector<ReceivedRow>{};
  Outcome<std::vector<SharePass>> passes = std::vector<SharePass>{};
  Outcome<std::monostate> leave = std::monostate{};
  std::optional<std::string> key = "key-1";
  bool helperTakes = true;
  // What the share client holds: the pass texts last handed to it successfully.
  std::vector<std::string> helperHolds;
  std::vector<std::vector<std::string>> handed;  // every PUT, taken or not
  int lists = 0, passFetches = 0, windowAsks = 0;
  std::vector<std::string> left;
  bool holdList = false;  // the list call waits until released
  std::int64_t passExp = 0;  // the expiry the helper reports for every pass it holds
  base::Waiters<int> release;

  std::vector<SharedNodeStatus> statuses() const {
    std::vector<SharedNodeStatus> out;
    for (const std::string& pass : helperHolds)
      out.push_back({.node = pass.substr(5), .owner = "o", .online = true, .exp = passExp});
    return out;
  }
};

base::Task<void> runNow(std::function<void()> work) {
  work();
  co_return;
}

class ReceivedDeskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReceivedDesk::Net net{
        .account = [this] { return world.account; },
        .signInEmail = [this]() -> base::Task<std::optional<std::string>> { co_return world.signIn; },
        .windowGeneration = [this] { return world.generation; },
        .receivedShares = [this]() -> base::Task<Outcome<std::vector<ReceivedRow>>> {
          ++world.lists;
          while (world.holdList) co_await world.release.wait(0, clock.steadyNow() + 24h);
          co_return world.list;
        },
        .sharePasses = [this](std::string key) -> base::Task<Outcome<std::vector<SharePass>>> {
          ++world.passFetches;
          EXPECT_EQ(key, "key-1");
          co_return world.passes;
        },
        .leaveReceived = [this](std::string id) -> base::Task<Outcome<std::monostate>> {
          world.left.push_back(id);
          co_return world.leave;
        },
        .shareWindowKey = [this]() -> base::Task<std::optional<std::string>> { co_return world.key; },
        .setSharePasses = [this](std::vector<std::string> passes)
            -> base::Task<std::optional<std::vector<SharedNodeStatus>>> {
          world.handed.push_back(passes);
          if (!world.helperTakes) co_return std::nullopt;
          world.helperHolds = passes;
          co_return world.statuses();
        },
        .shareWindow = [this]() -> base::Task<std::optional<ShareWindow>> {
          ++world.windowAsks;
          co_return ShareWindow{.key = "key-1", .shares = world.statuses()};
        }};
    desk = ReceivedDesk::create({.executor = executor,
                                 .clock = clock,
                                 .log = {[this](platform::LogLevel, const std::string& line) {
                                   const std::lock_guard lock(linesLock);
                                   lines.push_back(line);
                                 }},
                                 .net = std::move(net),
                                 .muted = [this](const base::Uuid& s) { return mutedSessions.contains(s); },
                                 .watched = [this] { return watched; },
                                 .publish = [this] { ++publishes; }});
  }
  void TearDown() override {
    onNode([this] {
      if (desk) desk->stop();
    });
    world.holdList = false;
    world.release.notify(0);
  }

  void onNode(std::function<void()> work) { base::blocking(executor, runNow(std::move(work))); }
  // One tick, then waits (with a deadline) for the refresh it may have started.
  void tick() {
    onNode([this] { desk->tick(); });
    settle();
  }
  void settle() { ASSERT_TRUE(base::blocking(executor, desk->settled(clock.steadyNow() + 60s))); }
  ReceivedShares store() {
    ReceivedShares out;
    onNode([&] { out = desk->store(); });
    return out;
  }
  std::size_t linesWith(std::string_view text) {
    const std::lock_guard lock(linesLock);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  void passFor(std::vector<int> owners) {
    std::vector<SharePass> passes;
    for (int n : owners) passes.push_back({.node = nodeNo(n), .cert = "cert-" + lower(nodeNo(n))});
    world.passes = passes;
  }
  std::shared_ptr<ClientConnection> client(ClientOrigin origin = {}) {
    auto socket = std::make_shared<testing::RecordingSocket>();
    sockets.push_back(socket);
    return ClientConnection::create(socket, std::move(origin), clock);
  }

  base::ManualClock clock;
  base::SerialExecutor executor{"received-desk-test", clock};
  World world;
  bool watched = false;
  std::set<base::Uuid> mutedSessions;
  int publishes = 0;
  std::mutex linesLock;
  std::vector<std::string> lines;
  std::vector<std::shared_ptr<testing::RecordingSocket>> sockets;
  std::shared_ptr<ReceivedDesk> desk;
};

TEST_F(ReceivedDeskTest, RefreshesEverySixtySecondsWhileWatchedAndHalfHourlyOtherwise) {
  tick();
  EXPECT_EQ(world.lists, 1);
  for (bool watching : {true, false}) {
    SCOPED_TRACE(watching ? "watched" : "idle");
    watched = watching;
    const auto interval = watching ? 60s : 1800s;
    const int before = world.lists;
    clock.advance(interval - 1s);
    tick();
    EXPECT_EQ(world.lists, before);
    clock.advance(1s);
    tick();
    EXPECT_EQ(world.lists, before + 1);
  }
}

TEST_F(ReceivedDeskTest, IdleRequestsStayAtTheirRates) {
  // An hour of ticks, once a second, with one active share and passes held.
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  for (bool watching : {true, false}) {
    SCOPED_TRACE(watching ? "watched" : "idle");
    watched = watching;
    tick();
    const int lists = world.lists, fetches = world.passFetches;
    for (int second = 0; second < 3600; ++second) {
      clock.advance(1s);
      tick();
    }
    EXPECT_EQ(world.lists - lists, watching ? 60 : 2);
    EXPECT_EQ(world.passFetches - fetches, 0);  // renewed only after 6 hours
  }
}

TEST_F(ReceivedDeskTest, PassesGoToTheHelperAndAreRenewedOnANewWindowGeneration) {
  world.list = std::vector<ReceivedRow>{row(1), row(2, wire::WireShareState::Paused)};
  passFor({1});
  tick();
  ASSERT_EQ(world.handed.size(), 1u);
  EXPECT_EQ(world.handed[0], (std::vector<std::string>{"cert-" + lower(nodeNo(1))}));
  ReceivedShares held = store();
  EXPECT_EQ(held.passNodes, (std::set<std::string>{lower(nodeNo(1))}));
  EXPECT_EQ(held.wire()->at(0).online, true);
  EXPECT_EQ(held.wire()->at(1).online, false);
  EXPECT_EQ(linesWith("공유받은 세션의 통행증 1개를 기기 네트워크 도우미에 넘겼어요"), 1u);

  // The helper restarted: the next tick hands the same passes over without waiting.
  world.generation = 2;
  world.helperHolds.clear();
  clock.advance(1s);
  tick();
  EXPECT_EQ(world.handed.size(), 2u);
  EXPECT_EQ(world.helperHolds, world.handed[0]);

  // Renewal after six hours.
  watched = true;
  clock.advance(21600s);
  tick();
  EXPECT_EQ(world.passFetches, 3);

  // No active share left while passes are recorded: an empty list, logged with 0.
  world.list = std::vector<ReceivedRow>{row(2, wire::WireShareState::Paused)};
  clock.advance(60s);
  tick();
  EXPECT_EQ(world.handed.back(), std::vector<std::string>{});
  EXPECT_EQ(linesWith("공유받은 세션의 통행증 0개를"), 1u);
  EXPECT_EQ(world.passFetches, 3);
}

TEST_F(ReceivedDeskTest, PassesThatExpireBeforeTheRenewalAreFetchedAtTheFirstRefreshAfterTheirExpiry) {
  watched = true;
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  const auto wallSeconds = [this] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.wallNow().time_since_epoch()).count();
  };
  world.passExp = wallSeconds() + 3600;
  tick();
  ASSERT_EQ(world.passFetches, 1);
  ASSERT_EQ(store().passesExpire, world.passExp);

  // Refreshes before the expiry only ask the helper what is online.
  for (int minute = 1; minute < 60; ++minute) {
    clock.advance(60s);
    tick();
  }
  EXPECT_EQ(world.passFetches, 1);
  EXPECT_LT(wallSeconds(), world.passExp);

  // From the second of the expiry on, the next refresh fetches and hands over new passes.
  world.passExp = wallSeconds() + 2 * 3600;
  clock.advance(60s);
  tick();
  EXPECT_EQ(world.passFetches, 2);
  EXPECT_EQ(world.handed.size(), 2u);
  EXPECT_EQ(store().passesExpire, world.passExp);
  clock.advance(60s);
  tick();
  EXPECT_EQ(world.passFetches, 2);

  // Passes without an expiry wait for the renewal.
  world.passExp = 0;
  clock.advance(2 * 3600s);
  tick();
  EXPECT_EQ(world.passFetches, 3);
  EXPECT_EQ(store().passesExpire, std::nullopt);
  clock.advance(21600s - 60s);
  tick();
  EXPECT_EQ(world.passFetches, 3);
  clock.advance(60s);
  tick();
  EXPECT_EQ(world.passFetches, 4);
}

TEST_F(ReceivedDeskTest, AWindowThatComesUpAfterTheFirstRefreshGetsThePassesAtOnce) {
  // The node's start: the first refresh finds no window yet.
  world.generation.reset();
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  tick();
  EXPECT_TRUE(world.handed.empty());
  EXPECT_FALSE(store().wire()->at(0).online);
  world.generation = 1;
  clock.advance(1s);
  tick();
  ASSERT_EQ(world.handed.size(), 1u);
  EXPECT_TRUE(store().wire()->at(0).online);
  // Nothing more until something is due.
  clock.advance(1s);
  tick();
  EXPECT_EQ(world.handed.size(), 1u);
  EXPECT_EQ(world.lists, 2);
}

TEST_F(ReceivedDeskTest, AFailedCallNeverEmptiesTheHelpersPasses) {
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  watched = true;
  tick();
  const std::vector<std::string> holds = world.helperHolds;
  ASSERT_EQ(holds.size(), 1u);

  struct Case {
    const char* what;
    std::function<void(World&)> fail;
  };
  const Case cases[] = {
      {"list fails", [](World& w) { w.list = AccountFailure{Kind::Network}; }},
      {"list refused once while the sign-in stays", [](World& w) { w.list = AccountFailure{Kind::SignIn}; }},
      {"pass fetch fails for now", [](World& w) { w.passes = AccountFailure{Kind::Unavailable}; }},
      {"pass fetch fails for good", [](World& w) { w.passes = AccountFailure{Kind::Unsupported}; }},
      {"helper does not answer", [](World& w) { w.helperTakes = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World& w = world;
    w.list = std::vector<ReceivedRow>{row(1)};
    passFor({1});
    w.helperTakes = true;
    c.fail(w);
    // A refused pass asks for new passes whatever else is due.
    clock.advance(60s);
    onNode([this] { desk->sharedNodeRefused(nodeNo(1)); });
    settle();
    for (const auto& put : world.handed) EXPECT_FALSE(put.empty());
    EXPECT_EQ(world.helperHolds, holds);
    EXPECT_EQ(store().rows.size(), 1u);
    // The rows stay online as the helper reports them.
    EXPECT_TRUE(store().wire()->at(0).online);
  }
  // Once the service answers again, the next due refresh hands over.
  world.helperTakes = true;
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  const std::size_t puts = world.handed.size();
  clock.advance(60s);
  tick();
  EXPECT_EQ(world.handed.size(), puts + 1);
}

TEST_F(ReceivedDeskTest, SigningOutWithdrawsThePassesAndMarksNoticesSeen) {
  tick();  // the first list: no notices
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  watched = true;
  clock.advance(60s);
  tick();
  ASSERT_EQ(store().notices.size(), 1u);
  EXPECT_EQ(linesWith("새로 공유받은 세션을 알려요 (share/" + lower(shareNo(1)) + ")"), 1u);

  world.account = {.email = std::nullopt, .remembered = false};
  world.signIn.reset();
  clock.advance(1s);
  tick();
  const ReceivedShares cleared = store();
  EXPECT_TRUE(cleared.rows.empty());
  EXPECT_TRUE(cleared.notices.empty());
  EXPECT_TRUE(cleared.seen.contains("share/" + lower(shareNo(1))));
  EXPECT_EQ(world.handed.back(), std::vector<std::string>{});
  EXPECT_TRUE(world.helperHolds.empty());
  // Signed out and cleared: nothing more is asked.
  const int lists = world.lists;
  clock.advance(3600s);
  tick();
  EXPECT_EQ(world.lists, lists);
}

TEST_F(ReceivedDeskTest, TheServiceEndingTheSignInClearsLikeASignOut) {
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  tick();
  world.list = AccountFailure{Kind::SignIn};
  world.signIn.reset();  // the supervisor forgot it
  clock.advance(1800s);
  tick();
  EXPECT_TRUE(store().rows.empty());
  EXPECT_TRUE(world.helperHolds.empty());
}

TEST_F(ReceivedDeskTest, AnotherAccountOrASignInOfAnotherEmail) {
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  tick();
  // The remembered sign-in is another e-mail than the hub shows: nothing changes.
  world.signIn = "other@example.com";
  world.list = std::vector<ReceivedRow>{};
  clock.advance(1800s);
  tick();
  EXPECT_EQ(store().rows.size(), 1u);
  // Both move to the other account: the store is cleared before the new list.
  world.account.email = "other@example.com";
  world.list = std::vector<ReceivedRow>{row(2)};
  passFor({2});
  clock.advance(1s);
  tick();
  const ReceivedShares now = store();
  EXPECT_EQ(now.account, "other@example.com");
  ASSERT_EQ(now.rows.size(), 1u);
  EXPECT_EQ(now.rows[0].id, shareNo(2));
  EXPECT_TRUE(now.notices.empty());  // the first list of this account
}

TEST_F(ReceivedDeskTest, ListFailuresKeepRowsAndAreLoggedOncePerMessage) {
  world.list = std::vector<ReceivedRow>{row(1)};
  tick();
  world.list = AccountFailure{Kind::Network};
  for (int i = 0; i < 2; ++i) {
    clock.advance(1800s);
    tick();
  }
  EXPECT_EQ(store().rows.size(), 1u);
  EXPECT_EQ(linesWith("공유받은 세션 목록을 받지 못했어요. 앞 목록을 둬요: "), 1u);
  EXPECT_EQ(store().failure, AccountFailure{Kind::Network}.message());
}

// The gateway reports a refusal on its own thread: the desk takes it on the actor, and one
// that reaches the actor after the desk went does nothing.
TEST_F(ReceivedDeskTest, RefusalFromAnotherThreadIsTakenOnTheActor) {
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  tick();
  const int fetches = world.passFetches;
  clock.advance(60s);
  desk->sharedNodeRefusedFromAnyThread(nodeNo(1));
  settle();
  EXPECT_EQ(world.passFetches, fetches + 1);

  clock.advance(60s);
  onNode([this] {
    desk->sharedNodeRefusedFromAnyThread(nodeNo(1));
    desk.reset();
  });
  onNode([] {});
  EXPECT_EQ(world.passFetches, fetches + 1);
}

TEST_F(ReceivedDeskTest, RefusedPassesQueueOneRefreshAtMostEveryMinute) {
  world.list = std::vector<ReceivedRow>{row(1)};
  passFor({1});
  tick();
  const int fetches = world.passFetches;
  // A node not in the list: nothing.
  onNode([this] { desk->sharedNodeRefused(nodeNo(7)); });
  settle();
  EXPECT_EQ(world.passFetches, fetches);

  // During a running refresh: a tick starts nothing, a refusal queues exactly one.
  world.holdList = true;
  clock.advance(1800s);
  onNode([this] { desk->tick(); });
  onNode([this] { desk->tick(); });
  onNode([this] { desk->sharedNodeRefused(lower(nodeNo(1))); });
  clock.advance(30s);
  onNode([this] { desk->sharedNodeRefused(nodeNo(1)); });  // 30 s later: no reaction
  world.holdList = false;
  world.release.notify(0);
  settle();
  EXPECT_EQ(world.lists, 3);
  EXPECT_EQ(world.passFetches, fetches + 1);  // the queued one asked for passes
  EXPECT_EQ(linesWith("공유받은 세션으로 가는 길이 통행증을 받지 않았어요"), 1u);
}

TEST_F(ReceivedDeskTest, DirectStateNoticeSeenAndLeave) {
  tick();
  world.list = std::vector<ReceivedRow>{row(1), row(2)};
  passFor({1, 2});
  clock.advance(1800s);
  tick();

  wire::WireState state;
  const wire::WireNotice own{.id = "own", .session = sessionNo(9), .title = "o", .body = "b",
                             .at = clock.wallDate().adding(1)};
  state.notices = std::vector<wire::WireNotice>{own};
  onNode([&] { desk->addTo(state); });
  ASSERT_EQ(state.received->size(), 2u);
  ASSERT_EQ(state.notices->size(), 3u);
  EXPECT_EQ(state.notices->back().id, "own");  // ordered by time

  const std::string notice = "share/" + lower(shareNo(1));
  auto fromPeer = client({.peer = MeshPeer{.id = "p", .name = "other"}});
  auto guest = client({.guest = ShareGuest{.account = "g", .name = "G", .email = "g@example.com"}});
  auto direct = client();
  bool closed = true;
  onNode([&] { closed = desk->noticeSeen(notice, *fromPeer); });
  EXPECT_FALSE(closed);
  onNode([&] { closed = desk->noticeSeen(notice, *guest); });
  EXPECT_FALSE(closed);
  const int before = publishes;
  onNode([&] { closed = desk->noticeSeen(notice, *direct); });
  EXPECT_TRUE(closed);
  EXPECT_EQ(publishes, before + 1);
  onNode([&] { closed = desk->noticeSeen(notice, *direct); });
  EXPECT_FALSE(closed);
  onNode([&] { closed = desk->noticeSeen("node/1/2", *direct); });
  EXPECT_FALSE(closed);

  // A failed leave keeps the row and tells only the asking client.
  world.leave = AccountFailure{Kind::Unavailable};
  onNode([&] { desk->leave(sessionNo(1), guest); });
  onNode([&] { desk->leave(sessionNo(1), fromPeer); });
  onNode([&] { desk->leave(sessionNo(7), direct); });
  onNode([&] { desk->leave(sessionNo(1), direct); });
  ASSERT_TRUE(sockets[2]->waitFor(1));
  EXPECT_EQ(world.left, (std::vector<std::string>{shareNo(1)}));
  EXPECT_EQ(sockets[2]->types(), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(sockets[2]->frames()[0].find("공유받은 세션을 목록에서 빼지 못했어요. ") != std::string::npos);
  EXPECT_TRUE(sockets[0]->frames().empty());
  EXPECT_EQ(store().rows.size(), 2u);
  EXPECT_EQ(linesWith("공유받은 세션을 내 목록에서 빼지 못했어요 (공유 AAAAAAAA): "), 1u);

  // A leave that goes through removes the row, then refreshes: fewer passes for the helper.
  world.leave = std::monostate{};
  world.list = std::vector<ReceivedRow>{row(2)};
  passFor({2});
  onNode([&] { desk->leave(sessionNo(1), direct); });
  // The calls are recorded on the node's executor: read there.
  for (int i = 0; i < 100; ++i) {
    std::size_t left = 0;
    onNode([&] { left = world.left.size(); });
    if (left >= 2) break;
    settle();
  }
  settle();
  EXPECT_EQ(store().rows.size(), 1u);
  EXPECT_EQ(linesWith("공유받은 세션을 내 목록에서 뺐어요 (공유 AAAAAAAA)"), 1u);
  EXPECT_EQ(world.helperHolds, (std::vector<std::string>{"cert-" + lower(nodeNo(2))}));
}

TEST_F(ReceivedDeskTest, MutingClosesReceivedNotices) {
  tick();
  world.list = std::vector<ReceivedRow>{row(1)};
  clock.advance(1800s);
  tick();
  ASSERT_EQ(store().notices.size(), 1u);
  mutedSessions.insert(sessionNo(1));
  onNode([this] { desk->closeMuted(); });
  EXPECT_TRUE(store().notices.empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
