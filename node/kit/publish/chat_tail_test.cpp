// The tail of a hosted session's chat over one session whose screen and keys are stand-ins:
// the transcript, the agent's queue and the hooks are fed as the agent writes them.
#include "node/kit/publish/chat_tail.h"

#include <gtest/gtest.h>

#include "node/core/agent/hook_envelope.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/controls/controls_test_support.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using controls_test::rule;
using wire::WireSegment;
using Pending = WireSegment::Pending;

// The agent writes a reply to "Write the note" under its prompt's echo.
core::TerminalScreen replyScreen() {
  return core::TerminalScreen(std::vector<std::string>{"❯ Write the note", "",
                                                       "● The note starts here.", "", rule(), "❯ ",
                                                       rule(), "  esc to interrupt"});
}

struct Tail : controls_test::OneSessionFixture {
  SessionHost& host() { return *session; }

  void hook(const std::string& json) {
    auto envelope = core::HookEnvelope::decode(json);
    ASSERT_TRUE(envelope.isOk()) << json;
    host().apply(envelope.value(), now());
  }
  void transcript(const std::string& json) {
    std::vector<core::ChatLog::Line> lines{core::ChatLog::Line{
        core::TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size()), true}};
    host().read(std::nullopt, std::move(lines), std::nullopt, now());
  }
  // The turn of "Write the note" runs: the transcript holds the prompt.
  void turnRuns() {
    hook(R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"Write the note"})");
    transcript(R"({"type":"user","message":{"role":"user","content":"Write the note"},"uuid":")" +
               userID + R"(","timestamp":"2026-12-16T20:41:53.536Z"})");
  }
  // The agent took a text typed while it works into its queue.
  void agentQueues(const std::string& text) {
    transcript(R"({"type":"queue-operation","operation":"enqueue","timestamp":)"
               R"("2026-12-16T20:42:49.035Z","content":")" +
               text + R"("})");
  }
  void permissionAsked() {
    const std::string json =
        R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})";
    hook(json);
    host().addPermission(*core::PendingPermission::create(
        base::Uuid::random(), core::HookEnvelope::decode(json).value()));
  }
  const std::string& sent(const std::string& text, const std::string& id) {
    return host().input().markSent(text, id, host().core().chat(), now());
  }
  void hold(const std::string& text, const std::string& id) {
    host().input().hold(id, text);
  }
  std::vector<WireSegment> tail(std::vector<WireSegment> notes = {}) {
    return chatTail(host(), std::move(notes), std::nullopt, now(), *controls);
  }

  std::string userID = "5b7c8d9e-0000-4000-8000-00000000a001";
};

std::vector<std::string> ids(const std::vector<WireSegment>& segments) {
  std::vector<std::string> out;
  for (const WireSegment& segment : segments) out.push_back(segment.id);
  return out;
}

const WireSegment* find(const std::vector<WireSegment>& segments, std::string_view id) {
  for (const WireSegment& segment : segments)
    if (segment.id == id) return &segment;
  return nullptr;
}

const WireSegment kNote{.id = "update-note", .kind = WireSegment::Kind::Command, .note = true};

TEST(ChatTail, NotesLiveReplyQueuedSentHeldInThatOrder) {
  Tail f;
  f.turnRuns();
  f.host().showOnStandIn(replyScreen());
  f.agentQueues("also this");
  f.sent("typed meanwhile", "sent-1");
  f.hold("after the prompt", "held-1");

  const std::vector<WireSegment> tail = f.tail({kNote});
  const std::string queuedID = f.host().core().chat().queuedInputs().at(0).id;
  ASSERT_EQ(ids(tail), (std::vector<std::string>{"update-note", "live-" + f.userID, queuedID,
                                                 "sent-1", "held-1"}));
  EXPECT_EQ(tail[1], (WireSegment{.id = "live-" + f.userID,
                                  .kind = WireSegment::Kind::Assistant,
                                  .text = "The note starts here.",
                                  .live = true}));
  EXPECT_EQ(tail[2], (WireSegment{.id = queuedID,
                                  .kind = WireSegment::Kind::User,
                                  .text = "also this",
                                  .pending = Pending::Queued,
                                  .sendNow = true}));
  EXPECT_EQ(tail[3], (WireSegment{.id = "sent-1",
                                  .kind = WireSegment::Kind::User,
                                  .text = "typed meanwhile",
                                  .pending = Pending::Queued}));
  EXPECT_EQ(tail[4], (WireSegment{.id = "held-1",
                                  .kind = WireSegment::Kind::User,
                                  .text = "after the prompt",
                                  .pending = Pending::Queued,
                                  .held = true}));
}

