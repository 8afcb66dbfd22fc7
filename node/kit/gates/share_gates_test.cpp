#include "node/kit/gates/share_gates.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/async/manual_executor.h"
#include "base/async/spawn.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using base::WireJSON;
using CallResult = MCPServer::CallResult;

WireJSON args(std::string_view json) { return WireJSON::parse(json).value(); }

// The gates on a manual clock, with a dispatcher that records every call it runs and, for
// "varnel_run", answers once the test releases it (or its hang-up test turns true).
class ShareGatesTest : public ::testing::Test {
 protected:
  struct Ran {
    std::string tool;
    base::Uuid caller;
  };
  // One tool call as the MCP endpoint makes it, run as a root of its own.
  struct Call {
    std::optional<CallResult> result;
    bool hungUp = false;
    base::SpawnHandle handle;
  };

  void SetUp() override {
    writers.insert(session);
    hosted.insert(session);
    hosted.insert(other);
    gates = ShareGates::create(ShareGates::Services{
        .executor = executor,
        .clock = clock,
        .log = {.sink = [this](platform::LogLevel, const std::string& line) { logs.push_back(line); }},
        .sessions = std::make_shared<Sessions>(*this),
        .tools = std::make_shared<Tools>(*this),
        .marks = std::make_shared<Marks>(*this),
        .timing = {}});
  }

  // The sessions: `writers`, `hosted`, and `sender` as everyone's last.
  class Sessions final : public ShareGates::Sessions {
   public:
    explicit Sessions(ShareGatesTest& test) : test_(test) {}
    bool hasWriter(const base::Uuid& id) const override { return test_.writers.contains(id); }
    bool hosted(const base::Uuid& id) const override { return test_.hosted.contains(id); }
    std::optional<std::string> lastSender(const base::Uuid&) const override { return test_.sender; }

   private:
    ShareGatesTest& test_;
  };
  // "Bee" for any call naming a machine; every call through dispatch.
  class Tools final : public ShareGates::Tools {
   public:
    explicit Tools(ShareGatesTest& test) : test_(test) {}
    std::optional<std::string> machine(const WireJSON& arguments, const base::Uuid&) const override {
      const WireJSON* machine = arguments["machine"];
      if (machine && machine->stringValue()) return "Bee";
      return std::nullopt;
    }
    base::Task<CallResult> run(std::string tool, WireJSON, base::Uuid caller, ShareGates::HungUp hungUp) override {
      return dispatch(&test_, std::move(tool), caller, std::move(hungUp));
    }

   private:
    ShareGatesTest& test_;
  };
  class Marks final : public ShareGates::Marks {
   public:
    explicit Marks(ShareGatesTest& test) : test_(test) {}
    void cardsChanged(const base::Uuid&) override { ++test_.cardChanges; }

   private:
    ShareGatesTest& test_;
  };

  static base::Task<CallResult> dispatch(ShareGatesTest* test, std::string tool, base::Uuid caller,
                                         ShareGates::HungUp hungUp) {
    test->ran.push_back({tool, caller});
    if (tool != "varnel_run") co_return CallResult{R"({"machines":[]})", false};
    while (!test->released) {
      if (hungUp()) {
        test->runSawHangUp = true;
        co_return CallResult{"stopped", true};
      }
      auto waiting = test->runWake.wait(0, test->clock.steadyNow() + 1s);
      co_await waiting;
    }
    co_return CallResult{R"({"run":" )" + test->runHandle.lowerText() + R"( ","state":"done"})", false};
  }

