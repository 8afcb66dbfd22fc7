/*
 * Checks how items fold into segments, which indices and ids the segments carry, the summary text,
 * and the session id read from a remote-open call. Small helpers build items and the segments
 * expected from them, so a case reads as a list of items beside a list of segments. Segments
 * compare by value, so a wrong id, label, output or tool order fails a case. The table cases go
 * through build(), while the index checks call indexed() directly.
 */
#include "node/core/chat/chat_segment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/wire_json.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

ChatTool tool(std::string id, std::string name) {
  return ChatTool{.id = std::move(id), .toolUseID = "tu-" + id, .name = std::move(name)};
}
// The text is the same for each user item, so the id is what tells two of them apart.
ChatItem user(std::string id) { return ChatItem::User{.id = std::move(id), .text = "t"}; }
ChatItem reply(std::string id) { return ChatItem::Assistant{.id = std::move(id), .text = "t"}; }
ChatItem command(std::string id, std::string name, std::string args) {
  return ChatItem::Command{.id = std::move(id), .name = std::move(name), .args = std::move(args)};
}
ChatItem output(std::string id, std::string text) {
  return ChatItem::CommandOutput{.id = std::move(id), .text = std::move(text)};
}

// Expects at least one tool, since the group takes its id from the first. The id is copied before
// the vector is moved.
ChatSegment group(std::vector<ChatTool> tools) {
  std::string id = tools.front().id;
  return ChatSegment::Tools{.id = std::move(id), .tools = std::move(tools)};
}
// The expected form of an item that neither joins a group nor belongs to a command.
ChatSegment alone(ChatItem item) { return ChatSegment::Item{.item = std::move(item)}; }

// Four items become three segments. The reply keeps index 3, its place in the item list, although
// it is the third segment.
TEST(ChatSegment, GroupsRunsOfTools) {
  const std::vector<ChatItem> items{user("u"), tool("r", "Read"), tool("g", "Grep"), reply("a")};
  const auto indexed = ChatSegment::indexed(items);
  ASSERT_EQ(indexed.size(), 3u);
  EXPECT_EQ(indexed[0], (ChatSegment::Indexed{.segment = alone(user("u")), .start = 0}));
  EXPECT_EQ(indexed[1], (ChatSegment::Indexed{
                            .segment = group({tool("r", "Read"), tool("g", "Grep")}), .start = 1}));
  EXPECT_EQ(indexed[1].segment.id(), "r");
  EXPECT_EQ(indexed[2], (ChatSegment::Indexed{.segment = alone(reply("a")), .start = 3}));
}

// Covers what ends a group: a standalone tool, a remote-open call, and an item that is no tool at
// all.
TEST(ChatSegment, StandaloneToolsAndRemoteOpens) {
  struct Case {
    const char* name;
    std::vector<ChatItem> items;
    std::vector<ChatSegment> expected;
  };
  // Built once, because the same call appears both among the items and in the expected group.
  const ChatTool open = tool("o", std::string(ChatSegment::remoteOpenTool));
  // In the second case both neighbours are Bash calls. They would fold into one group of three if
  // the remote-open call did not close the group before it and stay out of the one after it.
  const Case cases[] = {
      {"edit splits reads",
       {tool("r1", "Read"), tool("e", "Edit"), tool("r2", "Read")},
       {group({tool("r1", "Read")}), alone(tool("e", "Edit")), group({tool("r2", "Read")})}},
      {"open-session call stands in a group of its own",
       {tool("b1", "Bash"), open, tool("b2", "Bash")},
       {group({tool("b1", "Bash")}), group({open}), group({tool("b2", "Bash")})}},
      {"every standalone name",
       {tool("1", "Write"), tool("2", "NotebookEdit"), tool("3", "Agent"), tool("4", "Task")},
       {alone(tool("1", "Write")), alone(tool("2", "NotebookEdit")), alone(tool("3", "Agent")),
        alone(tool("4", "Task"))}},
      {"other items close a group",
       {tool("r1", "Read"), ChatItem::Thought{.id = "t", .text = "x"}, tool("r2", "Read")},
       {group({tool("r1", "Read")}), alone(ChatItem::Thought{.id = "t", .text = "x"}),
        group({tool("r2", "Read")})}},
  };
  // The trace prints the case name with a failure, which the comparison alone would not show.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatSegment::build(c.items), c.expected);
  }
}

