#include "node/kit/prompt/session_prompts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/async/blocking.h"
#include "base/async/serial_executor.h"
#include "base/testing/temp_folder.h"
#include "http/io/io_reactor.h"
#include "node/kit/controls/controls_test_support.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/publish/session_detail.h"
#include "node/kit/session/test_hub.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using Decision = wire::ClientMessage::Decision;

using controls_test::kScreenAgent;

// A recorded screen of the real CLI: the shared recordings by name, or a file of this
// folder's testdata/ by its file name.
fs::path recordedScreen(const std::string& name) {
  if (name.ends_with(".txt")) return fs::path(VARNEL_SOURCE_DIR) / "node/kit/prompt/testdata" / name;
  return fs::path(VARNEL_SHARED_DIR) / "testdata" / "claude-code" / "screens" / (name + ".ansi");
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct NullPublisher : Publisher {
  void publish(const PublishMarks&) override {}
};

// One hosted session whose terminal shows a recorded screen, on a manual clock: the watch's
// settling, the quiet period and the input pipeline's pauses move only when the test says.
class SessionPromptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(workspace_);
    fs::create_directories(claude_.parent_path());
    std::ofstream(claude_) << kScreenAgent;
    fs::permissions(claude_, fs::perms::owner_all);
    marks_.setPublisher(std::make_shared<NullPublisher>());
  }

  void TearDown() override {
    // The stop waits for the processes on the executor's clock: keep it moving meanwhile.
    std::atomic<bool> stopped{false};
    std::thread ticking([&] {
      while (!stopped) {
        clock_.advance(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    if (hub_) base::blocking(executor_, hub_->stop());
    stopped = true;
    ticking.join();
    base::blocking(executor_, [&] {
      prompts_.reset();
      hub_.reset();
    });
    reactor_->stop();
  }

  base::Date now() const {
    return clock_.wallDate();
  }

  // Starts the session on the screen; `ready` gives it a status line (past start-up). A
  // delegated session is another machine's, brought in as an import brings it.
  enum class Delegated { No, Yes };
  // The hub's exits go to the prompts' folder-trust watch first, as on a node.
  std::shared_ptr<SessionHubEvents> trustExits() {
    auto events = std::make_shared<testing::ScriptedHubEvents>();
    events->exited = [this](const base::Uuid& id, SessionHost& host, int code) {
      return prompts_->handleTrustExit(id, host, code);
    };
    return events;
  }
  void start(const std::string& screen, bool ready = true, Delegated delegated = Delegated::No) {
    fs::copy_file(recordedScreen(screen), home_ / "screen.ansi",
                  fs::copy_options::overwrite_existing);
    hub_ = SessionHub::create(SessionHub::Services{
        .executor = executor_,
        .pool = pool_,
        .log = {},
        .marks = marks_,
        .terminals = terminals_,
        .reactor = *reactor_,
        .spawner = *spawner_,
        .dataDirectory = folder_.path() / "data",
        .settingsDirectory = folder_.path() / "settings",
        .claudeProjects = home_ / ".claude" / "projects",
        .claudePath = claude_.string(),
        .environment = {{"HOME", home_.string()}, {"PATH", "/usr/bin:/bin"}},
        .terminalSize = {120, 40},
        .runSecret = "run-secret",
        .asks = testing::hubAsksWithPort(7780),
        .events = trustExits()});
    prompts_ = SessionPrompts::create(SessionPrompts::Services{
        .executor = executor_,
        .sessions = *hub_,
        .marks = marks_,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          std::lock_guard lock(logMutex_);
          log_ += line + "\n";
        }},
        .claudeSessions = home_ / ".claude" / "sessions",
        .now = [this] { return now(); }});
    base::blocking(executor_, hub_->start());
    if (delegated == Delegated::Yes) {
      core::WorkspaceSession session(base::Uuid::random(), base::Uuid::random(), std::nullopt, false);
      session.openedBy = core::SessionOrigin{.node = base::Uuid::random(), .machineName = "맥",
                                             .session = base::Uuid::random(),
                                             .sessionTitle = std::nullopt, .at = now()};
      core::WorkspaceList list;
      list.workspaces.push_back(core::Workspace{.id = base::Uuid::random(), .name = "ws",
                                                .folderPath = workspace_.string(),
                                                .sessions = {session}});
      base::blocking(executor_, [&] { hub_->importWorkspaces(list); });
    } else {
      ASSERT_FALSE(base::blocking(executor_, hub_->addWorkspace(workspace_.string(), std::nullopt)));
    }
    // The whole screen, not its first slice: the pty's line discipline writes CR LF for
    // each LF, after the clear the stand-in prints first. A watch that read half of it
    // would see the rest arrive as a change and never call the prompt settled.
    const std::string drawn = fileText(home_ / "screen.ansi");
    const std::uint64_t printed =
        7 + drawn.size() + static_cast<std::uint64_t>(std::count(drawn.begin(), drawn.end(), '\n'));
    ASSERT_TRUE(waitFor([&] {
      SessionHost* host = this->host();
      return host && host->terminal() && host->terminal()->running() && fs::exists(home_ / "keys") &&
             host->terminal()->replay().size() >= printed;
    })) << "the recorded screen never showed";
    // The screen is drawn once the file is read; what the terminal has read is on it.
    base::blocking(executor_, [&] { host()->terminal()->settle(); });
    id_ = base::blocking(executor_, [&] { return host()->id; });
    if (ready)
      base::blocking(executor_, [&] { host()->apply(core::StatusLineInfo{.model = "Opus"}); });
  }

  SessionHost* host() {
    return hub_->hosts().size() == 1 ? hub_->hosts().begin()->second.get() : nullptr;
  }

  bool waitFor(const std::function<bool()>& condition, int seconds = 30) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < deadline) {
      if (base::blocking(executor_, [&] { return condition(); })) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void advance(double seconds) { clock_.advance(std::chrono::milliseconds(std::llround(seconds * 1000))); }

  // Runs the watch at `seconds` after the session's start time on the manual clock.
  void watchAt(double seconds) {
    const base::Date at = start_.adding(seconds);
    const double ahead = at.secondsSince(now());
    if (ahead > 0) advance(ahead);
    base::blocking(executor_, [&] { prompts_->watchTerminalPrompt(id_, now()); });
  }

  std::optional<core::TerminalCard> card() {
    return base::blocking(executor_, [&] { return prompts_->part(host()->id).terminalPrompt.card; });
  }

  // Moves the clock in small steps until the keys file holds `expected` or time runs out.
  bool keysArrive(const std::string& expected) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(20);
    while (SteadyClock::now() < deadline) {
      if (fileText(home_ / "keys") == expected) return true;
      advance(0.05);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string log() {
    std::lock_guard lock(logMutex_);
    return log_;
  }

  // Declared first, stopped last: dropped terminals hand their teardown to it.
  std::unique_ptr<http::IoReactor> reactor_ = http::IoReactor::create().releaseValue();
  test_support::TempFolder folder_{"varnel-prompts"};
  base::ManualClock clock_;
  base::SerialExecutor executor_{"prompts-test", clock_};
  std::unique_ptr<platform::ProcessSpawner> spawner_ =
      platform::ProcessSpawner::create().releaseValue();
  PublishSchedule marks_{executor_};
  TerminalRegistry terminals_;
  fs::path home_ = folder_.path() / "home";
  fs::path workspace_ = folder_.path() / "ws";
  fs::path claude_ = folder_.path() / "bin" / "claude";
  std::shared_ptr<SessionHub> hub_;
  std::shared_ptr<SessionPrompts> prompts_;
  base::Uuid id_;
  base::Date start_ = now();
  std::mutex logMutex_;
  std::string log_;
  // After everything its jobs touch: a launch the test no longer waits for may still be
  // spawning and logging on a worker, and the pool's end waits for its workers.
  base::BlockingPool pool_{clock_};
};

TEST_F(SessionPromptsTest, ASettledPromptBecomesACardOnlyOnceTheAgentSaysItWaits) {
  start("09-edit-write-prompts/07-bash-prompt-dont-ask-again");
  watchAt(0);
  watchAt(0.7);
  EXPECT_FALSE(card());
  // Settled, but no hook hint and no session record that says the agent waits.
  watchAt(0.81);
  EXPECT_FALSE(card());
  // The agent's own record says it waits for the user: read again once 2 s have passed.
  const pid_t pid = base::blocking(executor_, [&] { return host()->terminal()->pid(); });
  fs::create_directories(home_ / ".claude" / "sessions");
  std::ofstream(home_ / ".claude" / "sessions" / (std::to_string(pid) + ".json"))
      << R"({"pid":)" << pid
      << R"(,"sessionId":"369bc570-d698-4057-bf71-5b13966afc8e","status":"waiting",)"
      << R"("waitingFor":"permission prompt","procStart":"1"})";
  watchAt(1.5);
  EXPECT_FALSE(card()) << "the record is read at most every 2 s "
                       << base::blocking(executor_, [&] {
                            const auto& cache = prompts_->part(id_).recordCache;
                            return cache ? std::to_string(cache->at.secondsSince(start_)) + " " +
                                               std::to_string(cache->record.has_value())
                                         : std::string("no cache");
                          });
  watchAt(2.9);
  ASSERT_TRUE(card());
  EXPECT_NE(log().find("터미널 확인 창을 카드로 물어요 (" + id_.text() + ", permission)"),
            std::string::npos)
      << log();

  // The detail lists it; a standing option is among its options.
  const wire::WireSessionDetail detail =
      base::blocking(executor_, [&] { return screenDetail(*host(), now(), {prompts_->terminalCard(id_), prompts_->exitReason(id_), prompts_->trustStuck(id_)}); });
  ASSERT_EQ(detail.permissions.size(), 1u);
  EXPECT_EQ(detail.permissions[0].id, card()->id);
  EXPECT_EQ(detail.permissions[0].questions->at(0).options.at(1).label,
            "Yes, and don’t ask again for: make *");

  // A hook's card for the same request takes precedence: the terminal card goes.
  base::blocking(executor_, [&] {
    host()->addPermission(core::PendingPermission{.id = base::Uuid::random(), .toolName = "Bash"});
  });
  watchAt(3.0);
  EXPECT_FALSE(card());
}

TEST_F(SessionPromptsTest, AnAnswerIsPressedThroughTheInputPipelineWithItsEnter) {
  start("09-edit-write-prompts/07-bash-prompt-dont-ask-again");
  base::blocking(executor_, [&] { prompts_->part(host()->id).terminalPrompt.hintAt = now(); });
  watchAt(0);
  watchAt(0.81);
  ASSERT_TRUE(card());
  const base::Uuid cardID = card()->id;

  // An answer for another card is not this watch's.
  EXPECT_FALSE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(base::Uuid::random(), id_, Decision{Decision::Allow{}}, now());
  }));
  // A map of two entries that are not the card's question chooses nothing: the card stays.
  EXPECT_TRUE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(
        cardID, id_, Decision{Decision::Answers{{{"a", "No"}, {"b", "Yes"}}}}, now());
  }));
  ASSERT_TRUE(card());
  // The only entry names the standing option: Down, then Enter, both through the pipeline.
  EXPECT_TRUE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(
        cardID, id_, Decision{Decision::Answers{{{"anything", "Yes, and don’t ask again for: make *"}}}},
        now());
  }));
  EXPECT_FALSE(card());
  EXPECT_TRUE(keysArrive("\x1b[B\r")) << fileText(home_ / "keys");
  // The prompt is still drawn (the stand-in never redraws), but cards stay quiet for 1.5 s.
  const double answeredAt = now().secondsSince(start_);
  watchAt(answeredAt + 0.1);
  watchAt(answeredAt + 1.2);
  EXPECT_FALSE(card());
}

