/*
 * Turns the text of a JSON-RPC body into the text of its answer, or into nothing when no answer is
 * due. `respond` parses the body and passes each message to `handle`, which answers the protocol's
 * own methods itself and hands an offered tool to the caller's `Call`. `result` and `error` wrap
 * what comes out, and `mcpEncoded` writes it. No state is kept between calls: the tool list,
 * version and `Call` come in by reference or view and must outlive the returned task.
 */
#include "node/kit/mcp/mcp_server.h"

#include <algorithm>

#include "base/json/json_writer.h"
#include "node/core/launch/varnel_tool.h"

namespace varnel::kit::MCPServer {

using base::WireJSON;

// Sent in the answer to "initialize", and only to a session that is offered every tool in
// `kInstructedTools`.
const std::string_view kInstructions =
    "Varnel Code connects this Claude session to the user's other PCs. Use these tools when "
    "work has to run on another PC (a Windows-only build or test, files, tools or a GPU that "
    "exist only there, or when the user asks for a specific PC). To run a plain command there "
    "(a build, a test run, a version check, a script) use varnel_run: it runs in that PC's "
    "shell without a Claude session and returns the raw output and exit code. To move files "
    "between PCs use varnel_put_files (this PC to that PC) and varnel_get_files (that PC to "
    "this PC): the PCs copy them directly without a session. Never open a session just to "
    "move files. Open a session with varnel_open_session only for work that needs judgment on "
    "that PC (reading errors and fixing code there); opening a session asks the user for "
    "approval every time.";

// The tools the text above tells the agent to use. Keep both in step: a tool named there but not
// listed here would be recommended to sessions that do not have it.
const std::vector<std::string_view> kInstructedTools = {
    core::VarnelTool::kRun, core::VarnelTool::kPutFiles, core::VarnelTool::kGetFiles,
    core::VarnelTool::kOpenSession};

namespace {

// The common start of every answer. The id is copied back as it came, be it a number, a string or
// null.
WireJSON mcpMessage(const WireJSON& id) {
  WireJSON message = WireJSON::object();
  message.set("jsonrpc", WireJSON::string("2.0"));
  message.set("id", id);
  return message;
}

std::string mcpEncoded(const WireJSON& value) {
  // Sorted keys make the output independent of the order of the `set` calls, so equal answers are
  // equal texts.
  auto bytes = base::writeJson(
      value, {base::KeyOrder::Sorted, base::SlashStyle::Plain, base::Layout::Compact});
  // Every value here is built from texts, integers and parsed JSON, all writable.
  return bytes.isOk() ? bytes.releaseValue() : std::string("{}");
}

// True for an empty `names`. One missing tool is enough for false, so a session that may not open
// others gets no instructions.
bool offersAll(const std::vector<Tool>& tools, const std::vector<std::string_view>& names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    return std::any_of(tools.begin(), tools.end(),
                       [&](const Tool& tool) { return tool.name == name; });
  });
}

WireJSON initializeResult(const WireJSON* params, const std::vector<Tool>& tools,
                          std::string_view version) {
  // The first known version is the fallback. The client's version replaces it only on an exact
  // match with a known one; a missing, non-string or unknown value leaves the fallback.
  std::string_view protocol = kProtocolVersions[0];
  if (const WireJSON* asked = params ? (*params)["protocolVersion"] : nullptr)
    if (const std::string* text = asked->stringValue())
      for (std::string_view known : kProtocolVersions)
        if (*text == known) protocol = known;
  WireJSON toolsCapability = WireJSON::object();
  toolsCapability.set("listChanged", WireJSON::boolean(false));
  WireJSON capabilities = WireJSON::object();
  capabilities.set("tools", std::move(toolsCapability));
  WireJSON serverInfo = WireJSON::object();
  serverInfo.set("name", WireJSON::string(std::string(kServerName)));
  serverInfo.set("version", WireJSON::string(std::string(version)));
  WireJSON out = WireJSON::object();
  out.set("protocolVersion", WireJSON::string(std::string(protocol)));
  out.set("capabilities", std::move(capabilities));
  out.set("serverInfo", std::move(serverInfo));
  if (offersAll(tools, kInstructedTools))
    out.set("instructions", WireJSON::string(std::string(kInstructions)));
  return out;
}

WireJSON toolList(const std::vector<Tool>& tools) {
  WireJSON list = WireJSON::array();
  for (const Tool& tool : tools) {
    WireJSON entry = WireJSON::object();
    entry.set("name", WireJSON::string(tool.name));
    entry.set("description", WireJSON::string(tool.description));
    entry.set("inputSchema", tool.inputSchema);
    list.push(std::move(entry));
  }
  WireJSON out = WireJSON::object();
  out.set("tools", std::move(list));
  return out;
}

// A tool's failure travels as a normal result with "isError" true, so the agent can read its text;
// JSON-RPC errors are kept for requests that never reached a tool.
WireJSON callAnswer(const CallResult& called) {
  WireJSON content = WireJSON::object();
  content.set("type", WireJSON::string("text"));
  content.set("text", WireJSON::string(called.text));
  WireJSON out = WireJSON::object();
  out.set("content", WireJSON::array({std::move(content)}));
  out.set("isError", WireJSON::boolean(called.isError));
  return out;
}

}  // namespace

