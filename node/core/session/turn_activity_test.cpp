/*
 * Checks how the phase of a turn is chosen from its chat items, agent count and writing flag, and
 * how a running tool is labelled. Small builders make chat items with or without a result, since a
 * missing result is what marks a tool as running. The case tables then pit the rules against each
 * other, as when a tool runs while text is being written.
 */
#include "node/core/session/turn_activity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::WireJSON;
using Phase = TurnActivity::Phase;
using Writing = TurnActivity::Writing;

// The text must be valid JSON, as value() is taken without a check.
WireJSON json(std::string_view text) { return WireJSON::parse(text).value(); }

ChatItem running(std::string name, std::string_view input = "{}") {
  // Braced initializers run left to right, so both ids are built from name before it is moved
  // away.
  return ChatTool{
      .id = "i-" + name, .toolUseID = "t-" + name, .name = std::move(name), .input = json(input)};
}
ChatItem done(std::string name, std::string_view input = "{}") {
  ChatItem item = running(std::move(name), input);
  // Setting a result is all that separates a finished tool from a running one.
  item.as<ChatTool>()->result = ToolResultContent::Text{"ok"};
  return item;
}
ChatItem user(std::string text) { return ChatItem::User{.id = "u", .text = std::move(text)}; }
ChatItem reply(std::string text) { return ChatItem::Assistant{.id = "a", .text = std::move(text)}; }

TEST(TurnActivity, EvaluatesThePhase) {
  const ChatItem bash = running("Bash", R"({"command":"make"})");
  struct Case {
    const char* name;
    std::vector<ChatItem> chat;
    std::int64_t agents;
    Writing writing;
    TurnActivity expected;
  };
  // The search goes from the newest item back: in the second case it passes the reply and stops at
  // the Bash call, while in the earlier-turn case it meets the user message first and finds no
  // tool. An open Agent call counts as at least one agent, so a count of 0 becomes 1, but it
  // yields to a reply being written. A count of -1 is not above 0 and leaves the turn thinking,
  // with agents absent.
  const Case cases[] = {
      {"empty chat", {}, 0, Writing::No, {.phase = Phase::Thinking}},
      {"tool with a result, then one without",
       {user("go"), done("Read", R"({"file_path":"/w/a"})"), bash, reply("working")},
       0,
       Writing::No,
       {.phase = Phase::Tool, .tool = "Bash make"}},
      {"a running tool outranks writing",
       {user("go"), bash},
       3,
       Writing::Yes,
       {.phase = Phase::Tool, .tool = "Bash make"}},
      {"running tool of an earlier turn",
       {bash, user("next")},
       0,
       Writing::No,
       {.phase = Phase::Thinking}},
      {"every tool has its result",
       {user("go"), done("Bash")},
       0,
       Writing::Yes,
       {.phase = Phase::Responding}},
      {"agent call, nothing counted yet",
       {user("go"), running("Agent")},
       0,
       Writing::No,
       {.phase = Phase::Agents, .agents = 1}},
      {"task call with two agents",
       {user("go"), running("Task")},
       2,
       Writing::No,
       {.phase = Phase::Agents, .agents = 2}},
      {"agent call while the reply is written",
       {user("go"), running("Agent")},
       2,
       Writing::Yes,
       {.phase = Phase::Responding}},
      {"background agents after the call",
       {user("go"), done("Agent")},
       2,
       Writing::No,
       {.phase = Phase::Agents, .agents = 2}},
      {"negative agent count", {user("go")}, -1, Writing::No, {.phase = Phase::Thinking}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TurnActivity::evaluate(c.chat, c.agents, std::nullopt, std::nullopt, c.writing, "/w"),
              c.expected);
  }
}

TEST(TurnActivity, CarriesTheWorkingLine) {
  // The chat holds no tool and no agent runs, so the phase stays Thinking while verb and tokens
  // pass through unchanged.
  const TurnActivity activity =
      TurnActivity::evaluate({user("go")}, 0, "Pondering", 1200, Writing::No, std::nullopt);
  EXPECT_EQ(activity,
            (TurnActivity{.phase = Phase::Thinking, .verb = "Pondering", .tokens = 1200}));
  EXPECT_EQ(TurnActivity::rawValue(activity.phase), "thinking");
  EXPECT_EQ(TurnActivity::rawValue(Phase::Responding), "responding");
  EXPECT_EQ(TurnActivity::rawValue(Phase::Tool), "tool");
  EXPECT_EQ(TurnActivity::rawValue(Phase::Agents), "agents");
}

TEST(TurnActivity, Labels) {
  struct Case {
    const char* name;
    ChatTool tool;
    std::string expected;
  };
  // "Grep " is 5 characters, so with these 50 another 5 digits make exactly 60 and stay whole. A
  // sixth digit makes 61: the label is cut back to 60 and the ellipsis comes on top.
  const std::string fifty(50, 'x');
  // A leading newline is skipped and the spaces around the line dropped, giving "cd build". A
  // first line of one space gives empty text, and label() then adds no separator, so "Bash" has no
  // trailing space. Paths lose the working folder "/w" passed below.
  const Case cases[] = {
      {"shell command: first line, not the description",
       {.name = "Bash",
        .input = json(R"({"command":"\n  cd build \ncmake ..\nninja","description":"Build"})")},
       "Bash cd build"},
      {"shell without a command: the title",
       {.name = "PowerShell", .input = json(R"({"description":"List"})")},
       "PowerShell List"},
      {"shell with a blank command line",
       {.name = "Bash", .input = json(R"({"command":" \nls"})")},
       "Bash"},
      {"file tool",
       {.name = "Read", .input = json(R"({"file_path":"/w/src/a.c"})")},
       "Read src/a.c"},
      {"no title", {.name = "Read", .input = json("{}")}, "Read"},
      {"mcp tool",
       {.name = "mcp__varnel__varnel_list_machines", .input = json("{}")},
       "varnel: varnel_list_machines"},
      {"61 characters",
       {.name = "Grep", .input = json(R"({"pattern":")" + fifty + "123456\"}")},
       "Grep " + fifty + "12345…"},
      {"exactly 60",
       {.name = "Grep", .input = json(R"({"pattern":")" + fifty + "12345\"}")},
       "Grep " + fifty + "12345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TurnActivity::label(c.tool, "/w"), c.expected);
  }
}

}  // namespace
}  // namespace varnel::core
