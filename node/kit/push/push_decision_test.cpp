/*
 * Drives PushDecision with hand-built owner states and checks the pushes that reach the queue and
 * the lines that reach the log. The Decision fixture joins a real NoticeBook to the decision and
 * replaces the queue, log and share book with plain containers. Most tests call see() twice or
 * more, since the first state only sets the baseline and a push needs a change after it. The last
 * test leaves the decision aside and compares pushBody's JSON as text.
 */
#include "node/kit/push/push_decision.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "node/kit/push/push_body.h"
#include "node/wire/state/session_key.h"
#include "node/wire/state/wire_external_session.h"
#include "node/wire/vocabulary/wire_coding.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using wire::WireDisplay;
using wire::WireSession;
using wire::WireState;
using State = WireDisplay::State;
using Kind = wire::WireNotice::Kind;

// The ids are parsed from upper case, which lets the body test show the lowering.
const base::Uuid kNode = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
// kOne and kTwo share their first eight characters, so both have the label A0000000 and a log line
// cannot tell them apart. kTwo is also the id of the workspace in stateOf().
const base::Uuid kOne = *base::Uuid::parse("A0000000-0000-4000-8000-000000000001");
const base::Uuid kTwo = *base::Uuid::parse("A0000000-0000-4000-8000-000000000002");
// Starts with B, so its label differs from those of the hosted sessions.
const base::Uuid kOut = *base::Uuid::parse("B0000000-0000-4000-8000-000000000003");

base::Date at(double seconds) { return base::Date::fromSecondsSince1970(1'000'000 + seconds); }

// The title is a marker: a test below searches the log for it to prove that titles stay out.
// `agents` is the number of background agents, absent unless a step sets it.
WireSession session(const base::Uuid& id, State state, std::optional<std::int64_t> agents = std::nullopt) {
  WireSession s{.id = id, .title = "비밀 제목", .display = {.state = state}};
  s.backgroundAgents = agents;
  return s;
}

WireState stateOf(std::vector<WireSession> sessions,
                  std::optional<std::vector<wire::WireExternalSession>> external = std::nullopt) {
  WireState state{.nodeID = kNode, .nodeName = "작업실 PC"};
  // One workspace holds all hosted sessions. Its name is what a push is expected to carry as
  // folder, not the path.
  state.workspaces = {wire::WireWorkspace{.id = kTwo, .name = "secret-app", .folderPath = "/w/secret-app",
                                          .sessions = std::move(sessions)}};
  state.external = std::move(external);
  return state;
}

// For a running outside session, `busy` going from true to false is the turn end that the tests
// below expect as a finished push.
wire::WireExternalSession outside(bool running, std::optional<bool> busy) {
  wire::WireExternalSession s;
  s.id = kOut;
  s.folder = "/w/x";
  s.running = running;
  s.busy = busy;
  return s;
}

// The decision with a notice book of its own, recording what reaches the queue and the log.
struct Decision {
  // One inner list per call to the queue, so an empty outer list proves the queue was not called
  // at all.
  std::vector<std::vector<PushEvent>> queued;
  std::vector<std::string> lines;
  // Keyed by session id; a session without an entry here counts as unshared for both the book and
  // the decision.
  std::map<base::Uuid, std::vector<PushDecision::ShareEntry>> shares;
  NoticeBook book;
  // The three callbacks capture `this`, so a Decision must stay where it was built: a copy's
  // callbacks would still write to the first object.
  PushDecision decision{PushDecision::Services{
      .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) { lines.push_back(line); }},
      .enqueue = [this](std::vector<PushEvent> events) { queued.push_back(std::move(events)); },
      .shares = [this](const PushEvent& e) {
        auto found = shares.find(e.session);
        return found == shares.end() ? std::vector<PushDecision::ShareEntry>{} : found->second;
      }}};
  // The delay flags start false and pushDelay keeps its default of 30, so pushes go out at once
  // unless a test changes the facts.
  PushDecision::Facts facts{.notificationsOn = true, .now = at(0)};

  // Without a remembered sign-in watch() returns before it compares anything, and the tests would
  // see no pushes.
  Decision() { decision.setSignedIn(true); }
  // One owner state through the notice book and the decision, as the node runs them.
  void see(const WireState& state) {
    // The book has to run first: the decision takes each push's id from the notices created here.
    // Only the sharing question gets a real answer, from `shares`; the other two callbacks answer
    // false.
    NoticeBook::Updated updated = book.update(
        state, kNode, facts.now, [](const base::Uuid&, bool) { return false; },
        [this](const base::Uuid& id) { return shares.contains(id); }, [](const base::Uuid&) { return false; });
    decision.watch(state, updated.created, updated.guestOnly, book, facts);
  }
  std::vector<PushEvent> all() const {
    std::vector<PushEvent> out;
    for (const auto& batch : queued) out.insert(out.end(), batch.begin(), batch.end());
    return out;
  }
  // Matches by prefix, so a test can give a whole line or only its beginning.
  int count(const std::string& start) const {
    int n = 0;
    for (const auto& line : lines) n += line.starts_with(start) ? 1 : 0;
    return n;
  }
};