WireJSON result(const WireJSON& id, WireJSON value) {
  WireJSON message = mcpMessage(id);
  message.set("result", std::move(value));
  return message;
}

// A default `WireJSON` as the id is written as null, for errors that belong to no single message.
WireJSON error(const WireJSON& id, int code, std::string message) {
  WireJSON detail = WireJSON::object();
  detail.set("code", WireJSON::integer(code));
  detail.set("message", WireJSON::string(std::move(message)));
  WireJSON out = mcpMessage(id);
  out.set("error", std::move(detail));
  return out;
}

// `message` is taken by value because the pointers below (`id`, `method`, `params`) point into it
// and are used across awaits; the frame keeps it alive.
base::Task<std::optional<WireJSON>> handle(WireJSON message, const std::vector<Tool>& tools,
                                           std::string_view version, const Call& call) {
  const WireJSON::Object* members = message.objectValue();
  if (!members || members->empty()) co_return std::nullopt;
  const WireJSON* id = message["id"];
  const WireJSON* method = message["method"];
  const std::string* name = method ? method->stringValue() : nullptr;
  if (!name) {
    // With an id there is somebody to tell: {"id":7} gets "Invalid Request" for id 7. Without one
    // nothing can be addressed, so nothing is answered.
    if (id) co_return error(*id, kInvalidRequest, "Invalid Request");
    co_return std::nullopt;
  }
  // Tested before the method is looked at, so a "tools/call" without an id never starts a tool.
  if (!id) co_return std::nullopt;  // a notification: accepted, never answered
  const WireJSON* params = message["params"];
  if (*name == "initialize") co_return result(*id, initializeResult(params, tools, version));
  if (*name == "ping") co_return result(*id, WireJSON::object());
  if (*name == "tools/list") co_return result(*id, toolList(tools));
  if (*name == "tools/call") {
    const WireJSON* toolName = params ? (*params)["name"] : nullptr;
    const std::string* tool = toolName ? toolName->stringValue() : nullptr;
    if (!tool) co_return error(*id, kInvalidParams, "Missing tool name");
    // The name is checked against this session's own list, so a tool that was not offered is
    // refused here and never reaches `call`.
    const bool offered = std::any_of(tools.begin(), tools.end(),
                                     [&](const Tool& each) { return each.name == *tool; });
    if (!offered) co_return error(*id, kInvalidParams, "Unknown tool: " + *tool);
    const WireJSON* given = (*params)["arguments"];
    // Tools are always handed an object: missing arguments, or arguments of another type such as
    // an array, become {}.
    WireJSON arguments = given && given->isObject() ? *given : WireJSON::object();
    const WireJSON requestID = *id;
    // Bound to a name before the await (see the runtime's notes on GCC 12 coroutines).
    base::Task<CallResult> running = call(*tool, std::move(arguments));
    CallResult called = co_await running;
    co_return result(requestID, callAnswer(called));
  }
  co_return error(*id, kMethodNotFound, "Method not found: " + *name);
}

// Nothing is returned when no message needs an answer, which the route sends as 202; errors in the
// body itself still produce an answer.
base::Task<std::optional<std::string>> respond(std::string_view body,
                                               const std::vector<Tool>& tools,
                                               std::string_view version, const Call& call) {
  auto parsed = WireJSON::parse(body);
  if (parsed.isError()) co_return mcpEncoded(error(WireJSON(), kParseError, "Parse error"));
  WireJSON value = parsed.releaseValue();
  if (const WireJSON::Array* batch = value.arrayValue()) {
    if (batch->empty()) co_return mcpEncoded(error(WireJSON(), kInvalidRequest, "Invalid Request"));
    // Checked before the first message is handled, so a batch that is too long runs none of its
    // calls.
    if (batch->size() > kMaxBatch)
      co_return mcpEncoded(error(WireJSON(), kInvalidRequest, "Batch too large"));
    WireJSON answers = WireJSON::array();
    bool any = false;
    // Messages run one after another, each awaited before the next starts, so answers keep the
    // batch's order and a slow call holds back those behind it. `batch` points into `value`, which
    // must therefore stay untouched until the loop ends.
    for (const WireJSON& each : *batch) {
      base::Task<std::optional<WireJSON>> handling = handle(each, tools, version, call);
      std::optional<WireJSON> answer = co_await handling;
      // Notifications leave no gap: a ping followed by a notification gives an array of one
      // answer.
      if (!answer) continue;
      answers.push(std::move(*answer));
      any = true;
    }
    // A batch of nothing but notifications is answered with silence, not with [].
    if (!any) co_return std::nullopt;
    co_return mcpEncoded(answers);
  }
  base::Task<std::optional<WireJSON>> handling = handle(std::move(value), tools, version, call);
  std::optional<WireJSON> answer = co_await handling;
  if (!answer) co_return std::nullopt;
  co_return mcpEncoded(*answer);
}

}  // namespace varnel::kit::MCPServer
