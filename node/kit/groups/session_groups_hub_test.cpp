/*
 * Drives the hub on a manual clock against a scripted service and checks which messages each
 * client received and how often the service was asked. Tests queue work with later(), run what is
 * ready, then advance the clock past fetches and polls. The source closures read the fixture's
 * fields when called, so a test changes the account or the next answer between steps by assigning
 * to them. Messages gather per client in `got`, from which states() and errors() pick one kind.
 */
#include "node/kit/groups/session_groups_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/async/manual_executor.h"
#include "base/async/sleep.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using wire::ServerMessage;
using wire::WireSessionGroups;
using GroupsState = wire::WireSessionGroupsState;
using Status = GroupsState::Status;
using Save = AccountService::GroupsSave;

// The name lets two lists share a version and still compare unequal.
WireSessionGroups version(std::int64_t v, std::string name = "g") {
  return WireSessionGroups{.version = v, .groups = {{.id = "1", .name = std::move(name), .items = {}}}};
}

const base::Uuid kA = *base::Uuid::parse("A0000000-0000-4000-8000-000000000001");
const base::Uuid kB = *base::Uuid::parse("A0000000-0000-4000-8000-000000000002");

// The hub on a manual executor with a scripted service: each fetch takes `fetchTime` of the
// clock and answers the next scripted result (the last one again when the script runs out).
class GroupsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = SessionGroupsHub::create(SessionGroupsHub::Services{
        .executor = executor,
        .source = {.account = [this]() -> base::Task<std::optional<std::string>> { co_return account; },
                   .fetch = [this]() -> base::Task<SessionGroupsHub::Outcome<WireSessionGroups>> {
                     ++fetches;
                     co_await base::sleepFor(fetchTime);
                     // Runs after the fetch's delay but before the hub asks for the account the
                     // second time, so a test can switch accounts in between.
                     if (afterFetch) afterFetch();
                     // Copied before the pop, and the last entry stays: a script of 6, 5 answers
                     // 6, 5, 5 and so on. The script must never be empty.
                     SessionGroupsHub::Outcome<WireSessionGroups> result = fetched.front();
                     if (fetched.size() > 1) fetched.pop_front();
                     co_return result;
                   },
                   .save = [this](std::vector<WireSessionGroups::Group> groups,
                                  std::int64_t base) -> base::Task<SessionGroupsHub::Outcome<Save>> {
                     saves.push_back({groups, base});
                     co_return saved;
                   }},
        .timing = {}});
  }
  SessionGroupsHub::Send to(const base::Uuid& id) {
    return [this, id](const ServerMessage& message) { got[id].push_back(message); };
  }
  // Runs the subscription without moving the clock, so a fetch that takes time is still pending on
  // return.
  void subscribe(const base::Uuid& id) {
    hub->later("sub", [this, id](SessionGroupsHub& h) { return h.subscribe(id, to(id)); });
    executor.runReady();
  }
  // A client that received nothing gets an empty entry from `got[id]`, and so an empty result.
  std::vector<GroupsState> states(const base::Uuid& id) {
    std::vector<GroupsState> out;
    for (const auto& m : got[id])
      if (const auto* g = m.as<ServerMessage::SessionGroups>()) out.push_back(g->groups);
    return out;
  }
  std::vector<std::string> errors(const base::Uuid& id) {
    std::vector<std::string> out;
    for (const auto& m : got[id])
      if (const auto* e = m.as<ServerMessage::Error>()) out.push_back(e->message);
    return out;
  }
  static GroupsState ready(std::int64_t v) { return GroupsState{.status = Status::Ready, .groups = version(v)}; }

  base::ManualClock clock;
  // Member order matters: the executor needs the clock built first, and the hub, declared after
  // both, is destroyed before them.
  base::ManualExecutor executor{clock};
  std::shared_ptr<SessionGroupsHub> hub;
  std::optional<std::string> account = "me@example.com";
  std::deque<SessionGroupsHub::Outcome<WireSessionGroups>> fetched{version(1)};
  base::Clock::Duration fetchTime = 100ms;
  std::function<void()> afterFetch;
  int fetches = 0;
  std::vector<std::pair<std::vector<WireSessionGroups::Group>, std::int64_t>> saves;
  SessionGroupsHub::Outcome<Save> saved = Save{Save::Saved{version(2)}};
  std::map<base::Uuid, std::vector<ServerMessage>> got;
};

TEST_F(GroupsHubTest, TwoWatchersShareOneFetchAndOnePollPerInterval) {
  // Keeps the polls exactly 60 s apart, at 60, 120 and 180 s, while the checks fall at 60.1, 120.1
  // and 180.1 s. With 100 ms per fetch the third poll would start at 180.2 s, after its check.
  fetchTime = 0ms;
  subscribe(kA);
  subscribe(kB);
  executor.advance(100ms);
  EXPECT_EQ(fetches, 1) << "both subscriptions with a stale cache join one fetch";
  EXPECT_EQ(states(kA), std::vector<GroupsState>{ready(1)});
  EXPECT_EQ(states(kB), std::vector<GroupsState>{ready(1)});
  for (int minute = 1; minute <= 3; ++minute) {
    executor.advance(60s);
    EXPECT_EQ(fetches, 1 + minute) << "one GET per 60 s while watched";
  }
  // Equal answers send nothing more.
  EXPECT_EQ(states(kA).size(), 1u);
  // Nobody watching: no polling.
  hub->unsubscribe(kA);
  hub->unsubscribe(kB);
  executor.advance(10min);
  // One fetch for the subscriptions and three polls; the ten minutes without watchers add none.
  EXPECT_EQ(fetches, 4);
}