// A text held behind a prompt shows its card once; one the person dismissed (to answer in
// the terminal) comes back with the next held text, its quiet after keys forgotten.
TEST_F(SessionPromptsTest, AHeldTextShowsThePromptsCardOnceAndBringsADismissedOneBack) {
  start("09-edit-write-prompts/07-bash-prompt-dont-ask-again");
  const auto prompt = base::blocking(executor_, [&] { return host()->openPrompt(); });
  ASSERT_TRUE(prompt);
  base::blocking(executor_, [&] { prompts_->cardForHeldText(*prompt, id_, now()); });
  ASSERT_TRUE(card());
  const base::Uuid first = card()->id;
  base::blocking(executor_, [&] { prompts_->cardForHeldText(*prompt, id_, now()); });
  ASSERT_TRUE(card());
  EXPECT_EQ(card()->id, first) << "the card of that prompt is shown already";
  const auto watch = [&] {
    return base::blocking(executor_, [&] { return prompts_->part(id_).terminalPrompt; });
  };
  base::blocking(executor_, [&] {
    core::TerminalPromptWatch& kept = prompts_->part(id_).terminalPrompt;
    kept.card.reset();
    kept.dismissed = prompt->signature();
    kept.quietUntil = now().adding(1);
    prompts_->cardForHeldText(*prompt, id_, now());
  });
  ASSERT_TRUE(card());
  EXPECT_NE(card()->id, first);
  EXPECT_EQ(watch().dismissed, std::nullopt);
  EXPECT_EQ(watch().quietUntil, std::nullopt);
}

