// Outside sessions with the real agent CLI: a CLI a person starts in their own terminal
// (here a tmux pane on a socket of the test's own) against the scripted model. The node's
// scanner lists it and follows its idle, busy and waiting states; the takeover's process
// control finds it, ends a busy one with one interrupt (the terminal left sane), ends a
// killed one's tool process group, and refuses two live CLIs on one conversation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/json/wire_json.h"
#include "base/testing/process_state.h"
#include "node/core/outside/external_scanner.h"
#include "node/core/outside/takeover_rules.h"
#include "node/kit/outside/system_claude_processes.h"
#include "platform/foreign_processes.h"
#include "tests/e2e/agent_lab.h"

namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using varnel::agentLab::readText;
using varnel::agentLab::runShell;
using varnel::agentLab::waitFor;
using varnel::base::Date;
using varnel::base::WireJSON;
using varnel::core::ClaudeStopStep;
using varnel::core::ExternalScanner;
using varnel::core::ExternalSession;
using varnel::core::TakeoverLookup;
using varnel::core::TakeoverNotRunning;
using varnel::core::TakeoverRefused;
using varnel::core::TakeoverTarget;
using varnel::kit::SystemClaudeProcesses;
namespace TakeoverRules = varnel::core::TakeoverRules;

class OutsideCli : public ::testing::Test {
 protected:
  void SetUp() override {
    if (runShell("command -v tmux").empty()) GTEST_FAIL() << "tmux is not installed";
    root_ = fs::temp_directory_path() / ("varnel-outside-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    lab_ = varnel::agentLab::makeLabFolders(root_);
    ASSERT_FALSE(lab_.claude.empty()) << "the agent CLI could not be installed";
    lab_.workspace = fs::canonical(lab_.workspace);
    varnel::agentLab::writeAgentHome(lab_.home, {lab_.workspace});
    auto rules = WireJSON::parse(R"({"rules": [
        {"when": "sleepy", "text": "Sleeping.", "tool": "Bash",
         "input": {"command": "sleep 300", "description": "sleep"}},
        {"when": "ask me", "text": "Writing.", "tool": "Bash",
         "input": {"command": "touch asked.txt", "description": "make a file"}},
        {"when": "slow", "text": "a slow answer that streams for a good while", "chunk": 2,
         "chunk_delay": 0.4}],
      "default": "ok"})");
    ASSERT_TRUE(model_.start(root_, rules.value()));
    socket_ = "varnel-outside-" + std::to_string(::getpid());
    control_ = std::make_shared<SystemClaudeProcesses>();
    scanner_ = std::make_unique<ExternalScanner>(
        ExternalScanner::Paths{(lab_.home / ".claude" / "projects").string(),
                               (lab_.home / ".claude" / "sessions").string(), std::nullopt},
        control_);
  }
  void TearDown() override {
    // Every CLI and tool process of the test's panes ends with the tmux server.
    for (const auto& [pid, ticks] : started_) {
      if (varnel::platform::ForeignProcesses().row(pid).value_or(varnel::platform::ProcessRow{}).startTicks == ticks)
        ::kill(pid, SIGKILL);
    }
    tmux("kill-server");
    fs::remove_all(root_);
  }

  std::string tmux(const std::string& command) {
    return runShell("tmux -L " + socket_ + " " + command + " 2>&1");
  }
  // A login-less shell in a new pane (window `name`), with the agent's environment.
  void openPane(const std::string& name) {
    const std::string env = "env HOME=" + lab_.home.string() +
                            " ANTHROPIC_BASE_URL=http://127.0.0.1:" + std::to_string(model_.port) +
                            " ANTHROPIC_API_KEY=" + varnel::agentLab::kApiKey +
                            " CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 bash --norc";
    if (!serverStarted_) {
      tmux("-f /dev/null new-session -d -s lab -n " + name + " -x 120 -y 30 -c " +
           lab_.workspace.string() + " '" + env + "'");
      serverStarted_ = true;
    } else {
      tmux("new-window -t lab -n " + name + " -c " + lab_.workspace.string() + " '" + env + "'");
    }
  }
  void type(const std::string& window, const std::string& text) {
    tmux("send-keys -t lab:" + window + " -l '" + text + "'");
    tmux("send-keys -t lab:" + window + " Enter");
  }
  std::string screen(const std::string& window) { return tmux("capture-pane -p -t lab:" + window); }
  // Starts the CLI in the window's shell; its live record once it is at its input box.
  varnel::core::ClaudeSessionRecord startCli(const std::string& window, const std::string& options) {
    const std::set<std::int32_t> before = pids();
    type(window, lab_.claude.string() + " " + options);
    varnel::core::ClaudeSessionRecord found;
    EXPECT_TRUE(waitFor([&] {
      for (const auto& record : control_->records(sessionsFolder())) {
        if (before.count(record.pid) == 0 && record.busy == false) {
          found = record;
          return screen(window).find("❯") != std::string::npos;
        }
      }
      return false;
    }, 60)) << screen(window);
    if (found.pid > 0 && found.processStartTicks) started_.emplace_back(found.pid, *found.processStartTicks);
    return found;
  }
  std::set<std::int32_t> pids() {
    std::set<std::int32_t> out;
    for (const auto& record : control_->records(sessionsFolder())) out.insert(record.pid);
    return out;
  }
  std::string sessionsFolder() const { return (lab_.home / ".claude" / "sessions").string(); }
  std::optional<ExternalSession> listed(const std::string& id) {
    const auto now = Date::fromSecondsSince1970(static_cast<double>(::time(nullptr)));
    for (const ExternalSession& session : scanner_->scan(86400, {}, std::set<std::int32_t>{}, now))
      if (session.id.lowerText() == id) return session;
    return std::nullopt;
  }

  fs::path root_;
  varnel::agentLab::LabFolders lab_;
  varnel::agentLab::ScriptedModel model_;
  std::string socket_;
  bool serverStarted_ = false;
  std::shared_ptr<SystemClaudeProcesses> control_;
  std::unique_ptr<ExternalScanner> scanner_;
  std::vector<std::pair<pid_t, std::uint64_t>> started_;
};

