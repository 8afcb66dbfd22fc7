#include "node/kit/received/received_shares.h"

#include <gtest/gtest.h>

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::WireReceivedShare;
using wire::WireShareRole;
using wire::WireShareState;

base::Uuid sessionNo(int n) {
  return *base::Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n));
}

WireReceivedShare share(int n, WireShareState state = WireShareState::Active, std::string node = "") {
  return WireReceivedShare{.id = "AAAAAAAA-0000-4000-8000-00000000000" + std::to_string(n),
                           .owner = "Owner" + std::to_string(n),
                           .node = node.empty() ? "BBBBBBBB-0000-4000-8000-00000000000" + std::to_string(n) : node,
                           .machine = "pc",
                           .session = sessionNo(n),
                           .title = "title " + std::to_string(n),
                           .role = WireShareRole::Write,
                           .state = state};
}

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1'800'000'000 + seconds); }
const auto noneMuted = [](const base::Uuid&) { return false; };

TEST(ReceivedSharesStore, NoticesOpenOnlyForSharesNewAfterTheFirstList) {
  ReceivedShares store;
  EXPECT_TRUE(store.receive({share(1), share(2), share(3)}, at(0), noneMuted).empty());
  const auto opened = store.receive({share(1), share(2), share(3), share(4)}, at(10), noneMuted);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].id, "share/aaaaaaaa-0000-4000-8000-000000000004");
  EXPECT_EQ(opened[0].title, "Owner4");
  EXPECT_EQ(opened[0].kind, wire::WireNotice::Kind::Shared);
  EXPECT_EQ(opened[0].session, sessionNo(4));
  EXPECT_EQ(opened[0].at, at(10));
  ASSERT_TRUE(opened[0].bodyText.has_value());
  EXPECT_EQ(opened[0].body, *opened[0].bodyText->korean());
  // The same list again opens nothing.
  EXPECT_TRUE(store.receive({share(1), share(2), share(3), share(4)}, at(20), noneMuted).empty());
}

TEST(ReceivedSharesStore, PausedMutedAndReturningShares) {
  struct Case {
    const char* what;
    std::vector<std::vector<WireReceivedShare>> lists;  // after a first empty list
    std::function<bool(const base::Uuid&)> muted;
    std::size_t openAtEnd;
  };
  const Case cases[] = {
      {"paused share opens none", {{share(1, WireShareState::Paused)}}, noneMuted, 0},
      {"paused that turns active opens none",
       {{share(1, WireShareState::Paused)}, {share(1)}}, noneMuted, 0},
      {"after an empty list every active share opens one", {{share(1), share(2)}}, noneMuted, 2},
      {"muted session opens none and is known",
       {{share(1)}, {share(1)}}, [](const base::Uuid& s) { return s == sessionNo(1); }, 0},
      {"a share that leaves and comes back is new again", {{share(1)}, {}, {share(1)}}, noneMuted, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReceivedShares store;
    store.receive({}, at(0), c.muted);
    double t = 1;
    for (const auto& list : c.lists) store.receive(list, at(t++), c.muted);
    EXPECT_EQ(store.notices.size(), c.openAtEnd);
  }
}

TEST(ReceivedSharesStore, ClosingNoticesLeavesSeenMarksThatExpire) {
  ReceivedShares store;
  store.receive({}, at(0), noneMuted);
  store.receive({share(1), share(2)}, at(5), noneMuted);
  const std::string first = ReceivedShares::noticeID(share(1).id);
  const std::string second = ReceivedShares::noticeID(share(2).id);
  // Two notices of one refresh share `at` and are ordered by id.
  ASSERT_EQ(store.wireNotices()->size(), 2u);
  EXPECT_EQ((*store.wireNotices())[0].id, first);

  EXPECT_TRUE(store.markSeen(first, at(10)));
  EXPECT_FALSE(store.markSeen(first, at(11)));
  EXPECT_FALSE(store.markSeen("share/unknown", at(11)));
  EXPECT_EQ(store.wireSeen(), (std::vector<std::string>{first}));

  // The share behind an open notice leaves the list: closed, listed as seen.
  store.receive({share(1)}, at(20), noneMuted);
  EXPECT_EQ(store.wireNotices(), std::nullopt);
  EXPECT_EQ(store.wireSeen(), (std::vector<std::string>{first, second}));

  EXPECT_FALSE(store.expireSeen(at(609), 600));
  EXPECT_TRUE(store.expireSeen(at(610), 600));
  EXPECT_EQ(store.wireSeen(), (std::vector<std::string>{second}));
}

TEST(ReceivedSharesStore, RemoveCloseMutedAndClear) {
  ReceivedShares store;
  store.receive({}, at(0), noneMuted);
  store.receive({share(1), share(2)}, at(1), noneMuted);
  store.passNodes = {"x"};
  store.refreshedAt = base::Clock::SteadyTime{} + std::chrono::seconds(5);

  store.remove("aaaaaaaa-0000-4000-8000-000000000001", at(2));  // any case
  ASSERT_EQ(store.rows.size(), 1u);
  EXPECT_EQ(store.wireSeen(), (std::vector<std::string>{ReceivedShares::noticeID(share(1).id)}));
  store.remove("aaaaaaaa-0000-4000-8000-000000000009", at(3));  // no notice: no mark
  EXPECT_EQ(store.seen.size(), 1u);

  EXPECT_FALSE(store.closeMuted(noneMuted, at(4)));
  EXPECT_TRUE(store.closeMuted([](const base::Uuid& s) { return s == sessionNo(2); }, at(4)));
  EXPECT_TRUE(store.notices.empty());

  store.receive({share(1), share(2), share(3)}, at(5), noneMuted);
  ASSERT_EQ(store.notices.size(), 1u);
  const ReceivedShares cleared = store.cleared(at(6));
  EXPECT_FALSE(cleared.holdsAnything());
  EXPECT_EQ(cleared.refreshedAt, store.refreshedAt);
  EXPECT_FALSE(cleared.known.has_value());
  EXPECT_EQ(cleared.seen.size(), 3u);
  EXPECT_EQ(cleared.seen.at(ReceivedShares::noticeID(share(3).id)), at(6));
}

TEST(ReceivedSharesStore, ProjectionsCarryTheLiveOnlineMark) {
  ReceivedShares store;
  EXPECT_EQ(store.wire(), std::nullopt);
  store.receive({share(1), share(2, WireShareState::Paused)}, at(0), noneMuted);
  const auto before = *store.wire();
  for (const auto& row : before) EXPECT_FALSE(row.online);

  store.online = ReceivedShares::onlineNodes({
      {.node = share(1).node, .owner = "o", .online = false, .exp = 0},
      {.node = "bbbbbbbb-0000-4000-8000-000000000001", .owner = "o", .online = true, .exp = 0},
  });
  const auto rows = *store.wire();
  EXPECT_TRUE(rows[0].online);
  EXPECT_FALSE(rows[1].online);
  EXPECT_EQ(store.activeNodes(), (std::set<std::string>{"bbbbbbbb-0000-4000-8000-000000000001"}));
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