TEST_F(SessionPromptsTest, DenyPressesEscapeAndTerminalLeavesThePromptAlone) {
  start("09-edit-write-prompts/07-bash-prompt-dont-ask-again");
  base::blocking(executor_, [&] { prompts_->part(host()->id).terminalPrompt.hintAt = now(); });
  watchAt(0);
  watchAt(0.81);
  ASSERT_TRUE(card());
  const base::Uuid first = card()->id;
  EXPECT_TRUE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(first, id_, Decision{Decision::Terminal{}}, now());
  }));
  // Left to the terminal: no card while the same prompt stays up, and no keys.
  base::blocking(executor_, [&] { prompts_->part(host()->id).terminalPrompt.hintAt = now(); });
  watchAt(2);
  watchAt(3);
  watchAt(4);
  EXPECT_FALSE(card());
  EXPECT_EQ(fileText(home_ / "keys"), "");
  EXPECT_TRUE(base::blocking(executor_, [&] { return prompts_->part(host()->id).terminalPrompt.dismissed.has_value(); }));

  // Shown again (as after the prompt went and came back), then denied: Escape.
  base::blocking(executor_, [&] {
    prompts_->showTerminalCard(*host()->terminalPrompts().terminalPrompt, id_, now());
  });
  ASSERT_TRUE(card());
  const base::Uuid second = card()->id;
  EXPECT_TRUE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(second, id_, Decision{Decision::Deny{}}, now());
  }));
  EXPECT_TRUE(keysArrive("\x1b")) << fileText(home_ / "keys");
}

