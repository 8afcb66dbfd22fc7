// The node hosts the real agent CLI (against the scripted model of agent-lab) through its
// own code paths: a workspace is added, its session launched in a pseudo terminal, a
// prompt typed through the input pipeline, the transcript folded into the session's
// model, the terminal replayed and nudged, the process group ended and the session
// resumed by a relaunch; the test drives the node directly (NodeProgram). With the node's
// HTTP server (so the agent's hooks and status lines come through their routes) and an app
// client on /ws:
// permission cards of real hooks answered from the client, an interrupt and a
// permission-mode change by keys; sent texts and a model switch settled by the agent's own
// status line, and one held while the person's draft stands; a text held behind an open Bash
// prompt; a mode switch refused on an open Write prompt; an interrupt on an open Write prompt;
// a turn of eleven server errors that the quiet-turn rule leaves to the agent until it gives
// up.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/blocking_pool.h"
#include "base/async/clock.h"
#include "base/testing/process_probe.h"
#include "base/testing/temp_folder.h"
#include "base/text/case_mapping.h"
#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/mode_line.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/kit/controls/session_controls.h"
#include "http/websocket/websocket.h"
#include "node/kit/access/pairing.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/server/node_program.h"
#include "node/kit/publish/chat_delivery.h"
#include "node/kit/books/books_desk.h"
#include "node/kit/books/update_restarts.h"
#include "node/kit/server/node_server.h"
#include "node/kit/terminal/headless_screen.h"
#include "tests/e2e/agent_lab.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/state/wire_node_settings.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

