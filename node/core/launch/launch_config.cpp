/*
 * Builds what an agent session is started with: the command line and environment, and the settings
 * and MCP texts that lead the agent back to the node. Hooks, status line and MCP server each get a
 * loopback address ending in the route id, under /hook, /statusline and /mcp. The token itself
 * goes only into the environment, in make(); the JSON texts and commands just name its variable.
 * Given a forwarder, all three ways back run its program instead of calling the address directly.
 */
#include "node/core/launch/launch_config.h"

#include <algorithm>

#include "base/json/wire_json.h"
#include "base/text/shell_quote.h"
#include "node/core/launch/varnel_tool.h"

namespace varnel::core {
namespace {

using base::WireJSON;

std::string baseURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

WireJSON object(std::initializer_list<std::pair<const char*, WireJSON>> members) {
  WireJSON out = WireJSON::object();
  // Elements of an initializer list are const, so values are copied here even when the caller
  // moved them into the list.
  for (const auto& [key, value] : members) out.set(key, value);
  return out;
}

// Wraps one handler in the nesting the settings use for an event: [{"hooks":[handler]}].
WireJSON hookList(WireJSON handler) {
  return WireJSON::array({object({{"hooks", WireJSON::array({std::move(handler)})}})});
}

// The header holds the text "$VARNEL_TOKEN", not the token; the agent fills it in, and
// allowedEnvVars names the variable it may use for that.
WireJSON httpHook(const std::string& url, int timeout) {
  return hookList(object({
      {"type", WireJSON::string("http")},
      {"url", WireJSON::string(url)},
      {"timeout", WireJSON::integer(timeout)},
      {"headers", object({{"X-Varnel-Token", WireJSON::string("$VARNEL_TOKEN")}})},
      {"allowedEnvVars", WireJSON::array({WireJSON::string("VARNEL_TOKEN")})},
  }));
}

// The command is one shell line, so callers must quote the paths in it.
WireJSON commandHook(const std::string& command, int timeout) {
  return hookList(object({
      {"type", WireJSON::string("command")},
      {"command", WireJSON::string(command)},
      {"timeout", WireJSON::integer(timeout)},
  }));
}

// Characters a path may hold and still go unquoted into a command. Space and backslash are not
// among them. A shell expands "~" at the start of a word, but the paths checked here start with
// "/" or a drive letter.
bool isSafePathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == ':' || c == '.' || c == '_' || c == '-' || c == '~';
}

}  // namespace

std::vector<std::string> LaunchConfig::VarnelTools::arguments() const {
  std::vector<std::string> out = {"--mcp-config", mcpConfig};
  if (systemPrompt) {
    out.push_back("--append-system-prompt");
    out.push_back(*systemPrompt);
  }
  return out;
}

LaunchConfig LaunchConfig::make(std::string executable, const base::Uuid& sessionID, Mode mode,
                                std::string_view settingsPath, std::string_view token,
                                std::map<std::string, std::string> parentEnvironment,
                                const std::vector<std::string>& defaultArguments,
                                const std::optional<VarnelTools>& tools,
                                const std::vector<std::string>& addDirectories) {
  LaunchConfig launch;
  launch.executable = std::move(executable);
  std::vector<std::string>& args = launch.arguments;
  args.push_back(mode == Mode::New ? "--session-id" : "--resume");
  args.push_back(sessionID.lowerText());
  args.push_back("--settings");
  args.emplace_back(settingsPath);
  // One flag is followed by every directory. With an empty list the flag must go too, or it would
  // stand without a value.
  if (!addDirectories.empty()) {
    args.push_back("--add-dir");
    args.insert(args.end(), addDirectories.begin(), addDirectories.end());
  }
  if (tools) {
    const std::vector<std::string> toolArguments = tools->arguments();
    args.insert(args.end(), toolArguments.begin(), toolArguments.end());
  }
  // The caller's default arguments come last, after all the node sets itself.
  args.insert(args.end(), defaultArguments.begin(), defaultArguments.end());

  // Works on the by-value copy of the parent's environment. The token is set after the erasing, so
  // none of these names can remove it, and it replaces a token inherited from the parent.
  for (std::string_view name : kParentSessionVariables) {
    parentEnvironment.erase(std::string(name));
  }
  parentEnvironment[std::string(kTokenVariable)] = std::string(token);
  launch.environment = std::move(parentEnvironment);
  return launch;
}

std::string LaunchConfig::statusLineCommand(int port, const base::Uuid& routeID,
                                            const std::optional<Forwarder>& forwarder,
                                            const std::optional<std::string>& statusHelper) {
  // The forwarder wins over the helper, and curl is used when neither is given. The forwarder's
  // path is quoted here, while the helper is put in as it stands and so must already be one shell
  // word, as shellNeutralPath returns it. In the curl form the closing echo prints an empty line
  // and makes the command succeed even if curl failed.
  const std::string url = baseURL(port) + "/statusline/" + routeID.lowerText();
  if (forwarder) return base::text::shellQuoted(forwarder->executable) + " status-forward " + url;
  if (statusHelper) return *statusHelper + " status-forward " + url;
  // The token reaches curl through a pipe of the shell's own printf, so it is never in an
  // argument list (every user of the machine can read those). curl reads it from descriptor
  // 3 and the status from its standard input, put back from descriptor 4: the agent gives
  // the command a socket there, which cannot be opened again by a /dev/fd path.
  return "exec 4<&0; printf 'X-Varnel-Token: %s\\n' \"$VARNEL_TOKEN\" | curl -s --max-time 1 -X POST "
         "-H @/dev/fd/3 -H \"Content-Type: application/json\" --data-binary @- " +
         url + " 3<&0 0<&4 >/dev/null 2>&1; echo";
}