  std::shared_ptr<Call> start(std::string tool, WireJSON arguments, base::Uuid caller) {
    auto call = std::make_shared<Call>();
    call->handle = base::spawn(executor, "tool call",
                               [gates = std::weak_ptr<ShareGates>(gates), call, tool, arguments, caller]() -> base::Task<void> {
                                 auto held = gates.lock();
                                 auto calling = held->call(tool, arguments, caller, [call] { return call->hungUp; });
                                 held.reset();
                                 call->result = co_await calling;
                               });
    executor.runReady();
    return call;
  }
  void release() {
    released = true;
    runWake.notify(0);
    executor.runReady();
  }
  base::Uuid onlyCard() {
    auto cards = gates->shareGateCards(session);
    EXPECT_EQ(cards.size(), 1u);
    return cards.empty() ? base::Uuid() : cards[0].id;
  }
  bool logged(std::string_view line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  std::string decisionLine(std::string_view word, std::string_view because, std::string_view tool) const {
    return "다른 PC 도구 부름을 " + std::string(word) + "했어요 (" + std::string(because) + "): " + std::string(tool) +
           " (세션 " + session.text().substr(0, 8) + ")";
  }

  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  base::Uuid session = base::Uuid::random();
  base::Uuid other = base::Uuid::random();
  base::Uuid runHandle = base::Uuid::random();
  std::set<base::Uuid> writers;
  std::set<base::Uuid> hosted;
  std::optional<std::string> sender = "손님";
  std::vector<Ran> ran;
  std::vector<std::string> logs;
  int cardChanges = 0;
  bool released = false;
  bool runSawHangUp = false;
  base::Waiters<int> runWake;
  std::shared_ptr<ShareGates> gates;
};

TEST(ShareGateRules, WhichCallsNeedTheOwner) {
  const base::Uuid known = base::Uuid::random();
  const std::set<std::string> approved = {known.text(), "plain-handle"};
  const std::string lower = known.lowerText();
  struct Case {
    std::string tool;
    std::string arguments;
    bool needs;
  } cases[] = {
      {"varnel_open_session", R"({"machine":"B"})", false},
      {"varnel_wait", R"({"approval":null})", false},
      {"varnel_wait", R"({"session":"  )" + lower + R"(\n"})", false},
      {"varnel_wait", R"({"session":")" + base::Uuid::random().text() + R"("})", true},
      {"varnel_wait", R"({})", true},
      {"varnel_run_wait", R"({"run":"plain-handle"})", false},
      {"varnel_run_wait", R"({"run":7})", true},
      {"varnel_files_wait", R"({"transfer":")" + known.text() + R"("})", false},
      {"varnel_send_files", R"({"session":")" + known.text() + R"("})", true},
      {"varnel_send_files", R"({"session":")" + known.text() + R"(","transfer":"plain-handle"})", false},
      {"varnel_fetch_files", R"({"transfer":"plain-handle"})", true},
      {"varnel_send", R"({"session":")" + known.text() + R"("})", true},
      {"varnel_list_machines", R"({})", true},
      {"varnel_run", R"({"run":")" + known.text() + R"("})", true},
      {"varnel_someday", R"({})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    EXPECT_EQ(ShareGates::needsApproval(c.tool, args(c.arguments), approved), c.needs);
  }
}

TEST(ShareGateRules, HandlesOfAResult) {
  const base::Uuid id = base::Uuid::random();
  struct Case {
    std::string text;
    std::vector<std::string> handles;
  } cases[] = {
      {R"({"transfer":"t-1","run":" )" + id.lowerText() + R"( ","session":"s-1"})", {"s-1", id.text(), "t-1"}},
      {R"({"session":7,"run":""})", {}},
      {R"( {"session":"s"})", {}},
      {"not json {", {}},
      {R"({"session":)", {}},
      {R"(["session"])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ShareGates::handles(c.text), c.handles);
  }
}

TEST(ShareGateRules, ResultTexts) {
  const base::Uuid id = *base::Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000F");
  EXPECT_EQ(ShareGates::result(id, "waitingApproval", ShareGates::waitingNext(id)),
            R"({"approval":"0A1B2C3D-0000-4000-8000-00000000000F","next":"The person who shared this session has )"
            R"(not answered yet. Call varnel_wait with {\"approval\": \"0A1B2C3D-0000-4000-8000-00000000000F\"} in )"
            R"(the same turn.","state":"waitingApproval"})");
  EXPECT_EQ(ShareGates::approved(id),
            R"({"approval":"0A1B2C3D-0000-4000-8000-00000000000F","next":"The person who shared this session )"
            R"(approved it and the call is still running. Call varnel_wait with {\"approval\": )"
            R"(\"0A1B2C3D-0000-4000-8000-00000000000F\"} in the same turn to get its result.","state":"approved"})");
}