using agentLab::readText;
using test_support::processesInGroup;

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
      base::blocking(node_.executor(), node_.stop());
      node_.reset();
    }
  }

  void writeAgentHome(const std::vector<fs::path>& trusted) {
    agentLab::writeAgentHome(home_, trusted);
  }

  NodeProgram startNode(bool withKey, bool started = true) {
    NodeConfiguration configuration;
    configuration.environment = {
        {"PATH", std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")},
        {"HOME", home_.string()},
        {"LANG", "C.UTF-8"},
        {"ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(model_.port)},
        {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
    if (withKey) configuration.environment["ANTHROPIC_API_KEY"] = agentLab::kApiKey;
    for (const auto& [name, value] : extraEnvironment_) configuration.environment[name] = value;
    configuration.claudePath = claude_.string();
    NodeFolders folders{folder_.path() / "data", folder_.path() / "settings",
                        home_ / ".claude" / "projects"};
    auto node = NodeProgram::create(folders, configuration, clock_, pool_,
                             platform::LogLines{[this](platform::LogLevel, const std::string& line) {
                               std::lock_guard lock(logMutex_);
                               log_ += line + "\n";
                             }});
    if (started) base::blocking(node.executor(), node.start(0));
    return node;
  }

  // Asks the node actor until `condition` holds there or the time runs out.
  bool waitOnNode(const std::function<bool()>& condition, int seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      if (base::blocking(node_.executor(), [&] { return condition(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // A node with one session of a trusted workspace whose CLI shows its input box, and its
  // status line handed over (see statusLineArrives).
  void readySession(base::Uuid& sessionID);
  void sessionWithInputBox(base::Uuid& sessionID);

  SessionHost* onlySession() {
    const auto& hosts = node_.areas().sessions.hosts();
    return hosts.size() == 1 ? hosts.begin()->second.get() : nullptr;
  }

  std::string screenText() {
    return base::blocking(node_.executor(), [&] {
      std::string text;
      if (SessionHost* host = onlySession())
        for (const std::string& line : host->terminalScreen().lines) text += line + "\n";
      return text;
    });
  }
  // The screen of one of several sessions.
  std::string screenOf(const base::Uuid& id) {
    return base::blocking(node_.executor(), [&] {
      std::string text;
      for (const std::string& line : node_.areas().sessions.host(id)->terminalScreen().lines) text += line + "\n";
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
  std::map<std::string, std::string> extraEnvironment_;
  NodeProgram node_;
};

TEST_F(SessionHosting, ANodeStartsTypesIntoReadsStopsAndResumesARealSession) {
  // The CLI's input box is on the screen.
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(sessionWithInputBox(sessionID));
  EXPECT_EQ(base::blocking(node_.executor(), [&] { return node_.areas().sessions.setup(); }),
            core::ClaudeSetup::Ready);
  EXPECT_EQ(base::blocking(node_.executor(), [&] { return node_.areas().sessions.host(sessionID); }),
            base::blocking(node_.executor(), [&] { return node_.areas().sessions.hostForRoute(sessionID); }));

  // 2,000 characters with line breaks and Hangul, typed through the input pipeline.
  std::string prompt;
  for (int line = 0; prompt.size() < 1900; ++line)
    prompt += "줄 " + std::to_string(line) + ": 한글과 ASCII를 섞은 긴 입력이에요 abcdefghij\n";
  prompt += "끝";
  base::blocking(node_.executor(), [&] {
    SessionHost* host = node_.areas().sessions.host(sessionID);
    host->input().type(prompt, host->terminal(), ClearsFirst::No);
    host->input().promptTyped(base::Date::fromSecondsSince1970(0));
  });

  // The transcript reaches the session's chat with the prompt intact and the reply.
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_.areas().sessions.host(sessionID);
        bool sawPrompt = false, sawReply = false;
        for (const core::ChatItem& item : host->core().chat().items()) {
          if (const auto* user = std::get_if<core::ChatItem::User>(&item.value))
            sawPrompt = sawPrompt || user->text == prompt;
          if (const auto* reply = std::get_if<core::ChatItem::Assistant>(&item.value))
            sawReply = sawReply || reply->text.find("received") != std::string::npos;
        }
        return sawPrompt && sawReply;
      },
      120))
      << screenText() << log_;

  // A late attacher's replay draws the input box again. The reply reaches the transcript
  // before the CLI has drawn its box under it, so the replay is read until it shows the box.
  std::string replay;
  std::vector<std::string> replayed;
  const bool boxReplayed = waitOnNode(
      [&] {
        replay = node_.areas().sessions.host(sessionID)->terminal()->replay();
        HeadlessScreen late(120, 40);
        late.feed(replay);
        replayed = late.lines();
        return std::any_of(replayed.begin(), replayed.end(),
                           [](const std::string& line) { return line.find("❯") != std::string::npos; });
      },
      30);
  EXPECT_TRUE(boxReplayed) << ::testing::PrintToString(replayed);

  // A nudge makes the CLI redraw: new output arrives after it.
  const std::size_t before = replay.size();
  base::blocking(node_.executor(), [&] {
    node_.areas().sessions.host(sessionID)->nudge(base::Date::fromSecondsSince1970(0));
  });
  EXPECT_TRUE(waitOnNode(
      [&] {
        const std::string now = node_.areas().sessions.host(sessionID)->terminal()->replay();
        return now.size() != before || now != replay;
      },
      20));

  // Ending the session's terminal ends its whole process group; the exit is in the model.
  const pid_t group =
      base::blocking(node_.executor(), [&] { return node_.areas().sessions.host(sessionID)->terminal()->pid(); });
  ASSERT_GT(group, 0);
  EXPECT_NE(commandLineOf(group).find("--session-id"), std::string::npos);
  base::blocking(node_.executor(), [&] { node_.areas().sessions.host(sessionID)->terminate(); });
  ASSERT_TRUE(waitOnNode(
      [&] {
        return std::holds_alternative<core::SessionState::Phase::Exited>(
            node_.areas().sessions.host(sessionID)->core().state().phase.value);
      },
      30));
  const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
  while (!processesInGroup(group).empty() && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(processesInGroup(group).empty());

  // A relaunch resumes the same agent session.
  const base::Uuid agentSession = base::blocking(
      node_.executor(), [&] { return node_.areas().sessions.list().session(sessionID)->claudeSessionID; });
  base::blocking(node_.executor(), [&] { node_.areas().sessions.startClaude(sessionID); });
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_.areas().sessions.host(sessionID);
        return host->terminal() && host->terminal()->pid() > 0 && host->terminal()->pid() != group;
      },
      30));
  const pid_t resumed =
      base::blocking(node_.executor(), [&] { return node_.areas().sessions.host(sessionID)->terminal()->pid(); });
  const std::string command = commandLineOf(resumed);
  EXPECT_NE(command.find("--resume " + agentSession.lowerText()), std::string::npos) << command;
  EXPECT_EQ(base::blocking(node_.executor(), node_.sessionCounts()).running, 1);

  // The node's stop ends it too.
  base::blocking(node_.executor(), node_.stop());
  const auto stopDeadline = SteadyClock::now() + std::chrono::seconds(10);
  while (!processesInGroup(resumed).empty() && SteadyClock::now() < stopDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(processesInGroup(resumed).empty());
}

// The status-line route stands apart from this test: the test hands the node the status
// line, as that route does, once the CLI shows its input box.
void statusLineArrives(const NodeAreas& node, const base::Uuid& sessionID, const std::string& modelID) {
  core::StatusLineInfo status{.modelID = modelID};
  node.sessions.host(sessionID)->apply(status);
  node.controls.switchesSaw(status, sessionID, node.controls.now());
}

void SessionHosting::sessionWithInputBox(base::Uuid& sessionID) {
  writeAgentHome({workspace_});
  node_ = startNode(true);
  auto added = base::blocking(node_.executor(),
                              node_.areas().sessions.addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        if (!host || !host->terminal()) return false;
        for (const std::string& line : host->terminalScreen().lines)
          if (line.find("❯") != std::string::npos) return true;
        return false;
      },
      90))
      << screenText() << log_;
  sessionID = base::blocking(node_.executor(), [&] { return onlySession()->id; });
}

void SessionHosting::readySession(base::Uuid& sessionID) {
  ASSERT_NO_FATAL_FAILURE(sessionWithInputBox(sessionID));
  base::blocking(node_.executor(),
                 [&] { statusLineArrives(node_.areas(), sessionID, "claude-sonnet-4-5"); });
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
  base::blocking(node_.executor(), [&] {
    node_.areas().controls.send("write slowly", sessionID, owner);
    // The hook route stands apart from this test: the turn starts as its prompt hook says.
    auto prompt = core::HookEnvelope::decode(
        R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"write slowly"})");
    node_.areas().sessions.host(sessionID)->apply(prompt.value(), node_.areas().controls.now());
  });
  // While the reply streams, a second text is typed: the CLI queues it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  const std::string queued = "the queued one";
  base::blocking(node_.executor(), [&] { node_.areas().controls.send(queued, sessionID, owner); });
  ASSERT_TRUE(waitOnNode(
      [&] { return !node_.areas().sessions.host(sessionID)->core().chat().queuedInputs().empty(); }, 60))
      << screenText() << log_;
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_.areas().sessions.host(sessionID);
        return node_.areas().controls.canSendNow(*host, node_.areas().controls.now());
      },
      30))
      << screenText();
  base::blocking(node_.executor(), [&] { node_.areas().controls.sendNow(sessionID, owner); });
  // The model is asked with the queued text before the slow reply would have ended.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(25);
  bool asked = false;
  while (!asked && SteadyClock::now() < deadline) {
    asked = base::blocking(node_.executor(), [&] {
      for (const core::ChatItem& item : node_.areas().sessions.host(sessionID)->core().chat().items())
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
  auto added = base::blocking(node_.executor(),
                              node_.areas().sessions.addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added);
  EXPECT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        return host && host->terminal() &&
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
    const auto [setup, version] = base::blocking(node_.executor(), [&] {
      return std::pair{node_.areas().sessions.setup(), node_.areas().sessions.claudeVersion()};
    });
    EXPECT_EQ(setup, withKey ? core::ClaudeSetup::Ready : core::ClaudeSetup::NotLoggedIn);
    EXPECT_TRUE(version.has_value());
    base::blocking(node_.executor(), node_.stop());
    node_.reset();
  }
}

// A client on the node's own /ws, as the app is: it reads every message on a thread of its
// own and keeps the last detail of each session and the chat it was sent.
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
  // Waits until a detail it was sent has carried a notice with `code` (a notice shows for a
  // few seconds only, so every one that came is kept).
  bool waitForNotice(varnel::wire::WireText::Code code, int seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        for (const varnel::wire::WireText& notice : notices_)
          if (notice.known() == code) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Waits until the chat as the client holds it satisfies `check`.
  bool waitForChat(const std::function<bool(const std::vector<varnel::wire::WireSegment>&)>& check,
                   int seconds) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (check(chat_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  explicit AppClient(std::shared_ptr<varnel::http::WebSocket> socket)
      : socket_(std::move(socket)), reader_([this] {
          while (auto message = socket_->receive()) {
            auto decoded = varnel::wire::ServerMessage::decode(message->data);
            if (decoded.isError()) continue;
            std::lock_guard lock(mutex_);
            if (const auto* s = decoded.value().as<varnel::wire::ServerMessage::Session>()) {
              detail_ = s->detail;
              if (s->detail.noticeText) notices_.push_back(*s->detail.noticeText);
            } else if (const auto* c = decoded.value().as<varnel::wire::ServerMessage::Chat>()) {
              // A delta keeps the first `from` segments and replaces the rest.
              chat_.resize(std::min(chat_.size(), static_cast<std::size_t>(c->delta.from)));
              chat_.insert(chat_.end(), c->delta.segments.begin(), c->delta.segments.end());
            }
          }
        }) {}
  std::shared_ptr<varnel::http::WebSocket> socket_;
  std::mutex mutex_;
  std::optional<varnel::wire::WireSessionDetail> detail_;
  std::vector<varnel::wire::WireText> notices_;
  std::vector<varnel::wire::WireSegment> chat_;
  std::thread reader_;
};

// The node with its HTTP server, so the agent's hooks and status line reach it, and an app
// client that looks at the session: permission cards, answers, interrupt and mode by keys.
class HookedSession : public SessionHosting {
 protected:
  void SetUp() override {
    SessionHosting::SetUp();
    // The scripted model: a Write per prompt, a slow reply to interrupt, a Bash call, and
    // eleven HTTP 500 answers before a reply (the CLI gives up after ten retries).
    std::string elevenErrors;
    for (int i = 0; i < 11; ++i)
      elevenErrors += std::string(i ? "," : "") +
                      R"({"status": 500, "type": "api_error", "message": "Internal server error"})";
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
      {"when": "talk slowly", "text": ")" << std::string(3000, 'z') << R"(", "chunk": 10, "chunk_delay": 0.2},
      {"when": "touch the marker", "tool": "Bash",
       "input": {"command": "touch marker.txt", "description": "make the marker"},
       "final": "touched"},
      {"when": "fail eleven times", "text": "never", "errors": [)" << elevenErrors << R"(]},
      {"when": "track the release tasks", "steps": [
        {"tool": "ToolSearch", "input": {"query": "select:TaskCreate,TaskUpdate"}},
        {"tool": "TaskCreate", "input": {"subject": "Build the release", "description": "Compile it", "activeForm": "Building the release"}},
        {"tool": "TaskCreate", "input": {"subject": "Run the test suite", "description": "Run the tests", "activeForm": "Running the test suite"}},
        {"text": "tracked"}]},
      {"when": "finish the build task", "steps": [
        {"tool": "ToolSearch", "input": {"query": "select:TaskUpdate"}},
        {"tool": "TaskUpdate", "input": {"taskId": "1", "status": "completed"}},
        {"text": "finished"}]}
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
    server_ = std::make_unique<NodeServer>(node_, "admin", std::nullopt, pool_, platform::LogLines{});
    port_ = server_->start("127.0.0.1", 0).value();
  }

  void typePrompt(const base::Uuid& sessionID, const std::string& prompt) {
    base::blocking(node_.executor(), [&] {
      SessionHost* host = node_.areas().sessions.host(sessionID);
      host->input().type(prompt, host->terminal(), ClearsFirst::No);
    });
  }

  bool idleAgain(const base::Uuid& sessionID, int seconds) {
    return waitOnNode(
        [&] {
          SessionHost* host = node_.areas().sessions.host(sessionID);
          return host && !std::holds_alternative<core::SessionState::Phase::Working>(
                             host->core().state().phase.value) &&
                 host->core().permissions().empty();
        },
        seconds);
  }

  // Starts the served node and waits until its one session is ready (see definition).
  void servedSessionReady(base::Uuid& sessionID);
  // Waits until the node's one session is ready (declining the auto-mode offer).
  void sessionReady(base::Uuid& sessionID);
  // The user's own settings ask before every tool call.
  void manualMode();
  void declineAutoModeOffer();
  // A served node in manual mode (every tool call asks) whose one session of a trusted
  // workspace is ready with the auto-mode offer declined, and the app client looking at it.
  void manualSessionInApp(base::Uuid& sessionID);
  // Presses `draft` into the session's input box as the person would, and waits until the box
  // shows it and no key is left on its way; eraseDraft deletes it again.
  void typeDraft(const base::Uuid& sessionID, const std::string& draft) {
    base::blocking(node_.executor(), [&] {
      SessionHost* host = node_.areas().sessions.host(sessionID);
      host->input().press({draft}, host->keys());
    });
    ASSERT_TRUE(waitOnNode(
        [&] {
          SessionHost* host = node_.areas().sessions.host(sessionID);
          const auto box = core::PromptInput::draft(host->terminalScreen());
          return box && *box == draft && !host->input().busy();
        },
        30))
        << screenOf(sessionID);
  }
  void eraseDraft(const base::Uuid& sessionID, const std::string& draft) {
    base::blocking(node_.executor(), [&] {
      SessionHost* host = node_.areas().sessions.host(sessionID);
      host->input().press(std::vector<std::string>(draft.size(), "\x7f"), host->keys());
    });
  }
  // Waits until the session's switches have settled, with `model` stored for its launches.
  bool modelSettled(const base::Uuid& sessionID, const std::string& model, int seconds) {
    return waitOnNode(
        [&] {
          return node_.areas().sessions.host(sessionID)->switches().pending().empty() &&
                 node_.areas().sessions.list().session(sessionID)->model == std::optional<std::string>(model);
        },
        seconds);
  }
  // In such a session: asks the agent for a Write ("make one") and waits until its card has
  // reached the client and the agent's own prompt of it shows, whose signature it gives.
  void openWritePrompt(const base::Uuid& sessionID, std::string& prompt);
  // On the node's executor. While the agent's offer to make auto mode the default is on
  // `host`'s screen, declines it by keys as a person would: Down until the pointer is on
  // "No", then Enter, one key a second (a key that comes before the dialog takes keys is
  // lost, so a key is pressed again while the offer stays). False once no offer shows.
  bool declineOfferOnScreen(SessionHost& host);
  std::chrono::steady_clock::time_point lastOfferKey_{};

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
  auto added = base::blocking(node_.executor(),
                              node_.areas().sessions.addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  ASSERT_TRUE(waitOnNode([&] { return onlySession() != nullptr; }, 30));
  const base::Uuid sessionID = base::blocking(node_.executor(), [&] { return onlySession()->id; });
  app_ = AppClient::connect(port_, node_.areas().pairing.issueAppToken("e2e", "hooks").value().token);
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
        return host && host->core().isReady(core::SessionCore::HasProcess::Yes);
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
        SessionHost* host = node_.areas().sessions.host(sessionID);
        return host && host->core().lastMessage() &&
               host->core().lastMessage()->find("made two") != std::string::npos;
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
  base::blocking(node_.executor(), [&] {
    SessionHost* host = onlySession();
    host->input().press({"\r"}, host->terminal());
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
        SessionHost* host = node_.areas().sessions.host(sessionID);
        return host && std::holds_alternative<core::SessionState::Phase::Working>(
                           host->core().state().phase.value);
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


// Two agent CLI versions side by side: the node's agent path first names the older one and
// is then pointed at the newer one, as the agent's own updater replaces its program. An idle
// session moves onto the new agent, confirmed by the new agent's own status line, with the
// note first in its chat; a session holding a draft in its input box stays on the old one
// until the draft is gone. (Short update timings: the rules' 60 s waits are covered with a
// manual clock in process.)
TEST_F(HookedSession, IdleSessionsMoveOntoANewlyInstalledAgentBusyOnesWait) {
  const fs::path pinned = claude_;
  const std::string newVersion = agentLab::readText(fs::path(VARNEL_AGENT_LAB_DIR) / "claude-version");
  const std::string newer = newVersion.substr(0, newVersion.find_first_of(" \n"));
  // The version before the pinned one, installed beside it.
  const std::string older = [&] {
    const auto dot = newer.rfind('.');
    return newer.substr(0, dot + 1) + std::to_string(std::stoi(newer.substr(dot + 1)) - 1);
  }();
  const fs::path oldPath = agentLab::installedClaude(older);
  ASSERT_TRUE(!oldPath.empty() && fs::exists(oldPath)) << "agent CLI " << older << " not installed";
  claude_ = folder_.path() / "bin" / "claude";
  fs::create_directories(claude_.parent_path());
  fs::create_symlink(oldPath, claude_);

  writeAgentHome({workspace_});
  startServedNode();
  base::blocking(node_.executor(), [&] {
    node_.areas().books.keeping().updateTiming = ClaudeUpdateTiming{
        .idle = 3, .quiet = 3, .recheck = 2, .periodicRecheck = 2, .confirm = 90};
  });
  wire::WireNodeSettingsChange on;
  on.autoApplyClaudeUpdates = true;
  base::blocking(node_.executor(), node_.areas().books.changeSettings(on, nullptr));
  auto added = base::blocking(node_.executor(),
                              node_.areas().sessions.addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  const base::Uuid workspaceID =
      base::blocking(node_.executor(), [&] { return node_.areas().sessions.list().workspaces.at(0).id; });
  base::blocking(node_.executor(), [&] { node_.areas().sessions.addSession(workspaceID, "busy"); });
  std::vector<base::Uuid> ids;
  const auto runs = [&](const base::Uuid& id, const std::string& version) {
    SessionHost* host = node_.areas().sessions.host(id);
    return host && host->hasProcess() && host->core().status() &&
           host->core().status()->version == version &&
           host->core().isReady(core::SessionCore::HasProcess::Yes);
  };
  // Both agents run the old version, as their own status lines tell.
  ASSERT_TRUE(waitOnNode(
      [&] {
        ids.clear();
        for (const auto& [id, host] : node_.areas().sessions.hosts()) ids.push_back(id);
        return ids.size() == 2 && runs(ids[0], older) && runs(ids[1], older);
      },
      120))
      << screenText() << log_;
  const base::Uuid busy = base::blocking(node_.executor(), [&] {
    return node_.areas().sessions.list().session(ids[0])->title == std::optional<std::string>("busy")
               ? ids[0]
               : ids[1];
  });
  const base::Uuid idle = busy == ids[0] ? ids[1] : ids[0];
  // A start-up offer to make auto mode the default is declined where it shows.
  for (const base::Uuid& id : {idle, busy}) {
    const auto offered = [&] {
      for (const std::string& line : node_.areas().sessions.host(id)->terminalScreen().lines)
        if (line.find("No, keep manual mode") != std::string::npos) return true;
      return false;
    };
    if (waitOnNode(offered, 3)) {
      ASSERT_TRUE(waitOnNode([&] { return !declineOfferOnScreen(*node_.areas().sessions.host(id)); }, 30))
          << screenOf(id);
    }
  }
  // The busy session holds a draft.
  const std::string draft = "half written";
  ASSERT_NO_FATAL_FAILURE(typeDraft(busy, draft));

  // The newer agent takes the place of the old one.
  fs::create_symlink(pinned, folder_.path() / "bin" / "claude.new");
  fs::rename(folder_.path() / "bin" / "claude.new", claude_);
  ASSERT_TRUE(waitOnNode([&] { return runs(idle, newer); }, 180)) << screenOf(idle) << log_;
  {
    std::lock_guard lock(logMutex_);
    // The version is the first line the program prints: "2.1.349 (Claude Code)".
    EXPECT_NE(log_.find("설치된 Claude Code 버전이 바뀌었어요: " + older + " (Claude Code) → " + newer),
              std::string::npos)
        << log_;
    EXPECT_NE(log_.find("Claude Code 업데이트를 적용하려고 쉬는 세션을 다시 켰어요"), std::string::npos);
    EXPECT_NE(log_.find("Claude Code를 새 버전으로 다시 켰어요 (" + idle.text() + ", " + newer + ")"),
              std::string::npos)
        << log_;
  }
  // The chat's first tail segment is the note.
  const auto tail = base::blocking(node_.executor(), [&] {
    return node_.areas().chat.tailSegments(*node_.areas().sessions.host(idle), node_.areas().sessions.sessionFolder(idle));
  });
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.front().label, "Claude Code를 새 버전으로 다시 켰어요");
  EXPECT_EQ(tail.front().note, true);
  // The busy one waits on the old agent while its draft stands.
  EXPECT_TRUE(base::blocking(node_.executor(), [&] {
    return !node_.areas().updates.watchOf(busy).attempt && runs(busy, older);
  })) << screenOf(busy);
  // Its draft gone, it follows.
  eraseDraft(busy, draft);
  EXPECT_TRUE(waitOnNode([&] { return runs(busy, newer); }, 180)) << screenOf(busy) << log_;
}

// A session of the served node past its start-up screens: ready by the status line its
// route brought, the input box on the screen. In manual mode the CLI first offers to make
// its auto mode the default: that offer is declined in the terminal.
void HookedSession::servedSessionReady(base::Uuid& sessionID) {
  startServedNode();
  auto added = base::blocking(node_.executor(),
                              node_.areas().sessions.addWorkspace(workspace_.string(), std::nullopt));
  ASSERT_FALSE(added) << *added;
  ASSERT_NO_FATAL_FAILURE(sessionReady(sessionID));
}

bool HookedSession::declineOfferOnScreen(SessionHost& host) {
  bool shown = false;
  bool onNo = false;
  for (const std::string& line : host.terminalScreen().lines)
    if (line.find("No, keep manual mode") != std::string::npos) {
      shown = true;
      onNo = line.find("❯") != std::string::npos;
    }
  if (!shown || !host.terminal()) return shown;
  const auto now = std::chrono::steady_clock::now();
  if (now - lastOfferKey_ >= std::chrono::seconds(1)) {
    host.input().press({onNo ? "\r" : "\x1b[B"}, host.terminal());
    lastOfferKey_ = now;
  }
  return true;
}

void HookedSession::sessionReady(base::Uuid& sessionID) {
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        if (!host || !host->terminal()) return false;
        if (declineOfferOnScreen(*host)) return false;
        bool box = false;
        for (const std::string& line : host->terminalScreen().lines)
          box |= line.find("❯") != std::string::npos;
        return box && !host->openPrompt() && host->core().isReady(core::SessionCore::HasProcess::Yes);
      },
      120))
      << screenText() << log_;
  sessionID = base::blocking(node_.executor(), [&] { return onlySession()->id; });
}

void HookedSession::manualMode() {
  fs::create_directories(home_ / ".claude");
  std::ofstream(home_ / ".claude" / "settings.json")
      << R"({"permissions": {"defaultMode": "default"}})";
}

// In manual mode the CLI offers a moment after its input box to make auto mode the default
// (at every start, as the pinned CLI does): declined in the terminal, and gone. An offer
// that came before the session was ready was declined then, and does not come again.
void HookedSession::declineAutoModeOffer() {
  const auto offered = [&] {
    for (const std::string& line : onlySession()->terminalScreen().lines)
      if (line.find("No, keep manual mode") != std::string::npos) return true;
    return false;
  };
  const bool declinedAlready = lastOfferKey_ != std::chrono::steady_clock::time_point{};
  if (!declinedAlready && !waitOnNode(offered, 30)) return;  // a CLI that no longer offers it goes on
  ASSERT_TRUE(waitOnNode(
      [&] { return !declineOfferOnScreen(*onlySession()) && !onlySession()->openPrompt(); }, 60))
      << screenText();
}

void HookedSession::manualSessionInApp(base::Uuid& sessionID) {
  writeAgentHome({workspace_});
  manualMode();
  ASSERT_NO_FATAL_FAILURE(servedSessionReady(sessionID));
  ASSERT_NO_FATAL_FAILURE(declineAutoModeOffer());
  app_ = AppClient::connect(port_, node_.areas().pairing.issueAppToken("e2e", "manual").value().token);
  ASSERT_TRUE(app_);
  app_->send(varnel::wire::ClientMessage::Focus{sessionID, std::nullopt});
  ASSERT_TRUE(app_->waitForDetail([&](const auto& d) { return d.id == sessionID; }, 30));
}

void HookedSession::openWritePrompt(const base::Uuid& sessionID, std::string& prompt) {
  app_->send(varnel::wire::ClientMessage::Send{sessionID, "make one", std::nullopt});
  ASSERT_TRUE(app_->waitForDetail(
      [](const auto& d) { return d.permissions.size() == 1 && d.permissions[0].toolName == "Write"; }, 90))
      << screenText() << log_;
  ASSERT_TRUE(waitOnNode(
      [&] {
        const auto shown = core::TerminalPrompt::detect(onlySession()->terminalScreen());
        if (shown) prompt = shown->signature();
        return shown.has_value();
      },
      60))
      << screenText();
}

// The user texts of the session's chat, in order.
std::vector<std::string> userTexts(SessionHost& host) {
  std::vector<std::string> out;
  for (const core::ChatItem& item : host.core().chat().items())
    if (const auto* user = std::get_if<core::ChatItem::User>(&item.value)) out.push_back(user->text);
  return out;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(HookedSession, SentTextsReachTheTranscriptAndAModelSwitchStaysWithItsSession) {
  writeAgentHome({workspace_});
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(servedSessionReady(sessionID));

  // A client's text is typed, watched and confirmed by the transcript.
  const std::string text = "보낸 글이 대화에 나와요 (sent from a client)";
  base::blocking(node_.executor(), [&] {
    node_.areas().controls.send(text, sessionID, ControlRequester{base::Uuid::random(), std::nullopt});
  });
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_.areas().sessions.host(sessionID);
        return contains(userTexts(*host), text) && host->input().sent().isEmpty();
      },
      120))
      << screenText() << log_;
  // The session now names the model its status line reports, so a later launch passes it.
  const auto [stored, running] = base::blocking(node_.executor(), [&] {
    return std::pair{node_.areas().sessions.list().session(sessionID)->model,
                     node_.areas().sessions.host(sessionID)->core().status()->modelID};
  });
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(stored, base::text::lowercased(*running));

  // A model switch is typed as the CLI's own command once the session is idle.
  ASSERT_TRUE(waitOnNode(
      [&] {
        return !node_.areas().sessions.host(sessionID)->core().state().phase.is<core::SessionState::Phase::Working>();
      },
      60));
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));  // the switch waits 3 s after a text
  base::blocking(node_.executor(), [&] {
    node_.areas().controls.requestSwitch(core::SessionSwitches::Kind::Model, "haiku", sessionID,
                                    std::nullopt);
  });
  ASSERT_TRUE(waitOnNode([&] { return node_.areas().sessions.host(sessionID)->switches().inFlight().has_value(); },
                         30));
  // The CLI takes it: it records the new default in the user's own settings.
  const fs::path userSettings = home_ / ".claude" / "settings.json";
  const auto deadline = SteadyClock::now() + std::chrono::seconds(30);
  while (readText(userSettings).find("haiku") == std::string::npos && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(readText(userSettings).find("haiku"), std::string::npos) << screenText();
  // Its own status line confirms it: settled and stored for this session's launches.
  ASSERT_TRUE(modelSettled(sessionID, "haiku", 30)) << screenText() << log_;
  EXPECT_NE(base::blocking(node_.executor(),
                           [&] { return node_.areas().sessions.host(sessionID)->core().status()->modelID; })
                .value_or("")
                .find("haiku"),
            std::string::npos);

  // Another session of the same workspace keeps the model it runs with, whatever the
  // user's default became: its next launch names it.
  const base::Uuid workspaceID = base::blocking(
      node_.executor(), [&] { return node_.areas().sessions.list().workspaces.at(0).id; });
  base::blocking(node_.executor(), [&] { node_.areas().sessions.addSession(workspaceID, "둘째"); });
  base::Uuid second;
  std::string secondModel;
  ASSERT_TRUE(waitOnNode(
      [&] {
        for (const auto& [id, host] : node_.areas().sessions.hosts())
          if (id != sessionID && host->core().status() && host->core().status()->modelID) {
            second = id;
            secondModel = base::text::lowercased(*host->core().status()->modelID);
            return node_.areas().sessions.list().session(id)->model == secondModel;
          }
        return false;
      },
      90))
      << log_;
  base::blocking(node_.executor(), [&] { node_.areas().sessions.startClaude(second); });
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_.areas().sessions.host(second);
        return host && host->terminal() && host->terminal()->pid() > 0 &&
               commandLineOf(host->terminal()->pid()).find("--model") != std::string::npos;
      },
      60));
  const pid_t relaunched =
      base::blocking(node_.executor(), [&] { return node_.areas().sessions.host(second)->terminal()->pid(); });
  EXPECT_NE(commandLineOf(relaunched).find("--model " + secondModel), std::string::npos)
      << commandLineOf(relaunched);
  // And the first session still names its own.
  EXPECT_EQ(base::blocking(node_.executor(),
                           [&] { return node_.areas().sessions.list().session(sessionID)->model; }),
            std::optional<std::string>("haiku"));
}

