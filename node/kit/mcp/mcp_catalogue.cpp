#include "node/kit/mcp/mcp_catalogue.h"

#include <string>

#include "node/core/launch/varnel_tool.h"

namespace varnel::kit::MCPServer {

using base::WireJSON;

namespace {

const std::string_view kListMachinesDescription =
    "List the user's PCs connected through Varnel Code: for each its name, id, OS, whether it "
    "is online, whether it is this PC (thisPC), whether it accepts sessions from other PCs "
    "(acceptsSessions), whether it takes files in a session (files: true works with files on "
    "varnel_open_session and varnel_send_files), whether it runs commands (commands: true "
    "works with varnel_run), whether it copies files without a session (copyFiles: true works "
    "with varnel_put_files and varnel_get_files), and its home folder and open project "
    "folders. Call this first to pick a PC and folder for varnel_run or varnel_open_session: "
    "prefer one of its project folders.";

// Shared by the descriptions of the tools that wait; the text after it goes on the sentence.
const std::string kEachCall = "Each call returns within about 45 seconds";

const std::string kRunDescription =
    "Run one shell command on another of the user's PCs and return its raw output (stdout and "
    "stderr together) and exit code. No Claude session is opened and nothing interprets the "
    "command: it runs as typed in that PC's shell (Windows: Windows PowerShell; macOS and Linux: "
    "the user's login shell); varnel_list_machines shows the OS. Use it for builds, test runs, "
    "scripts, git commands and quick checks; use varnel_open_session instead when the work there "
    "needs judgment (reading build errors and fixing code on that PC). The user may be asked to "
    "allow it, like a local Bash command. " +
    kEachCall +
    ": if the command finishes it returns {state: done, exitCode, output}; otherwise {state: "
    "running, run, output so far}: then call varnel_run_wait with that run in the same turn until "
    "it finishes (or varnel_run_stop). Unread output keeps the last 64 KB (truncatedBytes says how "
    "much was dropped); redirect long output to a file on that PC and read the part you need. "
    "Commands stop when this session ends.";

const std::string kRunWaitDescription =
    "Wait for a command started with varnel_run and return the output printed since the last "
    "call. " +
    kEachCall +
    " so the request is not cut off: state running means it is still going (not an error), so "
    "call this again in the same turn; done comes with the exit code.";

const std::string_view kRunStopDescription =
    "Stop a command started with varnel_run, together with the processes it started, and return "
    "its last output.";

WireJSON property(std::string_view type, std::string_view description) {
  WireJSON schema = WireJSON::object();
  schema.set("type", WireJSON::string(std::string(type)));
  schema.set("description", WireJSON::string(std::string(description)));
  return schema;
}

const std::string_view kMachineProperty = "The PC's name or id from varnel_list_machines.";
const std::string_view kRunHandleProperty = "The run handle returned by varnel_run.";
const std::string_view kShortWaitProperty =
    "Optional: return sooner than this many seconds. A call never waits longer than about 45 "
    "seconds.";

Tool catalogueTool(std::string_view name, std::string_view description, WireJSON schema) {
  return Tool{std::string(name), std::string(description), std::move(schema)};
}

}  // namespace

WireJSON objectSchema(WireJSON properties, const std::vector<std::string_view>& required) {
  WireJSON names = WireJSON::array();
  for (std::string_view name : required) names.push(WireJSON::string(std::string(name)));
  WireJSON schema = WireJSON::object();
  schema.set("type", WireJSON::string("object"));
  schema.set("properties", std::move(properties));
  schema.set("required", std::move(names));
  schema.set("additionalProperties", WireJSON::boolean(false));
  return schema;
}

// Rows in catalogue order, one per tool the node has an operation for.
std::vector<Tool> tools(bool canOpen) {
  std::vector<Tool> out;
  out.push_back(catalogueTool(core::VarnelTool::kListMachines, kListMachinesDescription,
                              objectSchema(WireJSON::object(), {})));
  if (canOpen) {
    WireJSON run = WireJSON::object();
    run.set("machine", property("string", kMachineProperty));
    run.set("command", property("string",
                                "The command line for that PC's shell (PowerShell on Windows). It "
                                "gets no input: do not run anything that waits for typing."));
    run.set("cwd", property("string",
                            "Optional absolute folder on that PC to run in (~ for its home folder). "
                            "Defaults to the home folder."));
    run.set("timeout", property("number",
                                "Optional time limit in seconds (default 600, at most 3600). The "
                                "command and what it started are stopped after it."));
    out.push_back(catalogueTool(core::VarnelTool::kRun, kRunDescription,
                                objectSchema(std::move(run), {"machine", "command"})));
    WireJSON wait = WireJSON::object();
    wait.set("run", property("string", kRunHandleProperty));
    wait.set("timeoutSeconds", property("number", kShortWaitProperty));
    out.push_back(catalogueTool(core::VarnelTool::kRunWait, kRunWaitDescription,
                                objectSchema(std::move(wait), {"run"})));
    WireJSON stop = WireJSON::object();
    stop.set("run", property("string", kRunHandleProperty));
    out.push_back(catalogueTool(core::VarnelTool::kRunStop, kRunStopDescription,
                                objectSchema(std::move(stop), {"run"})));
  }
  return out;
}

}  // namespace varnel::kit::MCPServer