TEST_F(OutsideCli, IsListedWithinFiveSecondsAndItsStatesAreFollowed) {
  openPane("a");
  const auto record = startCli("a", "--permission-mode default");
  ASSERT_GT(record.pid, 0);
  const std::string id = record.sessionID;
  // The scan loop runs every 5 s: one scan after the record appeared must list it.
  const auto first = listed(id);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->running);
  EXPECT_EQ(first->busy, false);
  EXPECT_EQ(first->folder, lab_.workspace.string());

  type("a", "slow please");
  EXPECT_TRUE(waitFor([&] { auto s = listed(id); return s && s->busy == true; }, 20));
  EXPECT_TRUE(waitFor([&] { auto s = listed(id); return s && s->busy == false && !s->waiting; }, 60));
  // A Bash call that writes asks for permission: the CLI waits for the user.
  type("a", "ask me please");
  EXPECT_TRUE(waitFor([&] { auto s = listed(id); return s && s->waiting.has_value(); }, 30))
      << screen("a");
}

TEST_F(OutsideCli, ABusyCliEndsAtOneInterruptAndLeavesTheTerminalSane) {
  openPane("a");
  const auto record = startCli("a", "--allowedTools Bash");
  ASSERT_GT(record.pid, 0);
  type("a", "slow please");
  ASSERT_TRUE(waitFor([&] {
    auto recs = control_->records(sessionsFolder());
    return !recs.empty() && recs[0].busy == true;
  }, 20));
  const auto lookup = TakeoverRules::lookup(record.sessionID, *control_, sessionsFolder(), std::nullopt);
  const auto* target = std::get_if<TakeoverTarget>(&lookup);
  ASSERT_NE(target, nullptr);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(control_->send(ClaudeStopStep::interrupt, target->record, target->facts));
  ASSERT_TRUE(waitFor([&] { return TakeoverRules::isGone(*target, *control_); }, 10));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
  // A clean exit removes the record; the shell's terminal is back in its cooked mode.
  EXPECT_TRUE(waitFor([&] { return control_->records(sessionsFolder()).empty(); }, 5));
  const fs::path stty = root_ / "stty.txt";
  type("a", "stty -a > " + stty.string());
  ASSERT_TRUE(waitFor([&] { return readText(stty).find("icanon") != std::string::npos; }, 10));
  const std::string modes = readText(stty);
  EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
  EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;
}

TEST_F(OutsideCli, AKilledCliReadsAsNotRunningAndItsToolGroupIsEnded) {
  openPane("a");
  const auto record = startCli("a", "--allowedTools Bash");
  ASSERT_GT(record.pid, 0);
  type("a", "sleepy please");
  const varnel::platform::ForeignProcesses procs;
  // The Bash tool's `sleep 300`, in a process group of its own under the agent.
  pid_t sleeper = 0;
  ASSERT_TRUE(waitFor([&] {
    const std::set<pid_t> groups = procs.childGroups(record.pid);
    for (pid_t pid : procs.pids()) {
      const auto row = procs.row(pid);
      const auto facts = procs.facts(pid);
      if (row && facts && groups.count(row->group) && row->group != record.pid &&
          facts->arguments == std::vector<std::string>{"sleep", "300"}) {
        sleeper = pid;
        return true;
      }
    }
    return false;
  }, 30)) << screen("a");
  const auto facts = control_->facts(record.pid);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(control_->send(ClaudeStopStep::kill, record, *facts));
  // The tool's group went with the agent: no `sleep 300` is left under pid 1.
  EXPECT_TRUE(waitFor([&] { return varnel::test_support::processReaped(sleeper); }, 10));
  // Its record is left behind and reads as not running.
  EXPECT_TRUE(fs::exists(fs::path(sessionsFolder()) / (std::to_string(record.pid) + ".json")));
  EXPECT_TRUE(waitFor([&] { return control_->records(sessionsFolder()).empty(); }, 5));
  EXPECT_EQ(TakeoverRules::lookup(record.sessionID, *control_, sessionsFolder(), std::nullopt),
            TakeoverLookup(TakeoverNotRunning{}));
  const auto after = listed(record.sessionID);
  EXPECT_TRUE(!after || !after->running);
}

TEST_F(OutsideCli, TwoLiveClisOnOneConversationAreRefused) {
  openPane("a");
  const auto first = startCli("a", "--allowedTools Bash");
  ASSERT_GT(first.pid, 0);
  type("a", "hello");
  ASSERT_TRUE(waitFor([&] { return listed(first.sessionID) && listed(first.sessionID)->transcript; }, 30));
  openPane("b");
  const auto second = startCli("b", "--resume " + first.sessionID);
  ASSERT_GT(second.pid, 0);
  EXPECT_EQ(second.sessionID, first.sessionID);
  EXPECT_EQ(TakeoverRules::lookup(first.sessionID, *control_, sessionsFolder(), std::nullopt),
            TakeoverLookup(TakeoverRefused{std::string(TakeoverRules::kTwoOrMore)}));
}

}  // namespace VARNEL_UNITY_ID