TEST_F(GroupsHubTest, AFreshCacheIsServedWithoutAFetch) {
  subscribe(kA);
  executor.advance(100ms);
  // The fetch ended at 0.1 s, so kB subscribes at 14.1 s with a cache 14 s old, just under the 15
  // s limit.
  executor.advance(14s);
  subscribe(kB);
  executor.advance(1s);
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(states(kB), std::vector<GroupsState>{ready(1)});
  // 15 s or more after: the cached state at once, then a fetch.
  hub->unsubscribe(kB);
  // The clock is now at 16.1 s and the cache is 16 s old. Since kA still watches, polling has not
  // stopped; its first poll is due only at 60 s.
  executor.advance(1s);
  fetched = {version(3)};
  subscribe(kB);
  // One state from the first subscription and the same one again, because unsubscribing cleared
  // the record of what kB was sent.
  EXPECT_EQ(states(kB).size(), 2u) << "cached state before the fetch ends";
  executor.advance(100ms);
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(states(kB).back(), ready(3));
  EXPECT_EQ(states(kA).back(), ready(3));
}

TEST_F(GroupsHubTest, AnOlderVersionNeverReplacesANewerOne) {
  fetched = {version(6), version(5), version(6, "same version, new name")};
  subscribe(kA);
  executor.advance(100ms);
  // The extra 100 ms lets the fetch started by the poll finish before the check.
  executor.advance(60s + 100ms);
  // Version 5 makes the hub apply version 6 again, which equals what kA was last sent, so no
  // second message goes out.
  EXPECT_EQ(states(kA), std::vector<GroupsState>{ready(6)}) << "version 5 leaves 6 shown";
  executor.advance(60s + 100ms);
  ASSERT_EQ(states(kA).size(), 2u) << "an equal version replaces";
  EXPECT_EQ(states(kA).back().groups->groups[0].name, "same version, new name");
}

TEST_F(GroupsHubTest, AnOlderVersionAfterAFailedFetchLeavesTheNewerOneShown) {
  fetched = {version(6), AccountFailure{AccountFailure::Kind::Unavailable}, version(5)};
  subscribe(kA);
  executor.advance(100ms);
  executor.advance(60s + 100ms);
  ASSERT_EQ(states(kA).back().status, Status::Unavailable);
  EXPECT_EQ(states(kA).back().groups, version(6));
  // Version 5 is too old to show, but it is a successful answer: the failure message goes and
  // version 6 returns as Ready.
  executor.advance(60s + 100ms);
  EXPECT_EQ(states(kA).back(), ready(6));
}

TEST_F(GroupsHubTest, FailuresBecomeStates) {
  fetched = {version(4), AccountFailure{AccountFailure::Kind::Network}};
  subscribe(kA);
  executor.advance(100ms);
  executor.advance(60s + 100ms);
  EXPECT_EQ(states(kA).back(), (GroupsState{.status = Status::Unavailable, .groups = version(4),
                                            .message = std::string(SessionGroupsHub::kNetwork)}));
  // Another account: its network failure shows no groups of the first.
  account = "other@example.com";
  // This is the first account report, yet a fetch has already happened, so the hub refreshes
  // instead of only recording the account.
  hub->later("acct", [](SessionGroupsHub& h) { return h.accountChanged("other@example.com"); });
  executor.runReady();
  executor.advance(100ms);
  EXPECT_EQ(states(kA).back(), (GroupsState{.status = Status::Unavailable,
                                            .message = std::string(SessionGroupsHub::kNetwork)}));
  // Signed out: the next fetch shows signedOut without asking the service.
  account.reset();
  const int before = fetches;
  hub->later("acct", [](SessionGroupsHub& h) { return h.accountChanged(std::nullopt); });
  // No clock advance is needed: without an account the refresh ends before it reaches the delayed
  // fetch.
  executor.runReady();
  EXPECT_EQ(fetches, before);
  EXPECT_EQ(states(kA).back(), GroupsState{.status = Status::SignedOut});
}

TEST_F(GroupsHubTest, AnAnswerForAnAccountThatChangedIsDropped) {
  // The hub asks as one account, and the second question, after the fetch, answers with another.
  afterFetch = [this] { account = "other@example.com"; };
  subscribe(kA);
  executor.advance(100ms);
  EXPECT_TRUE(states(kA).empty());
  // The dropped answer is not cached either, so a later subscriber could not be shown it.
  EXPECT_FALSE(hub->state().has_value());
}

