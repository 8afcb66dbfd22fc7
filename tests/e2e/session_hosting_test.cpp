// The node hosts the real agent CLI (against the scripted model of agent-lab) through its
// own code paths: a workspace is added, its session launched in a pseudo terminal, a
// prompt typed through the input pipeline, the transcript folded into the session's
// model, the terminal replayed and nudged, the process group ended and the session
// resumed by a relaunch; the test drives the Node directly. With the node's HTTP server and
// an app client on /ws: permission cards of real hooks answered from the client, an
// interrupt and a permission-mode change by keys.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/temp_folder.h"
#include "node/core/screen/folder_trust.h"
#include "node/core/screen/mode_line.h"
#include "node/core/screen/terminal_prompt.h"
#include "node/kit/controls/session_controls.h"
#include "http/websocket.h"
#include "node/kit/node/node.h"
#include "node/kit/server/node_server.h"
#include "node/kit/terminal/headless_screen.h"
#include "tests/e2e/agent_lab.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

using agentLab::readText;

// Processes of the process group `group` still in /proc.
std::vector<pid_t> processesInGroup(pid_t group) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readText(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && state != "Z") out.push_back(std::stoi(name));
  }
  return out;
}

std::string commandLineOf(pid_t pid) {
  std::string text = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

class SessionHosting : public ::testing::Test {
 protected:
  void SetUp() override {
    const agentLab::LabFolders lab = agentLab::makeLabFolders(folder_.path());
    home_ = lab.home;
    workspace_ = lab.workspace;
    claude_ = lab.claude;
    ASSERT_TRUE(!claude_.empty() && fs::exists(claude_)) << "agent CLI not installed";
    ASSERT_TRUE(model_.start(folder_.path(),
                             base::WireJSON::parse(R"({"rules": [], "default": "received"})").value()));
  }

  void TearDown() override {
    if (node_) {
      base::blocking(node_->executor(), node_->stop());
      node_.reset();
    }
  }

  void writeAgentHome(const std::vector<fs::path>& trusted) {
    agentLab::writeAgentHome(home_, trusted);
  }

  std::shared_ptr<Node> startNode(bool withKey, bool started = true) {
    Node::Configuration configuration;
    configuration.environment = {
        {"PATH", std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
        {"HOME", home_.string()},
        {"LANG", "C.UTF-8"},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model_.port)},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    if (withKey) configuration.environment["ANTHROPIC_API_KEY"] = agentLab::kApiKey;
    configuration.claudePath = claude_.string();
    NodeFolders folders{folder_.path() / "data", folder_.path() / "settings",
                        home_ / ".claude" / "projects"};
    auto node = Node::create(folders, configuration, clock_, pool_,
                             LogLines{[this](platform::LogLevel, const std::string& line) {
                               std::lock_guard lock(logMutex_);
                               log_ += line + "\n";
                             }});
    if (started) base::blocking(node->executor(), node->start(0));
    return node;
  }

  // Asks the node actor until `condition` holds there or the time runs out.
  bool waitOnNode(const std::function<bool()>& condition, int seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      if (base::blocking(node_->executor(), [&] { return condition(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A node with one session of a trusted workspace whose CLI shows its input box, and its
  // status line handed over (see statusLineArrives).
  void readySession(base::Uuid& sessionID);
  void sessionWithInputBox(base::Uuid& sessionID);

  SessionHost* onlySession() {
    const auto& hosts = node_->sessions().hosts();
    return hosts.size() == 1 ? hosts.begin()->second.get() : nullptr;
  }

  std::string screenText() {
    return base::blocking(node_->executor(), [&] {
      std::string text;
      if (SessionHost* host = onlySession())
        for (const std::string& line : host->terminalScreen().lines) text += line + "\n";
      return text;
    });
  }

  test_support::TempFolder folder_{"varnel-e2e-sessions"};
  fs::path home_, workspace_, claude_;
  agentLab::ScriptedModel model_;
  base::SystemClock clock_;
  base::BlockingPool pool_{clock_};
  std::mutex logMutex_;
  std::string log_;
  std::shared_ptr<Node> node_;
};

TEST_F(SessionHosting, ANodeStartsTypesIntoReadsStopsAndResumesARealSession) {
  // The CLI's input box is on the screen.
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(sessionWithInputBox(sessionID));
  EXPECT_EQ(base::blocking(node_->executor(), [&] { return node_->sessions().setup(); }),
            core::ClaudeSetup::Ready);
  EXPECT_EQ(base::blocking(node_->executor(), [&] { return node_->session(sessionID); }),
            base::blocking(node_->executor(), [&] { return node_->sessionForRoute(sessionID); }));

  // 2,000 characters with line breaks and Hangul, typed through the input pipeline.
  std::string prompt;
  for (int line = 0; prompt.size() < 1900; ++line)
    prompt += "줄 " + std::to_string(line) + ": 한글과 ASCII를 섞은 긴 입력이에요 abcdefghij\n";
  prompt += "끝";
  base::blocking(node_->executor(), [&] {
    SessionHost* host = node_->session(sessionID);
    host->input.type(prompt, host->terminal, ClearsFirst::No);
    host->input.lastPromptAt = base::Date::fromSecondsSince1970(0);
  });

  // The transcript reaches the session's chat with the prompt intact and the reply.
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_->session(sessionID);
        bool sawPrompt = false, sawReply = false;
        for (const core::ChatItem& item : host->core.chat().items()) {
          if (const auto* user = std::get_if<core::ChatItem::User>(&item.value))
            sawPrompt = sawPrompt || user->text == prompt;
          if (const auto* reply = std::get_if<core::ChatItem::Assistant>(&item.value))
            sawReply = sawReply || reply->text.find("received") != std::string::npos;
        }
        return sawPrompt && sawReply;
      },
      120))
      << screenText() << log_;

  // A late attacher's replay draws the input box again.
  const std::string replay =
      base::blocking(node_->executor(), [&] { return node_->session(sessionID)->terminal->replay(); });
  HeadlessScreen late(120, 40);
  late.feed(replay);
  bool boxReplayed = false;
  for (const std::string& line : late.lines()) boxReplayed |= line.find("❯") != std::string::npos;
  EXPECT_TRUE(boxReplayed);

  // A nudge makes the CLI redraw: new output arrives after it.
  const std::size_t before = replay.size();
  base::blocking(node_->executor(), [&] {
    node_->session(sessionID)->nudge(base::Date::fromSecondsSince1970(0));
  });
  EXPECT_TRUE(waitOnNode(
      [&] {
        const std::string now = node_->session(sessionID)->terminal->replay();
        return now.size() != before || now != replay;
      },
      20));

  // Ending the session's terminal ends its whole process group; the exit is in the model.
  const pid_t group =
      base::blocking(node_->executor(), [&] { return node_->session(sessionID)->terminal->pid(); });
  ASSERT_GT(group, 0);
  EXPECT_NE(commandLineOf(group).find("--session-id"), std::string::npos);
  base::blocking(node_->executor(), [&] { node_->session(sessionID)->terminate(); });
  ASSERT_TRUE(waitOnNode(
      [&] {
        return std::holds_alternative<core::SessionState::Phase::Exited>(
            node_->session(sessionID)->core.state().phase.value);
      },
      30));
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (!processesInGroup(group).empty() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(processesInGroup(group).empty());

  // A relaunch resumes the same agent session.
  const base::Uuid agentSession = base::blocking(
      node_->executor(), [&] { return node_->sessions().list().session(sessionID)->claudeSessionID; });
  base::blocking(node_->executor(), [&] { node_->sessions().startClaude(sessionID); });
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_->session(sessionID);
        return host->terminal && host->terminal->pid() > 0 && host->terminal->pid() != group;
      },
      30));
  const pid_t resumed =
      base::blocking(node_->executor(), [&] { return node_->session(sessionID)->terminal->pid(); });
  const std::string command = commandLineOf(resumed);
  EXPECT_NE(command.find("--resume " + agentSession.lowerText()), std::string::npos) << command;
  EXPECT_EQ(base::blocking(node_->executor(), node_->sessionCounts()).running, 1);

  // The node's stop ends it too.
  base::blocking(node_->executor(), node_->stop());
  const auto stopDeadline = SteadyClock::now() + std::chrono::seconds(10);
  while (!processesInGroup(resumed).empty() && SteadyClock::now() < stopDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(processesInGroup(resumed).empty());
}

// The status-line route stands apart from this test: the test hands the node the status
// line, as that route does, once the CLI shows its input box.
void statusLineArrives(Node& node, const base::Uuid& sessionID, const std::string& modelID) {
  core::StatusLineInfo status{.modelID = modelID};
  node.session(sessionID)->core.apply(status);
  node.controls().switchesSaw(status, sessionID, node.controls().now());
}

void SessionHosting::sessionWithInputBox(base::Uuid& sessionID) {
  writeAgentHome({workspace_});
  node_ = startNode(true);
  auto added = base::blocking(node_->executor(),
                              node_->sessions().addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        if (!host || !host->terminal) return false;
        for (const std::string& line : host->terminalScreen().lines)
          if (line.find("❯") != std::string::npos) return true;
        return false;
      },
      90))
      << screenText() << log_;
  sessionID = base::blocking(node_->executor(), [&] { return onlySession()->id; });
}

