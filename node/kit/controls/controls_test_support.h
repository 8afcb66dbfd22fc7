#pragma once
// Test support for the session controls (no library code): a key recorder standing in for
// the agent's terminal, the agent's idle screen, and a fixture of one hosted session on a
// ManualClock with the controls' services recorded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/blocking_pool.h"
#include "base/async/manual_executor.h"
#include "base/testing/eventually.h"
#include "node/core/terminal/styled_line.h"
#include "node/kit/controls/session_controls.h"
#include "node/core/testdata/prompt_rule.h"

namespace varnel::kit::controls_test {

// A stand-in for the agent CLI: answers the setup commands, then draws $HOME/screen.ansi (a
// recorded screen of the real CLI) and keeps every key it is sent in $HOME/keys (no echo, no
// line editing); it never redraws.
inline constexpr char kScreenAgent[] = R"sh(#!/bin/sh
case "$1" in
  auth) echo '{"loggedIn": true}'; exit 0 ;;
  --version) echo "9.9.9 (Claude Code)"; exit 0 ;;
esac
stty -echo -icanon -isig -ixon -icrnl min 1
printf '\033[H\033[2J'
cat "$HOME/screen.ansi"
exec cat > "$HOME/keys"
)sh";

struct KeyRecorder : InputSink {
  std::string bytes;
  bool send(std::string_view written) override {
    bytes += written;
    return true;
  }
};

using core::testdata::rule;

// The agent's idle screen with the input box holding `box`.
inline core::TerminalScreen idleScreen(const std::string& box = "") {
  return core::TerminalScreen(
      std::vector<std::string>{"● done", rule(), "❯ " + box, rule(), "  ? for shortcuts"});
}

// An idle screen whose input box shows the agent's faint suggestion.
inline core::TerminalScreen suggestionScreen() {
  std::vector<core::StyledLine> lines{
      core::StyledLine::plain("● done"), core::StyledLine::plain(rule()),
      core::StyledLine(std::vector<core::StyledLine::Run>{{"❯ ", false, false},
                                                          {"run the tests", true, false}}),
      core::StyledLine::plain(rule()), core::StyledLine::plain("  ? for shortcuts")};
  return core::TerminalScreen::fromStyled(lines);
}

// The controls' sessions and prompt watch answered by what a test sets; an unset lookup
// finds nothing, an unset choice is not stored, an unset prompt watch shows no card.
class ScriptedSessions final : public ControlSessions {
 public:
  std::function<SessionHost*(const base::Uuid&)> find;
  std::function<std::vector<base::Uuid>()> ids;
  std::function<std::optional<core::WorkspaceSession>(const base::Uuid&)> listed;
  std::function<void(const base::Uuid&, std::optional<std::string>, std::optional<std::string>,
                     ControlChoiceSaved)>
      store;

  SessionHost* host(const base::Uuid& id) override { return find ? find(id) : nullptr; }
  std::vector<base::Uuid> sessionIDs() const override {
    return ids ? ids() : std::vector<base::Uuid>{};
  }
  std::optional<core::WorkspaceSession> entry(const base::Uuid& id) const override {
    return listed ? listed(id) : std::nullopt;
  }
  void quickenTranscriptWatch(const base::Uuid&) override {}
  void choose(const base::Uuid& id, std::optional<std::string> model, std::optional<std::string> effort,
              ControlChoiceSaved done) override {
    if (store)
      store(id, std::move(model), std::move(effort), std::move(done));
    else if (done)
      done(std::nullopt);
  }
};

class ScriptedPrompts final : public ControlPrompts {
 public:
  std::function<void(const core::TerminalPrompt&, const base::Uuid&, base::Date)> show;
  std::function<bool(const base::Uuid&)> shown;
  std::function<bool(const base::Uuid&, base::Date)> pressed;

  void cardForHeldText(const core::TerminalPrompt& prompt, const base::Uuid& id, base::Date at) override {
    if (show) show(prompt, id, at);
  }
  bool terminalCardShown(const base::Uuid& id) const override { return shown && shown(id); }
  bool keysJustPressed(const base::Uuid& id, base::Date at) const override {
    return pressed && pressed(id, at);
  }
};


