#include "node/core/launch/launch_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/json/wire_json.h"
#include "base/testing/eventually.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

using base::Uuid;
using base::WireJSON;

const Uuid kSession = Uuid::parse("0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3").value();
const Uuid kRoute = Uuid::parse("FFEEDDCC-BBAA-4998-8776-655443322110").value();

using Args = std::vector<std::string>;

TEST(LaunchConfig, CommandLine) {
  struct Case {
    const char* name;
    LaunchConfig::Mode mode;
    std::optional<LaunchConfig::VarnelTools> tools;
    Args addDirectories;
    Args defaults;
    Args expected;
  };
  const Case cases[] = {
      {"new, bare",
       LaunchConfig::Mode::New,
       std::nullopt,
       {},
       {},
       {"--session-id", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "--settings", "/s.json"}},
      {"resume, two folders, tools without prompt, defaults last",
       LaunchConfig::Mode::Resume,
       LaunchConfig::VarnelTools{"{}", std::nullopt},
       {"/a", "/b"},
       {"--model", "opus"},
       {"--resume", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "--settings", "/s.json", "--add-dir",
        "/a", "/b", "--mcp-config", "{}", "--model", "opus"}},
      {"tools with prompt",
       LaunchConfig::Mode::New,
       LaunchConfig::VarnelTools{"{}", "hint"},
       {},
       {},
       {"--session-id", "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3", "--settings", "/s.json",
        "--mcp-config", "{}", "--append-system-prompt", "hint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LaunchConfig launch = LaunchConfig::make("claude", kSession, c.mode, "/s.json", "tok", {},
                                                   c.defaults, c.tools, c.addDirectories);
    EXPECT_EQ(launch.executable, "claude");
    EXPECT_EQ(launch.arguments, c.expected);
  }
  EXPECT_EQ(LaunchConfig::modeForSession(true), LaunchConfig::Mode::Resume);
  EXPECT_EQ(LaunchConfig::modeForSession(false), LaunchConfig::Mode::New);
}

TEST(LaunchConfig, EnvironmentDropsParentMarkersAndSetsTheToken) {
  std::map<std::string, std::string> parent = {{"CLAUDECODE", "1"},
                                               {"claudecode", "kept"},
                                               {"CLAUDE_CODE_MESSAGING_TOKEN", "x"},
                                               {"VARNEL_TOKEN", "old"},
                                               {"PATH", "/bin"}};
  const LaunchConfig launch = LaunchConfig::make("claude", kSession, LaunchConfig::Mode::New, "/s",
                                                 "new-token", parent, {}, std::nullopt, {});
  EXPECT_EQ(launch.environment,
            (std::map<std::string, std::string>{
                {"claudecode", "kept"}, {"VARNEL_TOKEN", "new-token"}, {"PATH", "/bin"}}));
}

WireJSON parsed(const base::Result<std::string, base::WriteError>& text) {
  EXPECT_TRUE(text.isOk());
  auto value = WireJSON::parse(text.value());
  EXPECT_TRUE(value.isOk());
  return value.isOk() ? value.value() : WireJSON();
}

TEST(LaunchConfig, SettingsHooks) {
  const auto text = LaunchConfig::settingsJSON(4321, kRoute, false, std::nullopt, std::nullopt);
  const WireJSON settings = parsed(text);
  EXPECT_NE(text.value().find(R"(http:\/\/127.0.0.1:4321\/hook\/ffeeddcc-)"), std::string::npos);
  const WireJSON* hooks = settings["hooks"];
  ASSERT_TRUE(hooks && hooks->objectValue());
  EXPECT_EQ(hooks->objectValue()->size(), 13u);
  EXPECT_EQ((*hooks)["SessionStart"], nullptr);
  EXPECT_EQ(settings["permissions"], nullptr);
  for (std::string_view event : LaunchConfig::kHookEvents) {
    SCOPED_TRACE(event);
    const WireJSON* list = (*hooks)[event];
    ASSERT_TRUE(list && list->arrayValue() && list->arrayValue()->size() == 1);
    const WireJSON& group = list->arrayValue()->front();
    EXPECT_EQ(group["matcher"], nullptr);
    const WireJSON& handler = group["hooks"]->arrayValue()->front();
    EXPECT_EQ(*handler["type"], WireJSON::string("http"));
    EXPECT_EQ(*handler["url"],
              WireJSON::string("http://127.0.0.1:4321/hook/ffeeddcc-bbaa-4998-8776-655443322110"));
    EXPECT_EQ(*handler["timeout"], WireJSON::integer(event == "PermissionRequest" ? 86400 : 5));
    EXPECT_EQ(*(*handler["headers"])["X-Varnel-Token"], WireJSON::string("$VARNEL_TOKEN"));
    EXPECT_EQ(*handler["allowedEnvVars"], WireJSON::array({WireJSON::string("VARNEL_TOKEN")}));
  }
  EXPECT_EQ(*(*settings["statusLine"])["type"], WireJSON::string("command"));
  EXPECT_EQ(*(*settings["statusLine"])["command"],
            WireJSON::string("{ printf 'X-Varnel-Token: %s\\n' \"$VARNEL_TOKEN\" | curl -s --max-time 1 "
                             "-X POST -H @- -H \"Content-Type: application/json\" "
                             "--data-binary @/dev/fd/3 http://127.0.0.1:4321/statusline/"
                             "ffeeddcc-bbaa-4998-8776-655443322110; } 3<&0 >/dev/null 2>&1; echo"));
}

// Every process whose arguments hold `text`, as "pid: arguments".
std::vector<std::string> processesWhoseArgumentsHold(const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (arguments.find(text) != std::string::npos) {
      std::replace(arguments.begin(), arguments.end(), '\0', ' ');
      found.push_back(name + ": " + arguments);
    }
  }
  return found;
}