void SessionHosting::readySession(base::Uuid& sessionID) {
  ASSERT_NO_FATAL_FAILURE(sessionWithInputBox(sessionID));
  base::blocking(node_->executor(),
                 [&] { statusLineArrives(*node_, sessionID, "claude-sonnet-4-5"); });
}

TEST_F(SessionHosting, SentTextsReachTheTranscriptAndAModelSwitchStaysWithItsSession) {
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(readySession(sessionID));

  // A client's text is typed, watched and confirmed by the transcript.
  const std::string text = "보낸 글이 대화에 나와요 (sent from a client)";
  base::blocking(node_->executor(), [&] {
    node_->controls().send(text, sessionID, ControlRequester{base::Uuid::random(), std::nullopt});
  });
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_->session(sessionID);
        bool sawText = false;
        for (const core::ChatItem& item : host->core.chat().items())
          if (const auto* user = std::get_if<core::ChatItem::User>(&item.value))
            sawText = sawText || user->text == text;
        return sawText && host->input.sent.isEmpty();
      },
      120))
      << screenText() << log_;
  // The session now names its own model, so a later launch passes it.
  EXPECT_EQ(base::blocking(node_->executor(),
                           [&] { return node_->sessions().list().session(sessionID)->model; }),
            std::optional<std::string>("claude-sonnet-4-5"));

  // A model switch is typed as the CLI's own command once the session is idle.
  ASSERT_TRUE(waitOnNode(
      [&] {
        return !node_->session(sessionID)->core.state().phase.is<core::SessionState::Phase::Working>();
      },
      60));
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // the switch waits 3 s after a text
  base::blocking(node_->executor(), [&] {
    node_->controls().requestSwitch(core::SessionSwitches::Kind::Model, "haiku", sessionID,
                                    std::nullopt);
  });
  ASSERT_TRUE(waitOnNode([&] { return node_->session(sessionID)->switches.inFlight().has_value(); },
                         30));
  // The CLI takes it: it records the new default in the user's own settings.
  const fs::path userSettings = home_ / ".claude" / "settings.json";
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (readText(userSettings).find("haiku") == std::string::npos && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(readText(userSettings).find("haiku"), std::string::npos) << screenText();
  // Its status line confirms it: applied and stored for this session's launches. (A status
  // line sooner than 0.4 s after the command is not trusted to show it.)
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  base::blocking(node_->executor(), [&] {
    statusLineArrives(*node_, sessionID, "claude-haiku-4-5");
  });
  EXPECT_EQ(base::blocking(node_->executor(),
                           [&] { return node_->sessions().list().session(sessionID)->model; }),
            std::optional<std::string>("haiku"));

  // Another session of the same workspace keeps the model it runs with, whatever the
  // user's default became: its next launch names it.
  const base::Uuid workspaceID = base::blocking(
      node_->executor(), [&] { return node_->sessions().list().workspaces.at(0).id; });
  base::blocking(node_->executor(), [&] { node_->sessions().addSession(workspaceID, "둘째"); });
  base::Uuid second;
  ASSERT_TRUE(waitOnNode(
      [&] {
        for (const auto& [id, host] : node_->sessions().hosts())
          if (id != sessionID && host->terminal && host->terminal->pid() > 0) second = id;
        return second != base::Uuid();
      },
      60));
  base::blocking(node_->executor(), [&] {
    statusLineArrives(*node_, second, "claude-sonnet-4-5");
    node_->sessions().startClaude(second);
  });
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_->session(second);
        return host && host->terminal && host->terminal->pid() > 0 &&
               commandLineOf(host->terminal->pid()).find("--model") != std::string::npos;
      },
      60));
  const pid_t relaunched =
      base::blocking(node_->executor(), [&] { return node_->session(second)->terminal->pid(); });
  EXPECT_NE(commandLineOf(relaunched).find("--model claude-sonnet-4-5"), std::string::npos)
      << commandLineOf(relaunched);
}

