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
std::vector<Tool> tools(bool /*canOpen: every row listed is offered to all*/) {
  std::vector<Tool> out;
  out.push_back(catalogueTool(core::VarnelTool::kListMachines, kListMachinesDescription,
                              objectSchema(WireJSON::object(), {})));
  return out;
}

}  // namespace varnel::kit::MCPServer
