// Sessions an agent opens on another PC, over a real sessions hub and real peer links to a
// scripted node of the other PC behind a loopback stand-in of the local window: the card,
// the open request and its answer, the link's events turned into the child's state, the
// driving tools, a lost link opened again, and the receiving side's answers.
#include "node/kit/remote/remote_desk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "base/testing/eventually.h"
#include "node/kit/remote/remote_desk_testing.h"
#include "node/kit/remote/remote_results.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using C = wire::ClientMessage;
using ChildState = RemoteChild::State;
using Display = wire::WireDisplay::State;

class RemoteSessionsTest : public testing::RemoteDeskTest {
 protected:
  RemoteSessionsTest()
      : RemoteDeskTest("varnel-rsess", {std::string(wire::WireFeature::remoteSessions),
                                        std::string(wire::WireFeature::sessionMute)}) {}

  // A working child of the caller showing `display` and `chat`, judged once (on the desk).
  std::shared_ptr<RemoteChild> judgedChild(std::optional<Display> display, bool seenWorking,
                                           std::vector<wire::WireSegment> chat) {
    auto child = std::make_shared<RemoteChild>();
    child->id = base::Uuid::random();
    child->caller = caller;
    child->machineName = "B";
    child->state = ChildState::Working;
    child->session = remote;
    child->display = display;
    child->turn.seen = seenWorking;
    child->chat = std::move(chat);
    desk->hub().children.emplace(child->id, child);
    desk->evaluate(*child);
    return child;
  }
};

// The whole walk: the card, the open request, the turn's reply, a follow-up, the close.
TEST_F(RemoteSessionsTest, OpenWaitSendAndClose) {
  muted = true;
  const MCPServer::CallResult pending = open();
  EXPECT_FALSE(pending.isError) << pending.text;
  EXPECT_EQ(field(pending, "state"), "waitingApproval");
  const std::string handle = field(pending, "session");
  // The card is the caller's, shown at once; the child is not listed before the answer.
  {
    const auto cards = onDesk([&] { return desk->remoteApprovalCards(caller); });
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards.front().title, "B에 새 세션을 열까요?");
    EXPECT_EQ(onDesk([&] { return desk->remoteChildren(caller); }), std::nullopt);
    std::lock_guard guard(lock);
    EXPECT_FALSE(cardsChanged.empty());
  }
  EXPECT_TRUE(receivedOf<C::OpenRemoteSession>().empty());
  answerCard(true);

  // Still working: the slice ends with a timeout that tells the agent to keep waiting.
  const MCPServer::CallResult working = wait(handle);
  EXPECT_FALSE(working.isError) << working.text;
  EXPECT_EQ(field(working, "state"), "timeout") << working.text;
  const auto opens = receivedOf<C::OpenRemoteSession>();
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens.front().open.task, "fix the build");
  EXPECT_EQ(opens.front().open.folder, "/home/b/app");
  EXPECT_EQ(opens.front().open.callerMachineName, "A");
  EXPECT_EQ(opens.front().open.callerSession, caller);
  EXPECT_EQ(receivedOf<C::FollowRemote>().size(), 1u);
  // The caller's mute went along once the session was followed.
  EXPECT_EQ(receivedOf<C::MuteSession>().size(), 1u);

  // The turn ends with a reply: the next wait says done with it.
  using Kind = wire::WireSegment::Kind;
  peerSends(chatOf({segment("u1", Kind::User, "fix the build"), segment("a1", Kind::Assistant, "Fixed it.")}));
  peerSends(stateOf(Display::Finished));
  const MCPServer::CallResult done = wait(handle);
  EXPECT_EQ(field(done, "state"), "done") << done.text;
  EXPECT_EQ(field(done, "lastReply"), "Fixed it.");
  {
    const auto listed = onDesk([&] { return desk->remoteChildren(caller); });
    ASSERT_TRUE(listed && listed->size() == 1);
    EXPECT_EQ(listed->front().state, ChildState::Done);
    EXPECT_EQ(listed->front().lastReply, std::optional<std::string>("Fixed it."));
  }

  // A follow-up: sent over the link, the child works again until the new reply.
  const MCPServer::CallResult sent =
      onDesk([&] { return desk->varnelSend(args(R"({"session":")" + handle + R"(","text":" and the tests "})"), caller); });
  EXPECT_EQ(sent.text, R"({"next":"Call varnel_wait for the reply.","session":")" + handle + R"(","state":"working"})");
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::Send>().size() == 1; }));
  EXPECT_EQ(receivedOf<C::Send>().front().text, "and the tests");
  EXPECT_EQ(receivedOf<C::Send>().front().session, remote);
  // The old reply is no answer to the new turn, even while the other side still says finished.
  EXPECT_EQ(field(wait(handle), "state"), "timeout");
  peerSends(chatOf({segment("u1", Kind::User, "fix the build"), segment("a1", Kind::Assistant, "Fixed it."),
                    segment("u2", Kind::User, "and the tests"), segment("a2", Kind::Assistant, "Tests pass.")}));
  peerSends(stateOf(Display::Finished));
  const MCPServer::CallResult second = wait(handle);
  EXPECT_EQ(field(second, "state"), "done") << second.text;
  EXPECT_EQ(field(second, "lastReply"), "Tests pass.");
  EXPECT_EQ(onDesk([&] { return desk->varnelRead(args(R"({"session":")" + handle + R"(","last":2})"), caller); }).text,
            "User: and the tests\n\nClaude: Tests pass.");

  const std::string closed = R"({"session":")" + handle + R"(","state":"closed"})";
  EXPECT_EQ(onDesk([&] { return desk->varnelClose(args(R"({"session":")" + handle + "\"}"), caller); }).text, closed);
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::CloseSession>().size() == 1; }));
  EXPECT_EQ(receivedOf<C::CloseSession>().front().session, remote);
  EXPECT_EQ(field(wait(handle), "state"), "closed");
  // A second close changes nothing and sends nothing.
  EXPECT_EQ(onDesk([&] { return desk->varnelClose(args(R"({"session":")" + handle + "\"}"), caller); }).text, closed);
  EXPECT_EQ(receivedOf<C::CloseSession>().size(), 1u);
}

