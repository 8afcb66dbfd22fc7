/*
 * Sends literal JSON-RPC bodies through MCPServer::respond, compares what comes back, and then
 * checks the tool catalogue on its own. The fixture hands each body over together with a handler
 * that logs the tool name and arguments, and it blocks until the task has ended, so a test can
 * look at the answer and the log side by side. The log lasts for one test and adds up over the
 * bodies sent in it. The catalogue tests need no fixture: they read MCPServer::tools for both
 * values of its flag and pin names, order, schemas and description texts.
 */
#include "node/kit/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <map>

#include "base/async/blocking.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/json/json_writer.h"
#include "node/core/launch/varnel_tool.h"
#include "node/kit/mcp/mcp_catalogue.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using base::WireJSON;

// The JSON-RPC side alone, with two made-up tools that record their calls.
class MCPServerTest : public ::testing::Test {
 protected:
  std::optional<std::string> respond(std::string_view body) {
    return respondWith(body, tools);
  }
  // Waits for the whole answer before returning. The task takes `body`, `offered` and `call` by
  // view or reference, so they have to stay alive until it is done.
  std::optional<std::string> respondWith(std::string_view body,
                                         const std::vector<MCPServer::Tool>& offered) {
    // The lambda only forwards and is no coroutine itself, so nothing depends on its captures once
    // it has returned.
    MCPServer::Call call = [this](std::string name, WireJSON arguments) {
      return record(this, std::move(name), std::move(arguments));
    };
    return base::blocking(executor, MCPServer::respond(body, offered, "1.30.0", call));
  }
  // Static, with the fixture passed as a parameter: a coroutine's parameters are kept in its
  // frame, while the captures of a coroutine lambda would live in the lambda object and could be
  // gone when it resumes.
  static base::Task<MCPServer::CallResult> record(MCPServerTest* self, std::string name,
                                                  WireJSON arguments) {
    // `name` is copied here, not moved, because the answer below still reads it.
    self->calls.emplace_back(name, arguments);
    // One handler covers both outcomes: "echo" gives {"ran echo", false} and "fails" gives {"ran
    // fails", true}.
    co_return MCPServer::CallResult{"ran " + name, name == "fails"};
  }

  // Declared before the executor, which is constructed with it; members are initialised in
  // declaration order.
  base::SystemClock clock;
  base::SerialExecutor executor{"mcp-test", clock};
  std::vector<MCPServer::Tool> tools = {
      {"echo", "Echo.", MCPServer::objectSchema(WireJSON::object(), {})},
      {"fails", "Fails.", MCPServer::objectSchema(WireJSON::object(), {})}};
  // The calls that reached the handler, oldest first. gtest builds a new fixture for each test, so
  // it starts empty every time.
  std::vector<std::pair<std::string, WireJSON>> calls;
};