// Without a writer (no share, or readers only) nothing is gated: the call runs at once.
TEST_F(ShareGatesTest, ASessionWithoutAWriterRunsAtOnce) {
  auto call = start("varnel_list_machines", args("{}"), other);
  ASSERT_TRUE(call->result);
  EXPECT_FALSE(call->result->isError);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_TRUE(gates->gates().empty());
  EXPECT_TRUE(gates->approvedHandles().empty());  // no writer: nothing approved either
}

// The card shows who asked and where; nothing runs until the owner allows; the approved
// run's result reaches the waiting call, and its handle lets the follow-up pass.
TEST_F(ShareGatesTest, TheOwnersAllowRunsTheCallAndApprovesItsHandle) {
  auto call = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  EXPECT_FALSE(call->result);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(cardChanges, 1);
  const auto cards = gates->shareGateCards(session);
  ASSERT_EQ(cards.size(), 1u);
  const wire::WirePermission& card = cards[0];
  EXPECT_EQ(card.toolName, "mcp__varnel__varnel_run");
  EXPECT_EQ(card.kind, "shareGate");
  EXPECT_EQ(card.ownerOnly, true);
  EXPECT_EQ(card.displayName, "Varnel");
  ASSERT_TRUE(card.shareGate);
  EXPECT_EQ(card.shareGate->machine, "Bee");
  EXPECT_EQ(card.shareGate->requestedBy, "손님");
  EXPECT_EQ(card.title, "손님 님이 함께 쓰는 세션 · " + card.shareGate->summary);
  EXPECT_EQ(card.input, args(R"({"machine":"B","command":"make"})"));
  EXPECT_TRUE(logged("공유 중인 세션의 다른 PC 도구 부름을 공유한 사람에게 물어요: varnel_run (세션 " +
                     session.text().substr(0, 8) + ")"));

  // Another session's answer, or a refused re-answer, decides nothing.
  EXPECT_FALSE(gates->answerCard(card.id, other, true));
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(gates->answerCard(card.id, session, true));
  EXPECT_FALSE(gates->answerCard(card.id, session, false));
  executor.runReady();
  EXPECT_TRUE(logged(decisionLine("허락", "공유한 사람이 답해", "varnel_run")));
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_TRUE(gates->shareGateCards(session).empty());
  release();
  ASSERT_TRUE(call->result);
  EXPECT_EQ(call->result->text, R"({"run":" )" + runHandle.lowerText() + R"( ","state":"done"})");
  EXPECT_TRUE(gates->gates().empty());  // delivered: forgotten

  auto follow = start("varnel_run_wait", args(R"({"run":")" + runHandle.lowerText() + R"("})"), session);
  ASSERT_TRUE(follow->result);
  EXPECT_EQ(ran.size(), 2u);
  EXPECT_TRUE(gates->gates().empty());
}

// An ungated call of a session with a writer approves the handles it returned; a guest
// steering a session with a paused writer entry is still gated (the book's word).
TEST_F(ShareGatesTest, AnUngatedCallOfAWriterSessionApprovesItsHandles) {
  const base::Uuid child = base::Uuid::random();
  gates->approveShareHandles({}, session);
  EXPECT_TRUE(gates->approvedHandles().empty());
  gates->approveShareHandles(ShareGates::handles(R"({"session":")" + child.lowerText() + R"("})"), session);
  auto wait = start("varnel_wait", args(R"({"session":")" + child.text() + R"("})"), session);
  ASSERT_TRUE(wait->result);
  auto send = start("varnel_send", args(R"({"session":")" + child.text() + R"("})"), session);
  EXPECT_FALSE(send->result);  // sending to it asks the owner
  EXPECT_EQ(ran.size(), 1u);
}