TEST(PushDecision, TheFirstStateIsTheBaseline) {
  Decision d;
  // Both sessions are already in a state that would be worth a push, yet being seen for the first
  // time they give none.
  d.see(stateOf({session(kOne, State::Finished), session(kTwo, State::AwaitingPermission)}));
  EXPECT_TRUE(d.queued.empty());
  EXPECT_EQ(d.count("푸시: 지금 상태를 기준으로 삼아요 (처음 본 세션은 알리지 않아요)"), 1);
  // A second state must not write the baseline line again, since seeded_ is now true; the
  // shortened prefix would match any repeat.
  d.see(stateOf({session(kOne, State::Working), session(kTwo, State::AwaitingPermission)}));
  EXPECT_EQ(d.count("푸시: 지금 상태를"), 1);
}

// Each step is one owner state, compared with the step before it. Three pushes come out in all:
// finished at index 3, permission at index 4 and exited at index 5. At index 5 kTwo appears for
// the first time, so only kOne's exit counts.
TEST(PushDecision, ChangesGivePushesWithGrowingSequence) {
  struct Step {
    std::vector<WireSession> sessions;
    std::vector<Kind> pushed;
  };
  // A turn that ends with background agents still running is no finish; exited after
  // finished is; a session first seen exited gives nothing.
  const std::vector<Step> steps = {
      {{session(kOne, State::Working)}, {}},
      {{session(kOne, State::Finished, 2)}, {}},
      {{session(kOne, State::Working, 0)}, {}},
      {{session(kOne, State::Finished, 0)}, {Kind::Finished}},
      {{session(kOne, State::AwaitingPermission)}, {Kind::Permission}},
      {{session(kOne, State::Exited), session(kTwo, State::Exited)}, {Kind::Exited}},
  };
  Decision d;
  // Zero is below the first number the watch gives out, so the first push passes the same
  // comparison as later ones.
  std::int64_t lastSequence = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    d.facts.now = at(static_cast<double>(i));
    // all() returns everything queued so far; the pushes from this index on belong to the current
    // step.
    const std::size_t before = d.all().size();
    d.see(stateOf(steps[i].sessions));
    const std::vector<PushEvent> all = d.all();
    std::vector<Kind> kinds;
    for (std::size_t k = before; k < all.size(); ++k) {
      kinds.push_back(all[k].kind);
      EXPECT_GT(all[k].sequence, lastSequence);
      lastSequence = all[k].sequence;
      EXPECT_EQ(all[k].folder, "secret-app");
      EXPECT_EQ(all[k].pc, "작업실 PC");
      // No shares are set up, so the list is absent rather than empty.
      EXPECT_FALSE(all[k].recipients.has_value());
      EXPECT_TRUE(all[k].id.has_value()) << "the notice the clients show";
    }
    EXPECT_EQ(kinds, steps[i].pushed);
  }
  // The finish at index 1, with two agents still running, must leave no line either, so the count
  // is 1 and not 2.
  EXPECT_EQ(d.count("알릴 일이 생겼어요 (finished, A0000000)"), 1);
  // Titles and folders travel in the push but must not reach the log; every line of the whole run
  // is searched for both.
  for (const std::string& line : d.lines) {
    EXPECT_EQ(line.find("비밀 제목"), std::string::npos) << line;
    EXPECT_EQ(line.find("secret-app"), std::string::npos) << line;
  }
}

TEST(PushDecision, MutedSessionsAreFiltered) {
  Decision d;
  // Each mute uses its own key form; swapping the two forms would let both pushes through.
  d.facts.muted = {wire::SessionKey::session(kOne), wire::SessionKey::external(kOut)};
  d.see(stateOf({session(kOne, State::Working)}, {{outside(true, true)}}));
  d.see(stateOf({session(kOne, State::Finished)}, {{outside(true, false)}}));
  EXPECT_TRUE(d.queued.empty());
  // One line for each dropped push, and the outside session's line carries the extra words of its
  // label.
  EXPECT_EQ(d.count("푸시를 걸러요: 알림을 끈 세션이에요 (finished, A0000000)"), 1);
  EXPECT_EQ(d.count("푸시를 걸러요: 알림을 끈 세션이에요 (finished, 다른 곳 세션 B0000000)"), 1);
}