// A hook's card answered with "terminal" before the agent drew its own prompt: the prompt
// that comes up next is the one the person answers there, and gets no card while it stays.
TEST_F(SessionPromptsTest, APromptDrawnAfterATerminalAnswerGetsNoCard) {
  start("09-edit-write-prompts/07-bash-prompt-dont-ask-again", /*ready=*/false);
  // No status line yet: no prompt is read off the screen when the answer comes.
  ASSERT_FALSE(base::blocking(executor_, [&] { return prompts_->terminalPrompt(*host()); }));
  base::blocking(executor_, [&] { prompts_->leaveToTerminal(*host(), now()); });
  base::blocking(executor_, [&] {
    host()->apply(core::StatusLineInfo{.model = "Opus"});
    prompts_->part(host()->id).terminalPrompt.hintAt = now();
  });
  watchAt(0.5);
  watchAt(1.4);
  watchAt(2.5);
  EXPECT_FALSE(card());
  EXPECT_TRUE(base::blocking(executor_, [&] { return prompts_->part(host()->id).terminalPrompt.dismissed.has_value(); }));

  // A terminal answer long before a prompt is drawn says nothing about that prompt.
  base::blocking(executor_, [&] {
    prompts_->part(host()->id).terminalPrompt.dismissed.reset();
    prompts_->part(host()->id).terminalPrompt.dismissBefore = now().adding(-1);
  });
  watchAt(3);
  watchAt(3.9);
  EXPECT_TRUE(card());
}

TEST_F(SessionPromptsTest, NoPromptIsReadBeforeTheFirstStatusLine) {
  start("09-edit-write-prompts/07-bash-prompt-dont-ask-again", /*ready=*/false);
  base::blocking(executor_, [&] { prompts_->part(host()->id).terminalPrompt.hintAt = now(); });
  watchAt(0);
  watchAt(1);
  EXPECT_FALSE(card());
}