// How an open that never becomes a session ends, for the agent.
TEST_F(RemoteSessionsTest, OpensThatEndBeforeASession) {
  // Declined on the card.
  {
    const std::string handle = field(open(), "session");
    answerCard(false);
    EXPECT_EQ(wait(handle), (MCPServer::CallResult{"The user declined opening a session on B.", true}));
  }
  // The other node refuses.
  {
    {
      std::lock_guard guard(lock);
      openError = "폴더가 없어요: /home/b/app";
    }
    const std::string handle = field(open(), "session");
    answerCard(true);
    EXPECT_EQ(wait(handle), (MCPServer::CallResult{"B did not open the session: 폴더가 없어요: /home/b/app", true}));
  }
  // The link cannot be opened after the answer.
  {
    refuseLinks = true;
    const std::string handle = field(open(), "session");
    answerCard(true);
    EXPECT_EQ(wait(handle), (MCPServer::CallResult{"Could not reach B: 그 PC에 닿지 못했어요", true}));
    refuseLinks = false;
  }
  // The agent hangs up while the card is up: the open's card goes with it. A hung-up wait
  // only ends that call.
  {
    const MCPServer::CallResult cancelled = onDesk(desk->varnelOpen(
        args(R"({"machine":"B","folder":"/home/b/app","task":"x"})"), caller, [] { return true; }));
    EXPECT_EQ(cancelled, (MCPServer::CallResult{"Cancelled.", true}));
    EXPECT_TRUE(onDesk([&] { return desk->remoteApprovalCards(caller); }).empty());
    const std::string handle = field(open(), "session");
    EXPECT_EQ(wait(handle, [] { return true; }), (MCPServer::CallResult{"Cancelled.", true}));
    EXPECT_EQ(onDesk([&] { return desk->remoteApprovalCards(caller); }).size(), 1u);
    answerCard(false);
  }
  // Closed before the answer: withdrawn, the card gone, a parked wait told why.
  {
    const std::string handle = field(open(), "session");
    EXPECT_EQ(onDesk([&] { return desk->varnelClose(args(R"({"session":")" + handle + "\"}"), caller); }).isError,
              false);
    EXPECT_EQ(wait(handle), (MCPServer::CallResult{"Closed with varnel_close before it opened.", true}));
    EXPECT_TRUE(onDesk([&] { return desk->remoteApprovalCards(caller); }).empty());
  }
  // The refused and the unreachable are listed as failed; the withdrawn are not listed.
  const auto listed = onDesk([&] { return desk->remoteChildren(caller); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->front().state, ChildState::Failed);
  EXPECT_EQ(listed->front().reason, std::optional<std::string>("폴더가 없어요: /home/b/app"));
}