// Answers are compared as whole strings, so the sorted key order ("error", "id", "jsonrpc") is
// part of what is checked, not just the values.
TEST_F(MCPServerTest, AnswersAndSilences) {
  struct Case {
    const char* name;
    const char* body;
    // Nothing means that the body must be met with silence, which is different from an empty
    // string.
    std::optional<std::string> answer;
  };
  // The id decides whether a faulty message is answered: {"id":7} without a method gets -32600,
  // while {"method":5} without an id gets nothing. The id is echoed in the form it came, be it a
  // number, a string or the object {"k":1}, and is null where the body could not be parsed. A
  // batch is answered with an array even when one answer is left, as for a ping beside a
  // notification.
  const Case cases[] = {
      {"not JSON", "{nope", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"empty body", "", R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {"cancelled notice", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3,"reason":"x"}})", std::nullopt},
      {"empty batch", "[]", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
      {"batch of notifications", R"([{"method":"a"},{"method":"b"}])", std::nullopt},
      {"a number", "5", std::nullopt},
      {"a string", R"("ping")", std::nullopt},
      {"an empty object", "{}", std::nullopt},
      {"method not a string, no id", R"({"method":5})", std::nullopt},
      {"id without method", R"({"id":7})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":7,"jsonrpc":"2.0"})"},
      {"method not a string", R"({"id":"a","method":[]})", R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"ping and a notification", R"([{"id":1,"method":"ping"},{"method":"n"}])", R"([{"id":1,"jsonrpc":"2.0","result":{}}])"},
      {"the CLI's discovery probe", R"({"jsonrpc":"2.0","id":0,"method":"server/discover","params":{}})",
       R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":0,"jsonrpc":"2.0"})"},
      {"methods are case-sensitive", R"({"id":2,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":2,"jsonrpc":"2.0"})"},
      {"call without params", R"({"id":3,"method":"tools/call"})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":3,"jsonrpc":"2.0"})"},
      {"call with a number for a name", R"({"id":3,"method":"tools/call","params":{"name":1}})",
       R"({"error":{"code":-32602,"message":"Missing tool name"},"id":3,"jsonrpc":"2.0"})"},
      {"call of a tool not offered", R"({"id":4,"method":"tools/call","params":{"name":"varnel_run"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: varnel_run"},"id":4,"jsonrpc":"2.0"})"},
      {"a failing tool is a result", R"({"id":5,"method":"tools/call","params":{"name":"fails"}})",
       R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"ran fails","type":"text"}],"isError":true}})"},
      {"tools/list ignores a cursor", R"({"id":{"k":1},"method":"tools/list","params":{"cursor":"x"}})",
       R"({"id":{"k":1},"jsonrpc":"2.0","result":{"tools":[)"
       R"({"description":"Echo.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"echo"},)"
       R"({"description":"Fails.","inputSchema":{"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"fails"}]}})"},
  };
  // The cases share one fixture, so `calls` gathers over the whole loop and is judged once after
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(respond(c.body), c.answer);
  }
  // The calls refused with -32602 must leave no trace in the log. This has to stop the test on
  // failure, since the next line indexes the first entry.
  ASSERT_EQ(calls.size(), 1u);  // only the offered tool ran
  EXPECT_EQ(calls[0].first, "fails");
}

// A version from the server's list is echoed. An unknown string, a value that is not a string and
// missing params all fall back to the first one: "2025-11-25" and the number 20250618 both give
// "2025-06-18".
TEST_F(MCPServerTest, InitializeAnswersAKnownVersionOrItsOwn) {
  struct Case {
    const char* params;
    const char* version;
  };
  const Case cases[] = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      // The CLI 2.1.349 asks for a newer one, takes ours and uses it from then on.
      {R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"claude-code"}})", "2025-06-18"},
      {R"({"protocolVersion":20250618})", "2025-06-18"},
      {"null", "2025-06-18"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    // The params text is spliced in as raw JSON, so each case must be a complete value. "null"
    // sends a params member that is null, which differs from the request further down that has no
    // such member.
    auto answer = respond(std::string(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":)") +
                          c.params + "}");
    ASSERT_TRUE(answer);
    auto parsed = WireJSON::parse(*answer).releaseValue();
    // Refers into `parsed`, which therefore has to outlive it.
    const WireJSON& result = *parsed["result"];
    EXPECT_EQ(*result["protocolVersion"]->stringValue(), c.version);
    EXPECT_EQ(*(*result["serverInfo"])["name"]->stringValue(), "varnel-code");
    EXPECT_EQ(*(*result["serverInfo"])["version"]->stringValue(), "1.30.0");
    EXPECT_EQ((*(*result["capabilities"])["tools"])["listChanged"]->boolValue(), false);
    // Indexing gives a pointer that is null for a missing key, so this shows that the key is left
    // out, not sent as an empty text.
    EXPECT_EQ(result["instructions"], nullptr);  // none of the tools it names is offered
  }
  // No params at all.
  auto bare = WireJSON::parse(respond(R"({"id":1,"method":"initialize"})").value_or("")).releaseValue();
  EXPECT_EQ(*(*bare["result"])["protocolVersion"]->stringValue(), "2025-06-18");
}