// The agent's offer to make auto mode the default may come before its first status line
// (and holds that line back): it is a card all the same, answered like any other.
TEST_F(SessionPromptsTest, TheAutoModeOfferBeforeTheFirstStatusLineIsACard) {
  start("auto-mode-offer.txt", /*ready=*/false);
  base::blocking(executor_, [&] { prompts_->part(host()->id).terminalPrompt.hintAt = now(); });
  watchAt(0);
  watchAt(1);
  ASSERT_TRUE(card()) << log();
  const wire::WirePermission shown = card()->permission();
  ASSERT_TRUE(shown.questions && !shown.questions->empty());
  std::vector<std::string> labels;
  for (const auto& option : shown.questions->front().options) labels.push_back(option.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Yes, set auto mode as my default permission mode",
                                              "No, keep manual mode"}));
  const base::Uuid id = card()->id;
  EXPECT_TRUE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(
        id, id_, Decision{Decision::Answers{{{shown.title, "No, keep manual mode"}}}}, now());
  }));
  EXPECT_TRUE(keysArrive("\x1b[B\r")) << fileText(home_ / "keys");
}

TEST_F(SessionPromptsTest, AQuestionFormCardDrivesTheFormAndStopsWhenTheScreenStands) {
  start("11-question-form/01-tab1-database");
  base::blocking(executor_, [&] { prompts_->part(host()->id).terminalPrompt.hintAt = now(); });
  watchAt(0);
  watchAt(0.81);
  ASSERT_TRUE(card());
  const wire::WirePermission shown = card()->permission();
  EXPECT_EQ(shown.toolName, "AskUserQuestion");
  EXPECT_EQ(shown.title, "Which database should the service use?");
  const base::Uuid formCard = card()->id;
  EXPECT_TRUE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(
        formCard, id_,
        Decision{Decision::Answers{{{"Which database should\nthe service use?", "SQLite"}}}}, now());
  }));
  EXPECT_TRUE(keysArrive("\x1b[B\r")) << fileText(home_ / "keys");
  EXPECT_NE(log().find("질문 창에 답을 넣어요 (" + id_.text() + ", 질문 1개)"), std::string::npos);
  // The stand-in's screen never moves on: the drive's pacing stops it after 3 s and the
  // form is offered again.
  ASSERT_TRUE(waitFor([&] {
    if (prompts_->part(host()->id).terminalPrompt.drive) clock_.advance(std::chrono::milliseconds(100));
    return !prompts_->part(host()->id).terminalPrompt.drive;
  }));
  EXPECT_NE(log().find("질문 창에 답 넣기를 멈춰요 (" + id_.text() + ", 장이 그대로예요)"),
            std::string::npos)
      << log();
  const double stoppedAt = now().secondsSince(start_);
  watchAt(stoppedAt + 0.1);
  watchAt(stoppedAt + 1.0);
  EXPECT_TRUE(card());
}

// A text sent just after a card's answer, while the screen still shows the prompt that the
// answer's keys are on their way to (the stand-in never redraws, as a loaded machine lags):
// the text waits, and that prompt gets no second card whose answer would press its keys again.
struct AnswerInFlight {
  const char* name;
  const char* screen;
  std::map<std::string, std::string, std::less<>> answers;
  const char* keys;
};

class TextAfterAnAnswer : public SessionPromptsTest,
                          public ::testing::WithParamInterface<AnswerInFlight> {};

