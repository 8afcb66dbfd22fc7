// The real agent CLI in our own pseudo terminal, against the scripted model:
// the folder-trust dialog answered, a long message typed through the encoder
// arriving intact, every permission mode reached with shift+tab, a Bash
// permission prompt answered, a question form answered, and a slow reply seen
// on the screen before the transcript has it. (tmux as a second renderer of
// the same bytes is terminal_tmux_test.)

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/date.h"
#include "node/core/chat/chat_log.h"
#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/input_encoder.h"
#include "node/core/terminal/live_reply.h"
#include "node/core/terminal/mode_line.h"
#include "node/core/terminal/prompt_input.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/transcript/transcript_parser.h"
#include "node/kit/terminal/terminal.h"
#include "node/kit/terminal/terminal_test_support.h"
#include "platform/pty/pty_environment.h"
#include "tests/e2e/agent_lab.h"

namespace varnel {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::TerminalScreen;

// The wall clock as the answerer takes it.
base::Date now() {
  return base::Date::fromMilliseconds(
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count()));
}

const char* kRules = R"({
  "rules": [
    {"when": "Make the marker", "text": "Creating it.",
     "steps": [{"text": "Creating it.", "tool": "Bash",
                "input": {"command": "touch live-marker.txt", "description": "Create the marker"}}],
     "final": "Marker made."},
    {"when": "Ask me about the build", "text": "One question.",
     "steps": [{"tool": "AskUserQuestion",
                "input": {"questions": [{"question": "Which build system?", "header": "Build",
                                         "multiSelect": false,
                                         "options": [{"label": "CMake", "description": "Widely used"},
                                                     {"label": "Meson", "description": "Fast"}]}]}}],
     "final": "Thanks for the answer."},
    {"when": "Write slowly", "text": "This reply streams slowly so the screen shows it long before the transcript has it. It goes on for a while with more words.",
     "chunk": 4, "chunk_delay": 0.4}
  ],
  "default": "ok:"
})";

class LiveTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    claude_ = agentLab::installedClaude();
    ASSERT_TRUE(fs::exists(claude_)) << "the agent CLI could not be installed: " << claude_;
    root_ = fs::temp_directory_path() / ("varnel-live-" + std::to_string(getpid()));
    fs::create_directories(root_ / "home");
    project_ = root_ / "project";
    fs::create_directories(project_ / "src");
    std::ofstream(project_ / "src" / "a.c") << "int a;\n";
    std::ofstream(project_ / "notes.txt") << "notes\n";
    std::ofstream(root_ / "rules.json") << kRules;
    const std::string key = "sk-ant-api03-fakefakefakefakefakefakefakefake";
    std::ofstream(root_ / "home" / ".claude.json")
        << R"({"hasCompletedOnboarding": true, "theme": "dark", "numStartups": 5,
              "customApiKeyResponses": {"approved": [")"
        << key.substr(key.size() - 20) << R"("], "rejected": []}})";

    // The scripted model, on a pty of its own (its first line is the port).
    model_ =
        startCollecting({.program = "/usr/bin/python3",
                         .arguments = {std::string(VARNEL_AGENT_LAB_DIR) + "/fake-model.py",
                                       "--port", "0", "--rules", (root_ / "rules.json").string()},
                         .environment = {"PATH=/usr/bin:/bin", "PYTHONUNBUFFERED=1"},
                         .directory = root_.string()});
    ASSERT_TRUE(model_);
    std::string port;
    for (int i = 0; i < 100 && port.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      const std::string output = model_->replay();
      const auto line = output.find('\n');
      if (line != std::string::npos) port = output.substr(0, output.find_first_of("\r\n"));
    }
    ASSERT_FALSE(port.empty());

    environment_ = platform::PtyEnvironment::merged(
        {},
        {"HOME=" + (root_ / "home").string(), "PATH=/usr/local/bin:/usr/bin:/bin",
         "ANTHROPIC_BASE_URL=http://127.0.0.1:" + port, "ANTHROPIC_API_KEY=" + key,
         "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
        platform::PtyEnvironment::utf8Locale());
  }

  void TearDown() override {
    agent_.reset();
    model_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::shared_ptr<kit::Terminal> startCollecting(const platform::PtySpec& spec) {
    auto terminal = kit::Terminal::create(rig_.services(), {}, {});
    terminal->start(spec);
    if (!terminal->running()) return nullptr;
    return terminal;
  }

  void startAgent(std::vector<std::string> arguments) {
    agent_ = kit::Terminal::create(rig_.services(), {.columns = 120, .rows = 40}, {});
    agent_->start({.program = claude_,
                   .arguments = std::move(arguments),
                   .environment = environment_,
                   .directory = project_.string()});
    ASSERT_TRUE(agent_->running()) << (rig_.errors().empty() ? "" : rig_.errors().front());
  }

  TerminalScreen screen() {
    agent_->settle();
    return agent_->screen().screen();
  }

  // Polls the screen until `condition` holds; the last screen on a time-out.
  bool waitFor(const std::function<bool(const TerminalScreen&)>& condition,
               std::chrono::seconds timeout = 30s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (condition(screen())) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string dump() {
    std::string out;
    for (const auto& line : screen().lines) out += line + "\n";
    return out;
  }

  void type(const std::string& message) {
    const auto writes = core::InputEncoder::submitChunks(message);
    for (std::size_t i = 0; i + 1 < writes.size(); ++i) agent_->write(writes[i]);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int>(core::InputEncoder::enterDelay * 1000)));
    agent_->write(writes.back());
  }

  core::ChatLog transcript() {
    core::ChatLog log = core::ChatLog::empty();
    const fs::path projects = root_ / "home" / ".claude" / "projects";
    if (!fs::exists(projects)) return log;
    for (const auto& entry : fs::recursive_directory_iterator(projects)) {
      if (entry.path().extension() != ".jsonl" ||
          entry.path().string().find("subagents") != std::string::npos) {
        continue;
      }
      std::ifstream in(entry.path());
      std::vector<core::ChatLog::Line> lines;
      for (std::string line; std::getline(in, line);) {
        lines.push_back(
            {core::TranscriptParser::parseLine(line), static_cast<std::int64_t>(line.size() + 1)});
      }
      log.append(std::move(lines));
    }
    return log;
  }

  bool transcriptHasUser(const std::string& text) {
    const core::ChatLog log = transcript();
    for (const auto& item : log.items()) {
      if (const auto* user = item.as<core::ChatItem::User>()) {
        if (user->text == text) return true;
      }
    }
    return false;
  }

  bool idle(const TerminalScreen& s) {
    return core::PromptInput::isEmptyDraft(s) && core::ModeLine::detect(s).has_value() &&
           !core::TerminalPrompt::detect(s);
  }

  kit::TerminalRig rig_;
  std::string claude_;
  fs::path root_;
  fs::path project_;
  std::vector<std::string> environment_;
  std::shared_ptr<kit::Terminal> model_;
  std::shared_ptr<kit::Terminal> agent_;
};