TEST_F(HookedSession, ATextSentWhileABashPromptIsOpenIsHeldAndGoesAfterTheAnswer) {
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(manualSessionInApp(sessionID));  // the Bash call asks

  app_->send(varnel::wire::ClientMessage::Send{sessionID, "touch the marker", std::nullopt});
  ASSERT_TRUE(app_->waitForDetail(
      [](const auto& d) { return d.permissions.size() == 1 && d.permissions[0].toolName == "Bash"; },
      90))
      << screenText() << log_;
  // Sent while the prompt is open: held, not typed into the prompt.
  const std::string later = "and this comes after the answer";
  app_->send(varnel::wire::ClientMessage::Send{sessionID, later, std::nullopt});
  ASSERT_TRUE(waitOnNode([&] { return node_.areas().sessions.host(sessionID)->input().held().size() == 1; }, 30))
      << screenText();
  EXPECT_FALSE(base::blocking(node_.executor(),
                              [&] { return contains(userTexts(*node_.areas().sessions.host(sessionID)), later); }));

  app_->send(varnel::wire::ClientMessage::Answer{sessionID, app_->detail()->permissions[0].id,
                                                 {varnel::wire::ClientMessage::Decision::Allow{}}});
  // The answer took effect (the held text did not answer the prompt), then the text went.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(60);
  while (!fs::exists(workspace_ / "marker.txt") && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(workspace_ / "marker.txt")) << screenText();
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = node_.areas().sessions.host(sessionID);
        return host->input().held().empty() && contains(userTexts(*host), later);
      },
      120))
      << screenText() << log_;
}