TEST_P(TextAfterAnAnswer, WaitsWithoutASecondCardForTheAnsweredPrompt) {
  const AnswerInFlight& row = GetParam();
  start(row.screen);
  auto sessions = std::make_shared<controls_test::ScriptedSessions>();
  sessions->find = [this](const base::Uuid& id) { return hub_->host(id); };
  sessions->ids = [this] { return std::vector<base::Uuid>{id_}; };
  std::shared_ptr<SessionControls> controls = base::blocking(executor_, [&] {
    return SessionControls::create(SessionControls::Services{
        .executor = executor_,
        .log = {},
        .marks = marks_,
        .sessions = sessions,
        .reply = [](const base::Uuid&, wire::ServerMessage) {},
        .title = [](SessionControls::Kind, const std::string& value) { return value; }});
  });
  base::blocking(executor_, [&] { controls->usePrompts(prompts_); });
  const ControlRequester owner{base::Uuid::random(), std::nullopt};
  const auto cards = [&] {
    const std::string said = log();
    std::size_t count = 0;
    for (std::size_t at = said.find("카드로 물어요"); at != std::string::npos;
         at = said.find("카드로 물어요", at + 1))
      ++count;
    return count;
  };
  base::blocking(executor_, [&] { controls->send("write the note", id_, owner); });
  ASSERT_TRUE(card()) << "the held text shows what it waits for";
  const base::Uuid first = card()->id;
  EXPECT_TRUE(base::blocking(executor_, [&] {
    return prompts_->answerTerminalCard(first, id_, Decision{Decision::Answers{row.answers}}, now());
  }));
  base::blocking(executor_, [&] { controls->send("write the note", id_, owner); });
  EXPECT_FALSE(card()) << "a second card for the prompt being answered";
  EXPECT_EQ(cards(), 1u) << log();
  EXPECT_TRUE(keysArrive(row.keys)) << fileText(home_ / "keys");
  base::blocking(executor_, [&] { controls->flushHeldChat(id_, now()); });
  EXPECT_EQ(base::blocking(executor_, [&] { return host()->input().held().size(); }), 2u);
  EXPECT_EQ(fileText(home_ / "keys"), row.keys) << "no text typed into the prompt";
  base::blocking(executor_, [&] { controls.reset(); });
}

INSTANTIATE_TEST_SUITE_P(
    SessionPromptsTest, TextAfterAnAnswer,
    ::testing::Values(
        AnswerInFlight{"AnOptionsKeys", "auto-mode-offer.txt",
                       {{"Claude Code가 터미널에서 답을 기다려요.", "No, keep manual mode"}},
                       "\x1b[B\r"},
        AnswerInFlight{"AFormBeingFilledIn", "11-question-form/01-tab1-database",
                       {{"Which database should\nthe service use?", "SQLite"}}, "\x1b[B\r"}),
    [](const ::testing::TestParamInfo<AnswerInFlight>& info) { return std::string(info.param.name); });

TEST_F(SessionPromptsTest, FolderTrustIsAnsweredWhenAClientAsksAndHandedToAPersonAtTheDeadline) {
  start("08-interactive/01-trust-dialog", /*ready=*/false);
  // Not a session another machine opened: the watch only notes the dialog.
  base::blocking(executor_, [&] { prompts_->watchFolderTrust(); });
  EXPECT_TRUE(base::blocking(executor_, [&] { return prompts_->part(id_).trustSeen; }));
  EXPECT_FALSE(base::blocking(executor_, [&] { return prompts_->part(id_).trustAnswer.has_value(); }));

  base::blocking(executor_, [&] { prompts_->trustFolder(id_, "화면"); });
  EXPECT_NE(log().find("폴더 신뢰 창에 답해요 (" + id_.text() + ", "), std::string::npos);
  // The pointer starts on "No, exit": one Down toward the trust answer.
  EXPECT_TRUE(keysArrive("\x1b[B")) << fileText(home_ / "keys") << log();
  // The stand-in's dialog never moves: at the deadline the node gives up.
  ASSERT_TRUE(waitFor([&] {
    if (prompts_->part(id_).trustAnswer) clock_.advance(std::chrono::milliseconds(200));
    return !prompts_->part(id_).trustAnswer;
  }, 60));
  EXPECT_TRUE(base::blocking(executor_, [&] { return prompts_->trustStuck(id_); }));
  EXPECT_NE(log().find("폴더 신뢰 창에 30초 안에 답하지 못해 사람에게 넘겨요"), std::string::npos)
      << log();
  const wire::WireSessionDetail detail =
      base::blocking(executor_, [&] { return screenDetail(*host(), now(), {prompts_->terminalCard(id_), prompts_->exitReason(id_), prompts_->trustStuck(id_)}); });
  ASSERT_TRUE(detail.hint);
  EXPECT_EQ(detail.hint->kind, wire::WireHint::Kind::FolderTrust);
  EXPECT_EQ(detail.hint->stuck, true);

  // Past the trust step (a status line came) a client's ask does nothing.
  base::blocking(executor_, [&] {
    host()->apply(core::StatusLineInfo{.model = "Opus"});
    prompts_->trustFolder(id_, "화면");
  });
  EXPECT_FALSE(base::blocking(executor_, [&] { return prompts_->part(id_).trustAnswer.has_value(); }));
}

