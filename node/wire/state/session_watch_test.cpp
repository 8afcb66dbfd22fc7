/*
 * Feeds SessionWatch hand-built node states and checks the events, places and notice texts that
 * come out. The builders at the top (ownSession, stateOf, and later outsideSession and
 * stateWithOutside) fill in fixed names and ids, so a test spells out just what it varies. The
 * event tests follow one path: a first update records a baseline, a second carries the change, and
 * the returned events are compared. Because an update replaces what the watch remembers, the order
 * of the calls in a test is part of what it checks. The notice tests mostly build an Event
 * directly and pass it to Notice::make; one runs the whole path from update through place to make.
 */
#include "node/wire/state/session_watch.h"

#include <gtest/gtest.h>

#include "node/wire/state/session_key.h"
#include "node/wire/state/wire_external_session.h"
#include "node/wire/state/wire_state.h"

namespace varnel::wire {
namespace VARNEL_UNITY_ID {

using Kind = SessionWatch::Event::Kind;
using State = WireDisplay::State;

// The result of parse is dereferenced unchecked while the constants are initialised, so these
// literals must stay well-formed UUIDs.
const base::Uuid kNode = *base::Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
// B has the greater id, yet the ordering test puts it first in the list, so sorting by workspace
// id would show up there.
const base::Uuid kWorkspaceA = *base::Uuid::parse("1F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8");
const base::Uuid kWorkspaceB = *base::Uuid::parse("2F0C2B3A-4D5E-6F70-8192-A3B4C5D6E7F8");
// The two session ids differ in their last digit, which ownSession uses to tell the titles apart.
const base::Uuid kOne = *base::Uuid::parse("A0000000-0000-4000-8000-000000000001");
const base::Uuid kTwo = *base::Uuid::parse("A0000000-0000-4000-8000-000000000002");

// Builds an own session with the fields the watch reacts to. The optional arguments stay absent by
// default, which is a different case from an empty message or a count of 0.
WireSession ownSession(const base::Uuid& id, State state,
                       std::optional<std::string> lastMessage = std::nullopt,
                       std::optional<std::int64_t> backgroundAgents = std::nullopt) {
  // The text of a UUID has 36 characters, so substr(35) is its last one: kOne is titled "세션 1" and
  // kTwo "세션 2".
  WireSession s{.id = id, .title = "세션 " + id.text().substr(35), .display = {.state = state}};
  s.lastMessage = std::move(lastMessage);
  s.backgroundAgents = backgroundAgents;
  return s;
}

// A node state whose first workspace "app" holds `sessions`.
WireState stateOf(std::vector<WireSession> sessions) {
  // The hidden, muted and external lists are not set here; tests that need them assign them to the
  // returned state.
  WireState state{
      .nodeID = kNode, .nodeName = "작업실 PC", .os = "Linux", .setup = WireState::Setup::Ready};
  state.workspaces = {WireWorkspace{.id = kWorkspaceA,
                                    .name = "app",
                                    .folderPath = "C:/work/app",
                                    .sessions = std::move(sessions)}};
  return state;
}

// The event expected for `s` under the machine key "local"; a test that compares against it must
// call update with that same key.
SessionWatch::Event ownEvent(const WireSession& s, Kind kind,
                             std::optional<std::string> preview = std::nullopt) {
  return {.machine = "local",
          .session = s.id,
          .title = s.title,
          .kind = kind,
          .external = false,
          .preview = std::move(preview)};
}

// The sessions are already finished and waiting for permission, so events would appear here if a
// first listing were treated as a change. The repeated update then shows that events come from
// differences and not from the state itself.
TEST(SessionWatch, FirstUpdateIsABaseline) {
  SessionWatch watch;
  const WireState state = stateOf(
      {ownSession(kOne, State::Finished, "끝"), ownSession(kTwo, State::AwaitingPermission)});
  EXPECT_TRUE(watch.update("local", state).empty());
  EXPECT_TRUE(watch.update("local", state).empty()) << "an unchanged state gives nothing";
}

// Walks one own session through a single change of display state per case.
TEST(SessionWatch, OwnSessionTransitions) {
  struct Case {
    const char* name;
    State from;
    State to;
    std::optional<std::int64_t> backgroundAgents;
    // Empty when the change must give no event.
    std::optional<Kind> kind;
  };
  // A finish counts only when the session was working or awaiting permission before; from idle or
  // exited, the same Finished state is silent. Agents still running in the background hold the
  // finish back: a count of 2 gives nothing, while 0 is treated like an absent count. Awaiting
  // permission is reported from finished and idle alike.
  const Case cases[] = {
      {"working to finished", State::Working, State::Finished, std::nullopt, Kind::Finished},
      {"awaiting to finished", State::AwaitingPermission, State::Finished, std::nullopt,
       Kind::Finished},
      {"background agents 0 count as none", State::Working, State::Finished, 0, Kind::Finished},
      {"idle to finished", State::Idle, State::Finished, std::nullopt, std::nullopt},
      {"exited to finished", State::Exited, State::Finished, std::nullopt, std::nullopt},
      {"finished while agents run in the background", State::Working, State::Finished, 2,
       std::nullopt},
      {"finished to awaiting", State::Finished, State::AwaitingPermission, std::nullopt,
       Kind::NeedsPermission},
      {"idle to awaiting", State::Idle, State::AwaitingPermission, std::nullopt,
       Kind::NeedsPermission},
      {"awaiting to exited", State::AwaitingPermission, State::Exited, std::nullopt, Kind::Exited},
      {"working to exited", State::Working, State::Exited, std::nullopt, Kind::Exited},
      {"exited to working", State::Exited, State::Working, std::nullopt, std::nullopt},
      {"finished to idle", State::Finished, State::Idle, std::nullopt, std::nullopt},
  };
  // A fresh watch per case keeps the state recorded by one case from becoming the baseline of the
  // next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWatch watch;
    watch.update("local", stateOf({ownSession(kOne, c.from)}));
    // The new state has a last message in every case, including exits and permission requests, so
    // the comparison below also proves that those kinds leave the preview out.
    const WireSession now = ownSession(kOne, c.to, "다 고쳤어요", c.backgroundAgents);
    const std::vector<SessionWatch::Event> events = watch.update("local", stateOf({now}));
    if (!c.kind) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // Only a finish carries the last message.
    const auto preview =
        *c.kind == Kind::Finished ? std::optional<std::string>("다 고쳤어요") : std::nullopt;
    // Comparing whole vectors checks the number of events and every field of the event, including
    // the machine key and the title.
    EXPECT_EQ(events, std::vector<SessionWatch::Event>{ownEvent(now, *c.kind, preview)});
  }
}

// A missing last message must stay an absent preview and not turn into an empty string.
TEST(SessionWatch, FinishWithoutLastMessageHasNoPreview) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  const auto events = watch.update("local", stateOf({ownSession(kOne, State::Finished)}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].preview, std::nullopt);
}

