/*
 * Tells which tools a session may use and runs a call by its name. Both tasks move onto the
 * services' executor before they read the sessions. A call gathers this PC's name, system, home
 * and folders there into a plain value, and machineList turns that value into JSON text without
 * touching the node.
 */
#include "node/kit/mcp/node_tools.h"

#include "base/json/json_writer.h"
#include "node/core/launch/varnel_tool.h"
#include "node/kit/mcp/mcp_catalogue.h"
#include "platform/node/node_info.h"
#include "node/kit/shell/shell_command.h"

namespace varnel::kit {

using base::WireJSON;

const std::string& NodeTools::runSecret() const { return services_.runSecret; }

// A session needs both a list entry and a host; with either one missing the answer is nothing,
// which is not the same as an empty tool list.
base::Task<std::optional<std::vector<MCPServer::Tool>>> NodeTools::tools(base::Uuid session) {
  co_await services_.executor;
  const std::optional<core::WorkspaceSession> entry = services_.sessions.list().session(session);
  // `entry` is tested first, which also guards its use below.
  if (!entry || !services_.sessions.host(session)) co_return std::nullopt;
  // A session another PC opened may not open, run or copy anything further.
  co_return MCPServer::tools(!entry->openedBy.has_value());
}

base::Task<MCPServer::CallResult> NodeTools::call(std::string name, WireJSON /*arguments*/,
                                                  base::Uuid /*session*/, HungUp /*hungUp*/) {
  // The hop has to come before the session list is read.
  co_await services_.executor;
  if (name == core::VarnelTool::kListMachines) {
    ThisPC here{.name = services_.nodeName(),
                .os = std::string(platform::NodeInfo::os),
                .home = ShellCommand::home(services_.environment),
                .folders = {}};
    for (const core::Workspace& workspace : services_.sessions.list().workspaces)
      here.folders.push_back(workspace.folderPath);
    co_return MCPServer::CallResult{machineList(here), false};
  }
  co_return MCPServer::CallResult{"Unknown tool " + name, true};
}

std::string NodeTools::machineList(const ThisPC& here) {
  WireJSON folders = WireJSON::array();
  for (const std::string& folder : here.folders) folders.push(WireJSON::string(folder));
  WireJSON machine = WireJSON::object();
  machine.set("name", WireJSON::string(here.name));
  // Without the device network this PC has no network id.
  machine.set("id", WireJSON::string("this"));
  machine.set("os", WireJSON::string(here.os));
  machine.set("online", WireJSON::boolean(true));
  machine.set("thisPC", WireJSON::boolean(true));
  machine.set("files", WireJSON::boolean(true));
  machine.set("home", WireJSON::string(here.home));
  machine.set("folders", std::move(folders));
  WireJSON out = WireJSON::object();
  out.set("machines", WireJSON::array({std::move(machine)}));
  out.set("note", WireJSON::string(kNetworkOff));
  // A failed write falls back to "{}", so the text can still be parsed as JSON.
  auto text = base::writeJson(
      out, {base::KeyOrder::Sorted, base::SlashStyle::Plain, base::Layout::Compact});
  return text.isOk() ? text.releaseValue() : std::string("{}");
}

}  // namespace varnel::kit