// The counterpart of the check above: with each instructed tool on offer, the guide has to appear.
TEST_F(MCPServerTest, InstructionsOnlyWhenTheToolsTheyNameAreOffered) {
  std::vector<MCPServer::Tool> offered;
  // Built from kInstructedTools itself, so the test keeps up when that list changes.
  for (std::string_view name : MCPServer::kInstructedTools)
    offered.push_back({std::string(name), "", MCPServer::objectSchema(WireJSON::object(), {})});
  auto answer = respondWith(R"({"id":1,"method":"initialize"})", offered);
  ASSERT_TRUE(answer);
  auto parsed = WireJSON::parse(*answer).releaseValue();
  const WireJSON* instructions = (*parsed["result"])["instructions"];
  ASSERT_NE(instructions, nullptr);
  EXPECT_EQ(*instructions->stringValue(), MCPServer::kInstructions);
  // Pins the guide's length in bytes, so an edit to its text also needs a new number here.
  EXPECT_EQ(MCPServer::kInstructions.size(), 802u);
}

// Arguments that are an array or null reach the tool as an empty object, and an object passes
// through unchanged. The extra "_meta" member does not get in the way of the call.
TEST_F(MCPServerTest, CallsTakeAnObjectOfArgumentsAndRunInBatchOrder) {
  auto answer = respond(
      R"([{"id":1,"method":"tools/call","params":{"name":"echo","arguments":[1,2]}},)"
      R"({"id":2,"method":"tools/call","params":{"name":"fails","arguments":{"a":"b/c"},"_meta":{"claudecode/toolUseId":"t"}}},)"
      R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":null}}])");
  ASSERT_TRUE(answer);
  // Checked with ASSERT because the lines below index three entries.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].first, "echo");
  EXPECT_EQ(calls[0].second, WireJSON::object());
  EXPECT_EQ(calls[1].first, "fails");
  EXPECT_EQ(*calls[1].second["a"]->stringValue(), "b/c");
  EXPECT_EQ(calls[2].second, WireJSON::object());
  auto parsed = WireJSON::parse(*answer).releaseValue();
  ASSERT_EQ(parsed.arrayValue()->size(), 3u);
  // Positions 0, 1 and 2 must hold ids 1, 2 and 3: answers keep the order of their requests, and
  // the failing second call does not end the batch.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*parsed.arrayValue())[i]["id"]->integerValue(), i + 1);
}

TEST(MCPCatalogue, SchemasAndOrder) {
  // The rules in this loop hold whether or not the session may open further ones.
  for (const bool canOpen : {true, false}) {
    SCOPED_TRACE(canOpen);
    const std::vector<MCPServer::Tool> offered = MCPServer::tools(canOpen);
    ASSERT_FALSE(offered.empty());
    // Names are the node's tool names, in the catalogue's order.
    std::size_t next = 0;
    // `next` only moves forward, so the offered names must appear in kAll in the same relative
    // order. Names that are not offered are skipped over, while a tool out of order drives the
    // scan to the end and trips the ASSERT below.
    for (const MCPServer::Tool& tool : offered) {
      while (next < core::VarnelTool::kAll.size() && core::VarnelTool::kAll[next] != tool.name) ++next;
      ASSERT_LT(next, core::VarnelTool::kAll.size()) << tool.name;
      EXPECT_FALSE(tool.description.empty());
      EXPECT_EQ(tool.inputSchema["additionalProperties"]->boolValue(), false);
      EXPECT_EQ(*tool.inputSchema["type"]->stringValue(), "object");
      ASSERT_NE(tool.inputSchema["required"], nullptr);
      EXPECT_TRUE(tool.inputSchema["required"]->isArray());
    }
    // The same tool leads for both flag values, and the check after the loop relies on it being at
    // the front.
    EXPECT_EQ(offered.front().name, core::VarnelTool::kListMachines);
  }
  // Taken as a copy, so it does not depend on how long the vector from tools() lives.
  const MCPServer::Tool list = MCPServer::tools(true).front();
  // A tool without parameters still spells out empty "properties" and "required" members.
  EXPECT_EQ(base::writeJson(list.inputSchema).value(),
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"})");
  EXPECT_TRUE(list.description.ends_with(
      "Call this first to pick a PC and folder for varnel_run or varnel_open_session: prefer "
      "one of its project folders."));
}

