/*
 * Drives the tree with hand-made hooks and with recorded ones, and compares the values that come
 * out. Small builders make the envelopes, and tests chain applying calls from AgentTree::empty(),
 * with plain seconds as times. Because a call returns a new tree, many tests build one starting
 * tree and branch several cases off it. Where an event should change nothing, the whole tree is
 * compared for equality, which also catches changes to the waiting calls. The last part replays
 * recorded sessions and checks the result against the files stored with them.
 */
#include "node/core/session/agent_tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "node/core/testdata/recordings.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Date;
using base::WireJSON;
using Status = AgentNode::Status;

// The result is taken without a check, so the text must be valid JSON.
WireJSON json(std::string_view text) { return WireJSON::parse(text).value(); }
// Small whole seconds make the expected times and differences easy to read off.
Date at(double seconds) { return Date::fromSecondsSince1970(seconds); }

// The default input is an empty object, which for a launch means a general-purpose agent in the
// foreground.
ToolCall tool(std::string name, std::optional<std::string> toolUseID,
              std::string_view input = "{}") {
  return ToolCall{.name = std::move(name), .toolUseID = std::move(toolUseID), .input = json(input)};
}

// Without `by` the hook belongs to the main session. Id and type are separate so that a test can
// send an id with no type, or with an empty one.
HookEnvelope hook(HookEvent event, std::optional<std::string> by = std::nullopt,
                  std::optional<std::string> type = std::nullopt) {
  return HookEnvelope{.sessionID = "s",
                      .agentID = std::move(by),
                      .agentType = std::move(type),
                      .event = std::move(event)};
}

// A PreToolUse of an "Agent" call.
HookEnvelope launch(std::string toolUseID, std::string_view input,
                    std::optional<std::string> by = std::nullopt) {
  // A launch by a subagent carries a type, so an unknown caller would become a node. Tests that
  // need a caller outside the tree build the hook by hand.
  return hook(HookEvent::PreToolUse{.call = tool("Agent", std::move(toolUseID), input)}, by,
              by ? std::optional<std::string>("general-purpose") : std::nullopt);
}

// The PostToolUse of an "Agent" call that named its agent.
HookEnvelope returned(std::string toolUseID, std::string agentID,
                      std::optional<AgentOutcome> outcome, std::string_view input = "{}") {
  // The envelope names no caller, so finishTool looks for this call among mainTools. The outcome
  // is passed on as given, and nullopt stands for a return that stated none.
  ToolCall call = tool("Agent", std::move(toolUseID), input);
  call.spawnedAgentID = std::move(agentID);
  call.spawnedAgentOutcome = std::move(outcome);
  return hook(HookEvent::PostToolUse{.call = std::move(call)});
}

// The agent's id goes in the event and not in the envelope; startAgent reads it from there.
HookEnvelope started(std::string id, std::string type) {
  return hook(HookEvent::SubagentStart{.agentID = std::move(id), .agentType = std::move(type)});
}

// An empty type is allowed and matters: for an unknown agent it makes the stop housekeeping.
HookEnvelope stopped(std::string id, std::string type,
                     std::optional<std::string> lastMessage = std::nullopt,
                     std::optional<std::string> transcriptPath = std::nullopt) {
  return hook(HookEvent::SubagentStop{.agentID = std::move(id),
                                      .agentType = std::move(type),
                                      .transcriptPath = std::move(transcriptPath),
                                      .lastMessage = std::move(lastMessage)});
}

// EXPECT_EQ doesn't end the test, so an empty tree needs something to refer to, and the static
// node serves. The reference otherwise leads into the tree passed in; with a temporary tree it is
// good only within the same full expression.
const AgentNode& only(const AgentTree& tree) {
  EXPECT_EQ(tree.agents.size(), 1u);
  static const AgentNode none;
  return tree.agents.empty() ? none : tree.agents.front();
}

// Reduces the waiting calls to their ids in queue order, so an expectation checks both membership
// and order.
std::vector<std::string> ids(const std::vector<AgentCall>& calls) {
  std::vector<std::string> out;
  for (const AgentCall& call : calls) out.push_back(call.toolUseID);
  return out;
}

// ---- Tool calls ----

TEST(AgentTree, MainToolsRunUntilTheirPostHook) {
  // Both kinds of post hook take a tool out: success for Bash, failure for Read.
  AgentTree tree = AgentTree::empty()
                       .applying(hook(HookEvent::PreToolUse{.call = tool("Bash", "t1")}), at(1))
                       .applying(hook(HookEvent::PreToolUse{.call = tool("Read", "t2")}), at(2));
  ASSERT_EQ(tree.mainTools.size(), 2u);
  tree = tree.applying(hook(HookEvent::PostToolUse{.call = tool("Bash", "t1")}), at(3));
  ASSERT_EQ(tree.mainTools.size(), 1u);
  // The younger call is left, which shows the removal went by id and not by position.
  EXPECT_EQ(tree.mainTools[0].toolUseID, "t2");
  tree = tree.applying(hook(HookEvent::PostToolUseFailure{.call = tool("Read", "t2")}), at(4));
  EXPECT_TRUE(tree.mainTools.empty());
  // Main-session tools must not create agents.
  EXPECT_TRUE(tree.agents.empty());
}

TEST(AgentTree, FinishingMatchesByToolUseIDThenByNewestOfTheName) {
  // Start order b1, r1, b2: two calls of one name with another between them, so that id, name and
  // age can each decide a case.
  const AgentTree running =
      AgentTree::empty()
          .applying(hook(HookEvent::PreToolUse{.call = tool("Bash", "b1")}), at(1))
          .applying(hook(HookEvent::PreToolUse{.call = tool("Read", "r1")}), at(1))
          .applying(hook(HookEvent::PreToolUse{.call = tool("Bash", "b2")}), at(1));
  struct Case {
    const char* name;
    ToolCall finished;
    // Ids still listed afterwards, oldest first.
    std::vector<std::optional<std::string>> left;
  };
  // The fourth case names Bash but carries Read's id: r1 goes and both Bash calls stay, so the id
  // is tried before the name. The last has neither a known id nor a known name and removes
  // nothing.
  const Case cases[] = {
      {"by id, older of two", tool("Bash", "b1"), {"r1", "b2"}},
      {"unknown id: newest of the name", tool("Bash", "zz"), {"b1", "r1"}},
      {"no id: newest of the name", tool("Bash", std::nullopt), {"b1", "r1"}},
      {"id of another tool wins over the name", tool("Bash", "r1"), {"b1", "b2"}},
      {"neither matches", tool("Write", "w1"), {"b1", "r1", "b2"}},
  };
  // The cases branch off the same value, so none sees what another removed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTree tree =
        running.applying(hook(HookEvent::PostToolUse{.call = c.finished}), at(2));
    std::vector<std::optional<std::string>> left;
    for (const ToolCall& call : tree.mainTools) left.push_back(call.toolUseID);
    EXPECT_EQ(left, c.left);
  }
}