// A permission-mode switch asked for while the agent's prompt for a Write is open is refused
// with a notice before any key: in that prompt Shift-Tab means "Yes, and switch to accept
// edits ... for this session", a grant nobody chose. The prompt stands, and the file waits for
// the person's own answer (here: no).
TEST_F(HookedSession, AModeSwitchAskedForOnAnOpenWritePromptIsRefusedWithoutAKey) {
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(manualSessionInApp(sessionID));  // the Write asks
  std::string prompt;
  ASSERT_NO_FATAL_FAILURE(openWritePrompt(sessionID, prompt));

  app_->send(varnel::wire::ClientMessage::SetPermissionMode{sessionID, "acceptEdits"});
  ASSERT_TRUE(app_->waitForNotice(varnel::wire::WireText::Code::ModeSwitchBlocked, 30)) << screenText() << log_;
  base::blocking(node_.executor(), [&] {
    SessionHost* host = onlySession();
    EXPECT_EQ(node_.areas().hooks.part(sessionID).shiftTabsSent, 0);
    EXPECT_FALSE(host->input().busy()) << "keys on their way to the prompt";
    EXPECT_EQ(host->core().permissions().size(), 1u);
    const auto shown = core::TerminalPrompt::detect(host->terminalScreen());
    EXPECT_TRUE(shown && shown->signature() == prompt) << "the prompt went";
  });
  EXPECT_FALSE(fs::exists(workspace_ / "one.txt"));

  app_->send(varnel::wire::ClientMessage::Answer{sessionID, app_->detail()->permissions[0].id,
                                                 {varnel::wire::ClientMessage::Decision::Deny{}}});
  ASSERT_TRUE(waitOnNode(
      [&] {
        SessionHost* host = onlySession();
        return host->core().lastMessage() && host->core().lastMessage()->find("made one") != std::string::npos;
      },
      90))
      << screenText();
  ASSERT_TRUE(idleAgain(sessionID, 60)) << screenText();
  EXPECT_FALSE(fs::exists(workspace_ / "one.txt"));
  EXPECT_EQ(base::blocking(node_.executor(), [&] { return core::ModeLine::detect(onlySession()->terminalScreen()); }),
            std::optional(core::PermissionMode::Manual))
      << screenText();
}

