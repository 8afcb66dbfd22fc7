#pragma once
// LaunchConfig: the exact command line, environment and side files with which the
// node starts the Claude Code agent for one hosted session, so that the agent
// calls back into the node: every hook as an HTTP request to the node's loopback
// port, its status line through a small shell command, and the node's tools
// through the MCP server named "varnel".
//
//   auto settings = LaunchConfig::settingsJSON(port, routeID, true, std::nullopt, std::nullopt);
//   // ... the caller writes settings.value() to <settings folder>/<route>.json ...
//   auto mcp = LaunchConfig::mcpConfigJSON(port, routeID, std::nullopt);
//   LaunchConfig launch = LaunchConfig::make(
//       claudePath, sessionID, LaunchConfig::Mode::New, settingsPath,
//       HookToken::forRoute(runSecret, routeID), parentEnvironment, defaultArguments,
//       LaunchConfig::VarnelTools{mcp.value(), std::nullopt}, {});
//
// The token reaches the agent only as VARNEL_TOKEN; the settings and the MCP
// configuration name the variable, never its value. Nothing here touches a file,
// a process or a socket.
//
// Thread safety: plain values and pure functions; safe from any thread.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_writer.h"
#include "base/result.h"
#include "base/uuid.h"

namespace varnel::core {

struct LaunchConfig {
  enum class Mode {
    New,     // start a new agent session under the given id
    Resume,  // continue the agent session with that id
  };
  // Resume when the session's transcript file already exists.
  static Mode modeForSession(bool transcriptExists) {
    return transcriptExists ? Mode::Resume : Mode::New;
  }

  // What the node adds so the agent can use the node's MCP tools.
  struct VarnelTools {
    std::string mcpConfig;                    // the MCP configuration JSON, passed inline
    std::optional<std::string> systemPrompt;  // appended to the agent's system prompt
    // "--mcp-config" and the text, then "--append-system-prompt" and the prompt.
    std::vector<std::string> arguments() const;
    bool operator==(const VarnelTools&) const = default;
  };

  // varnel-net as the agent inside WSL sees it: hooks, status line and MCP go
  // through its forwarding commands instead of straight to the node.
  struct Forwarder {
    std::string executable;
    bool operator==(const Forwarder&) const = default;
  };

  // The hook events the agent is told to post (SessionStart is never posted
  // over HTTP by the agent, so it is not asked for).
  static constexpr std::array<std::string_view, 13> kHookEvents = {
      "UserPromptSubmit",   "PreToolUse",        "PostToolUse",
      "PostToolUseFailure", "PermissionRequest", "Notification",
      "SubagentStart",      "SubagentStop",      "Stop",
      "StopFailure",        "PreCompact",        "PostCompact",
      "SessionEnd"};
  static constexpr int kEventTimeoutSeconds = 5;
  // A permission request waits for the user, up to a day.
  static constexpr int kPermissionTimeoutSeconds = 86400;
  // Markers of a parent agent session: inherited, they would make the child
  // believe it runs inside another agent.
  static constexpr std::array<std::string_view, 8> kParentSessionVariables = {
      "CLAUDECODE",
      "CLAUDE_CODE_ENTRYPOINT",
      "CLAUDE_CODE_EXECPATH",
      "CLAUDE_CODE_SESSION_ID",
      "CLAUDE_CODE_CHILD_SESSION",
      "CLAUDE_CODE_SESSION_ATTENDED",
      "CLAUDE_CODE_MESSAGING_SOCKET",
      "CLAUDE_CODE_MESSAGING_TOKEN"};
  static constexpr std::string_view kMcpServerName = "varnel";
  static constexpr std::string_view kTokenVariable = "VARNEL_TOKEN";
  static constexpr std::string_view kTokenHeader = "X-Varnel-Token";

  std::string executable;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;

  // The launch: "--session-id"/"--resume" and the lower-case id, "--settings"
  // and the path, "--add-dir" and the folders (when any), the tools' arguments
  // (when given), then `defaultArguments` (the session defaults' own arguments:
  // model, permission mode, effort, bypass). The environment is the parent's
  // without the parent-session markers, with VARNEL_TOKEN set to `token` (the
  // session's own token, see HookToken). Never fails.
  static LaunchConfig make(std::string executable, const base::Uuid& sessionID, Mode mode,
                           std::string_view settingsPath, std::string_view token,
                           std::map<std::string, std::string> parentEnvironment,
                           const std::vector<std::string>& defaultArguments,
                           const std::optional<VarnelTools>& tools,
                           const std::vector<std::string>& addDirectories);

  // The settings file: the hooks of every event, the status-line command and,
  // when `allowVarnelTools`, the allow-list of the tools that need no question.
  // Sorted keys, "/" escaped. Fails only with the JSON writer's error.
  static base::Result<std::string, base::WriteError> settingsJSON(
      int port, const base::Uuid& routeID, bool allowVarnelTools,
      const std::optional<Forwarder>& forwarder, const std::optional<std::string>& statusHelper);

  // {"mcpServers": {"varnel": ...}}: HTTP straight to the node, or stdio through
  // the forwarder. Sorted keys, "/" not escaped.
  static base::Result<std::string, base::WriteError> mcpConfigJSON(
      int port, const base::Uuid& routeID, const std::optional<Forwarder>& forwarder);

  // A program path that a shell command line can hold without further quoting,
  // or nothing. A Windows drive path (C:\Tools\x.exe) becomes C:/Tools/x.exe when
  // every character is in the safe set. An absolute POSIX path comes back as it
  // is when every character is safe, else single-quoted ('/opt/my tools/x');
  // a path holding a control character gives nothing.
  static std::optional<std::string> shellNeutralPath(std::string_view path);

  // The status-line command for the given forwarder or helper (the curl command
  // when there is neither).
  static std::string statusLineCommand(int port, const base::Uuid& routeID,
                                       const std::optional<Forwarder>& forwarder,
                                       const std::optional<std::string>& statusHelper);

  bool operator==(const LaunchConfig&) const = default;
};

}  // namespace varnel::core