TEST(AgentTree, SubagentToolOfAnUnknownAgentNeedsATypeToCreateIt) {
  const HookEvent pre = HookEvent::PreToolUse{.call = tool("Bash", "t1")};
  // An absent type and an empty type are both too little. Equality with the empty tree also shows
  // the call isn't filed under the main session.
  EXPECT_EQ(AgentTree::empty().applying(hook(pre, "a1"), at(1)), AgentTree::empty());
  EXPECT_EQ(AgentTree::empty().applying(hook(pre, "a1", ""), at(1)), AgentTree::empty());

  // The same hook with a type makes a running node that starts at the hook's time and already
  // counts this tool.
  const AgentTree tree = AgentTree::empty().applying(hook(pre, "a1", "Explore"), at(5));
  const AgentNode& node = only(tree);
  EXPECT_EQ(node.id, "a1");
  EXPECT_EQ(node.type, "Explore");
  EXPECT_EQ(node.status, Status::Running);
  EXPECT_EQ(node.startedAt, at(5));
  EXPECT_EQ(node.toolCount, 1);
  ASSERT_NE(node.currentTool(), nullptr);
  EXPECT_EQ(node.currentTool()->toolUseID, "t1");
  EXPECT_TRUE(tree.mainTools.empty());
  // No launching call was joined, so the parent stays unknown.
  EXPECT_FALSE(node.parentID);
}

TEST(AgentTree, SubagentToolsCountAndFinishOnTheirAgent) {
  AgentTree tree = AgentTree::empty().applying(started("a1", "Explore"), at(1));
  for (const char* id : {"t1", "t2", "t3"}) {
    // The agent exists already, so these hooks need no type.
    tree = tree.applying(hook(HookEvent::PreToolUse{.call = tool("Grep", id)}, "a1"), at(2));
  }
  // Finishing the newest of the three makes t2 the current tool again.
  tree = tree.applying(hook(HookEvent::PostToolUse{.call = tool("Grep", "t3")}, "a1"), at(3));
  // Finishing on an agent nobody knows is ignored.
  tree = tree.applying(hook(HookEvent::PostToolUse{.call = tool("Grep", "t1")}, "zz"), at(3));
  const AgentNode& node = only(tree);
  // The count is of starts, so it stays at 3 while two calls remain.
  EXPECT_EQ(node.toolCount, 3);
  ASSERT_EQ(node.runningTools.size(), 2u);
  EXPECT_EQ(node.currentTool()->toolUseID, "t2");
  EXPECT_TRUE(tree.mainTools.empty());
}

// ---- Launching calls ----