// The person's interrupt while the agent holds a Write's permission request open on its hook:
// Escape reaches the agent's prompt, the card goes with the turn, nothing is left held and no
// file is written. (The pinned CLI takes that Escape as a rejection that ends the turn and
// hangs up on its hook request itself; the node's own empty answer goes first.)
TEST_F(HookedSession, AnInterruptWhileAWriteWaitsOnItsCardRejectsItAndLeavesNothingHeld) {
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(manualSessionInApp(sessionID));  // the Write asks
  std::string prompt;
  ASSERT_NO_FATAL_FAILURE(openWritePrompt(sessionID, prompt));
  ASSERT_TRUE(waitOnNode(
      [&] {
        const SessionHooks* hooks = node_.areas().hooks.findPart(sessionID);
        return hooks && !hooks->held.empty();
      },
      30));

  app_->send(varnel::wire::ClientMessage::Interrupt{sessionID});
  ASSERT_TRUE(app_->waitForDetail([](const auto& d) { return d.permissions.empty(); }, 30)) << screenText();
  EXPECT_TRUE(waitOnNode(
      [&] {
        const SessionHooks* hooks = node_.areas().hooks.findPart(sessionID);
        return !hooks || hooks->held.empty();
      },
      30))
      << "the request still waits on its hook\n"
      << screenText();
  EXPECT_TRUE(waitOnNode(
      [&] { return !core::TerminalPrompt::detect(onlySession()->terminalScreen()); }, 30))
      << screenText();
  EXPECT_TRUE(idleAgain(sessionID, 30)) << screenText();
  EXPECT_FALSE(fs::exists(workspace_ / "one.txt"));
}

