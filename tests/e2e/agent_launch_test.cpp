// The real agent CLI started with the launch configuration the node builds: every
// hook it posts carries the session's token, the status-line command runs, the
// MCP server of the configuration is contacted, and the replies to permission
// requests decide what the CLI does. The CLI talks to the scripted model of
// agent-lab and to a small recording peer (agent_peer.py) on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/json/json_writer.h"
#include "base/testing/temp_folder.h"
#include "base/json/wire_json.h"
#include "node/core/launch/hook_response.h"
#include "node/core/launch/hook_router.h"
#include "node/core/launch/hook_token.h"
#include "node/core/launch/launch_config.h"
#include "tests/e2e/agent_lab.h"

namespace varnel::core {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using base::Uuid;
using base::WireJSON;
using Clock = std::chrono::steady_clock;

using agentLab::kApiKey;
using agentLab::PortedProgram;
using agentLab::readText;

void writeFile(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;
  std::string body;
  std::string event;  // hook_event_name of a hook
};

std::vector<Request> recorded(const fs::path& file) {
  std::vector<Request> out;
  std::istringstream lines(readText(file));
  std::string line;
  while (std::getline(lines, line)) {
    auto value = WireJSON::parse(line);
    if (value.isError()) continue;  // a line being written
    const WireJSON& v = value.value();
    Request r{
        *v["method"]->stringValue(), *v["path"]->stringValue(), {}, *v["body"]->stringValue(), {}};
    for (const auto& member : *v["headers"]->objectValue()) {
      r.headers[member.key] = *member.value.stringValue();
    }
    if (auto body = WireJSON::parse(r.body); body.isOk() && body.value()["hook_event_name"]) {
      if (const std::string* name = body.value()["hook_event_name"]->stringValue()) r.event = *name;
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::size_t countEvent(const std::vector<Request>& requests, std::string_view event) {
  return std::count_if(requests.begin(), requests.end(),
                       [&](const Request& r) { return r.event == event; });
}

class AgentLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    const agentLab::LabFolders lab = agentLab::makeLabFolders(folder_.path());
    root_ = folder_.path();
    home_ = lab.home;
    workspace_ = lab.workspace;
    claude_ = lab.claude;
    ASSERT_TRUE(!claude_.empty() && fs::exists(claude_)) << "agent CLI not installed";
  }
  void TearDown() override {
    if (agent_ > 0) {
      kill(agent_, SIGKILL);
      waitpid(agent_, nullptr, 0);
    }
    if (ptyFd_ >= 0) close(ptyFd_);
  }

  // Starts the CLI in a pseudo terminal with the launch's program, arguments and
  // environment (the prompt appended as the first message).
  void startAgent(const LaunchConfig& launch, const std::string& prompt) {
    struct winsize size {};
    size.ws_row = 40;
    size.ws_col = 120;
    agent_ = forkpty(&ptyFd_, nullptr, nullptr, &size);
    ASSERT_GE(agent_, 0);
    if (agent_ == 0) {
      if (chdir(workspace_.c_str()) != 0) _exit(126);
      clearenv();
      for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
      std::vector<std::string> argv = {launch.executable};
      argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
      argv.push_back(prompt);
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      execv(raw[0], raw.data());
      _exit(127);
    }
    fcntl(ptyFd_, F_SETFL, O_NONBLOCK);
  }

  // Reads the screen output (so the CLI never blocks on a full terminal) until
  // the condition holds or the time runs out.
  bool waitUntil(const std::function<bool()>& condition, int seconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    char buffer[8192];
    while (Clock::now() < deadline) {
      pollfd fd{ptyFd_, POLLIN, 0};
      if (poll(&fd, 1, 100) > 0) {
        const ssize_t n = read(ptyFd_, buffer, sizeof buffer);
        if (n > 0) screen_.append(buffer, static_cast<std::size_t>(n));
      }
      if (condition()) return true;
    }
    return false;
  }

  void type(std::string_view text) {
    ASSERT_EQ(write(ptyFd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // The input box takes pasted text and the Enter key apart.
    waitUntil([] { return false; }, 1);
    ASSERT_EQ(write(ptyFd_, "\r", 1), 1);
  }

  std::string tail() const {
    return screen_.size() > 3000 ? screen_.substr(screen_.size() - 3000) : screen_;
  }

  test_support::TempFolder folder_{"varnel-launch"};
  fs::path root_, home_, workspace_, claude_;
  pid_t agent_ = -1;
  int ptyFd_ = -1;
  std::string screen_;
};

TEST_F(AgentLaunch, HooksStatusLineToolsAndRepliesReachTheRealAgent) {
  const fs::path allowed = workspace_ / "allowed.txt";
  const fs::path denied = workspace_ / "denied.txt";

  // The scripted model: each prompt makes the agent call Write once.
  WireJSON rules = WireJSON::object();
  WireJSON list = WireJSON::array();
  for (const auto& [when, file] :
       {std::pair{"write the allowed file", allowed}, std::pair{"write the denied file", denied}}) {
    WireJSON rule = WireJSON::object();
    rule.set("when", WireJSON::string(when));
    rule.set("tool", WireJSON::string("Write"));
    WireJSON input = WireJSON::object();
    input.set("file_path", WireJSON::string(file.string()));
    input.set("content", WireJSON::string("from the agent\n"));
    rule.set("input", input);
    list.push(rule);
  }
  rules.set("rules", list);
  rules.set("after_tool", WireJSON::string("tool-finished"));
  rules.set("default", WireJSON::string("ok"));

  // The peer answers each permission request with the node's reply for that file.
  WireJSON replies = WireJSON::object();
  WireJSON allowedInput = WireJSON::object();
  allowedInput.set("file_path", WireJSON::string(allowed.string()));
  replies.set(allowed.string(), WireJSON::string(HookResponse::allow("Write", allowedInput)));
  replies.set(denied.string(), WireJSON::string(HookResponse::permission(PermissionDecision::deny(
                                   std::string(HookResponse::kDenialMessage)))));
  writeFile(root_ / "replies.json", base::writeJson(replies).value());

  agentLab::ScriptedModel model;
  ASSERT_TRUE(model.start(root_, rules));
  PortedProgram peer;
  const fs::path requestsFile = root_ / "requests.jsonl";
  ASSERT_TRUE(
      peer.start({"python3", std::string(VARNEL_SOURCE_DIR) + "/tests/e2e/agent_peer.py", "--out",
                  requestsFile.string(), "--replies", (root_ / "replies.json").string()},
                 root_ / "peer.out"));

  // A home where onboarding is done and the folder is trusted.
  agentLab::writeAgentHome(home_, {workspace_});

  const std::string runSecret = "e2e-run-secret";
  const Uuid route = Uuid::random();
  const Uuid session = Uuid::random();
  const std::string token = HookToken::forRoute(runSecret, route);
  const auto settings =
      LaunchConfig::settingsJSON(peer.port, route, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(settings.isOk());
  const fs::path settingsPath = root_ / (route.lowerText() + ".json");
  writeFile(settingsPath, settings.value());
  const auto mcp = LaunchConfig::mcpConfigJSON(peer.port, route, std::nullopt);
  ASSERT_TRUE(mcp.isOk());

  const std::map<std::string, std::string> parent = {
      {"PATH", std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
      {"HOME", home_.string()},
      {"TERM", "xterm-256color"},
      {"LANG", "C.UTF-8"},
      {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model.port)},
      {"ANTHROPIC_API_KEY", kApiKey},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      // A parent agent session's marker: the launch must drop it.
      {"CLAUDECODE", "1"},
      {"VARNEL_TOKEN", "inherited-and-wrong"}};
  const LaunchConfig launch = LaunchConfig::make(
      claude_.string(), session, LaunchConfig::Mode::New, settingsPath.string(), token, parent,
      {"--permission-mode", "default"}, LaunchConfig::VarnelTools{mcp.value(), std::nullopt}, {});
  startAgent(launch, "write the allowed file");

  const auto requests = [&] { return recorded(requestsFile); };
  const auto statusLines = [&] {
    const auto all = requests();
    return std::count_if(all.begin(), all.end(),
                         [](const Request& r) { return r.path.rfind("/statusline/", 0) == 0; });
  };
  ASSERT_TRUE(
      waitUntil([&] { return fs::exists(allowed) && countEvent(requests(), "Stop") >= 1; }, 120))
      << tail();
  ASSERT_TRUE(waitUntil([&] { return statusLines() >= 1; }, 30)) << tail();

  type("write the denied file");
  ASSERT_TRUE(waitUntil([&] { return countEvent(requests(), "Stop") >= 2; }, 120)) << tail();
  type("/exit");
  waitUntil([&] { return countEvent(requests(), "SessionEnd") >= 1; }, 30);

  // What the replies did.
  EXPECT_EQ(readText(allowed), "from the agent\n");
  EXPECT_FALSE(fs::exists(denied));

  // What arrived: every request names this session's route and carries its token,
  // and the node's router takes every hook and status line.
  const std::vector<Request> all = requests();
  ASSERT_FALSE(all.empty());
  std::set<std::string> events;
  bool mcpInitialized = false;
  for (const Request& r : all) {
    SCOPED_TRACE(r.method + " " + r.path + " " + r.body.substr(0, 200));
    EXPECT_EQ(r.headers.count("x-varnel-token") ? r.headers.at("x-varnel-token") : "", token);
    if (r.path.rfind("/mcp/", 0) == 0) {
      EXPECT_EQ(r.path, "/mcp/" + route.lowerText());
      if (r.body.find("\"initialize\"") != std::string::npos) mcpInitialized = true;
      continue;
    }
    HookRouter::Request request{r.method, r.path, {}, r.body};
    for (const auto& [name, value] : r.headers) request.headers[name] = value;
    const HookRouter::Routed routed = HookRouter::route(request, runSecret);
    EXPECT_EQ(routed.status, 200);
    ASSERT_TRUE(routed.message);
    EXPECT_EQ(routed.message->routeID, route);
    if (!r.event.empty()) events.insert(r.event);
    if (const auto* line = routed.message->payload.as<RoutedMessage::Payload::StatusLine>()) {
      ASSERT_TRUE(line->value["session_id"]);
      EXPECT_EQ(*line->value["session_id"], WireJSON::string(session.lowerText()));
    }
  }
  EXPECT_TRUE(mcpInitialized);
  for (const char* event : {"UserPromptSubmit", "PreToolUse", "PermissionRequest", "PostToolUse",
                            "Stop", "SessionEnd"}) {
    EXPECT_TRUE(events.contains(event)) << event;
  }
  EXPECT_EQ(countEvent(all, "PermissionRequest"), 2u);
  EXPECT_GE(statusLines(), 1);
  // Only the allowed Write ran.
  EXPECT_EQ(countEvent(all, "PostToolUse"), 1u);
}

}  // namespace
}  // namespace varnel::core