TEST_F(SessionHosting, SendNowDuringASlowReplySendsTheQueuedText) {
  // A model that streams its reply slowly, so that a second text is queued by the CLI.
  const auto slowRules = base::WireJSON::parse(
      R"({"rules": [{"when": "write slowly", "text": ")" + std::string(400, 'x') +
      R"(", "chunk": 4, "chunk_delay": 0.3}], "default": "quick answer"})");
  ASSERT_TRUE(slowRules.isOk());
  fs::create_directories(folder_.path() / "slow");
  agentLab::ScriptedModel slow;
  ASSERT_TRUE(slow.start(folder_.path() / "slow", slowRules.value()));
  std::swap(model_.pid, slow.pid);
  std::swap(model_.port, slow.port);
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(readySession(sessionID));
  const ControlRequester owner{base::Uuid::random(), std::nullopt};
  base::blocking(node_->executor(), [&] {
    node_->controls().send("write slowly", sessionID, owner);
    // The hook route stands apart from this test: the turn starts as its prompt hook says.
    auto prompt = core::HookEnvelope::decode(
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"write slowly"})");
    node_->session(sessionID)->core.apply(prompt.value(), node_->controls().now());
  });
  // While the reply streams, a second text is typed: the CLI queues it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const std::string queued = "the queued one";
  base::blocking(node_->executor(), [&] { node_->controls().send(queued, sessionID, owner); });
  ASSERT_TRUE(waitOnNode(
      [&] { return !node_->session(sessionID)->core.chat().queuedInputs().empty(); }, 60))
      << screenText() << log_;
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_->session(sessionID);
        return node_->controls().canSendNow(*host, node_->controls().now());
      },
      30))
      << screenText();
  base::blocking(node_->executor(), [&] { node_->controls().sendNow(sessionID, owner); });
  // The model is asked with the queued text before the slow reply would have ended.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(25);
  bool asked = false;
  while (!asked && SteadyClock::now() < deadline) {
    asked = base::blocking(node_->executor(), [&] {
      for (const core::ChatItem& item : node_->session(sessionID)->core.chat().items())
        if (const auto* user = std::get_if<core::ChatItem::User>(&item.value))
          if (user->text.find(queued) != std::string::npos) return true;
      return false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(asked) << screenText() << log_;
}

TEST_F(SessionHosting, AnUntrustedFolderShowsTheTrustDialog) {
  writeAgentHome({});
  node_ = startNode(true);
  auto added = base::blocking(node_->executor(),
                              node_->sessions().addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added);
  EXPECT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        return host && host->terminal &&
               core::FolderTrustPrompt::detect(host->terminalScreen()).has_value();
      },
      90))
      << screenText();
}