// Overlapping opens of one caller: the probe suspends each, yet only three pass the limit.
TEST_F(RemoteSessionsTest, AtMostThreeChildrenEvenWhenOpensOverlap) {
  probeDelay = 200ms;
  std::vector<std::future<MCPServer::CallResult>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return open(); }));
  int refused = 0;
  for (auto& call : calls) {
    const MCPServer::CallResult result = call.get();
    if (result.isError) {
      ++refused;
      EXPECT_EQ(result.text,
                "At most 3 sessions on other PCs can be open at once. Close one with varnel_close first.");
    } else {
      EXPECT_EQ(field(result, "state"), "waitingApproval") << result.text;
    }
  }
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(onDesk([&] { return desk->remoteApprovalCards(caller); }).size(), 3u);
}

// A lost link is opened again and followed anew; the wait parked meanwhile still ends.
TEST_F(RemoteSessionsTest, ALostLinkIsOpenedAgainAndTheWaitEnds) {
  const std::string handle = field(open(), "session");
  answerCard(true);
  EXPECT_EQ(field(wait(handle), "state"), "timeout");
  ASSERT_EQ(receivedOf<C::FollowRemote>().size(), 1u);
  auto parked = std::async(std::launch::async, [&] {
    return onDesk(desk->varnelWait(args(R"({"session":")" + handle + R"(","timeoutSeconds":30})"), caller,
                                   [] { return false; }));
  });
  {
    std::lock_guard guard(lock);
    // The turn ended while the link was down: the new follow is answered "finished" at once,
    // before the chat comes again.
    display = Display::Finished;
    peers.back()->close();
  }
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::FollowRemote>().size() == 2; }));
  // Not done on the state alone: the reply is still to come.
  EXPECT_EQ(parked.wait_for(300ms), std::future_status::timeout);
  using Kind = wire::WireSegment::Kind;
  peerSends(chatOf({segment("u1", Kind::User, "fix the build"), segment("a1", Kind::Assistant, "Done.")}));
  const MCPServer::CallResult done = parked.get();
  EXPECT_EQ(field(done, "state"), "done") << done.text;
  EXPECT_EQ(field(done, "lastReply"), "Done.");
  const auto child = childOf(handle);
  EXPECT_EQ(onDesk([&] { return child->reconnects; }), 0);
}