// The finish is not postponed until the agents end. The second update already records Finished, so
// when the count drops from 2 to 0 the third compares Finished with Finished.
TEST(SessionWatch, BackgroundAgentsEndingLaterGiveNoFinish) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  EXPECT_TRUE(watch.update("local", stateOf({ownSession(kOne, State::Finished, "m", 2)})).empty());
  // The display state did not change, so the end of the background agents is no event.
  EXPECT_TRUE(watch.update("local", stateOf({ownSession(kOne, State::Finished, "m", 0)})).empty());
}

// A session needs a remembered earlier state before it can give an event, even on a machine that
// is already known.
TEST(SessionWatch, SessionFirstListedGivesNothing) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  // kTwo has no earlier state here, so its Finished is recorded without an event.
  EXPECT_TRUE(watch
                  .update("local", stateOf({ownSession(kOne, State::Working),
                                            ownSession(kTwo, State::Finished)}))
                  .empty());
  // One that leaves and comes back is new again.
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  // The update before this one listed kOne alone and so replaced the record that held kTwo as
  // Finished. Its return as Exited therefore has nothing to be compared with.
  EXPECT_TRUE(watch
                  .update("local", stateOf({ownSession(kOne, State::Working),
                                            ownSession(kTwo, State::Exited)}))
                  .empty());
}