TEST_F(SessionHosting, SetupIsReadyWithAnApiKeyAndNotSignedInWithoutOne) {
  writeAgentHome({workspace_});
  for (const bool withKey : {true, false}) {
    SCOPED_TRACE(withKey ? "with a key" : "without a key");
    node_ = startNode(withKey);
    const auto [setup, version] = base::blocking(node_->executor(), [&] {
      return std::pair{node_->sessions().setup(), node_->sessions().claudeVersion()};
    });
    EXPECT_EQ(setup, withKey ? core::ClaudeSetup::Ready : core::ClaudeSetup::NotLoggedIn);
    EXPECT_TRUE(version.has_value());
    base::blocking(node_->executor(), node_->stop());
    node_.reset();
  }
}

// A client on the node's own /ws, as the app is: it reads every message on a thread of its
// own and keeps the last detail of each session.
class AppClient {
 public:
  static std::unique_ptr<AppClient> connect(std::uint16_t port, const std::string& token) {
    auto socket = varnel::http::WebSocket::connect("127.0.0.1", port, "/ws", {}, 30);
    if (socket.isError()) return nullptr;
    std::unique_ptr<AppClient> client(new AppClient(socket.value()));
    client->send(varnel::wire::ClientMessage::Auth{token});
    return client;
  }
  ~AppClient() {
    socket_->close();
    reader_.join();
  }
  void send(varnel::wire::ClientMessage message) { socket_->sendText(message.encoded().value()); }
  std::optional<varnel::wire::WireSessionDetail> detail() {
    std::lock_guard lock(mutex_);
    return detail_;
  }
  // Waits until the last detail satisfies `check`.
  bool waitForDetail(const std::function<bool(const varnel::wire::WireSessionDetail&)>& check, int seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      if (auto d = detail(); d && check(*d)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  explicit AppClient(std::shared_ptr<varnel::http::WebSocket> socket)
      : socket_(std::move(socket)), reader_([this] {
          while (auto message = socket_->receive()) {
            auto decoded = varnel::wire::ServerMessage::decode(message->data);
            if (decoded.isError()) continue;
            if (const auto* s = decoded.value().as<varnel::wire::ServerMessage::Session>()) {
              std::lock_guard lock(mutex_);
              detail_ = s->detail;
            }
          }
        }) {}
  std::shared_ptr<varnel::http::WebSocket> socket_;
  std::mutex mutex_;
  std::optional<varnel::wire::WireSessionDetail> detail_;
  std::thread reader_;
};

// The node with its HTTP server, so the agent's hooks and status line reach it, and an app
// client that looks at the session: permission cards, answers, interrupt and mode by keys.
class HookedSession : public SessionHosting {
 protected:
  void SetUp() override {
    SessionHosting::SetUp();
    // The scripted model: a Write per prompt, and a slow reply to interrupt.
    std::ostringstream rules;
    rules << R"({"rules": [
      {"when": "make one", "tool": "Write",
       "input": {"file_path": ")" << (workspace_ / "one.txt").string() << R"(", "content": "하나"},
       "final": "made one"},
      {"when": "make two", "tool": "Write",
       "input": {"file_path": ")" << (workspace_ / "two.txt").string() << R"(", "content": "둘"},
       "final": "made two"},
      {"when": "make three", "tool": "Write",
       "input": {"file_path": ")" << (workspace_ / "three.txt").string() << R"(", "content": "셋"},
       "final": "made three"},
      {"when": "talk slowly", "text": ")" << std::string(3000, 'z') << R"(", "chunk": 10, "chunk_delay": 0.2}
    ], "default": "received"})";
    // The fixture's model goes first; this one takes its place.
    kill(model_.pid, SIGTERM);
    waitpid(model_.pid, nullptr, 0);
    model_.pid = -1;
    const auto parsed = base::WireJSON::parse(rules.str());
    ASSERT_TRUE(parsed.isOk());
    fs::create_directories(folder_.path() / "model2");
    ASSERT_TRUE(model_.start(folder_.path() / "model2", parsed.value()));
  }
  void TearDown() override {
    app_.reset();
    if (server_) server_->stop();
    server_.reset();
    node_.reset();
  }

  void startServedNode() {
    node_ = startNode(true, /*started=*/false);
    server_ = std::make_unique<NodeServer>(node_, "admin", std::nullopt, pool_, LogLines{});
    port_ = server_->start("127.0.0.1", 0).value();
  }

  void typePrompt(const base::Uuid& sessionID, const std::string& prompt) {
    base::blocking(node_->executor(), [&] {
      SessionHost* host = node_->session(sessionID);
      host->input.type(prompt, host->terminal, ClearsFirst::No);
    });
  }

  bool idleAgain(const base::Uuid& sessionID, int seconds) {
    return waitOnNode(
        [&] {
          SessionHost* host = node_->session(sessionID);
          return host && !std::holds_alternative<core::SessionState::Phase::Working>(
                             host->core.state().phase.value) &&
                 host->core.permissions().empty();
        },
        seconds);
  }

  std::unique_ptr<NodeServer> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<AppClient> app_;
};