// The run and copy tools: offered only to a session of this PC, each waiting tool's
// description joining the shared call-slice sentence to its own continuation.
TEST(MCPCatalogue, RunTools) {
  // With the flag false the list is compared in full, so a tool added to this side by mistake
  // fails here.
  std::vector<std::string> delegated;
  for (const MCPServer::Tool& tool : MCPServer::tools(false)) delegated.push_back(tool.name);
  EXPECT_EQ(delegated, (std::vector<std::string>{"varnel_list_machines", "varnel_wait", "varnel_send",
                                                 "varnel_read", "varnel_close"}));
  // Keyed by name for the lookups below. emplace ignores a repeated name, so the 14 counts
  // distinct names.
  std::map<std::string, MCPServer::Tool> offered;
  for (const MCPServer::Tool& tool : MCPServer::tools(true)) offered.emplace(tool.name, tool);
  ASSERT_EQ(offered.size(), 14u);
  const std::string slice = "Each call returns within about 45 seconds";
  struct Case {
    std::string name;
    // The schema's required list as compact JSON text, so the order of the names counts too.
    std::string required;
    std::string continuation;  // after the shared sentence; empty: it has none
    // The exact size of the description in bytes; 0 leaves it unchecked.
    std::size_t length;
  };
  for (const Case& c : std::vector<Case>{
           {"varnel_run", R"(["machine","command"])", ": if the command finishes", 1020},
           {"varnel_run_wait", R"(["run"])", " so the request is not cut off", 288},
           {"varnel_run_stop", R"(["run"])", "", 0},
           {"varnel_put_files", R"(["machine","paths"])", ": if it finishes it returns {state: done", 0},
           {"varnel_get_files", R"(["machine","paths"])", ": if it finishes it returns {state: done", 0},
           {"varnel_files_wait", R"(["transfer"])", " so the request is not cut off: state copying", 0},
           {"varnel_send_files", R"(["session"])", "", 0},
           {"varnel_fetch_files", R"(["session"])", "", 0},
       }) {
    SCOPED_TRACE(c.name);
    // at() throws for a name that is not offered, which gtest reports as a failure of this test.
    const MCPServer::Tool& tool = offered.at(c.name);
    EXPECT_EQ(base::writeJson(*tool.inputSchema["required"]).value(), c.required);
    const auto at = tool.description.find(slice);
    // These tools must not carry the shared sentence at all, so there is no continuation to look
    // at and the case ends here.
    if (c.continuation.empty()) {
      EXPECT_EQ(at, std::string::npos);
      continue;
    }
    if (c.length > 0) {
      EXPECT_EQ(tool.description.size(), c.length);
    }
    // Must stop the test when the sentence is absent: npos + 1 wraps to 0, and the search below
    // would start over from the beginning.
    ASSERT_NE(at, std::string::npos);
    // The sentence may appear once only, so a description that joins it twice is caught.
    EXPECT_EQ(tool.description.find(slice, at + 1), std::string::npos);
    // Compares the text directly behind the sentence, with no gap. The leading ": " or " so" in
    // the table is therefore part of the join being tested.
    EXPECT_EQ(tool.description.substr(at + slice.size(), c.continuation.size()), c.continuation);
  }
  const WireJSON& properties = *offered.at("varnel_run").inputSchema["properties"];
  EXPECT_EQ(*(*properties["timeout"])["type"]->stringValue(), "number");
  // The agent passes paths as a list of texts.
  const WireJSON& paths = *(*offered.at("varnel_put_files").inputSchema["properties"])["paths"];
  ASSERT_NE(paths["items"], nullptr);
  EXPECT_EQ(base::writeJson(*paths["items"]).value(), R"({"type":"string"})");
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