TEST(AgentTree, LaunchingCallReadsItsInput) {
  struct Case {
    const char* name;
    const char* input;
    // Compared as a whole, so a field that was wrongly filled in fails the case as well.
    AgentCall expected;
  };
  // The inputs go from complete to useless. Members of the wrong type count as missing: the
  // numbers 3 and 1 and the boolean false give the defaults. For text, "TRUE" sets the flag and
  // "yes" doesn't.
  const Case cases[] = {
      {"full",
       R"({"subagent_type":"Explore","description":"Look","run_in_background":true})",
       {.toolUseID = "t", .type = "Explore", .description = "Look", .background = true}},
      {"defaults", "{}", {.toolUseID = "t", .type = "general-purpose"}},
      {"not an object", "[1]", {.toolUseID = "t", .type = "general-purpose"}},
      {"mistyped members",
       R"({"subagent_type":3,"description":false,"run_in_background":1})",
       {.toolUseID = "t", .type = "general-purpose"}},
      {"flag as text",
       R"({"run_in_background":"TRUE"})",
       {.toolUseID = "t", .type = "general-purpose", .background = true}},
      {"other text",
       R"({"run_in_background":"yes"})",
       {.toolUseID = "t", .type = "general-purpose"}},
      {"flag false",
       R"({"run_in_background":false})",
       {.toolUseID = "t", .type = "general-purpose"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTree tree = AgentTree::empty().applying(launch("t", c.input), at(1));
    // Must hold before the next line reads the first element.
    ASSERT_EQ(tree.unclaimed.size(), 1u);
    EXPECT_EQ(tree.unclaimed[0], c.expected);
  }
}

TEST(AgentTree, TaskIsALaunchingToolTooButACallWithoutIDIsNot) {
  // The caller a0 isn't known yet, but the hook has a type, so the call creates a0 and is then
  // queued with a0 as caller.
  AgentTree tree = AgentTree::empty().applying(
      hook(HookEvent::PreToolUse{.call = tool("Task", "t1")}, "a0", "Plan"), at(1));
  ASSERT_EQ(tree.unclaimed.size(), 1u);
  EXPECT_EQ(tree.unclaimed[0].callerID, "a0");
  tree = tree.applying(hook(HookEvent::PreToolUse{.call = tool("Agent", std::nullopt)}), at(1));
  // The second launch has no id to be joined by, so the queue still holds one call.
  EXPECT_EQ(tree.unclaimed.size(), 1u);
  // Just the call without an id: the Task call went to a0's own tools.
  EXPECT_EQ(tree.mainTools.size(), 1u);
}

TEST(AgentTree, UnclaimedKeepsTheNewest32Calls) {
  AgentTree tree = AgentTree::empty();
  // Exactly fills the queue; the next lines show that 32 calls still fit.
  for (int i = 1; i <= 32; ++i) tree = tree.applying(launch("t" + std::to_string(i), "{}"), at(i));
  ASSERT_EQ(tree.unclaimed.size(), 32u);
  EXPECT_EQ(tree.unclaimed.front().toolUseID, "t1");
  tree = tree.applying(launch("t33", "{}"), at(33));
  ASSERT_EQ(tree.unclaimed.size(), 32u);
  // One call over the limit drops one from the front, t1, and the new call sits at the back.
  EXPECT_EQ(tree.unclaimed.front().toolUseID, "t2");
  EXPECT_EQ(tree.unclaimed.back().toolUseID, "t33");
}

TEST(AgentTree, StartTakesTheCallOfItsTypeIgnoringCaseElseTheOldest) {
  // The older call is the general-purpose one, so matching by type and taking the oldest give
  // different results.
  const AgentTree pending =
      AgentTree::empty()
          .applying(launch("t1", R"({"subagent_type":"general-purpose","description":"one"})"),
                    at(1))
          .applying(launch("t2", R"({"subagent_type":"Explore","description":"two"})"), at(2));
  struct Case {
    const char* type;
    const char* taken;
    const char* description;
  };
  // Either spelling of Explore takes t2 over the older t1. No waiting call asked for Plan, so that
  // start falls back to t1.
  const Case cases[] = {{"explore", "t2", "two"}, {"Explore", "t2", "two"}, {"Plan", "t1", "one"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const AgentTree tree = pending.applying(started("a1", c.type), at(3));
    const AgentNode& node = only(tree);
    EXPECT_EQ(node.type, c.type);  // the hook's type, not the call's
    EXPECT_EQ(node.toolUseID, c.taken);
    EXPECT_EQ(node.description, c.description);
    EXPECT_FALSE(node.parentID);
    // Exactly one call was used; the other still waits for its agent.
    EXPECT_EQ(tree.unclaimed.size(), 1u);
  }
}

TEST(AgentTree, StartWithoutAnyCallMakesABareNodeAndRepeatsAreIgnored) {
  const AgentTree tree = AgentTree::empty().applying(started("a1", "Explore"), at(1));
  // With nothing waiting there is no caller, id or description to copy, so those fields stay
  // absent.
  EXPECT_EQ(only(tree), (AgentNode{.id = "a1", .type = "Explore", .startedAt = at(1)}));
  // The repeat names another type and a later time, and neither gets through.
  EXPECT_EQ(tree.applying(started("a1", "Other"), at(2)), tree);
}

TEST(AgentTree, StartOfASubagentsCallRecordsTheParent) {
  // The start hook of a2 doesn't say who launched it. The parent and the background flag come from
  // the waiting call, which matched by type.
  const AgentTree tree =
      AgentTree::empty()
          .applying(started("a1", "general-purpose"), at(1))
          .applying(launch("t2", R"({"subagent_type":"Explore","run_in_background":true})", "a1"),
                    at(2))
          .applying(started("a2", "Explore"), at(3));
  ASSERT_EQ(tree.agents.size(), 2u);
  EXPECT_EQ(tree.agents[1].parentID, "a1");
  EXPECT_TRUE(tree.agents[1].runsInBackground);
  // The launch itself counts as a tool call of a1.
  EXPECT_EQ(tree.agents[0].toolCount, 1);
}

// ---- The launching call returns ----

TEST(AgentTree, ReturnWithoutOutcomeOrFlagStillMarksTheAgentAsBackground) {
  // The order is launch, start, return. Since the return reports no finished outcome, the agent is
  // taken to go on working.
  const AgentTree tree = AgentTree::empty()
                             .applying(launch("t1", "{}"), at(1))
                             .applying(started("a1", "general-purpose"), at(2))
                             .applying(returned("t1", "a1", std::nullopt), at(3));
  const AgentNode& node = only(tree);
  EXPECT_EQ(node.status, Status::Running);
  EXPECT_TRUE(node.runsInBackground);
  // The return ends the launching tool even though the agent runs on.
  EXPECT_TRUE(tree.mainTools.empty());
}

TEST(AgentTree, ReturnBeforeTheStartHookIsAnnounced) {
  // The return overtakes the start hook. The agent's id is known before its node exists, so the
  // call moves from unclaimed to announced under that id.
  AgentTree tree =
      AgentTree::empty()
          .applying(launch("t1", R"({"subagent_type":"Explore","description":"Scan"})"), at(1))
          .applying(returned("t1", "a1", AgentOutcome::LaunchedInBackground{}), at(2));
  // A node is made when the start arrives, not yet by the return.
  EXPECT_TRUE(tree.agents.empty());
  EXPECT_TRUE(tree.unclaimed.empty());
  ASSERT_EQ(tree.announced.count("a1"), 1u);
  EXPECT_EQ(tree.announced.at("a1").description, "Scan");

  // A stranger's start does not take the announced call.
  tree = tree.applying(started("a9", "Explore"), at(3));
  // a9 has the very type the call asked for, but that call is no longer in the queue where types
  // are matched.
  EXPECT_FALSE(tree.agents[0].toolUseID);

  tree = tree.applying(started("a1", "Explore"), at(4));
  EXPECT_TRUE(tree.announced.empty());
  // Index 1, since the stranger a9 was appended first.
  const AgentNode& node = tree.agents[1];
  EXPECT_EQ(node.id, "a1");
  EXPECT_EQ(node.toolUseID, "t1");
  EXPECT_EQ(node.description, "Scan");
  EXPECT_FALSE(node.parentID);
  // The launch input had no flag; the agent counts as background because its call returned before
  // it finished.
  EXPECT_TRUE(node.runsInBackground);
}

TEST(AgentTree, ReturnOfAnUnknownCallAnnouncesABareCall) {
  struct Case {
    const char* name;
    std::optional<AgentOutcome> outcome;
    const char* input;
    // Whether the return should leave an entry in announced.
    bool announced;
  };
  // The three unfinished variants lead to the same entry, whether the outcome says so, is missing,
  // or is missing beside a flag in the input.
  const Case cases[] = {
      {"background", AgentOutcome::LaunchedInBackground{}, "{}", true},
      {"no outcome", std::nullopt, "{}", true},
      {"no outcome, flag", std::nullopt, R"({"run_in_background":true})", true},
      // Finished without a call to take the type from: nothing to show.
      {"finished", AgentOutcome::Finished{.lastMessage = "done"}, "{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTree tree =
        AgentTree::empty().applying(returned("t1", "a1", c.outcome, c.input), at(1));
    EXPECT_TRUE(tree.agents.empty());
    if (c.announced) {
      ASSERT_EQ(tree.announced.size(), 1u);
      // Just the tool use id is known. The type stays empty and isn't set to general-purpose,
      // since that default belongs to reading a launch input.
      EXPECT_EQ(tree.announced.at("a1"), (AgentCall{.toolUseID = "t1"}));
    } else {
      EXPECT_TRUE(tree.announced.empty());
    }
  }
}

TEST(AgentTree, ReturnThatFinishedClosesTheAgent) {
  // Shared start of both cases; the agent starts at second 2.
  const AgentTree running = AgentTree::empty()
                                .applying(launch("t1", "{}"), at(1))
                                .applying(started("a1", "general-purpose"), at(2));
  struct Case {
    const char* name;
    std::optional<std::string> message;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"with message", "all done", "all done"},
                        {"without", std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTree tree = running.applying(
        returned("t1", "a1", AgentOutcome::Finished{.lastMessage = c.message}), at(7));
    const AgentNode& node = only(tree);
    EXPECT_EQ(node.status, Status::Finished);
    EXPECT_EQ(node.endedAt, at(7));
    EXPECT_EQ(node.lastMessage, c.expected);
    // A call that returned with a finished agent was a foreground launch.
    EXPECT_FALSE(node.runsInBackground);
    // Start 2 and end 7 give 5; the later time passed in has no effect once an end is set.
    EXPECT_EQ(node.elapsed(at(100)), 5.0);
  }
}

TEST(AgentTree, ReturnThatFinishedBeforeAnyStartMakesAClosedNode) {
  // No start hook comes for a1, so the node is built from the waiting call: its type, description
  // and caller a0.
  const AgentTree tree =
      AgentTree::empty()
          .applying(started("a0", "general-purpose"), at(0))
          .applying(launch("t1", R"({"subagent_type":"Plan","description":"Think"})", "a0"), at(1))
          .applying(returned("t1", "a1", AgentOutcome::Finished{.lastMessage = "ok"}), at(4));
  ASSERT_EQ(tree.agents.size(), 2u);
  // Start and end are both second 4, the time of the return, as no earlier time for a1 is known.
  EXPECT_EQ(tree.agents[1], (AgentNode{.id = "a1",
                                       .type = "Plan",
                                       .parentID = "a0",
                                       .toolUseID = "t1",
                                       .description = "Think",
                                       .status = Status::Finished,
                                       .startedAt = at(4),
                                       .endedAt = at(4),
                                       .lastMessage = "ok"}));
  // The call was used for the node and must not wait for another agent.
  EXPECT_TRUE(tree.unclaimed.empty());
}

TEST(AgentTree, ReturnRejoinsAnAgentThatTookTheWrongCall) {
  // Two calls of one type: the first start takes the older call, but the
  // returns tell which agent each call launched.
  const AgentTree tree = AgentTree::empty()
                             .applying(launch("t1", R"({"description":"first"})"), at(1))
                             .applying(launch("t2", R"({"description":"second"})"), at(1))
                             .applying(started("a2", "general-purpose"), at(2))
                             .applying(returned("t2", "a2", AgentOutcome::Finished{}), at(3));
  const AgentNode& node = only(tree);
  // The start had joined a2 to t1. The return names both a2 and t2, which is certain knowledge, so
  // it replaces the guess.
  EXPECT_EQ(node.toolUseID, "t2");
  EXPECT_EQ(node.description, "second");
  EXPECT_EQ(node.status, Status::Finished);
  // The start took t1 and the return took t2, so nothing is left for a later agent.
  EXPECT_TRUE(tree.unclaimed.empty());
}

TEST(AgentTree, ReturnChangesIdentityButNotTheEndOfAClosedAgent) {
  // The stop comes before the launch and its return, so the node is closed before its call is
  // known.
  const AgentTree tree =
      AgentTree::empty()
          .applying(started("a1", "Explore"), at(1))
          .applying(stopped("a1", "Explore", "first"), at(2))
          .applying(launch("t1", R"({"description":"late"})", std::nullopt), at(3))
          .applying(returned("t1", "a1", AgentOutcome::Finished{.lastMessage = "second"}), at(4));
  const AgentNode& node = only(tree);
  // Id and description are still filled in, because they tell where the agent came from and not
  // how it ended.
  EXPECT_EQ(node.toolUseID, "t1");
  EXPECT_EQ(node.description, "late");
  // The end stays at the stop's time, 2, and the message of the later return isn't taken.
  EXPECT_EQ(node.endedAt, at(2));
  EXPECT_EQ(node.lastMessage, "first");
  // confirm returns before it touches the flag of a closed node.
  EXPECT_FALSE(node.runsInBackground);
}

TEST(AgentTree, FailedLaunchInterruptsAForegroundAgentOnly) {
  // One running foreground agent joined to t1, from which the failures branch off.
  const AgentTree base = AgentTree::empty()
                             .applying(launch("t1", "{}"), at(1))
                             .applying(started("a1", "general-purpose"), at(2));
  // Sent as the main session. Either id can be left out, so the two ways to find the agent are
  // tested apart.
  auto failure = [](std::optional<std::string> agentID, std::optional<std::string> toolUseID) {
    ToolCall call = tool("Agent", std::move(toolUseID));
    call.spawnedAgentID = std::move(agentID);
    return hook(HookEvent::PostToolUseFailure{.call = std::move(call)});
  };
  // Found by agent id alone.
  EXPECT_EQ(only(base.applying(failure("a1", std::nullopt), at(3))).status, Status::Interrupted);
  // Found by the launching call's id alone.
  EXPECT_EQ(only(base.applying(failure(std::nullopt, "t1"), at(3))).status, Status::Interrupted);
  // An unknown agent id doesn't stop the search; t1 still leads to a1.
  EXPECT_EQ(only(base.applying(failure("zz", "t1"), at(3))).status, Status::Interrupted);
  // Neither id leads anywhere, so nothing is closed.
  EXPECT_EQ(only(base.applying(failure(std::nullopt, "t9"), at(3))).status, Status::Running);

  // The return without an outcome marks a1 as background. A later failure that names it by both
  // ids then leaves it running.
  const AgentTree background = base.applying(returned("t1", "a1", std::nullopt), at(3));
  EXPECT_EQ(only(background.applying(failure("a1", "t1"), at(4))).status, Status::Running);

  // A failure before the start drops the waiting call.
  const AgentTree waiting = AgentTree::empty()
                                .applying(launch("t1", "{}"), at(1))
                                .applying(launch("t2", "{}"), at(1))
                                .applying(failure(std::nullopt, "t1"), at(2));
  // t1 must leave the queue, or the next start would be joined to a launch that failed.
  EXPECT_EQ(ids(waiting.unclaimed), std::vector<std::string>{"t2"});
  // The failure ended t1 as a tool as well, so the launch of t2 is the one still listed.
  EXPECT_TRUE(waiting.mainTools.size() == 1 && waiting.mainTools[0].toolUseID == "t2");
}

// ---- Subagent stop ----

TEST(AgentTree, StopOfAnUnknownAgentMakesAFinishedNode) {
  const AgentTree tree =
      AgentTree::empty().applying(stopped("a1", "Explore", "bye", "/t/agent-a1.jsonl"), at(9));
  // The stop is the first that is heard of a1, so its time serves as both start and end. Message
  // and path come from the same hook.
  EXPECT_EQ(only(tree), (AgentNode{.id = "a1",
                                   .type = "Explore",
                                   .status = Status::Finished,
                                   .startedAt = at(9),
                                   .endedAt = at(9),
                                   .lastMessage = "bye",
                                   .transcriptPath = "/t/agent-a1.jsonl"}));
}

// The summary of a compaction runs as a subagent that never starts and stops
// with an empty type: no agent of the session.
TEST(AgentTree, StopWithoutTypeOrStartIsPassedOver) {
  // One agent and one waiting call, so the comparison below would show if the nameless stop
  // touched either.
  const AgentTree tree = AgentTree::empty()
                             .applying(started("a1", "Explore"), at(1))
                             .applying(launch("t1", "{}"), at(1));
  // Equality covers the queue as well: the summary doesn't take the waiting call.
  EXPECT_EQ(tree.applying(stopped("summary", "", "<summary>"), at(2)), tree);
  // A known agent's stop without a type still finishes it.
  const AgentTree stopped1 = tree.applying(stopped("a1", "", "bye"), at(3));
  EXPECT_EQ(stopped1.agents[0].status, Status::Finished);
  // The empty type of the stop doesn't overwrite the one learned at the start.
  EXPECT_EQ(stopped1.agents[0].type, "Explore");
  EXPECT_EQ(stopped1.agents[0].lastMessage, "bye");
}

TEST(AgentTree, StopTurnsAnInterruptedAgentFinishedAndKeepsWhatItDoesNotCarry) {
  AgentTree tree = AgentTree::empty()
                       .applying(started("a1", "Explore"), at(1))
                       .applying(stopped("a1", "Explore", "first", "/t/a1"), at(2));
  EXPECT_EQ(only(tree).endedAt, at(2));
  // A second stop of a finished agent keeps its end but takes the message.
  tree = tree.applying(stopped("a1", "Explore", "second"), at(3));
  EXPECT_EQ(only(tree).endedAt, at(2));
  EXPECT_EQ(only(tree).lastMessage, "second");
  // The second stop carries no path, so the first one stays.
  EXPECT_EQ(only(tree).transcriptPath, "/t/a1");

  // The interrupt closes the agent at 2, then its own stop hook arrives at 5.
  const AgentTree interrupted =
      AgentTree::empty()
          .applying(started("a1", "Explore"), at(1))
          .applying(hook(HookEvent::PreToolUse{.call = tool("Read", "r")}, "a1", "Explore"), at(1))
          .interrupted(at(2))
          .applying(stopped("a1", "Explore"), at(5));
  EXPECT_EQ(only(interrupted).status, Status::Finished);
  // The stop hook is the better witness, so status and end both change, unlike for an agent that
  // was already Finished.
  EXPECT_EQ(only(interrupted).endedAt, at(5));
  // Neither the interrupt nor this stop brought a message.
  EXPECT_FALSE(only(interrupted).lastMessage);
}

// ---- Main agent stop, interrupts, exit ----

TEST(AgentTree, StopDropsOnlyTheMainSessionsForegroundCalls) {
  // Three waiting calls that differ in caller and flag, one for each way the filter in apply can
  // decide.
  const AgentTree pending = AgentTree::empty()
                                .applying(started("a0", "general-purpose"), at(0))
                                .applying(launch("main-fg", "{}"), at(1))
                                .applying(launch("main-bg", R"({"run_in_background":true})"), at(1))
                                .applying(launch("sub-fg", "{}", "a0"), at(1));
  // Both ways a main turn can end must act alike.
  for (const HookEvent& event :
       {HookEvent(HookEvent::Stop{}), HookEvent(HookEvent::StopFailure{.error = "x"})}) {
    const AgentTree tree = pending.applying(hook(event), at(2));
    // The first survives for being in the background, the second for having a subagent as its
    // caller.
    EXPECT_EQ(ids(tree.unclaimed), (std::vector<std::string>{"main-bg", "sub-fg"}));
    // The end of the main turn closes no agent; a0 goes on running.
    EXPECT_EQ(tree.agents, pending.agents);
    // The launching calls were tools of the main session too; its turn is over.
    EXPECT_FALSE(pending.mainTools.empty());
    EXPECT_TRUE(tree.mainTools.empty());
  }
}

// A call the user denied never gets a post hook; the turn goes on to its Stop,
// after which nothing of the main session runs. A background agent's own
// tools run on.
TEST(AgentTree, StopEndsTheMainSessionsToolCalls) {
  // The launch has already returned, so its tool is gone from mainTools. The denied Bash call is
  // listed, and the permission request neither adds nor removes anything.
  const AgentTree turn =
      AgentTree::empty()
          .applying(launch("tbg", R"({"run_in_background":true})"), at(0))
          .applying(started("bg", "general-purpose"), at(0))
          .applying(returned("tbg", "bg", AgentOutcome::LaunchedInBackground{}), at(0))
          .applying(hook(HookEvent::PreToolUse{.call = tool("Read", "r1")}, "bg", "x"), at(1))
          .applying(hook(HookEvent::PreToolUse{.call = tool("Bash", "denied")}), at(1))
          .applying(hook(HookEvent::PermissionRequest{.toolName = "Bash"}), at(1));
  // Just the denied call. Were the list empty here, the checks below would prove nothing.
  ASSERT_EQ(turn.mainTools.size(), 1u);
  for (const HookEvent& event :
       {HookEvent(HookEvent::Stop{}), HookEvent(HookEvent::StopFailure{.error = "x"})}) {
    SCOPED_TRACE(event.value.index());
    const AgentTree tree = turn.applying(hook(event), at(2));
    EXPECT_TRUE(tree.mainTools.empty());
    EXPECT_EQ(tree.agents, turn.agents);
    // The background agent's Read is kept in its own list, which the main session's Stop doesn't
    // clear.
    EXPECT_EQ(only(tree).runningTools.size(), 1u);
    EXPECT_EQ(tree.runningCount(), 1);
  }
}

TEST(AgentTree, OtherEventsChangeNothing) {
  // A main tool, a running agent and its joined call give an unwanted change something to show up
  // in.
  const AgentTree tree = AgentTree::empty()
                             .applying(launch("t1", "{}"), at(1))
                             .applying(started("a1", "general-purpose"), at(1));
  // These include the start and end of the session and both compaction hooks; even SessionEnd
  // doesn't close agents, which is left to ended().
  const HookEvent events[] = {
      HookEvent::SessionStart{.source = "startup"},
      HookEvent::UserPromptSubmit{.prompt = "hi"},
      HookEvent::PermissionRequest{.toolName = "Bash"},
      HookEvent::Notification{.message = "m"},
      HookEvent::Other{.name = "Future"},
      HookEvent::PreCompact{},
      HookEvent::PostCompact{},
      HookEvent::SessionEnd{},
  };
  for (const HookEvent& event : events) {
    SCOPED_TRACE(event.value.index());
    // The envelope names the known agent a1, so a handler that wrongly acted on the agent would be
    // noticed.
    EXPECT_EQ(tree.applying(hook(event, "a1", "general-purpose"), at(2)), tree);
  }
}

// Supplies a mixed tree to the interrupt and exit tests; GoogleTest builds a fresh fixture for
// each test. The order of the hooks matters: tbg is launched right before bg starts, so bg takes
// it, and `done` then finds an empty queue. The calls meant to stay waiting come after the last
// start, as a start would take one of them.
class AgentTreeStopping : public testing::Test {
 protected:
  // fg: a running foreground agent with a tool; bg: a running background agent;
  // done: finished. Calls waiting: by the main session (fg and bg), by fg, by
  // bg, by an agent nobody knows.
  AgentTree tree_ =
      AgentTree::empty()
          .applying(hook(HookEvent::PreToolUse{.call = tool("Bash", "m1")}), at(0))
          .applying(started("fg", "general-purpose"), at(0))
          .applying(hook(HookEvent::PreToolUse{.call = tool("Read", "r1")}, "fg", "x"), at(0))
          .applying(launch("tbg", R"({"run_in_background":true})"), at(0))
          .applying(started("bg", "general-purpose"), at(0))
          .applying(started("done", "general-purpose"), at(0))
          .applying(stopped("done", "general-purpose"), at(1))
          .applying(launch("main-fg", "{}"), at(2))
          .applying(launch("main-bg", R"({"run_in_background":true})"), at(2))
          .applying(launch("by-fg", "{}", "fg"), at(2))
          .applying(launch("by-bg", "{}", "bg"), at(2))
          // Without a type, the stranger's hook makes no node.
          .applying(hook(HookEvent::PreToolUse{.call = tool("Agent", "by-stranger")}, "ghost"),
                    at(2));

  // Checks the joins the tests rely on, by position: 0 is fg, 1 is bg, 2 is done. A failed
  // assertion here keeps the test body from running.
  void SetUp() override {
    ASSERT_EQ(tree_.agents.size(), 3u);
    ASSERT_TRUE(tree_.agents[1].runsInBackground);
    // main-fg, main-bg, by-fg, by-bg and by-stranger.
    ASSERT_EQ(tree_.unclaimed.size(), 5u);
  }

  // Looks up by id and reports a missing agent as a failure. The Running returned then is just a
  // value to go on with.
  Status status(const AgentTree& tree, std::string_view id) {
    for (const AgentNode& node : tree.agents) {
      if (node.id == id) return node.status;
    }
    ADD_FAILURE() << "no agent " << id;
    return Status::Running;
  }
};

TEST_F(AgentTreeStopping, InterruptLeavesBackgroundAgentsRunning) {
  // Closes fg alone: bg is exempt as a background agent and `done` isn't running.
  const AgentTree tree = tree_.interrupted(at(5));
  EXPECT_EQ(status(tree, "fg"), Status::Interrupted);
  EXPECT_EQ(tree.agents[0].endedAt, at(5));
  EXPECT_TRUE(tree.agents[0].runningTools.empty());
  EXPECT_EQ(status(tree, "bg"), Status::Running);
  EXPECT_EQ(status(tree, "done"), Status::Finished);
  // An agent that had finished keeps its own end and isn't stamped with the interrupt's time.
  EXPECT_EQ(tree.agents[2].endedAt, at(1));
  EXPECT_TRUE(tree.mainTools.empty());
  // main-bg stays for its flag and by-bg because its caller runs on. The others go: main-fg
  // belongs to the main session, by-fg to a stopped agent, and by-stranger to a caller outside the
  // tree.
  EXPECT_EQ(ids(tree.unclaimed), (std::vector<std::string>{"main-bg", "by-bg"}));
  EXPECT_EQ(tree.runningCount(), 1);
}

TEST_F(AgentTreeStopping, ExitStopsEveryRunningAgent) {
  // The same tree at process exit, where being in the background no longer spares an agent.
  const AgentTree tree = tree_.ended(at(5));
  EXPECT_EQ(status(tree, "fg"), Status::Interrupted);
  EXPECT_EQ(status(tree, "bg"), Status::Interrupted);
  EXPECT_EQ(status(tree, "done"), Status::Finished);
  EXPECT_TRUE(tree.mainTools.empty());
  // bg is stopped this time, so the foreground call it made goes too. main-bg still stays, as the
  // filter looks at the flag first.
  EXPECT_EQ(ids(tree.unclaimed), (std::vector<std::string>{"main-bg"}));
  EXPECT_EQ(tree.runningCount(), 0);
}

TEST(AgentTree, StoppingKeepsAnnouncedCalls) {
  // The entry under a1 is put there by the return; ended() filters unclaimed and leaves announced
  // alone.
  const AgentTree tree =
      AgentTree::empty().applying(returned("t1", "a1", std::nullopt), at(1)).ended(at(2));
  EXPECT_EQ(tree.announced.size(), 1u);
}

// ---- Task notices ----

TEST(AgentTree, TaskNoticeClosesTheRunningAgentItNames) {
  // The agent is joined to t1, so a notice can reach it by either id.
  const AgentTree tree = AgentTree::empty()
                             .applying(launch("t1", R"({"run_in_background":true})"), at(1))
                             .applying(started("a1", "general-purpose"), at(1));
  using Outcome = TaskNotice::Outcome;
  struct Case {
    const char* name;
    TaskNotice notice;
    Status expected;
  };
  // Completed gives Finished, while Failed and Killed both give Interrupted. The fourth case has a
  // task id that is no agent's and is found through t1; it sets no outcome and relies on the
  // default. The last has no known id and changes nothing.
  const Case cases[] = {
      {"completed",
       {.taskID = "a1", .toolUseID = std::nullopt, .outcome = Outcome::Completed},
       Status::Finished},
      {"failed",
       {.taskID = "a1", .toolUseID = std::nullopt, .outcome = Outcome::Failed},
       Status::Interrupted},
      {"killed",
       {.taskID = "a1", .toolUseID = std::nullopt, .outcome = Outcome::Killed},
       Status::Interrupted},
      {"by tool use id", {.taskID = "shell-1", .toolUseID = "t1"}, Status::Finished},
      {"someone else", {.taskID = "shell-1", .toolUseID = "t9"}, Status::Running},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AgentTree after = tree.applying(c.notice, at(4));
    EXPECT_EQ(only(after).status, c.expected);
    if (c.expected != Status::Running) {
      // The end is the time handed in with the notice.
      EXPECT_EQ(only(after).endedAt, at(4));
    }
  }
  // Once the stop hook has closed the agent, a Killed notice must change neither its status nor
  // its end.
  const AgentTree finished = tree.applying(stopped("a1", "general-purpose"), at(2));
  EXPECT_EQ(
      finished.applying(
          TaskNotice{.taskID = "a1", .toolUseID = std::nullopt, .outcome = Outcome::Killed}, at(3)),
      finished);
}

// ---- Reading ----

TEST(AgentTree, RowsPutRunningGroupsFirstAndOrphansAtTheTop) {
  // Filled in directly, since parent cycles and missing parents are awkward to bring about through
  // hooks.
  AgentTree tree;
  auto node = [](std::string id, std::optional<std::string> parent, Status status) {
    return AgentNode{
        .id = std::move(id), .type = "t", .parentID = std::move(parent), .status = status};
  };
  // The vector's order counts as the order of creation, and the nodes are placed so that sorting
  // has to move some of them. "gone" isn't in the list, which makes "orphan" a top-level row. The
  // last three have parents that are known but can't be reached from the top.
  tree.agents = {
      node("done", std::nullopt, Status::Finished),
      node("live", std::nullopt, Status::Running),
      node("orphan", "gone", Status::Interrupted),
      node("parent", std::nullopt, Status::Finished),
      node("child-done", "parent", Status::Finished),
      node("child-live", "parent", Status::Running),
      node("grandchild", "child-live", Status::Finished),
      node("cycle-a", "cycle-b", Status::Running),
      node("cycle-b", "cycle-a", Status::Running),
      node("self", "self", Status::Running),
  };
  // Id and depth are enough to check order and nesting.
  std::vector<std::pair<std::string, std::int64_t>> listed;
  for (const AgentTree::Row& row : tree.rows()) listed.emplace_back(row.node.id, row.depth);
  // "parent" is finished but has a running child, so its whole group goes before "done". Inside
  // it, child-live comes before the older child-done and brings its finished grandchild along. The
  // groups without a running agent follow in creation order.
  const std::vector<std::pair<std::string, std::int64_t>> expected{
      {"live", 0},       {"parent", 0}, {"child-live", 1}, {"grandchild", 2},
      {"child-done", 1}, {"done", 0},   {"orphan", 0},
  };
  EXPECT_EQ(listed, expected);
  // live, child-live, cycle-a, cycle-b and self.
  EXPECT_EQ(tree.runningCount(), 5);  // the unlisted cycle still counts
  EXPECT_TRUE(AgentTree::empty().rows().empty());
}

TEST(AgentTree, FindsAnAgentByItsLaunchingCall) {
  // a1 takes the one waiting call, so a2 starts with no launching call.
  const AgentTree tree = AgentTree::empty()
                             .applying(launch("t1", "{}"), at(1))
                             .applying(started("a1", "general-purpose"), at(1))
                             .applying(started("a2", "general-purpose"), at(1));
  ASSERT_NE(tree.agentForToolUseID("t1"), nullptr);
  EXPECT_EQ(tree.agentForToolUseID("t1")->id, "a1");
  // a2 exists but has no id to compare, so it isn't returned for an unknown call.
  EXPECT_EQ(tree.agentForToolUseID("t2"), nullptr);
}

TEST(AgentNode, ElapsedRunsUntilTheEnd) {
  AgentNode node{.startedAt = at(10)};
  // Still running, so the time passed in is the end: 12.5 - 10.
  EXPECT_EQ(node.elapsed(at(12.5)), 2.5);
  // An empty list must give nullptr and not a reference to a last element.
  EXPECT_EQ(node.currentTool(), nullptr);
  node.endedAt = at(11);
  // 11 - 10; the time passed in no longer counts.
  EXPECT_EQ(node.elapsed(at(99)), 1.0);
}

// ---- Real hooks and transcripts written by the Claude Code CLI (set A) ----

std::filesystem::path corpus() { return recordings::sharedCorpus(); }

// The hook bodies of one scenario, in the order they were posted. The recorder
// wrote {"path", "headers", "body"}: the body's own bytes are decoded.
std::vector<HookEnvelope> realHooks(const std::string& scenario,
                                    const std::filesystem::path& folder = corpus()) {
  // One hook per line, so a line read is one envelope.
  std::ifstream in(folder / "hooks" / (scenario + ".jsonl"));
  // Doesn't return: with no file the loop reads nothing and the result is empty.
  EXPECT_TRUE(in) << scenario;
  std::vector<HookEnvelope> out;
  std::string line;
  while (std::getline(in, line)) {
    // Searched as text, so the spelling must match exactly, with one space after the colon.
    const std::size_t start = line.find(R"("body": )");
    if (start == std::string::npos) {
      ADD_FAILURE() << "no body in " << line.substr(0, 100);
      // A bad line is reported and skipped, so that one run shows the other bad lines too.
      continue;
    }
    // The marker is 8 characters long, so the body begins at start + 8 and runs up to the
    // recorder's closing brace, the last on the line. In {"body": {}} start is 1 and that brace is
    // at 11, so 11 - 1 - 8 = 2 characters are cut out: {}. The body has to be the last member for
    // this to hold.
    auto decoded = HookEnvelope::decode(line.substr(start + 8, line.rfind('}') - start - 8));
    if (decoded.isError()) {
      ADD_FAILURE() << "hook did not decode: " << line.substr(0, 200);
      continue;
    }
    out.push_back(decoded.value());
  }
  return out;
}

AgentTree replay(const std::vector<HookEnvelope>& hooks) {
  AgentTree tree = AgentTree::empty();
  double second = 0;
  // The addition happens before the value is passed, so the first hook is at second 1 and times
  // rise by one per hook.
  for (const HookEnvelope& envelope : hooks) tree = tree.applying(envelope, at(second += 1));
  return tree;
}

TEST(AgentTreeRecorded, BackgroundSubagentMatchesItsFiles) {
  // The recorded project folder holds the session's transcript and, below it, the subagent's own
  // files.
  const std::filesystem::path project =
      corpus() / "transcripts/06-subagent/projects/-tmp-fx-wsA-subagent";
  const std::string session = "fff855b7-6063-40f3-b483-7800d93cb0f6";
  // The metadata file stored with the recording is the independent source the replayed node is
  // checked against.
  const WireJSON meta = [&] {
    std::ifstream in(project / session / "subagents/agent-a1ba6d6552a12e52e.meta.json");
    return json(std::string(std::istreambuf_iterator<char>(in), {}));
  }();

  const std::vector<HookEnvelope> hooks = realHooks("06-subagent");
  // Up to the main agent's first Stop: the agent runs on in the background.
  std::vector<HookEnvelope> untilStop;
  // The Stop itself is included before the loop ends, so its effect on mainTools and unclaimed is
  // part of the checks.
  for (const HookEnvelope& envelope : hooks) {
    untilStop.push_back(envelope);
    if (envelope.event.is<HookEvent::Stop>()) break;
  }
  const AgentTree atStop = replay(untilStop);
  // Stops the test here if it fails, since the next line refers to the first agent.
  ASSERT_EQ(atStop.agents.size(), 1u);
  const AgentNode& running = atStop.agents[0];
  EXPECT_EQ(running.id, "a1ba6d6552a12e52e");
  EXPECT_EQ(running.type, recordings::textAt(meta, {"agentType"}));
  EXPECT_EQ(running.description, recordings::textAt(meta, {"description"}));
  EXPECT_EQ(running.toolUseID, recordings::textAt(meta, {"toolUseId"}));
  EXPECT_FALSE(running.parentID);  // spawn depth 1: launched by the main session
  const WireJSON* depth = recordings::memberAt(meta, {"spawnDepth"});
  // A missing depth gives nullopt, which differs from 1 and fails the check.
  EXPECT_EQ(depth ? depth->integerValue() : std::nullopt, 1);
  EXPECT_EQ(running.status, Status::Running);
  EXPECT_TRUE(running.runsInBackground);  // "requestShape": "background"
  EXPECT_EQ(recordings::textAt(meta, {"requestShape"}), "background");
  // The launching call was joined, so it waits neither for a start nor as an announced return.
  EXPECT_TRUE(atStop.unclaimed.empty());
  EXPECT_TRUE(atStop.announced.empty());
  EXPECT_TRUE(atStop.mainTools.empty());
  EXPECT_EQ(atStop.runningCount(), 1);
  // An interrupt now would leave it running.
  EXPECT_EQ(atStop.interrupted(at(100)).runningCount(), 1);

  // Replayed from the beginning with the hooks after that Stop as well, among them the subagent's
  // own stop.
  AgentTree tree = replay(hooks);
  ASSERT_EQ(tree.agents.size(), 1u);
  const AgentNode& node = tree.agents[0];
  EXPECT_EQ(node.status, Status::Finished);  // "finished": true
  const WireJSON* finished = recordings::memberAt(meta, {"finished"});
  EXPECT_EQ(finished ? finished->boolValue() : std::nullopt, true);
  EXPECT_EQ(node.toolCount, 1);
  // The one tool the agent started also got its post hook.
  EXPECT_TRUE(node.runningTools.empty());
  EXPECT_EQ(node.lastMessage, "The folder holds the counted entries; report: ALPHA-COUNT-DONE.");
  // Dereferenced below, so its absence has to end the test.
  ASSERT_TRUE(node.transcriptPath);
  // The file name alone is compared and then looked up in the corpus folder, so the directory the
  // hook gave needn't exist here.
  EXPECT_EQ(std::filesystem::path(*node.transcriptPath).filename(),
            "agent-a1ba6d6552a12e52e.jsonl");
  EXPECT_TRUE(std::filesystem::exists(project / session / "subagents" /
                                      std::filesystem::path(*node.transcriptPath).filename()));
  EXPECT_EQ(tree.rows().size(), 1u);

  // The transcript's task notice names the same agent and call; it arrives
  // after the stop hook and changes nothing.
  std::ifstream transcript(project / (session + ".jsonl"));
  std::string line;
  int notices = 0;
  while (std::getline(transcript, line)) {
    // One transcript line can yield several entries, and the other kinds are skipped.
    for (const TranscriptEntry& entry : TranscriptParser::parseLine(line)) {
      const auto* notification = entry.as<TranscriptEntry::TaskNotification>();
      if (notification == nullptr) continue;
      ++notices;
      // The notice uses the agent's id as its task id, which is why applyNotice tries find first.
      EXPECT_EQ(notification->notice.taskID, node.id);
      EXPECT_EQ(notification->notice.toolUseID, node.toolUseID);
      // The agent is Finished by now, so the guard in applyNotice returns early and the late time
      // 1000 shows up nowhere.
      EXPECT_EQ(tree.applying(notification->notice, at(1000)), tree);
      // Had the stop hook been lost, the notice would close the agent.
      const AgentTree closed = atStop.applying(notification->notice, at(1000));
      EXPECT_EQ(closed.agents[0].status, Status::Finished);
    }
  }
  // Without this the test would pass on a transcript with no notice, as the checks in the loop
  // would not run.
  EXPECT_GE(notices, 1);
}

// Scenarios whose every turn ended with a Stop: nothing is left running,
// calls denied or rejected with feedback (the first plan of 10) included. The
// compaction's summary (15, compact-summary) makes no agent.
TEST(AgentTreeRecorded, ScenariosWithoutSubagentsMakeNoAgentsAndFinishEveryTool) {
  // A second folder of recordings; the table pairs a scenario with the folder it is read from.
  const std::filesystem::path own = recordings::ownRecordings();
  const std::pair<const char*, std::filesystem::path> scenarios[] = {
      {"01-oneshot-text", corpus()},
      {"02-thinking-text", corpus()},
      {"03-bash-hooks", corpus()},
      {"04-write-edit", corpus()},
      {"05-tasks", corpus()},
      {"07-askuserquestion", corpus()},
      {"08-interactive", corpus()},
      {"10-plan-mode", corpus()},
      {"11-question-form", corpus()},
      {"12-live-reply", corpus()},
      {"13-input-box", corpus()},
      {"14-model-errors", corpus()},
      {"15-compact-switch", corpus()},
      {"16-narrow", corpus()},
      {"17-wide", corpus()},
      {"denied-by-node", own},
      {"rejected-prompt", own},
      {"compact-summary", own},
      {"task-titles", own}};
  for (const auto& [scenario, folder] : scenarios) {
    SCOPED_TRACE(scenario);
    const std::vector<HookEnvelope> hooks = realHooks(scenario, folder);
    // Replaying no hooks gives an empty tree, which would meet the expectations below without
    // testing anything.
    ASSERT_FALSE(hooks.empty());
    const AgentTree tree = replay(hooks);
    // Four collections are checked apart, so a failure tells which kind of entry was left over.
    EXPECT_TRUE(tree.agents.empty());
    EXPECT_TRUE(tree.unclaimed.empty());
    EXPECT_TRUE(tree.announced.empty());
    // Denied calls get no post hook, so this depends on Stop clearing the list.
    EXPECT_TRUE(tree.mainTools.empty());
  }
}

}  // namespace
}  // namespace varnel::core