TEST_F(HookedSession, CardsAnswersInterruptAndModeFromAClient) {
  writeAgentHome({workspace_});
  // Manual mode: every write asks (the CLI's own default would allow it on its own).
  fs::create_directories(home_ / ".claude");
  std::ofstream(home_ / ".claude" / "settings.json")
      << R"({"permissions": {"defaultMode": "default"}})";
  startServedNode();
  auto added = base::blocking(node_->executor(),
                              node_->sessions().addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  ASSERT_TRUE(waitOnNode([&] { return onlySession() != nullptr; }, 30));
  const base::Uuid sessionID = base::blocking(node_->executor(), [&] { return onlySession()->id; });
  app_ = AppClient::connect(port_, node_->pairing().issueAppToken("e2e", "hooks").value().token);
  ASSERT_TRUE(app_);
  app_->send(varnel::wire::ClientMessage::Focus{sessionID, std::nullopt});
  ASSERT_TRUE(app_->waitForDetail([&](const auto& d) { return d.id == sessionID; }, 30));
  // The CLI offers once, in manual mode, to make auto mode the default: before its first
  // status line or just after it (it sends none while the offer is up). Keys pressed the
  // moment its text shows may come before the dialog takes keys; it is answered from the
  // client, as a person would, through the node's card of it.
  const auto offerCard = [](const varnel::wire::WireSessionDetail& d) {
    for (const auto& card : d.permissions)
      if (card.detail && card.detail->find("auto mode") != std::string::npos) return true;
    return false;
  };
  if (app_->waitForDetail(offerCard, 120)) {
    const auto detail = *app_->detail();
    for (const auto& card : detail.permissions)
      if (card.detail && card.detail->find("auto mode") != std::string::npos)
        app_->send(varnel::wire::ClientMessage::Answer{
            sessionID, card.id,
            {varnel::wire::ClientMessage::Decision::Answers{{{card.title, "No, keep manual mode"}}}}});
  }
  // Ready once the agent's status line has come through the node's route.
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        return host && host->core.isReady(core::SessionCore::HasProcess::Yes);
      },
      120))
      << screenText() << log_;
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        const core::TerminalScreen shown = host->terminalScreen();
        if (core::TerminalPrompt::detect(shown)) return false;
        return core::ModeLine::detect(shown) == core::PermissionMode::Manual;
      },
      60))
      << screenText() << log_;

  const auto writeCard = [&](const varnel::wire::WireSessionDetail& d) {
    return d.permissions.size() == 1 && d.permissions[0].toolName == "Write";
  };
  // Allow: the card reaches the client, the answer goes back through the held hook.
  typePrompt(sessionID, "make one");
  ASSERT_TRUE(app_->waitForDetail(writeCard, 90)) << screenText() << log_;
  app_->send(varnel::wire::ClientMessage::Answer{sessionID, app_->detail()->permissions[0].id,
                                         {varnel::wire::ClientMessage::Decision::Allow{}}});
  ASSERT_TRUE(app_->waitForDetail([](const auto& d) { return d.permissions.empty(); }, 30));
  const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (!fs::exists(workspace_ / "one.txt") && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readText(workspace_ / "one.txt"), "하나") << screenText();
  ASSERT_TRUE(idleAgain(sessionID, 90)) << screenText();

  // Deny: no file, and the turn goes on to the model's answer.
  typePrompt(sessionID, "make two");
  ASSERT_TRUE(app_->waitForDetail(writeCard, 90)) << screenText() << log_;
  app_->send(varnel::wire::ClientMessage::Answer{sessionID, app_->detail()->permissions[0].id,
                                         {varnel::wire::ClientMessage::Decision::Deny{}}});
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_->session(sessionID);
        return host && host->core.lastMessage() &&
               host->core.lastMessage()->find("made two") != std::string::npos;
      },
      90))
      << screenText();
  EXPECT_FALSE(fs::exists(workspace_ / "two.txt"));
  ASSERT_TRUE(idleAgain(sessionID, 60)) << screenText();

  // Answered in the terminal instead: the agent keeps its hook open, yet the card goes.
  typePrompt(sessionID, "make three");
  ASSERT_TRUE(app_->waitForDetail(writeCard, 90)) << screenText() << log_;
  // Its own prompt, unchanged for as long as the node lets a prompt settle, takes Enter.
  std::optional<std::string> shown;
  auto shownSince = SteadyClock::now();
  ASSERT_TRUE(waitOnNode(
      [&] {
        const auto prompt = core::TerminalPrompt::detect(onlySession()->terminalScreen());
        const std::optional<std::string> now =
            prompt ? std::optional(prompt->signature()) : std::nullopt;
        if (now != shown) {
          shown = now;
          shownSince = SteadyClock::now();
        }
        return shown && SteadyClock::now() - shownSince >=
                            std::chrono::duration<double>(core::TerminalPrompt::settleDelay);
      },
      60))
      << screenText();
  base::blocking(node_->executor(), [&] {
    SessionHost* host = onlySession();
    host->input.press({"\r"}, host->terminal);
  });
  EXPECT_TRUE(app_->waitForDetail([](const auto& d) { return d.permissions.empty(); }, 60))
      << screenText() << log_;
  const auto madeBy = SteadyClock::now() + std::chrono::seconds(60);
  while (!fs::exists(workspace_ / "three.txt") && SteadyClock::now() < madeBy)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(readText(workspace_ / "three.txt"), "셋") << screenText();
  ASSERT_TRUE(idleAgain(sessionID, 90)) << screenText();

  // Interrupt: a reply streamed over a minute stops at the client's word.
  typePrompt(sessionID, "talk slowly");
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_->session(sessionID);
        return host && std::holds_alternative<core::SessionState::Phase::Working>(
                           host->core.state().phase.value);
      },
      60))
      << screenText();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the stream begin
  app_->send(varnel::wire::ClientMessage::Interrupt{sessionID});
  ASSERT_TRUE(waitOnNode(
      [&] {
        for (const std::string& line : onlySession()->terminalScreen().lines)
          if (line.find("Interrupted") != std::string::npos) return true;
        return false;
      },
      30))
      << screenText();
  EXPECT_TRUE(idleAgain(sessionID, 10)) << screenText();

  // A mode change by keys reaches plan mode.
  app_->send(varnel::wire::ClientMessage::SetPermissionMode{sessionID, "plan"});
  EXPECT_TRUE(app_->waitForDetail(
      [](const auto& d) { return d.permissionMode == std::optional<std::string>("plan"); }, 30))
      << screenText();
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