// An agent that ends at the trust dialog: a delegated session's failed agent is started
// once more in the same folder; every other end there is the session's exit reason, and an
// end past the dialog is left to the usual exit.
struct TrustExitCase {
  const char* name;
  bool delegated;
  int code;
  bool ready;          // the status line came first: past the trust step
  bool relaunchedOnce;
  std::optional<std::string> reason;
  const char* logged;
};

class TrustExit : public SessionPromptsTest, public ::testing::WithParamInterface<TrustExitCase> {
 protected:
  // The stand-in ends with the exit code in $HOME/exit-code at the first key it reads.
  void SetUp() override {
    SessionPromptsTest::SetUp();
    std::string script = kScreenAgent;
    const std::string last = "exec cat > \"$HOME/keys\"\n";
    script.replace(script.find(last), last.size(),
                   "dd bs=1 count=1 of=\"$HOME/keys\" 2>/dev/null\nexit \"$(cat \"$HOME/exit-code\")\"\n");
    std::ofstream(claude_, std::ios::trunc) << script;
  }

  // Notes the dialog (as the watch does) and makes the agent end; true when the process
  // that ended was replaced by a running one.
  bool endAgent() {
    const std::shared_ptr<SessionTerminal> ending = base::blocking(executor_, [&] {
      prompts_->part(id_).trustSeen = !host()->core().status();
      return host()->terminal();
    });
    ending->send("x");
    bool replaced = false;
    EXPECT_TRUE(waitFor([&] {
      const auto phase = host()->core().state().phase.value;
      replaced = host()->terminal() != ending && host()->terminal() && host()->terminal()->running() &&
                 !host()->terminalScreen().isEmpty();
      return replaced || std::holds_alternative<core::SessionState::Phase::Exited>(phase);
    })) << log();
    return replaced;
  }
};

TEST_P(TrustExit, IsRelaunchedOnceOrRecorded) {
  const TrustExitCase& c = GetParam();
  std::ofstream(home_ / "exit-code") << c.code;
  start("08-interactive/01-trust-dialog", c.ready,
        c.delegated ? Delegated::Yes : Delegated::No);
  EXPECT_EQ(endAgent(), c.relaunchedOnce);
  if (c.relaunchedOnce) {
    // The second end at the dialog is final.
    EXPECT_FALSE(endAgent());
    EXPECT_NE(log().find("맡긴 세션이 폴더 신뢰 단계에서 끝나 같은 폴더로 한 번 새로 띄워요"),
              std::string::npos);
  }
  EXPECT_EQ(base::blocking(executor_, [&] { return prompts_->exitReason(host()->id); }), c.reason);
  EXPECT_NE(log().find(c.logged), std::string::npos) << log();
  // What the clients are told: the exit reason rides on the session detail.
  const wire::WireSessionDetail detail =
      base::blocking(executor_, [&] { return screenDetail(*host(), now(), {prompts_->terminalCard(id_), prompts_->exitReason(id_), prompts_->trustStuck(id_)}); });
  EXPECT_EQ(detail.exitReason, c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    SessionPromptsTest, TrustExit,
    ::testing::Values(
        TrustExitCase{"DelegatedFailed", true, 3, false, true, "folderTrust",
                      "맡긴 세션의 claude가 끝났어요"},
        TrustExitCase{"DelegatedCleanExit", true, 0, false, false, "folderTrust",
                      "코드 0, 단계: 폴더 신뢰 창)"},
        TrustExitCase{"OwnFailed", false, 3, false, false, "folderTrust",
                      "claude가 끝났어요 ("},
        TrustExitCase{"PastTheDialog", true, 3, true, false, std::nullopt, "단계: 쉬는 중)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