TEST_F(LiveTerminal, TheAgentIsDrivenThroughItsScreen) {
  startAgent({"--permission-mode", "manual"});

  // The folder-trust dialog, answered by the answerer (Down, Enter).
  ASSERT_TRUE(waitFor([](const TerminalScreen& s) {
    return core::FolderTrustPrompt::detect(s).has_value();
  })) << dump();
  core::FolderTrustAnswer answer;
  bool answered = false;
  for (int step = 0; step < 400 && !answered; ++step) {
    const auto action = answer.next(screen().lines, now());
    if (const auto* send = std::get_if<core::FolderTrustAnswer::Send>(&action)) {
      agent_->write(send->key);
    } else if (const auto* outcome = std::get_if<core::FolderTrustAnswer::Outcome>(&action)) {
      ASSERT_EQ(outcome->kind, core::FolderTrustAnswer::Outcome::Kind::Answered) << outcome->reason;
      answered = true;
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(answered);
  ASSERT_TRUE(waitFor([&](const TerminalScreen& s) { return idle(s); })) << dump();
  EXPECT_EQ(core::ModeLine::detect(screen()), core::PermissionMode::Manual);

  // shift+tab reaches every mode the CLI offers without the bypass flag.
  std::set<core::PermissionMode> seen{core::PermissionMode::Manual};
  for (int press = 0; press < core::ModeLine::maxCyclePresses; ++press) {
    const auto before = core::ModeLine::detect(screen());
    agent_->write(core::ModeLine::shiftTab);
    waitFor(
        [&](const TerminalScreen& s) {
          const auto now = core::ModeLine::detect(s);
          return now.has_value() && now != before;
        },
        5s);
    if (const auto mode = core::ModeLine::detect(screen())) seen.insert(*mode);
  }
  for (auto mode : {core::PermissionMode::AcceptEdits, core::PermissionMode::Plan,
                    core::PermissionMode::Auto}) {
    EXPECT_TRUE(seen.count(mode)) << core::PermissionModes::rawValue(mode);
  }
  for (int press = 0; press < core::ModeLine::maxCyclePresses &&
                      core::ModeLine::detect(screen()) != core::PermissionMode::Manual;
       ++press) {
    agent_->write(core::ModeLine::shiftTab);
    std::this_thread::sleep_for(400ms);
  }
  ASSERT_EQ(core::ModeLine::detect(screen()), core::PermissionMode::Manual) << dump();

  // A 2,000-character message with line breaks and @mentions arrives intact.
  std::string message = "Please read @notes.txt and @src/a.c then answer.";
  for (int line = 0; message.size() < 2000; ++line) {
    message += "\nLine " + std::to_string(line) +
               " of the long message, with words to fill it up; 한글 too.";
  }
  message += "\nEnd with @src/a.c";
  type(message);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!transcriptHasUser(message) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(transcriptHasUser(message)) << dump();
  ASSERT_TRUE(waitFor([&](const TerminalScreen& s) { return idle(s); }, 60s)) << dump();

  // A Bash permission prompt answered with its first option runs the tool.
  type("Make the marker file");
  ASSERT_TRUE(waitFor(
      [](const TerminalScreen& s) {
        const auto prompt = core::TerminalPrompt::detect(s);
        return prompt && prompt->kind == core::TerminalPrompt::Kind::Permission;
      },
      60s))
      << dump();
  const auto permission = core::TerminalPrompt::detect(screen());
  EXPECT_EQ(permission->title, "Bash command");
  EXPECT_TRUE(permission->guestMayChoose(0));
  // A prompt takes keys only once it has settled.
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<int>(core::TerminalPrompt::settleDelay * 1000)));
  for (const auto& key : permission->keys(0)) agent_->write(key);
  const auto made = std::chrono::steady_clock::now() + 30s;
  while (!fs::exists(project_ / "live-marker.txt") && std::chrono::steady_clock::now() < made) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(fs::exists(project_ / "live-marker.txt")) << dump();
  ASSERT_TRUE(waitFor([&](const TerminalScreen& s) { return idle(s); }, 60s)) << dump();

  // A question form answered, then its review submitted.
  type("Ask me about the build");
  ASSERT_TRUE(waitFor(
      [](const TerminalScreen& s) {
        const auto prompt = core::TerminalPrompt::detect(s);
        return prompt && prompt->form && prompt->form->page;
      },
      60s))
      << dump();
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<int>(core::TerminalPrompt::settleDelay * 1000)));
  const auto form = *core::TerminalPrompt::detect(screen())->form;
  EXPECT_EQ(form.page->question, "Which build system?");
  const auto keys = form.keys("Meson");
  ASSERT_TRUE(keys);
  for (const auto& key : *keys) {
    agent_->write(key);
    std::this_thread::sleep_for(150ms);
  }
  // One question: the answer may submit at once, or lead to the review page.
  waitFor(
      [](const TerminalScreen& s) {
        const auto prompt = core::TerminalPrompt::detect(s);
        return !prompt || (prompt->form && prompt->form->review);
      },
      20s);
  if (const auto review = core::TerminalPrompt::detect(screen()); review && review->form) {
    const auto submit = review->form->submitKeys();
    for (const auto& key : submit.value_or(std::vector<std::string>{})) agent_->write(key);
  }
  ASSERT_TRUE(waitFor(
      [](const TerminalScreen& s) {
        for (const auto& line : s.lines) {
          if (line.find("Thanks for the answer.") != std::string::npos) return true;
        }
        return false;
      },
      60s))
      << dump();
  ASSERT_TRUE(waitFor([&](const TerminalScreen& s) { return idle(s); }, 60s)) << dump();

  // A slow reply is read off the screen before the transcript has it.
  type("Write slowly");
  bool seenLive = false;
  const auto slow = std::chrono::steady_clock::now() + 60s;
  while (!seenLive && std::chrono::steady_clock::now() < slow) {
    agent_->settle();
    const auto chat = transcript().items();
    const auto live = core::LiveReply::text(agent_->screen().history(), 120, chat);
    bool inTranscript = false;
    for (const auto& item : chat) {
      if (const auto* reply = item.as<core::ChatItem::Assistant>()) {
        inTranscript = inTranscript || reply->text.find("streams slowly") != std::string::npos;
      }
    }
    if (live && live->find("This reply") != std::string::npos && !inTranscript) seenLive = true;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(seenLive) << dump();
}

}  // namespace
}  // namespace varnel