// A machine whose first state has no sessions is still known afterwards. The session is new in the
// second update, and the third is the first that can report it, as working to exited.
TEST(SessionWatch, EmptyBaselineRecordsOnly) {
  SessionWatch watch;
  watch.update("local", stateOf({}));
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  EXPECT_EQ(watch.update("local", stateOf({ownSession(kOne, State::Exited)})).size(), 1u);
}

// Hiding drops the event but must not stop the recording of the new state.
TEST(SessionWatch, HiddenSessionsGiveNothing) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  WireState hidden = stateOf({ownSession(kOne, State::Finished)});
  // Any spelling that normalises to the key hides it.
  hidden.hidden = std::vector<std::string>{"  " + base::Uuid(kOne).lowerText() + "\n"};
  // Working to finished would give an event here if the session were not hidden. The watch still
  // records Finished; had it kept Working, the unhidden state below would report the finish late.
  EXPECT_TRUE(watch.update("local", hidden).empty());
  // Unhidden without a further change: still nothing, the new state was recorded.
  EXPECT_TRUE(watch.update("local", stateOf({ownSession(kOne, State::Finished)})).empty());
}

// Guards the split of duties: the watch reports muted sessions too, and the filtering is left to
// the caller.
TEST(SessionWatch, MutedSessionsStillGiveEvents) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  WireState muted = stateOf({ownSession(kOne, State::AwaitingPermission)});
  // Uses the exact key of the session, so a watch that looked at the muted list would find it and
  // drop the event.
  muted.muted = std::vector<std::string>{SessionKey::session(kOne)};
  EXPECT_EQ(watch.update("local", muted).size(), 1u);
}

// After forget, the exited state is recorded without an event although the session was working
// before. The following change to awaiting permission gives one event, which shows that the
// machine is being tracked again.
TEST(SessionWatch, ForgetMakesTheNextUpdateABaseline) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  watch.forget("local");
  EXPECT_TRUE(watch.update("local", stateOf({ownSession(kOne, State::Exited)})).empty());
  EXPECT_EQ(watch.update("local", stateOf({ownSession(kOne, State::AwaitingPermission)})).size(),
            1u);
}

// Both machines list the same session id, so records kept by session alone would mix them up.
TEST(SessionWatch, MachinesAreIndependent) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  watch.update("pc-2", stateOf({ownSession(kOne, State::Idle)}));
  watch.forget("pc-2");
  // Forgetting "pc-2" must leave the record of "local" in place, so this change from working to
  // exited is still seen.
  const auto events = watch.update("local", stateOf({ownSession(kOne, State::Exited)}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].machine, "local");
  // Idle to exited is silent here because this is the baseline after forget.
  EXPECT_TRUE(watch.update("pc-2", stateOf({ownSession(kOne, State::Exited)})).empty());
}

// Both sessions exit in the same update, so the order of the events can come only from the watch.
TEST(SessionWatch, EventsFollowWorkspaceAndSessionOrder) {
  auto twoWorkspaces = [](State one, State two) {
    WireState state = stateOf({ownSession(kTwo, two)});
    // Puts "lib" in front of the "app" workspace made by stateOf, which makes the list order kOne,
    // then kTwo.
    state.workspaces.insert(state.workspaces.begin(),
                            WireWorkspace{.id = kWorkspaceB,
                                          .name = "lib",
                                          .folderPath = "/lib",
                                          .sessions = {ownSession(kOne, one)}});
    return state;
  };
  SessionWatch watch;
  watch.update("local", twoWorkspaces(State::Working, State::Working));
  const auto events = watch.update("local", twoWorkspaces(State::Exited, State::Exited));
  // A fatal check, because indexing the vector below needs two events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session, kOne);
  EXPECT_EQ(events[1].session, kTwo);
}