// The child's state from what the other node shows.
TEST_F(RemoteSessionsTest, TheChildsStateFromWhatTheOtherSideShows) {
  using Kind = wire::WireSegment::Kind;
  struct Case {
    const char* name;
    std::optional<Display> display;
    bool seenWorking;
    std::vector<wire::WireSegment> chat;
    ChildState expected;
    // A state of the session there came after its chat (else the chat is newer than what
    // the state shows).
    bool reportedAfterChat = true;
  };
  auto queued = segment("u2", Kind::User, "more");
  queued.pending = wire::WireSegment::Pending::Queued;
  const std::vector<wire::WireSegment> replied = {segment("u1", Kind::User, "task"), segment("a1", Kind::Assistant, "ok")};
  std::vector<wire::WireSegment> repliedAndQueued = replied;
  repliedAndQueued.push_back(queued);
  std::vector<wire::WireSegment> toolAfterReply = replied;
  toolAfterReply.push_back(segment("t1", Kind::Tools, ""));
  for (const Case& c : std::vector<Case>{
           {"finished with a reply to the turn", Display::Finished, false, replied, ChildState::Done},
           // The other node sent the chat ahead of its state: the finish shown is older.
           {"finished, a reply no state followed", Display::Idle, false, replied, ChildState::Working, false},
           {"seen working, finished, a reply no state followed", Display::Finished, true, replied, ChildState::Done,
            false},
           // A reply before a tool call is on the way: the turn's last one is awaited.
           {"finished, seen working, a tool call after the reply", Display::Idle, true, toolAfterReply,
            ChildState::Working},
           // The agent's report of the end comes before its transcript: the reply is waited for.
           {"finished, seen working, no reply yet", Display::Idle, true, {segment("u1", Kind::User, "task")},
            ChildState::Working},
           {"finished, never seen working, no reply", Display::Finished, false, {segment("u1", Kind::User, "task")},
            ChildState::Working},
           {"finished while a message is queued", Display::Finished, true, repliedAndQueued, ChildState::Working},
           {"asking for a permission", Display::AwaitingPermission, false, replied, ChildState::NeedsHuman},
           {"nothing shown yet", std::nullopt, false, replied, ChildState::Working},
       }) {
    SCOPED_TRACE(c.name);
    const ChildState state = onDesk([&] {
      auto child = judgedChild(c.display, c.seenWorking, c.chat);
      if (c.reportedAfterChat) {
        ++child->stateReports;
        desk->evaluate(*child);
      }
      return child->state;
    });
    EXPECT_EQ(state, c.expected);
  }
  // A turn seen working that ends without a reply counts as done after a short grace.
  const auto quiet = onDesk([&] { return judgedChild(Display::Finished, true, {segment("u1", Kind::User, "task")}); });
  EXPECT_EQ(onDesk([&] { return quiet->state; }), ChildState::Working);
  onDesk([&] {
    quiet->turn.replyAwaitedSince = base::Date::fromSecondsSince1970(quiet->turn.replyAwaitedSince->secondsSince1970() - 2.5);
    desk->tickRemote(*quiet->turn.replyAwaitedSince);
  });
  EXPECT_EQ(onDesk([&] { return quiet->state; }), ChildState::Done);
  // An exit closes the child only once it was seen for a second.
  const auto exited = onDesk([&] { return judgedChild(Display::Exited, false, {}); });
  EXPECT_EQ(onDesk([&] { return exited->state; }), ChildState::Working);
  onDesk([&] {
    exited->exitSeenAt = base::Date::fromSecondsSince1970(exited->exitSeenAt->secondsSince1970() - 1.5);
    // The one-second step judges it again with nothing new from the other side.
    desk->tickRemote(*exited->exitSeenAt);
  });
  EXPECT_EQ(onDesk([&] { return exited->state; }), ChildState::Closed);
  EXPECT_EQ(onDesk([&] { return exited->reason; }), std::optional<std::string>("B의 Claude가 끝났어요"));
}