TEST(PushDecision, AnOutsideSessionIsNeverShared) {
  Decision d;
  // The guest would hear this push if the share were looked up; recipients() returns for an
  // outside session before it asks.
  d.shares[kOut] = {{.account = "g@example.com", .role = wire::WireShareRole::Read, .hears = true}};
  d.see(stateOf({}, {{outside(true, true)}}));
  d.see(stateOf({}, {{outside(true, false)}}));
  ASSERT_EQ(d.all().size(), 1u);
  EXPECT_TRUE(d.all()[0].external);
  // The push still goes out, without a recipient list, as for an unshared session.
  EXPECT_FALSE(d.all()[0].recipients.has_value());
}

TEST(PushDecision, RecipientsOfASharedSession) {
  using Entry = PushDecision::ShareEntry;
  // Mixed case on purpose: the expected guest below has the account in lower case.
  const Entry hearing{.account = "Guest@Example.com", .role = wire::WireShareRole::Write, .hears = true};
  // Listed but not hearing: this entry makes the session count as shared without adding a
  // recipient.
  const Entry deaf{.account = "deaf@example.com", .role = wire::WireShareRole::Read, .hears = false};
  struct Case {
    const char* name;
    std::vector<std::string> muted;
    std::vector<Entry> entries;
    std::optional<std::vector<PushRecipient>> recipients;
  };
  const PushRecipient guest{.account = "guest@example.com", .role = wire::WireShareRole::Write};
  // The last two cases differ only in the guest. Muting takes the owner out of both; the hearing
  // guest remains in the first, and the second ends as an empty list, which is not the same as the
  // missing value of the unshared case.
  const std::vector<Case> cases = {
      {"unshared", {}, {}, std::nullopt},
      {"owner and a hearing guest", {}, {hearing, deaf}, std::vector<PushRecipient>{PushRecipient{}, guest}},
      {"muted by the owner", {wire::SessionKey::session(kOne)}, {hearing}, std::vector<PushRecipient>{guest}},
      {"muted, nobody hears", {wire::SessionKey::session(kOne)}, {deaf}, std::vector<PushRecipient>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d;
    if (!c.entries.empty()) d.shares[kOne] = c.entries;
    // Has no notice id, so what a guest has seen plays no part in these cases.
    const PushEvent event{.node = kNode, .kind = Kind::Finished, .session = kOne, .sequence = 1};
    EXPECT_EQ(d.decision.recipients(event, c.muted), c.recipients);
  }
  // A guest who saw the notice is left out.
  Decision d;
  // Same guest, now with n-1 among the seen notices. The event carries that id, so only the owner
  // is left.
  Entry saw = hearing;
  saw.seen = {"n-1"};
  d.shares[kOne] = {saw};
  const PushEvent seenEvent{.node = kNode, .kind = Kind::Finished, .session = kOne, .sequence = 1, .id = "n-1"};
  EXPECT_EQ(d.decision.recipients(seenEvent, {}), std::vector<PushRecipient>{PushRecipient{}});

  // Through a state change: a muted session nobody hears is dropped with its line.
  Decision muted;
  muted.facts.muted = {wire::SessionKey::session(kOne)};
  muted.shares[kOne] = {deaf};
  muted.see(stateOf({session(kOne, State::Working)}));
  muted.see(stateOf({session(kOne, State::Finished)}));
  // The finish gets an empty recipient list, so it is dropped before the notice book routes it.
  EXPECT_TRUE(muted.queued.empty());
  EXPECT_EQ(muted.count("푸시를 걸러요: 공유한 세션에 받을 사람이 없어요 (finished, A0000000)"), 1);
}

// Covers both ways the line can be written: by watch() when the setting is off in the facts, and
// by changed() when the sign-in goes.
TEST(PushDecision, SwitchingOffForgetsTheBaselineAndSaysSoOnce) {
  struct Case {
    const char* name;
    bool settingOn;
    bool signedIn;
    std::string line;
  };
  const Case cases[] = {
      {"setting off", false, true, "푸시를 보내지 않아요: 설정 꺼짐"},
      {"no sign-in", true, false, "푸시를 보내지 않아요: 기억한 계정 로그인 없음"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d;
    const WireState working = stateOf({session(kOne, State::Working)});
    d.see(working);
    d.facts.notificationsOn = c.settingOn;
    // With the setting off the sign-in stays true, setSignedIn returns false and changed() is not
    // called, so the next see() writes the line. With the sign-in gone changed() writes it and
    // clears seeded_, and the states after it stay silent.
    if (d.decision.setSignedIn(c.signedIn)) d.decision.changed(working, d.facts.notificationsOn);
    d.see(stateOf({session(kOne, State::Finished)}));
    d.see(stateOf({session(kOne, State::Working)}));
    EXPECT_EQ(d.count(c.line), 1) << "once, by the state or by the change";
    // Back on: what happened while off is not pushed; the baseline is the state the owner
    // clients have.
    const WireState sent = stateOf({session(kOne, State::Finished)});
    // changed() takes the setting as an argument while watch() reads it from the facts, so both
    // have to be told.
    d.facts.notificationsOn = true;
    d.decision.setSignedIn(true);
    d.decision.changed(sent, true);
    // The same state as the new baseline, hence no difference and no push, although the session
    // finished while pushes were off.
    d.see(sent);
    EXPECT_TRUE(d.queued.empty());
    d.see(stateOf({session(kOne, State::Working)}));
    d.see(stateOf({session(kOne, State::Finished)}));
    // Exactly one: the finish after switching back on. Two would mean that the one from the time
    // off was announced too.
    EXPECT_EQ(d.all().size(), 1u);
  }
  // The sign-in line is written once however many states follow.
  Decision d;
  d.see(stateOf({session(kOne, State::Working)}));
  // The result is ignored and changed() is left out on purpose, so that watch() itself has to
  // notice the missing sign-in.
  d.decision.setSignedIn(false);
  // Finished, Working, Finished: the first of the three logs the line and clears seeded_, and the
  // other two find it false.
  for (int i = 0; i < 3; ++i) d.see(stateOf({session(kOne, i % 2 ? State::Working : State::Finished)}));
  EXPECT_EQ(d.count("푸시를 보내지 않아요: 기억한 계정 로그인 없음"), 1);
}

TEST(PushDecision, AnAttentiveOwnerHoldsTheOwnersPush) {
  struct Case {
    bool delayWhenActive;
    bool attentive;
    bool held;
  };
  // Only the setting and the presence together hold a push; either one alone sends it at once.
  const Case cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delayWhenActive) + std::to_string(c.attentive));
    Decision d;
    d.facts.delayWhenActive = c.delayWhenActive;
    d.facts.ownerAttentive = c.attentive;
    d.see(stateOf({session(kOne, State::Working)}));
    d.see(stateOf({session(kOne, State::Finished)}));
    // A held push is kept back from the queue, so the queue stays empty exactly when the case
    // expects a hold.
    EXPECT_EQ(d.queued.empty(), c.held);
    // The 30 comes from the default pushDelay, printed as whole seconds.
    EXPECT_EQ(d.count("푸시를 30초 늦춰요: PC 화면을 쓰는 중이에요 (finished, A0000000)"), c.held ? 1 : 0);
  }
}

