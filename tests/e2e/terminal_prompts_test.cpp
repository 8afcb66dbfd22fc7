// What the real agent CLI asks on its own screen, answered by a WebSocket client of the node:
// a Bash permission prompt (no hook answers it) becomes a card in the session's detail and
// the client's answer is typed into the terminal so the command runs; a question form of
// two questions (one multi-select, one answered with free text) is filled in from the
// client; the folder-trust dialog of an untrusted folder is answered when the client asks.
//
// With hooks off the status line does not come either: once the CLI shows its input box the
// test hands the session the status line its route would have brought, which is what tells
// the node the agent is past its start-up screens.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/temp_folder.h"
#include "http/websocket/websocket.h"
#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/kit/access/pairing.h"
#include "node/kit/prompt/session_prompts.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/server/node_program.h"
#include "node/kit/server/node_server.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "tests/e2e/agent_lab.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using wire::ClientMessage;
using wire::ServerMessage;

using agentLab::kApiKey;
const std::string kDatabase = "Which database should the service use?";
const std::string kExtras = "Which extras should be switched on?";

using agentLab::readText;
using agentLab::ScriptedModel;

// A paired client on the node's /ws: a reader thread keeps every message it receives.
class Client {
 public:
  explicit Client(std::shared_ptr<http::WebSocket> socket) : socket_(std::move(socket)) {
    reader_ = std::thread([this] {
      while (auto message = socket_->receive()) {
        auto decoded = ServerMessage::decode(message->data);
        if (decoded.isError()) continue;
        std::lock_guard lock(mutex_);
        received_.push_back(decoded.releaseValue());
        changed_.notify_all();
      }
    });
  }
  ~Client() {
    socket_->close();
    reader_.join();
  }
  template <class Case>
  void send(Case value) {
    socket_->sendText(MUST(ClientMessage(std::move(value)).encoded()));
  }
  // The newest detail of the session that satisfies `wanted`, waiting up to `seconds`.
  std::optional<wire::WireSessionDetail> detail(
      const std::function<bool(const wire::WireSessionDetail&)>& wanted, int seconds) {
    std::unique_lock lock(mutex_);
    std::optional<wire::WireSessionDetail> found;
    changed_.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (auto it = received_.rbegin(); it != received_.rend(); ++it)
        if (const auto* session = it->as<ServerMessage::Session>())
          if (wanted(session->detail)) {
            found = session->detail;
            return true;
          }
      return false;
    });
    return found;
  }

 private:
  std::shared_ptr<http::WebSocket> socket_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ServerMessage> received_;
  std::thread reader_;
};

const wire::WirePermission* cardOf(const wire::WireSessionDetail& detail, std::string_view tool) {
  for (const wire::WirePermission& card : detail.permissions)
    if (card.toolName == tool) return &card;
  return nullptr;
}