base::Result<std::string, base::WriteError> LaunchConfig::settingsJSON(
    int port, const base::Uuid& routeID, bool allowVarnelTools,
    const std::optional<Forwarder>& forwarder, const std::optional<std::string>& statusHelper) {
  const std::string hookURL = baseURL(port) + "/hook/" + routeID.lowerText();
  WireJSON hooks = WireJSON::object();
  for (std::string_view event : kHookEvents) {
    // A permission request stays open until the user decides, so it has a time limit of its own;
    // the other events are answered at once.
    const int timeout =
        event == "PermissionRequest" ? kPermissionTimeoutSeconds : kEventTimeoutSeconds;
    // Every event posts to the same address; the node tells them apart by the event name in the
    // body.
    hooks.set(
        std::string(event),
        forwarder
            ? commandHook(base::text::shellQuoted(forwarder->executable) + " hook-forward " + hookURL, timeout)
            : httpHook(hookURL, timeout));
  }
  WireJSON settings = object({
      {"hooks", std::move(hooks)},
      {"statusLine", object({{"type", WireJSON::string("command")},
                             {"command", WireJSON::string(statusLineCommand(
                                             port, routeID, forwarder, statusHelper))}})},
  });
  if (allowVarnelTools) {
    WireJSON allow = WireJSON::array();
    for (std::string_view tool : VarnelTool::kAll) {
      // Tools that ask first are left off the list, so this file does not approve them in advance.
      if (!VarnelTool::isAskFirst(tool)) allow.push(WireJSON::string(VarnelTool::qualified(tool)));
    }
    settings.set("permissions", object({{"allow", std::move(allow)}}));
  }
  return base::writeJson(
      settings, {base::KeyOrder::Sorted, base::SlashStyle::Escaped, base::Layout::Compact});
}

base::Result<std::string, base::WriteError> LaunchConfig::mcpConfigJSON(
    int port, const base::Uuid& routeID, const std::optional<Forwarder>& forwarder) {
  const std::string url = baseURL(port) + "/mcp/" + routeID.lowerText();
  WireJSON server;
  if (forwarder) {
    // The program and its arguments are separate JSON strings and not a shell line, so the path is
    // not quoted as it is for hooks. WSLENV lists the variables WSL hands on between Linux and
    // Windows programs; without it the token would not cross that border.
    server = object({
        {"type", WireJSON::string("stdio")},
        {"command", WireJSON::string(forwarder->executable)},
        {"args", WireJSON::array({WireJSON::string("mcp-forward"), WireJSON::string(url)})},
        {"env", object({{"VARNEL_TOKEN", WireJSON::string("${VARNEL_TOKEN}")},
                        {"WSLENV", WireJSON::string("VARNEL_TOKEN")}})},
    });
  } else {
    server = object({
        {"type", WireJSON::string("http")},
        {"url", WireJSON::string(url)},
        {"headers", object({{"X-Varnel-Token", WireJSON::string("${VARNEL_TOKEN}")}})},
    });
  }
  WireJSON servers = WireJSON::object();
  servers.set(std::string(kMcpServerName), std::move(server));
  // Slashes stay plain here, while settingsJSON escapes them; both read back as the same address.
  return base::writeJson(object({{"mcpServers", std::move(servers)}}),
                         {base::KeyOrder::Sorted, base::SlashStyle::Plain, base::Layout::Compact});
}

// Gives the path as a single shell word, or nothing when it cannot. "/usr/bin/tool" comes back
// unchanged, "/opt/my app/tool" quoted, "C:\Tools\v.exe" as "C:/Tools/v.exe"; a relative path
// gives nothing.
std::optional<std::string> LaunchConfig::shellNeutralPath(std::string_view path) {
  std::string text(path);
  if (!text.empty() && text.front() == '/') {
    // A POSIX program path: the status line runs in a POSIX shell, so quoting is
    // enough to keep spaces and other characters in one word.
    const bool control = std::any_of(text.begin(), text.end(), [](char c) {
      // Without the cast, bytes of non-ASCII letters would be negative where char is signed and
      // count as control characters.
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (control) return std::nullopt;
    if (std::all_of(text.begin(), text.end(), isSafePathCharacter)) return text;
    return base::text::shellQuoted(text);
  }
  std::replace(text.begin(), text.end(), '\\', '/');
  // Covers the reads of text[0] to text[2] below and asks for at least one character after "C:/".
  if (text.size() < 4) return std::nullopt;
  const char drive = text[0];
  const bool letter = (drive >= 'a' && drive <= 'z') || (drive >= 'A' && drive <= 'Z');
  if (!letter || text[1] != ':' || text[2] != '/') return std::nullopt;
  // Unlike the POSIX branch, this one does not fall back on quoting: "C:/Program Files/x.exe" is
  // refused for its space.
  if (!std::all_of(text.begin(), text.end(), isSafePathCharacter)) return std::nullopt;
  return text;
}

}  // namespace varnel::core