// Not answered within the slice: the agent is told to wait; the owner's later allow starts
// the run at once, and the collection returns the run's own result, once.
TEST_F(ShareGatesTest, AnUnansweredSliceTellsTheAgentToWaitForTheApproval) {
  auto call = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  const base::Uuid id = onlyCard();
  executor.advance(44s);
  EXPECT_FALSE(call->result);
  executor.advance(1s);
  ASSERT_TRUE(call->result);
  EXPECT_EQ(call->result->text, ShareGates::result(id, "waitingApproval", ShareGates::waitingNext(id)));
  EXPECT_FALSE(call->result->isError);
  EXPECT_EQ(onlyCard(), id);  // the card stays up

  gates->answerCard(id, session, true);
  executor.runReady();
  EXPECT_EQ(ran.size(), 1u);
  // Collected while it still runs: the "approved" text after the slice.
  auto collect = start("varnel_wait", args(R"({"approval":" )" + id.lowerText() + R"( ","timeoutSeconds":5})"), session);
  executor.advance(5s);
  ASSERT_TRUE(collect->result);
  EXPECT_EQ(collect->result->text, ShareGates::approved(id));
  release();
  auto again = start("varnel_wait", args(R"({"approval":")" + id.text() + R"("})"), session);
  ASSERT_TRUE(again->result);
  EXPECT_EQ(again->result->text, R"({"run":" )" + runHandle.lowerText() + R"( ","state":"done"})");
  auto twice = start("varnel_wait", args(R"({"approval":")" + id.text() + R"("})"), session);
  ASSERT_TRUE(twice->result);
  EXPECT_EQ(*twice->result, (CallResult{"Unknown approval.", true}));
}

// The collection's own wait: at least 1 s, at most the 45 s slice; a foreign or malformed id
// is unknown, also once the writer is gone.
TEST_F(ShareGatesTest, CollectingAnApprovalWaitsWithinItsBounds) {
  auto call = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  const base::Uuid id = onlyCard();
  executor.advance(45s);
  ASSERT_TRUE(call->result);
  struct Case {
    std::string timeout;
    std::chrono::seconds wait;
  } cases[] = {{"0.2", 1s}, {"300", 45s}, {R"("ten")", 45s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    auto collect = start("varnel_wait", args(R"({"approval":")" + id.text() + R"(","timeoutSeconds":)" + c.timeout + "}"), session);
    executor.advance(c.wait - 1ms);
    EXPECT_FALSE(collect->result);
    executor.advance(1ms);
    ASSERT_TRUE(collect->result);
    EXPECT_NE(collect->result->text.find("waitingApproval"), std::string::npos);
  }
  writers.clear();
  for (const std::string& argument : {R"({"approval":")" + id.text() + "\"}", std::string(R"({"approval":"nope"})"),
                                      std::string(R"({"approval":5})")}) {
    auto foreign = start("varnel_wait", args(argument), other);
    ASSERT_TRUE(foreign->result);
    EXPECT_EQ(*foreign->result, (CallResult{"Unknown approval.", true}));
  }
  EXPECT_TRUE(ran.empty());
}

// 600 s without an answer refuse the request, with or without a waiting call; a refusal
// nobody collects leaves 600 s later.
TEST_F(ShareGatesTest, AnUnansweredRequestIsRefusedAtExpiry) {
  auto first = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  const base::Uuid waited = onlyCard();
  executor.advance(45s);
  auto collect = start("varnel_wait", args(R"({"approval":")" + waited.text() + "\"}"), session);
  for (int slice = 0; slice < 13; ++slice) {
    executor.advance(45s);
    ASSERT_TRUE(collect->result);
    if (collect->result->text.find("waitingApproval") == std::string::npos) break;
    collect = start("varnel_wait", args(R"({"approval":")" + waited.text() + "\"}"), session);
  }
  ASSERT_TRUE(collect->result);
  EXPECT_EQ(collect->result->text, ShareGates::kRefused);
  EXPECT_TRUE(collect->result->isError);
  EXPECT_TRUE(logged(decisionLine("거절", "제때 답이 없어", "varnel_run")));

  auto lonely = start("varnel_put_files", args(R"({"machine":"B"})"), session);
  const base::Uuid id = onlyCard();
  executor.advance(45s);
  ASSERT_TRUE(lonely->result);
  clock.advance(555s);
  gates->tickShareGates();
  EXPECT_EQ(gates->gates().at(id)->decision, false);
  EXPECT_TRUE(gates->shareGateCards(session).empty());
  clock.advance(599s);
  gates->tickShareGates();
  EXPECT_TRUE(gates->gates().contains(id));
  clock.advance(1s);
  gates->tickShareGates();
  EXPECT_FALSE(gates->gates().contains(id));
  EXPECT_TRUE(ran.empty());
}

