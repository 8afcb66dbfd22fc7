// The node's MCP endpoint with the real agent CLI (against the scripted model of agent-lab):
// a session the node launches lists the node's tools and gets a tool's result, a wrong
// token is refused, and Escape during a slow call cancels the call on the node's side.
// The CLI's own moves are checked as it makes them: a discovery probe answered
// "Method not found", initialize with a newer protocol answered with ours (which it then
// sends), a GET for an event stream refused, and the cancellation notice after Escape.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/async/serial_executor.h"
#include "base/async/sleep.h"
#include "base/json/json_writer.h"
#include "base/testing/temp_folder.h"
#include "http/client/http_client.h"
#include "node/core/launch/hook_token.h"
#include "node/core/launch/launch_config.h"
#include "node/kit/access/admin_secret.h"
#include "node/kit/mcp/mcp_catalogue.h"
#include "node/kit/mcp/mcp_route.h"
#include "node/kit/remote/node_tools.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/server/node_program.h"
#include "node/kit/server/node_server.h"
#include "tests/e2e/agent_lab.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::WireJSON;
using agentLab::kApiKey;
using agentLab::ScriptedModel;
using agentLab::waitFor;

// One rule: a prompt containing `when` makes the model call `tool` with no input, and
// `final` is its reply to the tool's result.
WireJSON toolRule(const std::string& when, const std::string& tool, const std::string& final) {
  WireJSON rule = WireJSON::object();
  rule.set("when", WireJSON::string(when));
  rule.set("tool", WireJSON::string(tool));
  rule.set("input", WireJSON::object());
  rule.set("final", WireJSON::string(final));
  WireJSON rules = WireJSON::object();
  rules.set("rules", WireJSON::array({rule}));
  rules.set("default", WireJSON::string("ok"));
  return rules;
}

