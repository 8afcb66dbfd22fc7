#include "node/kit/session/session_host.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/async/manual_executor.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

struct NoKeys : InputSink {
  bool send(std::string_view) override { return true; }
};

core::TerminalScreen bashPrompt() {
  std::string rule;
  for (int i = 0; i < 40; ++i) rule += "─";
  return core::TerminalScreen(std::vector<std::string>{
      "● Running", rule, " Bash command", "   ls -la", "   List files",
      " Do you want to proceed?", " ❯ 1. Yes", "   2. No", " esc to cancel"});
}

// Only a prompt of a turn counts: the agent runs, has reported its status line, and no
// switch (whose dialogs are the switch watch's) is under way.
TEST(SessionHost, TheOpenPromptIsOnlyATurnsPrompt) {
  struct Case {
    const char* name;
    std::function<void(SessionHost&)> arrange;
    bool open;
  };
  const std::vector<Case> cases{
      {"prompt on the screen", [](SessionHost&) {}, true},
      {"no process", [](SessionHost& h) { h.standIn->keys = nullptr; }, false},
      {"before the first status line", [](SessionHost& h) { h.core.processStarted({}); }, false},
      {"switch in flight",
       [](SessionHost& h) {
         h.switches.request(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
         h.switches.markSent(core::SessionSwitches::Kind::Model, 1);
       },
       false},
      {"switch asked, not yet typed",
       [](SessionHost& h) {
         h.switches.request(core::SessionSwitches::Kind::Model, "opus", std::nullopt);
       },
       true},
      {"idle screen",
       [](SessionHost& h) {
         h.standIn->screen = core::TerminalScreen(std::vector<std::string>{"● done", "❯ "});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    base::ManualExecutor executor{clock};
    SessionHost host(base::Uuid::random(), executor);
    host.standIn = SessionHost::StandIn{bashPrompt(), std::make_shared<NoKeys>()};
    host.core.apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
    c.arrange(host);
    EXPECT_EQ(host.openPrompt().has_value(), c.open);
  }
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