// The agent hanging up (its hang-up test, or the MCP route cancelling the call's task)
// refuses an undecided request and asks a running approved call to stop.
TEST_F(ShareGatesTest, AHangUpRefusesOrStops) {
  for (bool cancelTask : {false, true}) {
    SCOPED_TRACE(cancelTask ? "task cancelled" : "hang-up test");
    logs.clear();
    auto call = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
    onlyCard();
    if (cancelTask) {
      call->handle.cancel();
    } else {
      call->hungUp = true;
    }
    executor.advance(1s);
    EXPECT_TRUE(logged(decisionLine("거절", "claude가 그만둬", "varnel_run")));
    if (!cancelTask) {
      ASSERT_TRUE(call->result);
      EXPECT_EQ(*call->result, (CallResult{"Cancelled.", true}));
    }
    EXPECT_TRUE(gates->gates().empty());
    EXPECT_TRUE(ran.empty());
  }

  auto call = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  gates->answerCard(onlyCard(), session, true);
  executor.runReady();
  ASSERT_EQ(ran.size(), 1u);
  call->hungUp = true;
  executor.advance(1s);
  ASSERT_TRUE(call->result);
  EXPECT_EQ(call->result->text, "Cancelled.");
  executor.advance(1s);
  EXPECT_TRUE(runSawHangUp);
}

// A session that ends refuses what waits; once it is gone its requests and handles go too.
TEST_F(ShareGatesTest, ACallerThatEndsRefusesItsRequests) {
  auto call = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  onlyCard();
  gates->approveShareHandles({"h"}, session);
  gates->shareGatesCallerEnded(session);
  executor.runReady();
  ASSERT_TRUE(call->result);
  EXPECT_EQ(call->result->text, ShareGates::kRefused);
  EXPECT_TRUE(logged(decisionLine("거절", "세션이 끝나", "varnel_run")));
  EXPECT_TRUE(gates->approvedHandles().contains(session));  // still hosted: handles stay

  auto later = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  executor.advance(45s);
  ASSERT_TRUE(later->result);
  hosted.erase(session);
  gates->shareGatesCallerEnded(session);
  EXPECT_TRUE(gates->gates().empty());
  EXPECT_TRUE(gates->approvedHandles().empty());
  EXPECT_TRUE(ran.empty());
}

// A session's undecided requests are few: the next call is refused at once with why, and
// waits for no card; another session keeps its own room. A card shows a bounded input.
TEST_F(ShareGatesTest, UndecidedRequestsOfASessionAreBoundedAndSoAreTheirCards) {
  std::vector<std::shared_ptr<Call>> calls;
  for (std::size_t i = 0; i < ShareGates::kMaxUndecided; ++i)
    calls.push_back(start("varnel_run", args(R"({"machine":"B","command":"make"})"), session));
  ASSERT_EQ(gates->shareGateCards(session).size(), ShareGates::kMaxUndecided);
  const int changes = cardChanges;
  auto refused = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  ASSERT_TRUE(refused->result);
  EXPECT_EQ(*refused->result, (CallResult{std::string(ShareGates::kTooManyWaiting), true}));
  EXPECT_EQ(gates->shareGateCards(session).size(), ShareGates::kMaxUndecided);
  EXPECT_EQ(cardChanges, changes);
  writers.insert(other);
  auto elsewhere = start("varnel_run", args(R"({"machine":"B","command":"make"})"), other);
  EXPECT_FALSE(elsewhere->result);
  EXPECT_EQ(gates->shareGateCards(other).size(), 1u);
  // One answered: room for the next.
  gates->answerCard(gates->shareGateCards(session).at(0).id, session, false);
  executor.runReady();
  const std::string huge(2 * ShareGates::kMaxCardText, 'x');
  auto next = start("varnel_run", args(R"({"machine":"B","command":")" + huge + R"("})"), session);
  EXPECT_FALSE(next->result);
  bool shown = false;
  for (const wire::WirePermission& card : gates->shareGateCards(session)) {
    const WireJSON* command = card.input["command"];
    if (!command || !command->stringValue() || command->stringValue()->size() <= 100) continue;
    shown = true;
    EXPECT_LE(command->stringValue()->size(), ShareGates::kMaxCardText + 3);
    EXPECT_TRUE(command->stringValue()->starts_with("xxxx"));
  }
  EXPECT_TRUE(shown);
  // The call itself keeps its whole arguments.
  EXPECT_TRUE(std::any_of(gates->gates().begin(), gates->gates().end(), [&](const auto& entry) {
    const WireJSON* command = entry.second->arguments["command"];
    return command && command->stringValue() && *command->stringValue() == huge;
  }));
  for (auto& call : calls) call->hungUp = true;
  elsewhere->hungUp = true;
  next->hungUp = true;
  executor.advance(2s);
}