// The same session is listed in "app" and "copy"; the earlier workspace in the list gives the
// name.
TEST(SessionWatch, PlaceOfAnOwnSessionIsItsFirstWorkspace) {
  WireState state = stateOf({ownSession(kOne, State::Idle)});
  state.workspaces.push_back(WireWorkspace{.id = kWorkspaceB,
                                           .name = "copy",
                                           .folderPath = "/b",
                                           .sessions = {ownSession(kOne, State::Idle)}});
  // The event says exited while the state lists the session as idle: place finds the session by
  // its id and does not need the two to agree.
  const SessionWatch::Event event = ownEvent(ownSession(kOne, State::Exited), Kind::Exited);
  EXPECT_EQ(SessionWatch::place(event, state), "app");
  EXPECT_EQ(SessionWatch::place(event, stateOf({})), std::nullopt);
}

using Takeover = WireExternalSession::Takeover;

// The parts of an outside session that the transition cases vary. A running session with
// everything else absent is the default, so `{}` in a case means just that; an absent `busy` is
// distinct from false.
struct Outside {
  bool running = true;
  std::optional<bool> busy{};
  std::optional<Takeover> takeover{};
  std::optional<std::string> waiting{};
};

// Fills in the fields that the transitions do not depend on. The folder ends in a backslash on
// purpose, and the default id is kTwo so that it does not clash with an own session kOne.
WireExternalSession outsideSession(const Outside& o, const base::Uuid& id = kTwo) {
  return WireExternalSession{.id = id,
                             .folder = "C:\\work\\tool\\",
                             .title = "밖 세션",
                             .lastActivity = "2026-03-01T09:30:00Z",
                             .running = o.running,
                             .busy = o.busy,
                             .takeover = o.takeover,
                             .waiting = o.waiting};
}

// Without `own` the "app" workspace is still there but holds no sessions, so its id can be looked
// up by the place test.
WireState stateWithOutside(std::vector<WireExternalSession> external,
                           std::vector<WireSession> own = {}) {
  WireState state = stateOf(std::move(own));
  state.external = std::move(external);
  return state;
}

// Outside sessions have no display state; their events are derived from running, busy, takeover
// and waiting.
TEST(SessionWatch, OutsideSessionTransitions) {
  const std::string permission(WireExternalSession::Waiting::permission);
  struct Case {
    const char* name;
    Outside before;
    Outside now;
    std::optional<Kind> kind;
  };
  // A finish needs busy to go from true to an explicit false; absent is not enough on either side.
  // A takeover step in the old or the new state suppresses it. Waiting counts only while the
  // session runs, so starting to run with a waiting text already present is a gain, while a
  // changed text is not. When a finish and a wait arrive together, the finish wins, which keeps it
  // to one event per session.
  const Case cases[] = {
      {"busy true to false while running", {.busy = true}, {.busy = false}, Kind::Finished},
      {"busy absent to false", {}, {.busy = false}, std::nullopt},
      {"busy false to false", {.busy = false}, {.busy = false}, std::nullopt},
      {"busy true to not running", {.busy = true}, {.running = false}, std::nullopt},
      {"busy true to busy absent", {.busy = true}, {}, std::nullopt},
      {"finish with a takeover step now",
       {.busy = true},
       {.busy = false, .takeover = Takeover::Stopping},
       std::nullopt},
      {"finish after a takeover step",
       {.busy = true, .takeover = Takeover::Waiting},
       {.busy = false},
       std::nullopt},
      {"gains a waiting text while running",
       {.busy = true},
       {.busy = true, .waiting = permission},
       Kind::NeedsPermission},
      {"gains a waiting text while not running",
       {.running = false},
       {.running = false, .waiting = permission},
       std::nullopt},
      {"starts running while it waits",
       {.running = false, .waiting = permission},
       {.waiting = permission},
       Kind::NeedsPermission},
      {"keeps waiting", {.waiting = permission}, {.waiting = "input needed"}, std::nullopt},
      {"gains a waiting text during a takeover",
       {.busy = true},
       {.busy = true, .takeover = Takeover::Waiting, .waiting = permission},
       std::nullopt},
      {"finish and wait at once counts as a finish",
       {.busy = true},
       {.busy = false, .waiting = permission},
       Kind::Finished},
  };
  // As with own sessions, each case starts from an empty watch and its own baseline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionWatch watch;
    watch.update("local", stateWithOutside({outsideSession(c.before)}));
    const auto events = watch.update("local", stateWithOutside({outsideSession(c.now)}));
    if (!c.kind) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    // The extra parentheses are required: the commas inside the braces would otherwise split the
    // macro's arguments. The title must match the one set by outsideSession.
    EXPECT_EQ(events, (std::vector<SessionWatch::Event>{{.machine = "local",
                                                         .session = kTwo,
                                                         .title = "밖 세션",
                                                         .kind = *c.kind,
                                                         .external = true,
                                                         .preview = std::nullopt}}));
  }
}

