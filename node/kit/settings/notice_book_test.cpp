/*
 * Checks NoticeBook by feeding it hand-built owner states and made-up times, then reading the
 * notices it raises, opens, ends and routes. A test first shows the book a Working state as the
 * starting point, since a session's first sight raises nothing; a later state with a changed
 * display then raises the notice. What update created is handed on to route, and tick or markSeen
 * decides what becomes of open notices and held pushes. Helpers build the states and pushes, and a
 * small wrapper supplies the answers about muted, shared and watched sessions.
 */
#include "node/kit/settings/notice_book.h"

#include <gtest/gtest.h>

#include "node/wire/state/wire_external_session.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::WireDisplay;
using wire::WireNotice;
using wire::WireSession;
using wire::WireState;
using State = WireDisplay::State;
using Kind = WireNotice::Kind;

// The parsed ids are dereferenced unchecked at static initialization, so each text must be a valid
// UUID. Tests that raise two notices take created[0] as kOne's and created[1] as kTwo's; kOne is
// listed first in those states and also has the smaller id.
const base::Uuid kNode = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
const base::Uuid kOne = *base::Uuid::parse("A0000000-0000-4000-8000-000000000001");
const base::Uuid kTwo = *base::Uuid::parse("A0000000-0000-4000-8000-000000000002");
const base::Uuid kOut = *base::Uuid::parse("B0000000-0000-4000-8000-000000000003");

// Times are offsets from one fixed base, so differences are plain to read: a push held for 30
// seconds at at(1) is due at at(31).
base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1'000'000 + seconds); }

WireSession session(const base::Uuid& id, State state) {
  return WireSession{.id = id, .title = "세션", .display = {.state = state}};
}

// With external left out the state has no list of outside sessions, which is a different input
// from a list that lacks the session; the passed rules cover both.
WireState stateOf(std::vector<WireSession> sessions,
                  std::optional<std::vector<wire::WireExternalSession>> external = std::nullopt) {
  WireState state{.nodeID = kNode, .nodeName = "작업실 PC"};
  // The workspace borrows kTwo as its id, also when a session with that same id sits in it; the
  // tests look notices up by session id alone.
  state.workspaces = {wire::WireWorkspace{.id = kTwo, .name = "app", .folderPath = "/w/app",
                                          .sessions = std::move(sessions)}};
  state.external = std::move(external);
  return state;
}

// busy has three values here: true, false, and absent for a state that doesn't say. waiting holds
// the text of what the session waits for, and is absent when it waits for nothing.
wire::WireExternalSession outside(bool running, std::optional<bool> busy,
                                  std::optional<std::string> waiting = std::nullopt) {
  wire::WireExternalSession s;
  s.id = kOut;
  s.folder = "/w/x";
  s.running = running;
  s.busy = busy;
  s.waiting = std::move(waiting);
  return s;
}

// The book with the session's answers set per test.
struct Book {
  // The lambdas read these sets during each update, so a test changes an answer simply by
  // assigning a set between two updates. The mute answer ignores the external flag and goes by id
  // alone.
  NoticeBook book;
  std::set<base::Uuid> muted, shared, watched;
  NoticeBook::Updated update(const WireState& state, base::Date now) {
    return book.update(
        state, kNode, now, [&](const base::Uuid& id, bool) { return muted.contains(id); },
        [&](const base::Uuid& id) { return shared.contains(id); },
        [&](const base::Uuid& id) { return watched.contains(id); });
  }
};

// The id stays absent, because route fills it in from the matching notice. The sequence is the
// push's own number and need not equal the notice's, as matching goes by session and kind.
PushEvent pushFor(const base::Uuid& session, Kind kind, std::int64_t sequence,
                  std::optional<std::vector<PushRecipient>> recipients = std::nullopt) {
  return PushEvent{.node = kNode, .kind = kind, .session = session, .sequence = sequence,
                   .recipients = std::move(recipients)};
}