// One ready session (its status line seen) whose screen and keys are stand-ins.
struct OneSessionFixture {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  // File reads of the controls run here; what they resume is run by `runUntil`.
  base::BlockingPool pool{clock};
  PublishSchedule marks{executor};
  std::unique_ptr<SessionHost> session;
  core::WorkspaceSession entry;
  std::vector<std::string> logged;
  std::vector<wire::ServerMessage> replies;
  std::optional<std::string> saveError;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> chosen;
  std::shared_ptr<KeyRecorder> keys = std::make_shared<KeyRecorder>();
  // When the session's turn started, as the hook desk would say.
  std::optional<base::Date> turnStartedAt;
  // Whether the session shows a card of a prompt on its terminal, as the prompts would say.
  bool terminalCard = false;
  base::Uuid client = base::Uuid::random();
  std::shared_ptr<ControlPrompts> prompts = scriptedPrompts();
  std::shared_ptr<SessionControls> controls;

  explicit OneSessionFixture(base::Uuid agentSession = base::Uuid::random(),
                             std::filesystem::path claudeHome = {})
      : entry(base::Uuid::random(), agentSession, std::nullopt, false) {
    executor.useBlockingPool(pool);
    session = std::make_unique<SessionHost>(entry.id, executor);
    session->setStandIn(SessionHost::StandIn{idleScreen(), keys});
    session->processStarted(now());
    session->apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5", .effort = "medium"});
    controls = SessionControls::create(SessionControls::Services{
        .executor = executor,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          logged.push_back(line);
        }},
        .marks = marks,
        .sessions = scriptedSessions(),
        .reply = [this](const base::Uuid&, wire::ServerMessage message) {
          replies.push_back(std::move(message));
        },
        .title = [](SessionControls::Kind kind, const std::string& value) {
          return std::string(core::SessionSwitches::kindText(kind)) + " titled " + value;
        },
        .claudeHome = std::move(claudeHome),
        .turnStartedAt = [this](const base::Uuid&) { return turnStartedAt; }});
    controls->usePrompts(prompts);
  }
  std::shared_ptr<ControlSessions> scriptedSessions() {
    auto sessions = std::make_shared<ScriptedSessions>();
    sessions->find = [this](const base::Uuid& id) { return id == entry.id ? session.get() : nullptr; };
    sessions->ids = [this] { return std::vector<base::Uuid>{entry.id}; };
    sessions->listed = [this](const base::Uuid& id) -> std::optional<core::WorkspaceSession> {
      if (id != entry.id) return std::nullopt;
      return entry;
    };
    sessions->store = [this](const base::Uuid&, std::optional<std::string> model,
                             std::optional<std::string> effort, ControlChoiceSaved done) {
      chosen.emplace_back(model, effort);
      entry = entry.choosing(model, effort);
      // The write ends later, as the real one on the pool does.
      executor.post([this, done] {
        if (done) done(saveError);
      });
    };
    return sessions;
  }
  std::shared_ptr<ControlPrompts> scriptedPrompts() {
    auto prompts = std::make_shared<ScriptedPrompts>();
    prompts->shown = [this](const base::Uuid&) { return terminalCard; };
    return prompts;
  }
  base::Date now() const { return clock.wallDate(); }
  // Runs what is ready until `done` holds (work on the pool comes back meanwhile); false
  // when it does not within the patience of test_support::eventually.
  template <class Predicate>
  bool runUntil(Predicate done) {
    return test_support::eventually([&] {
      executor.runReady();
      return done();
    });
  }
  void run(std::chrono::milliseconds total) {
    executor.runReady();
    for (std::chrono::milliseconds t{0}; t < total; t += std::chrono::milliseconds(10))
      executor.advance(std::chrono::milliseconds(10));
  }
};

}  // namespace varnel::kit::controls_test