// A turn that ended through a grace leaves nothing of its own to the next one: the first chat of
// the next turn, holding its prompt and a reply on the way that no state followed yet, is no end.
TEST_F(RemoteSessionsTest, ATurnEndedThroughAGraceLeavesTheNextOneWorking) {
  using Kind = wire::WireSegment::Kind;
  struct Case {
    const char* name;
    Display display;
    bool seenWorking;
    std::vector<wire::WireSegment> chat;
  };
  const Case cases[] = {
      {"a finish without a reply", Display::Finished, true, {segment("u1", Kind::User, "task")}},
      {"a reply no state followed", Display::Idle, false,
       {segment("u1", Kind::User, "task"), segment("a1", Kind::Assistant, "ok")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto child = onDesk([&] { return judgedChild(c.display, c.seenWorking, c.chat); });
    ASSERT_EQ(onDesk([&] { return child->state; }), ChildState::Working);
    // Past either grace: the turn ends, and sits done a while before the next send.
    onDesk([&] {
      child->turn.replyAwaitedSince = base::Date::fromSecondsSince1970(child->turn.replyAwaitedSince->secondsSince1970() - 10.5);
      desk->evaluate(*child);
    });
    ASSERT_EQ(onDesk([&] { return child->state; }), ChildState::Done);
    const ChildState next = onDesk([&] {
      startRemoteTurn(*child, clock.wallDate());
      std::vector<wire::WireSegment> chat = c.chat;
      chat.push_back(segment("u2", Kind::User, "more"));
      chat.push_back(segment("a2", Kind::Assistant, "Looking."));
      child->chat = chat;
      desk->evaluate(*child);
      return child->state;
    });
    EXPECT_EQ(next, ChildState::Working);
    // The next turn's own grace still ends it.
    const ChildState later = onDesk([&] {
      child->turn.replyAwaitedSince = base::Date::fromSecondsSince1970(child->turn.replyAwaitedSince->secondsSince1970() - 10.5);
      desk->evaluate(*child);
      return child->state;
    });
    EXPECT_EQ(later, ChildState::Done);
  }
}

// A turn of a reply, a tool call that takes a while and a last reply, with the other node's
// state held back behind its chat at the start: the wait says done only once the turn there
// ended, with the turn's last reply.
TEST_F(RemoteSessionsTest, AReplyBeforeAToolCallIsNoEndOfTheTurn) {
  using Kind = wire::WireSegment::Kind;
  {
    std::lock_guard guard(lock);
    display = Display::Idle;  // the follow is answered with the session not started yet
  }
  const std::string handle = field(open(), "session");
  answerCard(true);
  ASSERT_TRUE(test_support::eventually([&] { return receivedOf<C::FollowRemote>().size() == 1; }));
  const auto task = segment("u1", Kind::User, "write it");
  const auto first = segment("a1", Kind::Assistant, "Writing it.");
  // The chat comes ahead of the state, which still shows the session idle.
  peerSends(chatOf({task, first}));
  EXPECT_EQ(field(wait(handle), "state"), "timeout");
  peerSends(stateOf(Display::Working));
  peerSends(chatOf({task, first, segment("t1", Kind::Tools, "")}));
  EXPECT_EQ(field(wait(handle), "state"), "timeout");
  // The end comes before the last reply in the chat: still the reply on the way is no answer.
  peerSends(stateOf(Display::Finished));
  auto parked = std::async(std::launch::async, [&] {
    return onDesk(desk->varnelWait(args(R"({"session":")" + handle + R"(","timeoutSeconds":30})"), caller,
                                   [] { return false; }));
  });
  EXPECT_EQ(parked.wait_for(300ms), std::future_status::timeout);
  peerSends(chatOf({task, first, segment("t1", Kind::Tools, ""), segment("a2", Kind::Assistant, "Written.")}));
  const MCPServer::CallResult done = parked.get();
  EXPECT_EQ(field(done, "state"), "done") << done.text;
  EXPECT_EQ(field(done, "lastReply"), "Written.");
}

// Handles answer only for their own caller; the arguments' edges.
TEST_F(RemoteSessionsTest, HandlesAndArguments) {
  const std::string handle = field(open(), "session");
  const base::Uuid other = base::Uuid::random();
  const std::string unknown = "Unknown session " + handle + ". Use the handle returned by varnel_open_session.";
  EXPECT_EQ(onDesk([&] { return desk->varnelRead(args(R"({"session":")" + handle + "\"}"), other); }),
            (MCPServer::CallResult{unknown, true}));
  EXPECT_EQ(onDesk([&] { return desk->varnelRead(args(R"({"session":" )" + handle + "\\t\"}"), caller); }).text,
            "(no messages yet)");
  EXPECT_EQ(onDesk([&] { return desk->varnelRead(args(R"({"session":")" + handle + "\\n\"}"), caller); }).isError, true);
  EXPECT_EQ(onDesk([&] { return desk->varnelSend(args(R"({"session":")" + handle + R"(","text":" \n"})"), caller); }),
            (MCPServer::CallResult{"text is required.", true}));
  EXPECT_EQ(onDesk([&] { return desk->varnelSend(args(R"({"session":")" + handle + R"(","text":"x"})"), caller); }),
            (MCPServer::CallResult{"That session is not open yet. Call varnel_wait with it until it is open, then send.",
                                   true}));
  struct Refused {
    const char* arguments;
    std::string text;
  };
  for (const Refused& r : std::vector<Refused>{
           {R"({"machine":"B","folder":" ","task":"x"})", "machine, folder and task are required."},
           {R"({"machine":"a","folder":"/p","task":"x"})", "\"A\" is this PC. Do the work here directly."},
           {R"({"machine":"Z","folder":"/p","task":"x"})",
            "No PC named \"Z\". Call varnel_list_machines to see the PCs."},
       }) {
    SCOPED_TRACE(r.arguments);
    EXPECT_EQ(open(r.arguments), (MCPServer::CallResult{r.text, true}));
  }
  EXPECT_EQ(onDesk(desk->varnelOpen(args(R"({"machine":"B","folder":"/p","task":"x"})"), other, [] { return false; })),
            (MCPServer::CallResult{"This session is not running in Varnel Code.", true}));
}