// Each row pairs one notice with one state and says whether the announced condition is over. Idle
// doesn't end a finish, but new work or a question does; a permission or an exit ends as soon as
// the session no longer shows it. A missing session ends its notice, except for a shared notice,
// which no state here ends.
TEST(NoticeBook, PassedRules) {
  struct Case {
    const char* name;
    WireNotice notice;
    WireState state;
    bool passed;
  };
  const WireNotice finished{.id = "f", .session = kOne, .kind = Kind::Finished};
  const WireNotice permission{.id = "p", .session = kOne, .kind = Kind::Permission};
  const WireNotice exited{.id = "e", .session = kOne, .kind = Kind::Exited};
  const WireNotice shared{.id = "s", .session = kOne, .kind = Kind::Shared};
  // Outside sessions have no display state, so their rules go by running, busy and waiting. An
  // absent busy counts as not busy and leaves the finish standing, while a waiting text no longer
  // counts once the session isn't running.
  const WireNotice outFinished{.id = "of", .session = kOut, .external = true, .kind = Kind::Finished};
  const WireNotice outPermission{.id = "op", .session = kOut, .external = true,
                                 .kind = Kind::Permission};
  const Case cases[] = {
      {"finished, idle", finished, stateOf({session(kOne, State::Idle)}), false},
      {"finished, working again", finished, stateOf({session(kOne, State::Working)}), true},
      {"finished, asks", finished, stateOf({session(kOne, State::AwaitingPermission)}), true},
      {"permission, still asking", permission, stateOf({session(kOne, State::AwaitingPermission)}), false},
      {"permission, answered", permission, stateOf({session(kOne, State::Working)}), true},
      {"exited, still", exited, stateOf({session(kOne, State::Exited)}), false},
      {"exited, back", exited, stateOf({session(kOne, State::Idle)}), true},
      {"session gone", finished, stateOf({}), true},
      {"shared never", shared, stateOf({}), false},
      {"outside finished, busy", outFinished, stateOf({}, {{outside(true, true)}}), true},
      {"outside finished, not busy", outFinished, stateOf({}, {{outside(true, false)}}), false},
      {"outside finished, busy absent", outFinished, stateOf({}, {{outside(true, std::nullopt)}}), false},
      {"outside vanished", outFinished, stateOf({}, {{}}), true},
      {"outside list absent", outFinished, stateOf({}), true},
      {"outside permission, waiting", outPermission,
       stateOf({}, {{outside(true, true, "permission prompt")}}), false},
      {"outside permission, no longer waiting", outPermission,
       stateOf({}, {{outside(true, true)}}), true},
      {"outside permission, not running", outPermission,
       stateOf({}, {{outside(false, std::nullopt, "permission prompt")}}), true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since the expectation's line is the same for all rows.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NoticeBook::passed(c.notice, c.state), c.passed);
  }
}

// Follows one session through Working, AwaitingPermission, Finished and Working again, so that
// each notice ends because the state moved on and not because anyone marked it.
TEST(NoticeBook, RaisesSupersedesAndPassesOwnerNotices) {
  Book b;
  EXPECT_TRUE(b.update(stateOf({session(kOne, State::Working)}), at(0)).created.empty())
      << "the first sight of a session raises nothing";
  auto first = b.update(stateOf({session(kOne, State::AwaitingPermission)}), at(1));
  ASSERT_EQ(first.created.size(), 1u);
  // The id is derived from node, session and number. The number is 1 because the first update
  // raised nothing and used none up.
  EXPECT_EQ(first.created[0].id, WireNotice::idFor(kNode, kOne, 1));
  EXPECT_EQ(first.created[0].kind, Kind::Permission);
  EXPECT_EQ(first.created[0].at, at(1));
  EXPECT_EQ(b.book.wireNotices(), std::vector<WireNotice>{first.created[0]});

  // Routed and pushed, then superseded by a finish: the first is seen, with its flag.
  auto routed = b.book.route({pushFor(kOne, Kind::Permission, 1)}, first.created, std::nullopt, at(1));
  ASSERT_EQ(routed.send.size(), 1u);
  // Sending without a delay records the id as pushed, which is why the notice later ends with
  // pushed true and delayed false.
  EXPECT_EQ(routed.send[0].id, first.created[0].id);
  auto second = b.update(stateOf({session(kOne, State::Finished)}), at(2));
  ASSERT_EQ(second.created.size(), 1u);
  // The permission passed (the session no longer asks) before the finish was raised.
  EXPECT_EQ(second.seen, (std::vector<NoticeBook::Seen>{{first.created[0].id, true, false}}));
  EXPECT_EQ(b.book.wireSeen(), std::vector<std::string>{first.created[0].id});

  // Working again: the finish passes.
  auto third = b.update(stateOf({session(kOne, State::Working)}), at(3));
  // This finish was never routed, so both flags are false: no device has anything to clear and no
  // held push was dropped.
  EXPECT_EQ(third.seen, (std::vector<NoticeBook::Seen>{{second.created[0].id, false, false}}));
  EXPECT_FALSE(b.book.wireNotices());
}

// One book passes through the cases in turn, and each step builds on the state the previous one
// left behind.
TEST(NoticeBook, MutedSharedAndWatchedSessions) {
  Book b;
  b.update(stateOf({session(kOne, State::Working), session(kTwo, State::Working)},
                   {{outside(true, true)}}),
           at(0));
  b.muted = {kOne, kOut};
  auto muted = b.update(stateOf({session(kOne, State::Finished), session(kTwo, State::Working)},
                                {{outside(true, false)}}),
                        at(1));
  EXPECT_TRUE(muted.created.empty()) << "muted, not shared: nothing, no number";
  EXPECT_EQ(b.book.sequence(), 0);

  // Muted and shared: a notice for the guests alone.
  b.shared = {kOne};
  // kOne goes back to Working so that the next Finished is a change again. A session that merely
  // stays Finished raises nothing new.
  b.update(stateOf({session(kOne, State::Working), session(kTwo, State::Working)}), at(2));
  auto guests = b.update(stateOf({session(kOne, State::Finished), session(kTwo, State::Working)}), at(3));
  ASSERT_EQ(guests.created.size(), 1u);
  EXPECT_FALSE(b.book.wireNotices());
  // The guests' notice is kept by session in live, while the owner's open notices stay empty
  // because the owner muted the session.
  EXPECT_EQ(b.book.live().at(kOne).id, guests.created[0].id);

  // Watched: born seen, in created but never open.
  b.watched = {kTwo};
  auto watched = b.update(stateOf({session(kOne, State::Finished), session(kTwo, State::Finished)}), at(4));
  // kOne is still Finished and adds nothing, so the single notice is kTwo's.
  ASSERT_EQ(watched.created.size(), 1u);
  EXPECT_FALSE(b.book.wireNotices());
  EXPECT_TRUE(b.book.seen().contains(watched.created[0].id));
  // The push carries 9 although the notice has another number, and still finds it by session and
  // kind. As that id is already seen, the owner's push is skipped.
  auto routed = b.book.route({pushFor(kTwo, Kind::Finished, 9)}, watched.created, std::nullopt, at(4));
  EXPECT_TRUE(routed.send.empty());
  EXPECT_EQ(routed.skipped.size(), 1u);

  // No longer shared: the guest notice ends.
  b.shared.clear();
  // The display states are unchanged; the sharing answer alone ends the notice, which moves from
  // live, keyed by session, to ended, keyed by notice id.
  b.update(stateOf({session(kOne, State::Finished), session(kTwo, State::Finished)}), at(5));
  EXPECT_TRUE(b.book.live().empty());
  EXPECT_TRUE(b.book.ended().contains(guests.created[0].id));
}

// Even with a share entry for its id, an outside session's finish opens a notice for the owner and
// leaves live empty.
TEST(NoticeBook, OutsideNoticesAreNeverForGuests) {
  Book b;
  b.shared = {kOut};
  b.update(stateOf({}, {{outside(true, true)}}), at(0));
  auto raised = b.update(stateOf({}, {{outside(true, false)}}), at(1));
  ASSERT_EQ(raised.created.size(), 1u);
  EXPECT_EQ(raised.created[0].external, true);
  EXPECT_TRUE(b.book.live().empty());
  EXPECT_TRUE(b.book.wireNotices());
}

// Both pushes are held at at(1) for 30 seconds. Holding doesn't count as pushing: the id enters
// pushed when tick releases the push.
TEST(NoticeBook, HeldPushesFallDueOrAreDropped) {
  Book b;
  b.update(stateOf({session(kOne, State::Working), session(kTwo, State::Working)}), at(0));
  auto raised =
      b.update(stateOf({session(kOne, State::Finished), session(kTwo, State::Finished)}), at(1));
  ASSERT_EQ(raised.created.size(), 2u);
  auto routed = b.book.route({pushFor(kTwo, Kind::Finished, 2), pushFor(kOne, Kind::Finished, 1)},
                             raised.created, 30.0, at(1));
  EXPECT_EQ(routed.held.size(), 2u);
  EXPECT_TRUE(routed.send.empty());
  // One is seen before it falls due: dropped, flagged as delayed.
  auto seen = b.book.markSeen(raised.created[1].id, at(10));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->delayed);
  EXPECT_FALSE(seen->pushed);
  // The due time itself counts as due: 30.9 is too early for a push due at 31, and the tick at
  // exactly 31 releases it.
  EXPECT_TRUE(b.book.tick(at(30.9), {}, 600).due.empty());
  auto due = b.book.tick(at(31), {}, 600);
  ASSERT_EQ(due.due.size(), 1u);
  EXPECT_EQ(due.due[0].session, kOne);
  EXPECT_TRUE(b.book.pushed().contains(raised.created[0].id));
  EXPECT_FALSE(due.changed) << "released pushes alone do not republish";
}