bool waitReadable(int fd) {
  pollfd poll{fd, POLLIN, 0};
  return ::poll(&poll, 1, static_cast<int>(test_support::kPatience.count() * 1000)) == 1;
}

// The status line runs as the agent runs it (a shell given the command, the status JSON on
// its input, VARNEL_TOKEN in its environment) against a stand-in node on loopback. While
// curl waits for the answer, no process's arguments hold the token, and the request does.
TEST(LaunchConfig, StatusLineCommandKeepsTheTokenOutOfEveryProcesssArguments) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);

  const std::string token = "tok-" + Uuid::random().lowerText();
  const std::string command = LaunchConfig::statusLineCommand(port, kRoute, std::nullopt, std::nullopt);
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  const std::string variable = "VARNEL_TOKEN=" + token;
  const std::string path = "PATH=/usr/bin:/bin";
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
  char* envp[] = {const_cast<char*>(variable.c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t shell = -1;
  ASSERT_EQ(::posix_spawn(&shell, "/bin/sh", &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  const std::string status = R"({"model":{"id":"m"}})";
  EXPECT_EQ(::write(input[1], status.data(), status.size()), static_cast<ssize_t>(status.size()));
  ::close(input[1]);

  std::string request;
  std::vector<std::string> holders;
  if (waitReadable(listener)) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      // curl waits for the answer: the whole request is in before it is given.
      while (request.find(status) == std::string::npos && waitReadable(connection)) {
        char buffer[4096];
        const ssize_t got = ::read(connection, buffer, sizeof buffer);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      holders = processesWhoseArgumentsHold(token);
      const std::string answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      (void)::write(connection, answer.data(), answer.size());
      ::close(connection);
    }
  }
  ::close(listener);
  int wait = 0;
  ASSERT_EQ(::waitpid(shell, &wait, 0), shell);
  EXPECT_TRUE(WIFEXITED(wait) && WEXITSTATUS(wait) == 0);
  EXPECT_NE(request.find("POST /statusline/ffeeddcc-bbaa-4998-8776-655443322110 "), std::string::npos) << request;
  EXPECT_NE(request.find("X-Varnel-Token: " + token + "\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find(status), std::string::npos) << request;
  EXPECT_TRUE(holders.empty()) << holders.front();
}

// The agent's own command line carries the variable's name at most, never the token: the
// MCP configuration's header is expanded inside the agent.
TEST(LaunchConfig, NoArgumentOfTheAgentHoldsTheToken) {
  const std::string token = "tok-" + Uuid::random().lowerText();
  const auto mcp = LaunchConfig::mcpConfigJSON(9, kRoute, std::nullopt);
  ASSERT_TRUE(mcp.isOk());
  const LaunchConfig launch = LaunchConfig::make(
      "/usr/bin/claude", kSession, LaunchConfig::Mode::New, "/tmp/s.json", token, {}, {"--model", "m"},
      LaunchConfig::VarnelTools{mcp.value(), std::string("prompt")}, {"/tmp/x"});
  for (const std::string& argument : launch.arguments)
    EXPECT_EQ(argument.find(token), std::string::npos) << argument;
  EXPECT_EQ(launch.environment.at("VARNEL_TOKEN"), token);
}

TEST(LaunchConfig, SettingsAllowListHasElevenTools) {
  const WireJSON settings =
      parsed(LaunchConfig::settingsJSON(1, kRoute, true, std::nullopt, std::nullopt));
  const WireJSON* allow = (*settings["permissions"])["allow"];
  ASSERT_TRUE(allow && allow->arrayValue());
  ASSERT_EQ(allow->arrayValue()->size(), 11u);
  EXPECT_EQ(allow->arrayValue()->front(), WireJSON::string("mcp__varnel__varnel_list_machines"));
  EXPECT_EQ(allow->arrayValue()->back(), WireJSON::string("mcp__varnel__varnel_files_wait"));
  for (const char* askFirst : {"varnel_run", "varnel_put_files", "varnel_get_files"}) {
    EXPECT_EQ(std::count(allow->arrayValue()->begin(), allow->arrayValue()->end(),
                         WireJSON::string(std::string("mcp__varnel__") + askFirst)),
              0);
  }
}

TEST(LaunchConfig, ForwarderAndHelperCommands) {
  const LaunchConfig::Forwarder forwarder{"/mnt/c/it's/varnel-net.exe"};
  const WireJSON settings =
      parsed(LaunchConfig::settingsJSON(7, kRoute, false, forwarder, "/ignored"));
  const WireJSON& handler =
      (*(*settings["hooks"])["Stop"]->arrayValue()->front()["hooks"]).arrayValue()->front();
  EXPECT_EQ(*handler["type"], WireJSON::string("command"));
  EXPECT_EQ(*handler["command"],
            WireJSON::string("'/mnt/c/it'\\''s/varnel-net.exe' hook-forward "
                             "http://127.0.0.1:7/hook/ffeeddcc-bbaa-4998-8776-655443322110"));
  EXPECT_EQ(handler["headers"], nullptr);
  EXPECT_EQ(*(*settings["statusLine"])["command"],
            WireJSON::string("'/mnt/c/it'\\''s/varnel-net.exe' status-forward "
                             "http://127.0.0.1:7/statusline/ffeeddcc-bbaa-4998-8776-655443322110"));
  EXPECT_EQ(LaunchConfig::statusLineCommand(7, kRoute, std::nullopt, "'/opt/my net/vn'"),
            "'/opt/my net/vn' status-forward "
            "http://127.0.0.1:7/statusline/ffeeddcc-bbaa-4998-8776-655443322110");
}

TEST(LaunchConfig, McpConfiguration) {
  const auto direct = LaunchConfig::mcpConfigJSON(9, kRoute, std::nullopt);
  ASSERT_TRUE(direct.isOk());
  EXPECT_EQ(
      direct.value(),
      R"({"mcpServers":{"varnel":{"headers":{"X-Varnel-Token":"${VARNEL_TOKEN}"},)"
      R"("type":"http","url":"http://127.0.0.1:9/mcp/ffeeddcc-bbaa-4998-8776-655443322110"}}})");
  const WireJSON forwarded =
      parsed(LaunchConfig::mcpConfigJSON(9, kRoute, LaunchConfig::Forwarder{"/mnt/c/v n.exe"}));
  const WireJSON& server = *(*forwarded["mcpServers"])["varnel"];
  EXPECT_EQ(*server["type"], WireJSON::string("stdio"));
  EXPECT_EQ(*server["command"], WireJSON::string("/mnt/c/v n.exe"));
  EXPECT_EQ(*server["args"],
            WireJSON::array(
                {WireJSON::string("mcp-forward"),
                 WireJSON::string("http://127.0.0.1:9/mcp/ffeeddcc-bbaa-4998-8776-655443322110")}));
  EXPECT_EQ(*(*server["env"])["VARNEL_TOKEN"], WireJSON::string("${VARNEL_TOKEN}"));
  EXPECT_EQ(*(*server["env"])["WSLENV"], WireJSON::string("VARNEL_TOKEN"));
}

TEST(LaunchConfig, ShellNeutralPath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"(C:\Tools\varnel-net.exe)", "C:/Tools/varnel-net.exe"},
      {R"(C:\PROGRA~1\Varnel\vn.exe)", "C:/PROGRA~1/Varnel/vn.exe"},
      {R"(C:\Program Files\vn.exe)", std::nullopt},
      {R"(\\server\share\vn.exe)", std::nullopt},
      {R"(C:\)", std::nullopt},
      {R"(1:\x\vn.exe)", std::nullopt},
      {"C:/Tools/\xC3\xA9.exe", std::nullopt},
      {"relative/vn", std::nullopt},
      // POSIX program paths: safe ones as they are, others quoted for the shell.
      {"/usr/local/bin/varnel-net", "/usr/local/bin/varnel-net"},
      {"/opt/My Tools/varnel-net", "'/opt/My Tools/varnel-net'"},
      {"/opt/it's/vn", R"('/opt/it'\''s/vn')"},
      {"/opt/a\nb/vn", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LaunchConfig::shellNeutralPath(path), expected);
  }
}

}  // namespace
}  // namespace varnel::core