// A card's text is cut before the character the bound falls in, as the person sees characters:
// a flag or an accented letter is never left half.
TEST_F(ShareGatesTest, ACardsTextIsCutBetweenCharacters) {
  const std::size_t bound = ShareGates::kMaxCardText;
  struct Case {
    const char* name;
    std::size_t before;      // x's ahead of the character the bound falls in
    std::string character;
  } cases[] = {
      {"a Hangul syllable", bound - 1, "한"},
      {"a flag of two scalars", bound - 4, "\U0001F1F0\U0001F1F7"},
      {"a letter and its accent", bound - 2, "e\u0301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string(c.before, 'x') + c.character + std::string(bound, 'y');
    WireJSON arguments = WireJSON::object();
    arguments.set("machine", WireJSON::string("B"));
    arguments.set("command", WireJSON::string(text));
    auto call = start("varnel_run", arguments, session);
    ASSERT_FALSE(call->result);
    const auto cards = gates->shareGateCards(session);
    ASSERT_EQ(cards.size(), 1u);
    const WireJSON* command = cards.at(0).input["command"];
    ASSERT_TRUE(command && command->stringValue());
    const std::string& shown = *command->stringValue();
    EXPECT_TRUE(shown == std::string(c.before, 'x') + "…") << "ends in " << shown.substr(shown.size() - 12);
    gates->answerCard(cards.at(0).id, session, false);
    executor.runReady();
    ASSERT_TRUE(call->result);
  }
}

// The session's last writer goes (removed, made a reader, the share ended): what waits is
// refused at once; a session that keeps a writer keeps its card.
TEST_F(ShareGatesTest, LosingTheLastWriterRefusesWhatWaits) {
  writers.insert(other);
  auto mine = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  auto theirs = start("varnel_run", args(R"({"machine":"B","command":"make"})"), other);
  gates->refuseWithoutWriter();
  EXPECT_FALSE(mine->result);
  writers.erase(session);
  gates->refuseWithoutWriter();
  executor.runReady();
  ASSERT_TRUE(mine->result);
  EXPECT_EQ(mine->result->text, ShareGates::kRefused);
  EXPECT_TRUE(logged(decisionLine("거절", "쓰기인 사람이 없어져", "varnel_run")));
  EXPECT_FALSE(theirs->result);
  EXPECT_EQ(gates->shareGateCards(other).size(), 1u);
  EXPECT_TRUE(ran.empty());
}

// A gate still waiting when the gates go ends without touching them.
TEST_F(ShareGatesTest, AWaitingCallEndsWhenTheGatesGo) {
  auto call = start("varnel_run", args(R"({"machine":"B","command":"make"})"), session);
  gates.reset();
  executor.advance(2s);
  ASSERT_TRUE(call->result);
  EXPECT_TRUE(call->result->isError);
  EXPECT_TRUE(ran.empty());
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