class TerminalPrompts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / ".claude");
    fs::create_directories(workspace_);
    claude_ = agentLab::installedClaude();
    ASSERT_TRUE(!claude_.empty() && fs::exists(claude_)) << "agent CLI not installed";
    // Manual mode: a command that changes files asks first. No hooks: what the agent asks
    // reaches the node only through its screen, the path these checks are about (with hooks
    // the node's held request would take the card's place).
    std::ofstream(home_ / ".claude" / "settings.json")
        << R"({"permissions": {"defaultMode": "default"}, "disableAllHooks": true})";
    const auto rules = base::WireJSON::parse(R"({"rules": [
      {"when": "Make the marker", "steps": [
        {"text": "Making it.", "tool": "Bash",
         "input": {"command": "touch marker-e2e.txt", "description": "Create the marker file"}},
        {"text": "Marker made."}]},
      {"when": "Help me choose", "steps": [
        {"text": "Two questions.", "tool": "AskUserQuestion", "input": {"questions": [
          {"question": "Which database should the service use?", "header": "Database",
           "multiSelect": false, "options": [
             {"label": "PostgreSQL", "description": "Server database"},
             {"label": "SQLite", "description": "One file"}]},
          {"question": "Which extras should be switched on?", "header": "Extras",
           "multiSelect": true, "options": [
             {"label": "Caching", "description": "LRU in front"},
             {"label": "Metrics", "description": "Prometheus"},
             {"label": "Tracing", "description": "Spans"}]}]}},
        {"text": "Noted."}]}],
      "default": "received"})");
    ASSERT_TRUE(rules.isOk());
    ASSERT_TRUE(model_.start(folder_.path(), rules.value()));
  }

  void TearDown() override {
    client_.reset();
    if (server_) server_->stop();
    server_.reset();
    node_.reset();
  }

  void writeAgentHome(bool trusted) {
    agentLab::writeAgentHome(home_, trusted ? std::vector<fs::path>{workspace_} : std::vector<fs::path>{});
  }

  void startNode() {
    NodeConfiguration configuration;
    configuration.environment = {
        {"PATH", std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
        {"HOME", home_.string()},
        {"LANG", "C.UTF-8"},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model_.port)},
        {"ANTHROPIC_API_KEY", kApiKey},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    configuration.claudePath = claude_.string();
    NodeFolders folders{folder_.path() / "data", folder_.path() / "settings",
                        home_ / ".claude" / "projects"};
    platform::LogLines log{[this](platform::LogLevel, const std::string& line) {
      std::lock_guard lock(logMutex_);
      log_ += line + "\n";
    }};
    node_ = NodeProgram::create(folders, configuration, clock_, pool_, log);
    server_ = std::make_unique<NodeServer>(node_, "admin-secret", std::nullopt, pool_, log);
    const std::uint16_t port = MUST(server_->start("127.0.0.1", 0));
    const std::string token = base::blocking(node_.executor(), [&] {
      return node_.areas().pairing.pair(node_.areas().pairing.issueCode(), "e2e").value().token;
    });
    auto socket = http::WebSocket::connect("127.0.0.1", port, "/ws", {}, 10);
    ASSERT_TRUE(socket.isOk());
    client_ = std::make_unique<Client>(socket.releaseValue());
    client_->send(ClientMessage::Auth{token});
    auto added = base::blocking(node_.executor(),
                                node_.areas().sessions.addWorkspace(workspace_.string(), std::nullopt));
    ASSERT_FALSE(added) << *added;
    ASSERT_TRUE(waitOnNode([&] { return node_.areas().sessions.hosts().size() == 1; }, 30));
    session_ = base::blocking(node_.executor(),
                              [&] { return node_.areas().sessions.hosts().begin()->first; });
    client_->send(ClientMessage::Focus{.session = session_});
  }

  bool waitOnNode(const std::function<bool()>& condition, int seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      if (base::blocking(node_.executor(), [&] { return condition(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  SessionHost& host() { return *node_.areas().sessions.host(session_); }

  std::string screen() {
    return base::blocking(node_.executor(), [&] {
      std::string text;
      for (const std::string& line : host().terminalScreen().lines) text += line + "\n";
      return text;
    });
  }

  std::string log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  bool inputBoxShown() {
    const core::TerminalScreen shown = host().terminalScreen();
    if (core::FolderTrustPrompt::detect(shown) || core::TerminalPrompt::detect(shown)) return false;
    for (const std::string& line : shown.lines)
      if (line.find("❯") != std::string::npos) return true;
    return false;
  }

  // Waits until the agent is past its start-up screens and gives the session the status line
  // its route would bring. The CLI may first offer to make auto mode the default: that offer
  // is a terminal card too, declined from the client.
  void waitUntilReady() {
    ASSERT_TRUE(waitOnNode(
        [&] {
          const core::TerminalScreen shown = host().terminalScreen();
          if (core::FolderTrustPrompt::detect(shown)) return false;
          for (const std::string& line : shown.lines)
            if (line.find("❯") != std::string::npos) return true;
          return false;
        },
        120))
        << screen() << log();
    base::blocking(node_.executor(), [&] {
      if (!host().core().status()) host().apply(core::StatusLineInfo{.model = "Opus"});
    });
    // The offer comes a moment after the input box (the pinned CLI shows it at every start
    // in manual mode); a CLI that no longer offers it goes on after the wait.
    const auto offer = client_->detail(
        [](const wire::WireSessionDetail& d) {
          const auto* card = cardOf(d, "TerminalPrompt");
          return card && card->detail && card->detail->find("auto mode") != std::string::npos;
        },
        30);
    if (offer) {
      const wire::WirePermission card = *cardOf(*offer, "TerminalPrompt");
      client_->send(ClientMessage::Answer{
          .session = session_,
          .request = card.id,
          .decision = {ClientMessage::Decision::Answers{{{card.title, "No, keep manual mode"}}}}});
    }
    ASSERT_TRUE(waitOnNode([&] { return inputBoxShown(); }, 60)) << screen() << log();
  }

  void type(const std::string& prompt) {
    base::blocking(node_.executor(), [&] {
      host().input().type(prompt, host().terminal(), ClearsFirst::No);
    });
  }

  test_support::TempFolder folder_{"varnel-e2e-prompts"};
  fs::path home_ = folder_.path() / "home";
  fs::path workspace_ = folder_.path() / "ws";
  fs::path claude_;
  ScriptedModel model_;
  base::SystemClock clock_;
  base::BlockingPool pool_{clock_};
  std::mutex logMutex_;
  std::string log_;
  NodeProgram node_;
  std::unique_ptr<NodeServer> server_;
  std::unique_ptr<Client> client_;
  base::Uuid session_;
};

TEST_F(TerminalPrompts, ABashPromptOnTheScreenIsAnsweredFromTheClient) {
  writeAgentHome(true);
  startNode();
  waitUntilReady();
  type("Make the marker file");
  const auto asked = client_->detail(
      [](const wire::WireSessionDetail& d) {
        const auto* card = cardOf(d, "TerminalPrompt");
        return card && card->detail && card->detail->find("marker-e2e") != std::string::npos;
      },
      120);
  ASSERT_TRUE(asked) << screen() << log();
  const wire::WirePermission card = *cardOf(*asked, "TerminalPrompt");
  EXPECT_EQ(card.displayName, "권한 확인");
  ASSERT_TRUE(card.questions && !card.questions->empty());
  bool standing = false;
  for (const auto& option : card.questions->front().options)
    standing |= core::TerminalPrompt::grantsStanding(option.label, option.description);
  EXPECT_TRUE(standing) << "the CLI offers a \"don't ask again\" option";
  EXPECT_FALSE(fs::exists(workspace_ / "marker-e2e.txt"));

  client_->send(ClientMessage::Answer{.session = session_,
                                      .request = card.id,
                                      .decision = {ClientMessage::Decision::Allow{}}});
  const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (!fs::exists(workspace_ / "marker-e2e.txt") && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(workspace_ / "marker-e2e.txt")) << screen() << log();
  // The card is gone from the detail.
  EXPECT_TRUE(client_->detail(
      [](const wire::WireSessionDetail& d) { return d.permissions.empty(); }, 30));
}

TEST_F(TerminalPrompts, AQuestionFormOfTwoQuestionsIsAnsweredFromTheClient) {
  writeAgentHome(true);
  startNode();
  waitUntilReady();
  type("Help me choose the stack");
  const auto asked = client_->detail(
      [](const wire::WireSessionDetail& d) { return cardOf(d, "AskUserQuestion") != nullptr; }, 120);
  ASSERT_TRUE(asked) << screen() << log();
  const wire::WirePermission card = *cardOf(*asked, "AskUserQuestion");
  // A free-text answer for the multi-select question keeps its words, loses its controls.
  client_->send(ClientMessage::Answer{
      .session = session_,
      .request = card.id,
      .decision = {ClientMessage::Decision::Answers{
          {{kDatabase, "SQLite"}, {kExtras, "Caching, Tracing, Audit\x1b[A log"}}}}});
  // The form is submitted: the agent gets the answers as the tool's result.
  ASSERT_TRUE(waitOnNode(
      [&] {
        for (const core::ChatItem& item : host().core().chat().items())
          if (const auto* tool = std::get_if<core::ChatTool>(&item.value))
            if (tool->name == "AskUserQuestion" && tool->result) return true;
        return false;
      },
      120))
      << screen() << log();
  const std::string transcript = base::blocking(node_.executor(), [&] {
    return readText(host().core().transcriptPath().value_or(""));
  });
  EXPECT_NE(transcript.find("SQLite"), std::string::npos);
  EXPECT_NE(transcript.find("Caching"), std::string::npos);
  EXPECT_NE(transcript.find("Audit[A log"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("Audit\\u001b"), std::string::npos);
}

TEST_F(TerminalPrompts, FolderTrustIsAnsweredWhenTheClientAsks) {
  writeAgentHome(false);
  startNode();
  // The detail tells the client the agent waits at the trust dialog.
  const auto hinted = client_->detail(
      [](const wire::WireSessionDetail& d) {
        return d.hint && d.hint->kind == wire::WireHint::Kind::FolderTrust;
      },
      120);
  ASSERT_TRUE(hinted) << screen() << log();
  EXPECT_TRUE(base::blocking(node_.executor(), [&] {
    const auto* part = node_.areas().prompts.findPart(session_);
    return part && part->trustSeen;
  }));
  client_->send(ClientMessage::TrustFolder{session_});
  // Past the dialog the agent starts as in a trusted folder, with its offer of auto mode
  // (which hides the input box until it is answered).
  waitUntilReady();
  EXPECT_NE(log().find("폴더 신뢰 창에 답했어요 (" + session_.text() + ")"), std::string::npos)
      << log();
  EXPECT_NE(readText(home_ / ".claude.json").find("hasTrustDialogAccepted"), std::string::npos);
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