// Pushes held at at(1) for 5 seconds fall due at at(6). A tick handles watched sessions first, so
// a notice seen in that tick loses its push instead of sending it.
TEST(NoticeBook, TickOrderSeenBeforeDueAndSequenceOrder) {
  Book b;
  b.update(stateOf({session(kOne, State::Working), session(kTwo, State::Working)}), at(0));
  auto raised =
      b.update(stateOf({session(kOne, State::Finished), session(kTwo, State::Finished)}), at(1));
  b.book.route({pushFor(kTwo, Kind::Finished, 7), pushFor(kOne, Kind::Finished, 3)}, raised.created,
               5.0, at(1));
  // kOne watched in the very tick its push falls due: dropped as seen.
  auto ticked = b.book.tick(at(6), {kOne}, 600);
  ASSERT_EQ(ticked.seen.size(), 1u);
  EXPECT_TRUE(ticked.seen[0].delayed);
  ASSERT_EQ(ticked.due.size(), 1u);
  EXPECT_EQ(ticked.due[0].session, kTwo);
  EXPECT_TRUE(ticked.changed);

  // A fresh book with nobody watching releases both pushes. They were routed as 7 then 3 and come
  // out as 3 then 7, so the order follows the push sequence and not the routing.
  Book c;
  c.update(stateOf({session(kOne, State::Working), session(kTwo, State::Working)}), at(0));
  auto both = c.update(stateOf({session(kOne, State::Finished), session(kTwo, State::Finished)}), at(1));
  c.book.route({pushFor(kTwo, Kind::Finished, 7), pushFor(kOne, Kind::Finished, 3)}, both.created,
               5.0, at(1));
  auto due = c.book.tick(at(6), {}, 600).due;
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].sequence, 3);
  EXPECT_EQ(due[1].sequence, 7);
}