// Sending while the agent takes input (idle, nothing to answer), queued while it works or
// waits on a permission; a failed input stays failed whatever the agent does. A held text
// reads queued throughout, and the agent's own queue is never failed.
TEST(ChatTail, PendingStateFollowsWhetherTheAgentTakesInput) {
  struct Case {
    const char* name;
    std::function<void(Tail&)> arrange;
    Pending pending;
  };
  const std::vector<Case> cases{
      {"idle", [](Tail&) {}, Pending::Sending},
      {"working", [](Tail& f) { f.turnRuns(); }, Pending::Queued},
      {"waiting on a permission",
       [](Tail& f) {
         f.turnRuns();
         f.permissionAsked();
       },
       Pending::Queued},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tail f;
    c.arrange(f);
    f.agentQueues("queued text");
    f.sent("on its way", "sent-1");
    f.sent("never arrived", "sent-2");
    f.host().input().markSendFailed("sent-2");
    f.hold("held text", "held-1");
    const std::vector<WireSegment> tail = f.tail();
    const std::string queuedID = f.host().core().chat().queuedInputs().at(0).id;
    ASSERT_EQ(ids(tail), (std::vector<std::string>{queuedID, "sent-1", "sent-2", "held-1"}));
    EXPECT_EQ(tail[0].pending, c.pending);
    EXPECT_EQ(tail[1].pending, c.pending);
    EXPECT_EQ(tail[2].pending, Pending::Failed);
    EXPECT_EQ(tail[3].pending, Pending::Queued);
    EXPECT_EQ(tail[3].held, true);
  }
}

// Within 8 s of a send-now the agent is taking its queue: every queued input is on its way
// and none offers send-now again. After that the last one offers it when send-now applies.
TEST(ChatTail, SendNowMarksFollowTheLockoutAndWhetherSendNowApplies) {
  struct Case {
    const char* name;
    std::optional<double> sendNowAgo;
    bool card;
    std::vector<Pending> pending;
    std::vector<std::optional<bool>> sendNow;
  };
  const Case cases[] = {
      {"no send-now yet",
       std::nullopt,
       false,
       {Pending::Queued, Pending::Queued},
       {std::nullopt, true}},
      {"send-now 7.9 s ago",
       7.9,
       false,
       {Pending::Sending, Pending::Sending},
       {std::nullopt, std::nullopt}},
      {"send-now 8 s ago", 8.0, false, {Pending::Queued, Pending::Queued}, {std::nullopt, true}},
      {"a card is open",
       std::nullopt,
       true,
       {Pending::Queued, Pending::Queued},
       {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tail f;
    f.turnRuns();
    f.agentQueues("first");
    f.agentQueues("second");
    if (c.sendNowAgo) f.host().input().sendNowPressed(f.now().adding(-*c.sendNowAgo));
    f.terminalCard = c.card;
    const std::vector<WireSegment> tail = f.tail();
    ASSERT_EQ(tail.size(), 2u);
    for (std::size_t i = 0; i < tail.size(); ++i) {
      EXPECT_EQ(tail[i].pending, c.pending[i]) << i;
      EXPECT_EQ(tail[i].sendNow, c.sendNow[i]) << i;
    }
  }
}

TEST(ChatTail, ASessionThatIsNotReadyShowsOnlyItsNotesAndHeldTexts) {
  Tail f;
  f.turnRuns();
  f.host().showOnStandIn(replyScreen());
  f.agentQueues("queued text");
  f.sent("on its way", "sent-1");
  f.hold("held text", "held-1");
  f.host().dropStandInKeys();  // the agent's process is gone
  EXPECT_EQ(ids(f.tail({kNote})), (std::vector<std::string>{"update-note", "held-1"}));
}

// The reply on the screen is live only while the turn works and nothing waits for an
// answer: a permission request's screen is the request, not the reply.
TEST(ChatTail, TheLiveReplyShowsOnlyInAWorkingTurnWithoutAPermissionRequest) {
  Tail f;
  f.host().showOnStandIn(replyScreen());
  EXPECT_EQ(f.host().liveReply(), std::nullopt) << "idle";
  f.turnRuns();
  EXPECT_EQ(f.host().liveReply(), "The note starts here.");
  f.permissionAsked();
  EXPECT_EQ(f.host().liveReply(), std::nullopt);
  EXPECT_EQ(find(f.tail(), "live-" + f.userID), nullptr);
}

// Guests' names go on the held and sent inputs they sent, by the pipeline's record of their
// ids, and on the agent's queue by the names given for it, place by place; the owner's
// inputs carry no name, nor does a queue given none.
TEST(ChatTail, SendersNameTheInputsOfShareGuests) {
  Tail f;
  f.turnRuns();
  f.agentQueues("from the owner");
  f.agentQueues("from mina");
  f.sent("sent by mina", "sent-1");
  f.host().input().noteSender("sent-1", InputSender{"mina@example.com", "Mina"});
  f.sent("sent by the owner", "sent-2");
  f.hold("held by jun", "held-1");
  f.host().input().noteSender("held-1", InputSender{"jun@example.com", "Jun"});
  const std::vector<WireSegment> tail = f.tail();
  ASSERT_EQ(tail.size(), 5u);
  std::vector<std::optional<std::string>> senders;
  for (const WireSegment& segment : tail) senders.push_back(segment.sender);
  EXPECT_EQ(senders, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt, "Mina",
                                                              std::nullopt, "Jun"}));
  // Names for the first place only: the second queued input stays unnamed.
  for (const auto& given : {std::vector<std::optional<std::string>>{std::nullopt, "Mina"},
                            std::vector<std::optional<std::string>>{"Jun"}}) {
    SCOPED_TRACE(given.size());
    const std::vector<WireSegment> named =
        chatTail(f.host(), {}, std::nullopt, f.now(), *f.controls, given);
    ASSERT_EQ(named.size(), 5u);
    EXPECT_EQ(named[0].sender, given[0]);
    EXPECT_EQ(named[1].sender, given.size() > 1 ? given[1] : std::nullopt);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