// The expected texts list their members alphabetically, not in the order pushBody sets them.
// Comparing whole strings also proves that nothing extra is written, such as "external": false for
// a hosted session.
TEST(PushBody, MembersAsTheServiceReadsThem) {
  struct Case {
    const char* name;
    PushEvent event;
    const char* json;
  };
  const PushRecipient guest{.account = "g@example.com", .role = wire::WireShareRole::Write};
  // Between them the cases cover each optional member: the first has none, the second has external
  // and id but drops its empty folder, and the third has a folder and the two recipient forms.
  const Case cases[] = {
      {"hosted, unshared",
       PushEvent{.node = kNode, .kind = Kind::Finished, .session = kOne, .title = "t", .pc = "PC"},
       R"({"kind":"finished","node":"00112233-4455-6677-8899-aabbccddeeff","pc":"PC",)"
       R"("session":"a0000000-0000-4000-8000-000000000001","title":"t"})"},
      {"outside, empty folder",
       PushEvent{.node = kNode, .kind = Kind::Permission, .session = kOut, .external = true, .title = "t",
                 .folder = "", .pc = "PC", .id = "n-3"},
       R"({"external":true,"id":"n-3","kind":"permission","node":"00112233-4455-6677-8899-aabbccddeeff",)"
       R"("pc":"PC","session":"b0000000-0000-4000-8000-000000000003","title":"t"})"},
      {"shared",
       PushEvent{.node = kNode, .kind = Kind::Exited, .session = kOne, .title = "t", .folder = "app", .pc = "PC",
                 .recipients = std::vector<PushRecipient>{PushRecipient{}, guest}},
       R"({"folder":"app","kind":"exited","node":"00112233-4455-6677-8899-aabbccddeeff","pc":"PC",)"
       R"("recipients":[{"self":true},{"account":"g@example.com","role":"write"}],)"
       R"("session":"a0000000-0000-4000-8000-000000000001","title":"t"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::writeJson(pushBody(c.event), wire::WireCoding::kWriteOptions).value(), c.json);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