// The receiving side: who may open a session here, where it works, and what it starts with.
TEST_F(RemoteSessionsTest, SessionsOtherPCsOpenHere) {
  const wire::WireRemoteOpen request{.request = "r1",
                                     .folder = "~",
                                     .task = "write the report",
                                     .title = std::nullopt,
                                     .model = std::nullopt,
                                     .bypassPermissions = true,
                                     .callerNode = peerNode,
                                     .callerMachineName = "A",
                                     .callerSession = base::Uuid::random(),
                                     .callerTitle = std::string("the caller"),
                                     .holdTask = std::nullopt};
  // Refusals leave nothing behind.
  EXPECT_EQ(onDesk([&] { return desk->openRemoteSession(request, false); }).error,
            std::optional<std::string>("다른 PC 노드만 세션을 열 수 있어요"));
  EXPECT_EQ(onDesk([&] { return desk->openRemoteSession(request, true); }).error,
            std::optional<std::string>("이 PC에 Claude Code가 준비되지 않았어요"));
  onDesk(sessions.hub->checkSetup());
  ASSERT_EQ(onDesk([&] { return sessions.hub->setup(); }), core::ClaudeSetup::Ready);
  admission.remoteSessions = false;
  EXPECT_EQ(onDesk([&] { return desk->openRemoteSession(request, true); }).error,
            std::optional<std::string>("이 PC는 다른 PC의 세션을 막아 두었어요"));
  admission.remoteSessions = true;
  wire::WireRemoteOpen missing = request;
  missing.folder = (home / "nope").string();
  EXPECT_EQ(onDesk([&] { return desk->openRemoteSession(missing, true); }).error,
            std::optional<std::string>("폴더가 없어요: " + missing.folder));
  const std::size_t before = onDesk([&] { return sessions.hub->list().workspaces.size(); });

  // The home folder becomes a task folder; the session is listed as opened by A, its task queued.
  const auto opened = onDesk([&] { return desk->openRemoteSession(request, true); });
  ASSERT_FALSE(opened.error) << *opened.error;
  ASSERT_TRUE(opened.session && opened.folder);
  EXPECT_EQ(opened.request, "r1");
  EXPECT_EQ(fs::path(*opened.folder).parent_path(), home / "Varnel Tasks");
  EXPECT_TRUE(fs::is_directory(*opened.folder));
  const auto entry = onDesk([&] { return sessions.hub->list().session(*opened.session); });
  ASSERT_TRUE(entry && entry->openedBy);
  EXPECT_EQ(entry->openedBy->machineName, "A");
  EXPECT_EQ(entry->openedBy->sessionTitle, std::optional<std::string>("the caller"));
  EXPECT_EQ(entry->claudeSessionID, opened.claudeSession);
  EXPECT_EQ(onDesk([&] { return sessions.hub->list().workspaces.size(); }), before + 1);
  EXPECT_EQ(onDesk([&] { return sessions.hub->host(*opened.session)->input().queued(); }),
            std::vector<std::string>{"write the report"});
  // Bypassing was asked for but this PC does not allow it.
  EXPECT_EQ(onDesk([&] { return desk->remoteLaunchMode(*opened.session); }), std::nullopt);

  // The same folder again (written with a backslash after the tilde): a second session of
  // that workspace, nothing queued for a held task, and bypassing allowed this time.
  admission.bypassPermissions = true;
  wire::WireRemoteOpen again = request;
  again.request = "r2";
  again.folder = "~\\" + fs::relative(*opened.folder, home).string();
  again.holdTask = true;
  const auto second = onDesk([&] { return desk->openRemoteSession(again, true); });
  ASSERT_FALSE(second.error) << *second.error;
  EXPECT_EQ(second.folder, opened.folder);
  EXPECT_EQ(onDesk([&] { return sessions.hub->list().workspaces.size(); }), before + 1);
  EXPECT_TRUE(onDesk([&] { return sessions.hub->host(*second.session)->input().queued(); }).empty());
  EXPECT_EQ(onDesk([&] { return desk->remoteLaunchMode(*second.session); }),
            std::optional(core::PermissionMode::BypassPermissions));
  // A client's focus moving between a session of this PC and one another PC opened marks
  // only the delegated one's detail (its viewer count goes to the opener).
  {
    std::lock_guard guard(lock);
    detailsMarked.clear();
  }
  onDesk([&] { desk->delegatedFocusChanged({caller, second.session, std::nullopt}); });
  {
    std::lock_guard guard(lock);
    EXPECT_EQ(detailsMarked, std::vector<base::Uuid>{*second.session});
  }
  onDesk([&] { desk->forgetDelegated(*second.session); });
  EXPECT_EQ(onDesk([&] { return desk->remoteLaunchMode(*second.session); }), std::nullopt);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