// Knowing a machine's own sessions does not make a newly listed outside session comparable.
TEST(SessionWatch, OutsideSessionsHaveTheirOwnBaseline) {
  SessionWatch watch;
  // Own sessions were seen before; the outside session was not.
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  // The first listing of the outside session, so it is only recorded as busy.
  EXPECT_TRUE(watch
                  .update("local", stateWithOutside({outsideSession({.busy = true})},
                                                    {ownSession(kOne, State::Working)}))
                  .empty());
  // Now busy goes from true to false. The own session is unchanged, so the single event is the
  // outside finish.
  EXPECT_EQ(watch
                .update("local", stateWithOutside({outsideSession({.busy = false})},
                                                  {ownSession(kOne, State::Working)}))
                .size(),
            1u);
}

// Own and outside sessions may share an id, so the hidden list tells them apart by key: the plain
// key of kTwo must not hide the outside session, while its "ext:" key must.
TEST(SessionWatch, HiddenOutsideSessionsUseTheirOwnKey) {
  SessionWatch watch;
  watch.update("local", stateWithOutside({outsideSession({.busy = true})}));
  WireState ownKeyHidden = stateWithOutside({outsideSession({.busy = false})});
  ownKeyHidden.hidden = std::vector<std::string>{SessionKey::session(kTwo)};
  EXPECT_EQ(watch.update("local", ownKeyHidden).size(), 1u);

  // Makes the session busy again; otherwise the next update would compare false with false and be
  // silent whether hidden or not.
  watch.update("local", stateWithOutside({outsideSession({.busy = true})}));
  WireState outsideKeyHidden = stateWithOutside({outsideSession({.busy = false})});
  // The leading space and the lower-case id check that outside keys are normalised too.
  outsideKeyHidden.hidden = std::vector<std::string>{" ext:" + base::Uuid(kTwo).lowerText()};
  EXPECT_TRUE(watch.update("local", outsideKeyHidden).empty());
}

