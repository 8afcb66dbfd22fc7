#pragma once
// VarnelTool: the names of the node's own MCP tools, the one place every part of
// the node that recognises, allows or dispatches them takes them from.
//
//   VarnelTool::qualified(VarnelTool::kOpenSession)   // "mcp__varnel__varnel_open_session"
//   VarnelTool::qualified("")                          // "mcp__varnel__" (the prefix)
//
// Names compare exactly: "VARNEL_RUN" is no tool of the node.
//
// Thread safety: constants and pure functions; safe from any thread.

#include <array>
#include <string>
#include <string_view>

namespace varnel::core::VarnelTool {

inline constexpr std::string_view kListMachines = "varnel_list_machines";
inline constexpr std::string_view kOpenSession = "varnel_open_session";
inline constexpr std::string_view kWait = "varnel_wait";
inline constexpr std::string_view kSend = "varnel_send";
inline constexpr std::string_view kRead = "varnel_read";
inline constexpr std::string_view kClose = "varnel_close";
inline constexpr std::string_view kSendFiles = "varnel_send_files";
inline constexpr std::string_view kFetchFiles = "varnel_fetch_files";
inline constexpr std::string_view kRun = "varnel_run";
inline constexpr std::string_view kRunWait = "varnel_run_wait";
inline constexpr std::string_view kRunStop = "varnel_run_stop";
inline constexpr std::string_view kPutFiles = "varnel_put_files";
inline constexpr std::string_view kGetFiles = "varnel_get_files";
inline constexpr std::string_view kFilesWait = "varnel_files_wait";

// Every tool, in the order the allow-list and the catalogue use.
inline constexpr std::array<std::string_view, 14> kAll = {
    kListMachines, kOpenSession, kWait,    kSend,    kRead,     kClose,    kSendFiles,
    kFetchFiles,   kRun,         kRunWait, kRunStop, kPutFiles, kGetFiles, kFilesWait};

// The tools that run a command on, or copy files to or from, another PC: never
// allowed in advance, so each use reaches the user as a permission request.
inline constexpr std::array<std::string_view, 3> kAskFirst = {kRun, kPutFiles, kGetFiles};

// The MCP server name under which the launch configuration registers the tools.
inline constexpr std::string_view kQualifiedPrefix = "mcp__varnel__";

bool isAskFirst(std::string_view name);
// True for exactly the fourteen names (case counts).
bool isTool(std::string_view name);
// "mcp__varnel__" followed by the name.
std::string qualified(std::string_view name);

}  // namespace varnel::core::VarnelTool