// A model switch asked for while the person's draft stands in the input box waits: typed then,
// its command would join the draft and go to the model as one text. Once the draft is gone it
// is typed, and the agent's own status line settles it.
TEST_F(HookedSession, AModelSwitchWaitsWhileTheInputBoxHoldsADraft) {
  writeAgentHome({workspace_});
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(servedSessionReady(sessionID));
  const std::string draft = "half written";
  ASSERT_NO_FATAL_FAILURE(typeDraft(sessionID, draft));

  base::blocking(node_.executor(), [&] {
    SessionHost* host = node_.areas().sessions.host(sessionID);
    // Nothing else holds the switch back: the agent is idle, asks nothing, and no text was typed.
    ASSERT_FALSE(host->core().state().phase.is<core::SessionState::Phase::Working>());
    ASSERT_TRUE(host->core().permissions().empty());
    ASSERT_FALSE(host->input().lastPromptAt().has_value());
    node_.areas().controls.requestSwitch(core::SessionSwitches::Kind::Model, "haiku", sessionID, std::nullopt);
    EXPECT_FALSE(host->switches().inFlight().has_value()) << "typed into the draft";
    EXPECT_FALSE(host->input().busy()) << "keys on their way to the draft";
  });

  eraseDraft(sessionID, draft);
  ASSERT_TRUE(modelSettled(sessionID, "haiku", 30)) << screenText() << log_;
  for (const std::string& sent : base::blocking(node_.executor(), [&] { return userTexts(*onlySession()); }))
    EXPECT_EQ(sent.find(draft), std::string::npos) << sent;
}