// An output joins a command only when it comes directly after it and the command has none yet.
TEST(ChatSegment, CommandsTakeTheirOutput) {
  struct Case {
    const char* name;
    std::vector<ChatItem> items;
    std::vector<ChatSegment> expected;
  };
  // In the first case "Set" fills the command, so "More" finds the output taken and becomes an
  // item. In the last case nothing precedes the output, so it stands alone and the later command
  // stays without one.
  const Case cases[] = {
      {"second output stands alone",
       {command("c", "/model", "opus"), output("o1", "Set"), output("o2", "More")},
       {ChatSegment::Command{.id = "c", .label = "/model opus", .output = "Set"},
        alone(output("o2", "More"))}},
      {"output after a tool group",
       {tool("r", "Read"), output("o", "x")},
       {group({tool("r", "Read")}), alone(output("o", "x"))}},
      {"shell command",
       {ChatItem::ShellCommand{.id = "s", .command = "ls"}, output("o", "a\nb")},
       {ChatSegment::Command{.id = "s", .label = "! ls", .output = "a\nb"}}},
      {"labels leave out empty parts",
       {command("c1", "/clear", ""), command("c2", "", "x"), command("c3", "", "")},
       {ChatSegment::Command{.id = "c1", .label = "/clear", .output = std::nullopt},
        ChatSegment::Command{.id = "c2", .label = "x", .output = std::nullopt},
        ChatSegment::Command{.id = "c3", .label = "", .output = std::nullopt}}},
      {"output first",
       {output("o", "x"), command("c", "/a", "")},
       {alone(output("o", "x")),
        ChatSegment::Command{.id = "c", .label = "/a", .output = std::nullopt}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChatSegment::build(c.items), c.expected);
  }
}

TEST(ChatSegment, SlicesKeepWholeListIndices) {
  // The whole list gives three segments: the user item at 0, a group of three tools at 1, and the
  // reply at 4.
  const std::vector<ChatItem> items{user("u"), tool("r1", "Read"), tool("r2", "Read"),
                                    tool("r3", "Grep"), reply("a")};
  // A slice that starts inside a group (as after a trim) gives a group named
  // after its first remaining tool; later segments keep their ids.
  const auto slice = ChatSegment::indexed(std::span(items).subspan(2), 2);
  ASSERT_EQ(slice.size(), 2u);
  EXPECT_EQ(slice[0].segment.id(), "r2");
  EXPECT_EQ(slice[0].start, 2u);
  // The reply is at offset 2 of the slice, and adding the first index 2 gives 4.
  EXPECT_EQ(slice[1].segment.id(), "a");
  EXPECT_EQ(slice[1].start, 4u);

  // From a segment's start, the rest equals the whole list's segments.
  const auto whole = ChatSegment::indexed(items);
  // Index 1 is where the group starts, so this slice cuts no segment. Passing 1 as the first index
  // makes the starts comparable with those of the whole list.
  const auto tail = ChatSegment::indexed(std::span(items).subspan(1), 1);
  EXPECT_EQ(std::vector(whole.begin() + 1, whole.end()), tail);
}

// The number after "도구" counts the calls, and the category counts add up to it.
TEST(ChatSegment, Summary) {
  struct Case {
    std::vector<std::string> names;
    const char* expected;
  };
  // An empty list still gives the leading count, with no category after it. The eight-name case
  // touches each category: Glob and LS both count as 검색, and ToolSearch matches no rule and lands
  // in 기타. Lower-case "read" lands there too, since names compare exactly.
  const Case cases[] = {
      {{}, "도구 0번"},
      {{"Frobnicate"}, "도구 1번 · 기타 1"},
      {{"mcp__github__list"}, "도구 1번 · MCP 1"},
      {{"Read", "Bash", "Read", "Bash", "Read"}, "도구 5번 · 읽기 3 · 명령 2"},
      {{"ToolSearch", "TaskCreate", "WebFetch", "Glob", "LS", "NotebookRead", "KillShell",
        "mcp__varnel__varnel_run"},
       "도구 8번 · 읽기 1 · 검색 2 · 명령 1 · 웹 1 · 할 일 1 · MCP 1 · 기타 1"},
      {{"read"}, "도구 1번 · 기타 1"},
  };
  for (const Case& c : cases) {
    std::vector<ChatTool> tools;
    for (const std::string& name : c.names) tools.push_back(tool("x", name));
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ChatSegment::summary(tools), c.expected);
  }
}

// Starts from a call that yields a handle, then spoils one condition at a time.
TEST(ChatSegment, RemoteHandle) {
  const std::string id = "1F0C2C9A-8D4B-4F6E-9B1A-2C3D4E5F6A7B";
  ChatTool open = tool("o", std::string(ChatSegment::remoteOpenTool));
  EXPECT_EQ(ChatSegment::remoteHandle(open), std::nullopt) << "no result yet";
  // The extra member "machine" shows that other members do not disturb the reading.
  open.result = ToolResultContent::Text{.text = R"({"session":")" + id + R"(","machine":"Desk"})"};
  EXPECT_EQ(ChatSegment::remoteHandle(open), base::Uuid::parse(id));
  // A result made of blocks is read through its text in the same way as a plain text result.
  open.result =
      ToolResultContent::Blocks{.text = R"({"session":")" + id + R"("})", .otherKinds = {}};
  EXPECT_EQ(ChatSegment::remoteHandle(open), base::Uuid::parse(id));

  struct Case {
    const char* name;
    std::string text;
    bool isError;
  };
  // Each row stops at a different check: the error flag, the parse, the lookup in an array, the
  // missing member, the number in place of a string, and the UUID parse. The error row carries a
  // valid body, so the flag alone refuses it.
  const Case refused[] = {
      {"error", R"({"session":")" + id + R"("})", true},
      {"not JSON", "opened " + id, false},
      {"not an object", R"([")" + id + R"("])", false},
      {"no session", R"({"id":")" + id + R"("})", false},
      {"not a string", R"({"session":7})", false},
      {"not a UUID", R"({"session":"desk-1"})", false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A copy of the accepted call keeps the right tool name, so only the text and the error flag
    // can cause the refusal.
    ChatTool call = open;
    call.result = ToolResultContent::Text{.text = c.text};
    call.isError = c.isError;
    EXPECT_EQ(ChatSegment::remoteHandle(call), std::nullopt);
  }
  // The body is one that was accepted above, so here the tool name alone decides.
  ChatTool other = tool("b", "Bash");
  other.result = ToolResultContent::Text{.text = R"({"session":")" + id + R"("})"};
  EXPECT_EQ(ChatSegment::remoteHandle(other), std::nullopt);
}

}  // namespace
}  // namespace varnel::core