TEST_F(GroupsHubTest, AConflictingSaveReachesEveryWatcher) {
  subscribe(kA);
  subscribe(kB);
  executor.advance(100ms);
  saved = Save{Save::Conflict{version(9, "elsewhere")}};
  // The save is based on version 1 while the service answers with version 9. Only kA, who asked,
  // gets the error; both watchers get the new list.
  hub->later("set", [this](SessionGroupsHub& h) { return h.change(version(1).groups, 1, to(kA)); });
  executor.runReady();
  ASSERT_EQ(saves.size(), 1u);
  EXPECT_EQ(saves[0].second, 1);
  EXPECT_EQ(errors(kA), std::vector<std::string>{std::string(wire::session_group_texts::kChangedElsewhere)});
  EXPECT_TRUE(errors(kB).empty());
  EXPECT_EQ(states(kA).back().groups, version(9, "elsewhere"));
  EXPECT_EQ(states(kB).back().groups, version(9, "elsewhere"));

  saved = Save{Save::Rejected{"너무 많아요"}};
  hub->later("set", [this](SessionGroupsHub& h) { return h.change(version(9).groups, 9, to(kB)); });
  executor.runReady();
  EXPECT_EQ(errors(kB), std::vector<std::string>{"너무 많아요"});
  // The two states are versions 1 and 9 from before.
  EXPECT_EQ(states(kB).size(), 2u) << "a rejection changes nothing shown";

  // The fixture's account is still set, so the save reaches the service and its refusal alone
  // turns the shown state to SignedOut.
  saved = AccountFailure{AccountFailure::Kind::SignIn};
  hub->later("set", [this](SessionGroupsHub& h) { return h.change(version(9).groups, 9, to(kB)); });
  executor.runReady();
  EXPECT_EQ(errors(kB).back(), SessionGroupsHub::kSaveSignIn);
  EXPECT_EQ(states(kA).back(), GroupsState{.status = Status::SignedOut});

  // Now the account itself is missing, so change() stops before the save and the count stays at
  // the three earlier attempts.
  account.reset();
  hub->later("set", [this](SessionGroupsHub& h) { return h.change(version(9).groups, 9, to(kA)); });
  executor.runReady();
  EXPECT_EQ(errors(kA).back(), wire::session_group_texts::kSignInNeeded);
  EXPECT_EQ(saves.size(), 3u) << "no save without a sign-in";
}

TEST_F(GroupsHubTest, RefreshAnswersAClientThatDoesNotWatch) {
  subscribe(kA);
  executor.advance(100ms);
  hub->later("refresh", [this](SessionGroupsHub& h) { return h.refreshFor(kB, to(kB)); });
  executor.runReady();
  executor.advance(100ms);
  // The fetch brings the same version 1, which sends watchers nothing; kB receives it only through
  // the direct send in refreshFor().
  EXPECT_EQ(states(kB), std::vector<GroupsState>{ready(1)});
  hub->later("refresh", [this](SessionGroupsHub& h) { return h.refreshFor(kA, to(kA)); });
  executor.runReady();
  executor.advance(100ms);
  EXPECT_EQ(states(kA).size(), 1u) << "a watcher gets only changes";
}

TEST_F(GroupsHubTest, AClientThatLeftBeforeItsSubscriptionIsNeverRegistered) {
  // Called directly, as the test's own thread is the one that runs the executor. The id is
  // unknown, so the hub marks it as departed.
  hub->unsubscribe(kA);
  subscribe(kA);
  executor.advance(5min);
  // The subscription returns before polling starts, so even five minutes bring no fetch.
  EXPECT_EQ(fetches, 0);
  EXPECT_TRUE(got[kA].empty());
}

TEST_F(GroupsHubTest, AnAccountChangeWithoutWatchersOnlyMarksStale) {
  // Arrives before any fetch and is only recorded, which leaves the first fetch to the
  // subscription.
  hub->later("acct", [](SessionGroupsHub& h) { return h.accountChanged("me@example.com"); });
  executor.runReady();
  subscribe(kA);
  executor.advance(100ms);
  hub->unsubscribe(kA);
  account = "other@example.com";
  hub->later("acct", [](SessionGroupsHub& h) { return h.accountChanged("other@example.com"); });
  executor.runReady();
  executor.advance(1min);
  // The second report found no watchers, so it started no fetch, and polling had ended when kA
  // left.
  EXPECT_EQ(fetches, 1);
  subscribe(kA);
  executor.advance(100ms);
  EXPECT_EQ(fetches, 2) << "the account change left the cache stale";
}

TEST_F(GroupsHubTest, StopEndsPollingAndSubscriptions) {
  subscribe(kA);
  executor.advance(100ms);
  hub->stop();
  executor.advance(5min);
  EXPECT_EQ(fetches, 1);
  // The hub still holds the state from the first fetch, but subscribe() returns on the stopped
  // flag before it registers kB or delivers anything.
  subscribe(kB);
  executor.advance(1min);
  EXPECT_TRUE(got[kB].empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