// What the client sees before the transcript has it: its text as pending, then the reply
// the agent streams slowly as live, read off the agent's screen.
TEST_F(HookedSession, AClientSeesItsTextPendingAndASlowReplyLiveBeforeTheTranscriptHasThem) {
  using varnel::wire::WireSegment;
  writeAgentHome({workspace_});
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(servedSessionReady(sessionID));
  app_ = AppClient::connect(port_, node_.areas().pairing.issueAppToken("e2e", "tail").value().token);
  ASSERT_TRUE(app_);
  app_->send(varnel::wire::ClientMessage::Focus{sessionID, std::nullopt});
  ASSERT_TRUE(app_->waitForDetail([&](const auto& d) { return d.id == sessionID; }, 30));

  const std::string prompt = "talk slowly";
  const auto promptShown = [&](bool pending) {
    return [&, pending](const std::vector<WireSegment>& chat) {
      for (const WireSegment& segment : chat)
        if (segment.kind == WireSegment::Kind::User && segment.text == prompt &&
            segment.pending.has_value() == pending)
          return true;
      return false;
    };
  };
  app_->send(varnel::wire::ClientMessage::Send{sessionID, prompt, std::nullopt});
  // Pending only until the transcript confirms the text: seen pending means seen before.
  EXPECT_TRUE(app_->waitForChat(promptShown(true), 60)) << screenText() << log_;
  ASSERT_TRUE(app_->waitForChat(promptShown(false), 60)) << screenText() << log_;

  const std::string written(40, 'z');
  ASSERT_TRUE(app_->waitForChat(
      [&](const std::vector<WireSegment>& chat) {
        for (const WireSegment& segment : chat)
          if (segment.live == true && segment.kind == WireSegment::Kind::Assistant &&
              segment.text && segment.text->find(written) != std::string::npos)
            return true;
        return false;
      },
      90))
      << screenText() << log_;
  // The 3000 characters take a minute to stream: the transcript has no reply yet.
  EXPECT_FALSE(base::blocking(node_.executor(), [&] {
    for (const core::ChatItem& item : node_.areas().sessions.host(sessionID)->core().chat().items())
      if (const auto* reply = std::get_if<core::ChatItem::Assistant>(&item.value))
        if (reply->text.find(written) != std::string::npos) return true;
    return false;
  }));
  app_->send(varnel::wire::ClientMessage::Interrupt{sessionID});
  EXPECT_TRUE(idleAgain(sessionID, 60)) << screenText();
}