// Both kinds of session change in one update; the own exit must precede the outside finish.
TEST(SessionWatch, OwnEventsComeBeforeOutsideEvents) {
  SessionWatch watch;
  watch.update("local", stateWithOutside({outsideSession({.busy = true})},
                                         {ownSession(kOne, State::Working)}));
  const auto events = watch.update("local", stateWithOutside({outsideSession({.busy = false})},
                                                             {ownSession(kOne, State::Exited)}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[0].external);
  EXPECT_TRUE(events[1].external);
}

// Own and outside sessions are remembered in separate maps, so forget has to clear both. A
// leftover busy record would turn this second update into a finish.
TEST(SessionWatch, ForgetDropsOutsideSessionsToo) {
  SessionWatch watch;
  watch.update("local", stateWithOutside({outsideSession({.busy = true})}));
  watch.forget("local");
  EXPECT_TRUE(watch.update("local", stateWithOutside({outsideSession({.busy = false})})).empty());
}

// An outside session may name a workspace, but it always has a folder field to fall back on.
TEST(SessionWatch, PlaceOfAnOutsideSession) {
  const SessionWatch::Event event{.machine = "local",
                                  .session = kTwo,
                                  .title = "밖 세션",
                                  .kind = Kind::Finished,
                                  .external = true,
                                  .preview = std::nullopt};
  struct Case {
    const char* name;
    std::optional<base::Uuid> workspaceID;
    std::string folder;
    std::optional<std::string> place;
  };
  // A workspace id known to the state wins over the folder, as "app" over "elsewhere"; an unknown
  // id is ignored. From a folder the last non-empty name is taken, with both slashes as
  // separators: "/home/me/proj/" gives "proj". A path without any name gives nothing, not an empty
  // string.
  const Case cases[] = {
      {"workspace of the state", kWorkspaceA, "C:\\elsewhere", "app"},
      {"unknown workspace falls back to the folder", kWorkspaceB, "C:\\work\\tool", "tool"},
      {"folder ending in a backslash", std::nullopt, "C:\\work\\tool\\", "tool"},
      {"WSL path", std::nullopt, "/home/me/proj/", "proj"},
      {"mixed separators", std::nullopt, "\\\\wsl$\\Ubuntu/home//x", "x"},
      {"bare name", std::nullopt, "proj", "proj"},
      {"only separators", std::nullopt, "\\//\\", std::nullopt},
      {"empty folder", std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the default outside session and replaces just the two fields that decide the
    // place.
    WireExternalSession session = outsideSession({});
    session.workspaceID = c.workspaceID;
    session.folder = c.folder;
    EXPECT_EQ(SessionWatch::place(event, stateWithOutside({session})), c.place);
  }
  EXPECT_EQ(SessionWatch::place(event, stateOf({})), std::nullopt) << "no longer listed";
}

// Checks the three texts of a notice for each combination of kind, origin, place and preview that
// changes them.
TEST(SessionWatchNotice, TitleBodyAndCode) {
  using Code = WireText::Code;
  using Args = WireText::Args;
  struct Case {
    const char* name;
    Kind kind;
    bool external;
    std::string title;
    std::optional<std::string> preview;
    std::optional<std::string> place;
    std::string noticeTitle;
    WireText bodyText;
    std::string body;
  };
  // The notice title starts with the place, or with the session title when the place is absent or
  // empty. The body names the session only if its title is non-empty and not already shown: title
  // "버그 고치기" in "app" gives the prefix, title "app" in "app" does not. A preview is trimmed first,
  // so " \r\n\t" becomes empty and falls back to the plain finish text. Outside sessions have
  // codes of their own for finishing and waiting, but share the one for exiting.
  const Case cases[] = {
      {"own finish in a workspace", Kind::Finished, false, "버그 고치기", std::nullopt, "app",
       "app · 작업실 PC", WireText(Code::NoticeFinished, Args{{"session", "버그 고치기"}}),
       "버그 고치기: 작업을 마쳤어요"},
      {"no place: the title stands in and the body does not repeat it", Kind::Finished, false,
       "버그 고치기", std::nullopt, std::nullopt, "버그 고치기 · 작업실 PC",
       WireText(Code::NoticeFinished), "작업을 마쳤어요"},
      {"empty place counts as none", Kind::Exited, false, "버그 고치기", std::nullopt, "",
       "버그 고치기 · 작업실 PC", WireText(Code::NoticeExited), "Claude가 종료됐어요"},
      {"place equal to the title", Kind::NeedsPermission, false, "app", std::nullopt, "app",
       "app · 작업실 PC", WireText(Code::NoticePermission), "권한 요청이나 질문에 답해 주세요"},
      {"empty title", Kind::Exited, false, "", std::nullopt, "app", "app · 작업실 PC",
       WireText(Code::NoticeExited), "Claude가 종료됐어요"},
      {"finish with a reply is trimmed", Kind::Finished, false, "버그 고치기", " \n다 고쳤어요\n\n",
       "app", "app · 작업실 PC",
       WireText(Code::NoticeReply, Args{{"session", "버그 고치기"}, {"text", "다 고쳤어요"}}),
       "버그 고치기: 다 고쳤어요"},
      {"reply without a session argument", Kind::Finished, false, "app", "끝났어요", "app",
       "app · 작업실 PC", WireText(Code::NoticeReply, Args{{"text", "끝났어요"}}), "끝났어요"},
      {"a blank preview is no reply", Kind::Finished, false, "app", " \r\n\t", "app",
       "app · 작업실 PC", WireText(Code::NoticeFinished), "작업을 마쳤어요"},
      {"outside finish", Kind::Finished, true, "밖 세션", std::nullopt, "tool", "tool · 작업실 PC",
       WireText(Code::NoticeFinishedExternal, Args{{"session", "밖 세션"}}),
       "밖 세션: 다른 곳에서 연 세션이 작업을 마쳤어요"},
      {"outside finish never quotes a preview", Kind::Finished, true, "tool", "안녕", "tool",
       "tool · 작업실 PC", WireText(Code::NoticeFinishedExternal),
       "다른 곳에서 연 세션이 작업을 마쳤어요"},
      {"outside waits for an answer", Kind::NeedsPermission, true, "tool", std::nullopt,
       std::nullopt, "tool · 작업실 PC", WireText(Code::NoticePermissionExternal),
       "다른 곳에서 연 세션이 답을 기다려요"},
      {"outside exit uses the own code", Kind::Exited, true, "tool", std::nullopt, "tool",
       "tool · 작업실 PC", WireText(Code::NoticeExited), "Claude가 종료됐어요"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionWatch::Event event{.machine = "local",
                                    .session = kOne,
                                    .title = c.title,
                                    .kind = c.kind,
                                    .external = c.external,
                                    .preview = c.preview};
    // The place comes from the case and not from a state, so absent and empty places can be tried
    // directly.
    const auto notice = SessionWatch::Notice::make(event, c.place, "작업실 PC");
    EXPECT_EQ(notice.title, c.noticeTitle);
    // The code with its arguments and the Korean rendering are compared separately, since a client
    // may localise the first while the second is ready text.
    EXPECT_EQ(notice.bodyText, c.bodyText);
    EXPECT_EQ(notice.body, c.body);
  }
}

// Joins the steps as a caller would: the events of an update, the place in the same new state,
// then the notice.
TEST(SessionWatchNotice, FromAnUpdate) {
  SessionWatch watch;
  watch.update("local", stateOf({ownSession(kOne, State::Working)}));
  const WireState now = stateOf({ownSession(kOne, State::Finished, "테스트를 고쳤어요")});
  const auto events = watch.update("local", now);
  ASSERT_EQ(events.size(), 1u);
  const auto notice =
      SessionWatch::Notice::make(events[0], SessionWatch::place(events[0], now), now.nodeName);
  EXPECT_EQ(notice.title, "app · 작업실 PC");
  // The session title "세션 1" differs from the place "app", so the body begins with it, and the
  // last message follows as the reply.
  EXPECT_EQ(notice.body, events[0].title + ": 테스트를 고쳤어요");
}

// Pins the raw text of the kinds, which differs from the enumerator names in its first letter. An
// unknown text must give nothing instead of some default kind.
TEST(SessionWatch, EventKindRawValues) {
  EXPECT_EQ(base::rawValue(Kind::NeedsPermission), "needsPermission");
  EXPECT_EQ(base::enumFromRaw<Kind>("exited"), Kind::Exited);
  EXPECT_EQ(base::enumFromRaw<Kind>("shared"), std::nullopt);
}

}  // namespace
}  // namespace varnel::wire