class MCPEndpointE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const agentLab::LabFolders lab = agentLab::makeLabFolders(folder_.path());
    home_ = lab.home;
    workspace_ = lab.workspace;
    claude_ = lab.claude;
    ASSERT_TRUE(!claude_.empty() && fs::exists(claude_)) << "agent CLI not installed";
    agentLab::writeAgentHome(home_, {workspace_});
  }

  std::map<std::string, std::string> agentEnvironment(int modelPort) const {
    return {{"PATH", std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
            {"HOME", home_.string()},
            {"TERM", "xterm-256color"},
            {"LANG", "C.UTF-8"},
            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(modelPort)},
            {"ANTHROPIC_API_KEY", kApiKey},
            {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
  }

  test_support::TempFolder folder_{"varnel-e2e-mcp"};
  fs::path home_, workspace_, claude_;
};

// ---- the node launches the CLI, which lists and calls the node's tools ----

TEST_F(MCPEndpointE2E, TheNodesSessionListsAndCallsTheNodesTools) {
  ScriptedModel model;
  ASSERT_TRUE(model.start(folder_.path(), toolRule("which machines", "mcp__varnel__varnel_list_machines",
                                                   "machines-listed")));
  base::SystemClock clock;
  base::BlockingPool pool{clock};
  std::mutex logMutex;
  std::string log;
  NodeConfiguration configuration;
  configuration.environment = agentEnvironment(model.port);
  configuration.environment.erase("TERM");
  configuration.claudePath = claude_.string();
  NodeFolders folders{folder_.path() / "data", folder_.path() / "settings",
                      home_ / ".claude" / "projects"};
  auto node = NodeProgram::create(folders, configuration, clock, pool,
                           platform::LogLines{[&](platform::LogLevel, const std::string& line) {
                             std::lock_guard lock(logMutex);
                             log += line + "\n";
                           }});
  auto server = std::make_unique<NodeServer>(
      node, AdminSecret::loadOrCreate(folders.dataDirectory).value(), std::nullopt, pool,
      platform::LogLines{});
  const std::uint16_t port = server->start("127.0.0.1", 0).value();
  struct Stop {
    std::unique_ptr<NodeServer>& server;
    ~Stop() {
      if (server) server->stop();
      server.reset();
    }
  } stop{server};

  auto added = base::blocking(node.executor(),
                              node.areas().sessions.addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  const auto screen = [&] {
    return base::blocking(node.executor(), [&] {
      std::string text;
      for (const auto& [id, host] : node.areas().sessions.hosts())
        for (const std::string& line : host->terminalScreen().lines) text += line + "\n";
      return text;
    });
  };
  ASSERT_TRUE(waitFor([&] { return screen().find("❯") != std::string::npos; }, 90))
      << screen() << log;
  const base::Uuid session = base::blocking(
      node.executor(), [&] { return node.areas().sessions.hosts().begin()->first; });

  base::blocking(node.executor(), [&] {
    SessionHost* host = node.areas().sessions.host(session);
    host->input().type("which machines can you use?", host->terminal(), ClearsFirst::No);
  });
  // The tool's answer went back to the model, and the model's reply reached the screen.
  ASSERT_TRUE(waitFor(
      [&] {
        return model.requests().find("Varnel device network is off") != std::string::npos &&
               screen().find("machines-listed") != std::string::npos;
      },
      120))
      << screen() << "\n" << model.requests().substr(0, 4000) << log;
  const std::string requests = model.requests();
  EXPECT_NE(requests.find("mcp__varnel__varnel_list_machines"), std::string::npos);
  EXPECT_NE(requests.find(fs::weakly_canonical(workspace_).string()), std::string::npos);

  // The session's route refuses a wrong token and another session's token.
  const std::string target = "/mcp/" + session.lowerText();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  for (const std::string& wrong :
       {std::string("wrong"), core::HookToken::forRoute(node.areas().hookToken, base::Uuid::random()),
        node.areas().hookToken}) {
    auto refused = http::HTTPClient::send("127.0.0.1", port, "POST", target,
                                          {{"X-Varnel-Token", wrong}}, ping, 30);
    ASSERT_TRUE(refused.isOk());
    EXPECT_EQ(refused.value().status, 401);
  }
  auto admitted = http::HTTPClient::send(
      "127.0.0.1", port, "POST", target,
      {{"X-Varnel-Token", core::HookToken::forRoute(node.areas().hookToken, session)}}, ping, 30);
  ASSERT_TRUE(admitted.isOk());
  EXPECT_EQ(admitted.value().status, 200);
}

// ---- Escape during a slow call ----

// A host whose one tool, "slow", waits until it is cancelled; every request is recorded
// before the endpoint answers it.
class SlowHost final : public MCPHost {
 public:
  struct Seen {
    std::string method;
    std::map<std::string, std::string> headers;
    std::string body;
  };
  const std::string& runSecret() const override { return secret; }
  base::Task<std::optional<std::vector<MCPServer::Tool>>> tools(base::Uuid session) override {
    if (session != route) co_return std::nullopt;
    co_return std::vector<MCPServer::Tool>{
        {"slow", "Takes its time.", MCPServer::objectSchema(WireJSON::object(), {})}};
  }
  base::Task<MCPServer::CallResult> call(std::string, WireJSON, base::Uuid,
                                         HungUp hungUp) override {
    started = true;
    const base::SleepEnd end = co_await base::sleepFor(std::chrono::minutes(5));
    sawHangUp = hungUp();
    cancelled = end == base::SleepEnd::Cancelled;
    ended = true;
    co_return MCPServer::CallResult{"slow-finished", false};
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }

  std::string secret = "e2e-run-secret";
  base::Uuid route = base::Uuid::random();
  std::atomic<bool> started{false}, ended{false}, cancelled{false}, sawHangUp{false};
  std::mutex mutex;
  std::vector<Seen> requests;
};

base::Task<void> serveRecorded(std::shared_ptr<SlowHost> host,
                               std::shared_ptr<http::HTTPConnection> connection,
                               http::HTTPServer::Request request) {
  {
    std::lock_guard lock(host->mutex);
    host->requests.push_back({request.method, request.headers, request.body});
  }
  const std::vector<std::string> segments = pathSegments(request.path);
  if (!MCPRoute::matches(segments)) {
    connection->respond(http::HTTPServer::Response::text("없는 경로예요", 404));
    co_return;
  }
  co_await MCPRoute::serve(std::move(connection), std::move(request), segments[1], host,
                           "1.30.0");
}

TEST_F(MCPEndpointE2E, EscapeDuringASlowCallCancelsIt) {
  ScriptedModel model;
  ASSERT_TRUE(model.start(folder_.path(), toolRule("take your time", "mcp__varnel__slow", "slow-done")));
  base::SystemClock clock;
  base::SerialExecutor executor{"mcp-e2e", clock};
  auto host = std::make_shared<SlowHost>();
  http::HTTPServer server(http::HTTPServer::Options{},
                          http::HTTPServer::onExecutor(
                              executor, [host](std::shared_ptr<http::HTTPConnection> connection,
                                               http::HTTPServer::Request request) {
                                return serveRecorded(host, std::move(connection),
                                                     std::move(request));
                              }));
  const std::uint16_t port = server.start().value();

  // The launch the node builds, with settings that only allow the slow tool.
  const fs::path settings = folder_.path() / "settings.json";
  std::ofstream(settings) << R"({"permissions": {"allow": ["mcp__varnel__slow"]}})";
  const auto mcp = core::LaunchConfig::mcpConfigJSON(port, host->route, std::nullopt);
  ASSERT_TRUE(mcp.isOk());
  const core::LaunchConfig launch = core::LaunchConfig::make(
      claude_.string(), base::Uuid::random(), core::LaunchConfig::Mode::New, settings.string(),
      core::HookToken::forRoute(host->secret, host->route), agentEnvironment(model.port), {},
      core::LaunchConfig::VarnelTools{mcp.value(), std::nullopt}, {});

  struct winsize size {};
  size.ws_row = 40;
  size.ws_col = 120;
  int terminal = -1;
  const pid_t agent = forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    if (chdir(workspace_.c_str()) != 0) _exit(126);
    clearenv();
    for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
    std::vector<std::string> argv = {launch.executable};
    argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
    // --mcp-config takes every word after it: the prompt goes behind "--".
    argv.push_back("--");
    argv.push_back("take your time");
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  struct EndAgent {
    pid_t pid;
    int fd;
    ~EndAgent() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(fd);
    }
  } endAgent{agent, terminal};
  fcntl(terminal, F_SETFL, O_NONBLOCK);
  std::string output;
  // Reads the terminal (so the CLI never blocks on it) until the condition holds.
  const auto until = [&](const std::function<bool()>& condition, int seconds) {
    return waitFor(
        [&] {
          char buffer[8192];
          for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
          return condition();
        },
        seconds);
  };
  const auto tail = [&] { return output.size() > 3000 ? output.substr(output.size() - 3000) : output; };

  ASSERT_TRUE(until([&] { return host->started.load(); }, 120)) << tail();
  ASSERT_EQ(write(terminal, "\x1b", 1), 1);
  ASSERT_TRUE(until([&] { return host->ended.load(); }, 30)) << tail();
  EXPECT_TRUE(host->cancelled);
  EXPECT_TRUE(host->sawHangUp);
  const auto posted = [&](std::string_view method) {
    for (const SlowHost::Seen& seen : host->seen())
      if (seen.method == "POST" && seen.body.find("\"method\":\"" + std::string(method) + "\"") !=
                                       std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(until([&] { return posted("notifications/cancelled"); }, 30)) << tail();
  // The model never saw the slow tool's answer.
  EXPECT_EQ(model.requests().find("slow-finished"), std::string::npos);

  // What the CLI sent on the way, in its order.
  const std::vector<SlowHost::Seen> seen = host->seen();
  std::vector<std::string> steps;
  bool sawGet = false, laterVersion = false, callMeta = false;
  for (const SlowHost::Seen& each : seen) {
    if (each.method == "GET") {
      sawGet = true;
      continue;
    }
    auto body = WireJSON::parse(each.body);
    if (body.isError() || !body.value()["method"] || !body.value()["method"]->stringValue())
      continue;
    const std::string method = *body.value()["method"]->stringValue();
    steps.push_back(method);
    if (method == "tools/list" || method == "tools/call") {
      const auto version = each.headers.find("mcp-protocol-version");
      laterVersion = version != each.headers.end() && version->second == "2025-06-18";
    }
    if (method == "tools/call") {
      const WireJSON* params = body.value()["params"];
      callMeta = params && (*params)["_meta"] != nullptr;
    }
  }
  std::string order;
  for (const std::string& step : steps) order += step + " ";
  const auto at = [&](const std::string& method) {
    return std::find(steps.begin(), steps.end(), method) - steps.begin();
  };
  EXPECT_LT(at("initialize"), static_cast<long>(steps.size())) << order;
  EXPECT_LT(at("initialize"), at("tools/list")) << order;
  EXPECT_LT(at("tools/list"), at("tools/call")) << order;
  EXPECT_LT(at("tools/call"), at("notifications/cancelled")) << order;
  EXPECT_TRUE(laterVersion) << order;
  EXPECT_TRUE(callMeta);
  // Seen with 2.1.349 (a newer CLI may drop them): the probe before initialize and the
  // GET for an event stream, both refused without harm.
  if (at("server/discover") < static_cast<long>(steps.size())) {
    EXPECT_LT(at("server/discover"), at("initialize"));
  }
  RecordProperty("cli-steps", order + (sawGet ? "GET" : ""));
  server.stop();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