TEST_F(HookedSession, ElevenServerErrorsInARowDoNotEndTheTurnAsQuiet) {
  writeAgentHome({workspace_});
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(servedSessionReady(sessionID));
  // A short limit: every retry wait of the CLI (up to half a minute, with no hook) is longer,
  // so only the terminal's retry line keeps the turn from being ended.
  base::blocking(node_.executor(), [&] { node_.areas().controls.quietTurnLimit = 8; });
  app_ = AppClient::connect(port_, node_.areas().pairing.issueAppToken("e2e", "retries").value().token);
  ASSERT_TRUE(app_);
  app_->send(varnel::wire::ClientMessage::Send{sessionID, "fail eleven times", std::nullopt});
  ASSERT_TRUE(waitOnNode(
      [&] {
        return node_.areas().sessions.host(sessionID)->core().state().phase.is<core::SessionState::Phase::Working>();
      },
      60))
      << screenText() << log_;
  const auto finalError = [&] {
    for (const std::string& line : onlySession()->terminalScreen().lines)
      if (line.find("API Error: 500") != std::string::npos) return true;
    return false;
  };
  // Until the CLI gives up (about 2.5 min of retries), the turn is still the agent's.
  const auto deadline = SteadyClock::now() + std::chrono::seconds(300);
  bool gaveUp = false;
  while (!gaveUp && SteadyClock::now() < deadline) {
    const auto [done, working] = base::blocking(node_.executor(), [&] {
      return std::pair{finalError(),
                       onlySession()->core().state().phase.is<core::SessionState::Phase::Working>()};
    });
    gaveUp = done;
    if (!gaveUp) {
      ASSERT_TRUE(working) << "ended during the retries\n" << screenText() << log_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(gaveUp) << screenText();
  // The CLI reports no end of a failed turn: the quiet-turn rule ends it once the terminal rests.
  EXPECT_TRUE(waitOnNode(
      [&] {
        return !node_.areas().sessions.host(sessionID)->core().state().phase.is<core::SessionState::Phase::Working>();
      },
      60))
      << screenText() << log_;
}

TEST_F(HookedSession, ATaskListFromTheTaskToolsIsShownWhenTheTranscriptIsReadFromItsMiddle) {
  writeAgentHome({workspace_});
  extraEnvironment_["CLAUDE_CODE_ENABLE_TODO_TOOLS"] = "1";
  base::Uuid sessionID;
  ASSERT_NO_FATAL_FAILURE(servedSessionReady(sessionID));
  const auto tasksShown = [&](std::size_t count) {
    return waitOnNode(
        [&] {
          const auto tasks = node_.areas().controls.wireTasks(*node_.areas().sessions.host(sessionID));
          return tasks && tasks->size() == count;
        },
        120);
  };
  typePrompt(sessionID, "track the release tasks");
  ASSERT_TRUE(tasksShown(2)) << screenText() << log_;
  ASSERT_TRUE(idleAgain(sessionID, 60)) << screenText();
  const base::Uuid agentSession = base::blocking(
      node_.executor(), [&] { return node_.areas().sessions.list().session(sessionID)->claudeSessionID; });
  server_->stop();  // the node stops with it, and the agent with the node
  server_.reset();
  node_.reset();

  // More than the node reads of a transcript at first comes after the tasks' creation: a
  // node started now reads from the middle and never sees them created.
  fs::path transcript;
  for (const auto& entry : fs::recursive_directory_iterator(home_ / ".claude" / "projects"))
    if (entry.path().filename() == agentSession.lowerText() + ".jsonl") transcript = entry.path();
  ASSERT_FALSE(transcript.empty());
  {
    std::ofstream out(transcript, std::ios::app);
    out << R"({"type":"summary","summary":")" << std::string(9 * 1024 * 1024, 'p')
        << R"(","leafUuid":"00000000-0000-4000-8000-000000000000"})" << "\n";
  }

  startServedNode();  // the same data folder: the session is launched again, resumed
  base::Uuid resumed;
  ASSERT_NO_FATAL_FAILURE(sessionReady(resumed));
  ASSERT_EQ(resumed, sessionID);
  app_ = AppClient::connect(port_, node_.areas().pairing.issueAppToken("e2e", "tasks").value().token);
  ASSERT_TRUE(app_);
  app_->send(varnel::wire::ClientMessage::Focus{sessionID, std::nullopt});
  typePrompt(sessionID, "finish the build task");
  // The update names a task the node never saw created: it is read from the agent's task file.
  EXPECT_TRUE(app_->waitForDetail(
      [](const varnel::wire::WireSessionDetail& d) {
        if (d.skippedBytes == 0 || !d.tasks) return false;
        for (const auto& task : *d.tasks)
          if (task.subject == "Build the release") return true;
        return false;
      },
      120))
      << screenText() << log_;
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