// Marked at 2 and kept for 600 seconds, the id survives the tick at 601.9 and goes at 602.
// Dropping it shortens the published seen list, hence changed.
TEST(NoticeBook, SeenIdsExpireAfterKeepSeen) {
  Book b;
  b.update(stateOf({session(kOne, State::Working)}), at(0));
  auto raised = b.update(stateOf({session(kOne, State::Finished)}), at(1));
  b.book.markSeen(raised.created[0].id, at(2));
  EXPECT_TRUE(b.book.wireSeen());
  EXPECT_FALSE(b.book.tick(at(601.9), {}, 600).changed);
  EXPECT_TRUE(b.book.tick(at(602), {}, 600).changed);
  EXPECT_FALSE(b.book.wireSeen()) << "absent, not empty";
}

TEST(NoticeBook, RoutingWithRecipients) {
  Book b;
  b.update(stateOf({session(kOne, State::Working)}), at(0));
  auto raised = b.update(stateOf({session(kOne, State::Finished)}), at(1));
  // A recipient with an account or a role is a guest; the default PushRecipient{} used below
  // stands for the owner.
  const PushRecipient guest{.account = "g@example.com", .role = wire::WireShareRole::Read};
  // Guests alone go at once, even with a delay, and nothing is recorded.
  auto onlyGuests = b.book.route({pushFor(kOne, Kind::Finished, 1, {{guest}})}, raised.created,
                                 30.0, at(1));
  ASSERT_EQ(onlyGuests.send.size(), 1u);
  EXPECT_EQ(onlyGuests.send[0].recipients, std::vector<PushRecipient>{guest});
  EXPECT_TRUE(b.book.pushed().empty());
  // Owner and guest with a delay: the owner's part is held, the guest's sent.
  auto mixed = b.book.route({pushFor(kOne, Kind::Finished, 1, {{PushRecipient{}, guest}})},
                            raised.created, 30.0, at(1));
  // One event becomes two, each with its own part of the recipients, so the owner's delay doesn't
  // slow the guest's push.
  ASSERT_EQ(mixed.held.size(), 1u);
  EXPECT_EQ(mixed.held[0].recipients, std::vector<PushRecipient>{PushRecipient{}});
  ASSERT_EQ(mixed.send.size(), 1u);
  EXPECT_EQ(mixed.send[0].recipients, std::vector<PushRecipient>{guest});
  // Without a delay: owner first, then the guests; the id becomes pushed.
  auto direct = b.book.route({pushFor(kOne, Kind::Finished, 1, {{guest, PushRecipient{}}})},
                             raised.created, std::nullopt, at(1));
  ASSERT_EQ(direct.send.size(), 1u);
  EXPECT_EQ(direct.send[0].recipients, (std::vector<PushRecipient>{PushRecipient{}, guest}));
  EXPECT_TRUE(b.book.pushed().contains(raised.created[0].id));
  // An event with no notice goes to the owner unrecorded.
  auto orphan = b.book.route({pushFor(kTwo, Kind::Exited, 2)}, raised.created, 30.0, at(1));
  // No raised notice is about kTwo's exit, so the event goes out at once despite the delay of 30,
  // and its id stays absent.
  EXPECT_EQ(orphan.send.size(), 1u);
  EXPECT_FALSE(orphan.send[0].id);
}

// The state goes from Working straight to Idle, so no Finished is ever shown to raise a notice.
// The noted finish stands in for it and yields one for the guests alone.
TEST(NoticeBook, FinishesTheOwnerSawFirstReachGuests) {
  Book b;
  b.shared = {kOne};
  b.update(stateOf({session(kOne, State::Working)}), at(0));
  b.book.noteViewedFinish(kOne);
  b.book.noteViewedFinish(kTwo);  // not shared: dropped
  auto result = b.update(stateOf({session(kOne, State::Idle), session(kTwo, State::Idle)}), at(1));
  ASSERT_EQ(result.guestOnly.size(), 1u);
  EXPECT_EQ(result.guestOnly[0].kind, Kind::Finished);
  EXPECT_EQ(result.created, result.guestOnly);
  EXPECT_FALSE(b.book.wireNotices());
  EXPECT_EQ(b.book.live().at(kOne), result.guestOnly[0]);
  // A noted finish is used up by the update that handles it, so the same state again raises
  // nothing.
  EXPECT_TRUE(b.update(stateOf({session(kOne, State::Idle)}), at(2)).guestOnly.empty());
}

}  // namespace
}  // namespace varnel::kit
