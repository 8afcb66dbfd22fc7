/*
 * Runs the controls over scripted sessions on a hand-moved clock and compares the bytes typed, the
 * held, queued and sent texts, and the replies to the client. The tests build on a fixture that
 * feeds the controls from its own maps: a test changes a screen, card or permission there, calls
 * the controls, then lets time pass so the typing tasks can run. Nothing ticks by itself, so a
 * held or queued text moves on only when the test makes the flush call. Checks on typed bytes need
 * a run first, because typing goes through tasks on the executor.
 */
#include "node/kit/controls/controls_test_support.h"

#include <gtest/gtest.h>

#include <map>

#include "base/async/manual_executor.h"
#include "node/core/transcript/transcript_parser.h"

namespace varnel::kit {
namespace VARNEL_UNITY_ID {

using namespace std::chrono_literals;
using Kind = core::SessionSwitches::Kind;

using controls_test::idleScreen;
using controls_test::rule;

// The agent's permission question as rows of text: a rule, the command, numbered choices and no
// input box. With this screen up the controls hold a text instead of typing it, unless a switch is
// under way, which is then named as the reason to wait.
core::TerminalScreen permissionScreen() {
  return core::TerminalScreen(std::vector<std::string>{
      "● Running", rule(), " Bash command", "   ls -la", "   List files",
      " Do you want to proceed?", " ❯ 1. Yes", "   2. No", " esc to cancel"});
}

using controls_test::KeyRecorder;

// Everything a test needs for one node. The order of the members matters: the executor takes the
// clock and the marks take the executor, so each must come after what it uses, and the controls
// come last so that they are destroyed first. The callbacks capture `this`, so a fixture must stay
// where it was built and not be copied or moved.
struct ControlsFixture {
  base::ManualClock clock;
  base::ManualExecutor executor{clock};
  PublishSchedule marks{executor};
  std::vector<std::string> logged;
  std::map<base::Uuid, std::unique_ptr<SessionHost>> hosts;
  std::map<base::Uuid, core::WorkspaceSession> entries;
  std::vector<std::pair<base::Uuid, wire::ServerMessage>> replies;
  // What a stored choice hands to its `done`: empty means the save was written, a text means it
  // failed with that text.
  std::optional<std::string> saveError;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> chosen;
  // One recorder serves every host that addHost makes, so keys typed into different sessions end
  // up in the same byte string.
  std::shared_ptr<KeyRecorder> keys = std::make_shared<KeyRecorder>();
  std::vector<std::string> cardsShown;
  // The prompt watch's part that the controls read, as the prompts keep it.
  std::map<base::Uuid, core::TerminalPromptWatch> watches;
  base::Uuid sessionID = base::Uuid::random();
  base::Uuid clientID = base::Uuid::random();
  // This is the owning pointer. The controls hold the prompts only weakly, so without this member
  // they would act as if no card could be shown or asked for.
  std::shared_ptr<ControlPrompts> prompts = scriptedPrompts();
  std::shared_ptr<SessionControls> controls;

  // Only the services these tests need are filled in. The task folder, the turn start and the note
  // of a sent text keep their empty defaults, and a title is simply the value itself.
  ControlsFixture() {
    controls = SessionControls::create(SessionControls::Services{
        .executor = executor,
        .log = platform::LogLines{[this](platform::LogLevel, const std::string& line) {
          logged.push_back(line);
        }},
        .marks = marks,
        .sessions = scriptedSessions(),
        .reply = [this](const base::Uuid& client,
                        wire::ServerMessage message) { replies.emplace_back(client, message); },
        .title = [](SessionControls::Kind, const std::string& value) { return value; }});
    controls->usePrompts(prompts);
    // Hosting the session after the controls exist works because they look sessions up by id
    // through the callbacks at the time of each call.
    addHost(sessionID);
  }

  std::shared_ptr<ControlSessions> scriptedSessions() {
    auto sessions = std::make_shared<controls_test::ScriptedSessions>();
    // Answers null for an unknown id. The map is read on each call, so hosts that a test adds
    // later are found too.
    sessions->find = [this](const base::Uuid& id) -> SessionHost* {
      auto found = hosts.find(id);
      return found == hosts.end() ? nullptr : found->second.get();
    };
    sessions->ids = [this] {
      std::vector<base::Uuid> ids;
      // The ids come in the order of the map's keys, not in the order the hosts were added, and
      // the keys are random, so a test must not count on which session comes first.
      for (const auto& [id, host] : hosts) ids.push_back(id);
      return ids;
    };
    sessions->listed = [this](const base::Uuid& id) -> std::optional<core::WorkspaceSession> {
      auto found = entries.find(id);
      if (found == entries.end()) return std::nullopt;
      return found->second;
    };
    sessions->store = [this](const base::Uuid&, std::optional<std::string> model,
                             std::optional<std::string> effort, ControlChoiceSaved done) {
      chosen.emplace_back(model, effort);
      // The write finishes later, as the real one on the pool does.
      executor.post([this, done] {
        // The error is read when this posted task runs, not when the choice is made, so a test may
        // still set it between the two.
        if (done) done(saveError);
      });
    };
    return sessions;
  }
  std::shared_ptr<ControlPrompts> scriptedPrompts() {
    auto prompts = std::make_shared<controls_test::ScriptedPrompts>();
    // Makes a new card and notes the request on every call, even when a card is already up. That
    // is why the length of `cardsShown` counts how often the controls asked, not how many cards
    // are visible.
    prompts->show = [this](const core::TerminalPrompt& prompt, const base::Uuid& id, base::Date at) {
      cardsShown.push_back(prompt.signature());
      watches[id].card = core::TerminalCard{base::Uuid::random(), prompt, at};
    };
    prompts->shown = [this](const base::Uuid& id) { return watches[id].card.has_value(); };
    // The end of the quiet time is exclusive: with `quietUntil` at now plus 1 s, the answer is yes
    // until just before that moment and no exactly at it.
    prompts->pressed = [this](const base::Uuid& id, base::Date at) {
      return watches[id].quietUntil && at < *watches[id].quietUntil;
    };
    return prompts;
  }

  // Hosts one more session on the idle screen. With `ready` false the process has started but no
  // status line has come, which is the state of an agent still starting; a test makes it ready
  // later by applying one itself.
  SessionHost& addHost(const base::Uuid& id, bool ready = true) {
    auto host = std::make_unique<SessionHost>(id, executor);
    host->setStandIn(SessionHost::StandIn{idleScreen(), keys});
    host->processStarted(now());
    if (ready) host->apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
    // The entry has no `openedBy`, so the session is not a delegated one. Tests that need a
    // delegated session set that field afterwards.
    entries.emplace(id, core::WorkspaceSession(id, base::Uuid::random(), std::nullopt, false));
    // Taken before the pointer moves into the map. The host itself stays where it is on the heap,
    // so the reference remains good for as long as the map keeps that host.
    SessionHost& out = *host;
    hosts[id] = std::move(host);
    return out;
  }
  SessionHost& host() { return *hosts.at(sessionID); }
  void show(const core::TerminalScreen& screen) { host().showOnStandIn(screen); }
  base::Date now() const {
    return clock.wallDate();
  }
  // Runs what is ready, then moves time in steps of 10 ms, so that a task which starts a new pause
  // midway gets its wake-up at about the right time. A total that is no multiple of 10 ms is
  // rounded up: 15 ms runs for 20 ms.
  void run(std::chrono::milliseconds total) {
    executor.runReady();
    for (std::chrono::milliseconds t{0}; t < total; t += 10ms) executor.advance(10ms);
  }
  ControlRequester owner() const { return ControlRequester{clientID, std::nullopt}; }
  // A guest has the same client id as the owner here, so the sender alone tells the two apart.
  ControlRequester guest(const std::string& account) const {
    return ControlRequester{clientID, InputSender{account, "Mina"}};
  }
  // Collects the error texts from all replies since the fixture was made. Nothing clears them, so
  // a test that sends several times must expect the sum.
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& [client, message] : replies)
      if (const auto* error = message.as<wire::ServerMessage::Error>()) out.push_back(error->message);
    return out;
  }
  std::vector<std::string> noticeCodes() const {
    std::vector<std::string> out;
    // A notice without a text still adds an empty string, so the length of the result equals the
    // number of notices.
    for (const auto& [client, message] : replies)
      if (const auto* notice = message.as<wire::ServerMessage::Notice>())
        out.push_back(notice->text ? std::string(notice->text->code()) : "");
    return out;
  }
  // The transcript shows the user's message.
  void transcriptShows(const std::string& text) {
    std::vector<core::ChatLog::Line> lines;
    // The text is put into the JSON as it is, without escaping, so it must not contain quotes,
    // backslashes or line breaks. The random uuid makes each call a message of its own.
    const std::string json = R"({"type":"user","message":{"role":"user","content":")" + text +
                             R"("},"uuid":")" + base::Uuid::random().text() +
                             R"(","timestamp":"2026-12-16T20:41:53.536Z"})";
    lines.push_back(core::ChatLog::Line{core::TranscriptParser::parseLine(json),
                                        static_cast<std::int64_t>(json.size()), true});
    host().read(std::nullopt, std::move(lines), std::nullopt, now());
  }
};

// The bytes of a bracketed paste around the text. The Enter that submits it is a separate "\r",
// which the tests append where they expect it.
const std::string kPasteHello = "\x1b[200~hello\x1b[201~";

// A text for an agent that cannot take input yet has four possible fates. It is queued for a
// starting delegated session unless a guest sent it, held for a starting session when the owner
// sent it, refused with a message when a client can be told, and dropped when there is no client.
TEST(SessionControls, ATextForAnUnreadySessionIsQueuedHeldRefusedOrDropped) {
  enum class Agent { Starting, Exited, FailedToStart };
  struct Case {
    const char* name;
    bool delegated;
    std::optional<bool> guest;  // none: no client
    Agent agent;
    std::vector<std::string> errors;
    std::size_t queued;
    std::size_t held;
  };
  const std::string notReady = SessionControls::kNotReady;
  for (const Case& c : std::vector<Case>{
           {"no client, not delegated: dropped", false, std::nullopt, Agent::Starting, {}, 0, 0},
           {"no client, delegated: queued", true, std::nullopt, Agent::Starting, {}, 1, 0},
           {"owner, delegated: queued silently", true, false, Agent::Starting, {}, 1, 0},
           {"owner, not delegated, starting: held", false, false, Agent::Starting, {}, 0, 1},
           {"owner, not delegated, ended: refused", false, false, Agent::Exited, {notReady}, 0, 0},
           {"owner, not delegated, failed to start: refused", false, false, Agent::FailedToStart,
            {notReady}, 0, 0},
           // An ended agent takes nothing along into a later restart, delegated or not.
           {"owner, delegated, ended: refused", true, false, Agent::Exited, {notReady}, 0, 0},
           {"owner, delegated, failed to start: refused", true, false, Agent::FailedToStart, {notReady}, 0, 0},
           {"no client, delegated, ended: dropped", true, std::nullopt, Agent::Exited, {}, 0, 0},
           {"guest, delegated: refused", true, true, Agent::Starting, {notReady}, 0, 0},
           {"guest, starting: refused", false, true, Agent::Starting, {notReady}, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    ControlsFixture f;
    const base::Uuid id = base::Uuid::random();
    SessionHost& host = f.addHost(id, false);
    if (c.agent == Agent::Exited) host.apply(core::SessionSignal::ProcessExited{}, f.now());
    if (c.agent == Agent::FailedToStart) host.failLaunch("no agent program");
    if (c.delegated)
      f.entries.at(id).openedBy = core::SessionOrigin{};
    std::optional<ControlRequester> from;
    // Three cases in one optional: none sends without a client, false sends as the owner, true as
    // a share guest.
    if (c.guest) from = *c.guest ? f.guest("mina@x") : f.owner();
    f.controls->send("hello", id, from);
    // Gives any delayed typing time to show up; without it the check for no bytes would pass
    // before a wrong keystroke could arrive.
    f.run(1s);
    EXPECT_EQ(f.errors(), c.errors);
    EXPECT_EQ(host.input().queued().size(), c.queued);
    EXPECT_EQ(host.input().held().size(), c.held);
    EXPECT_EQ(f.keys->bytes, "");
  }
}

// A text sent right after a session was started (a resume, a takeover) waits while its agent
// comes up, and is typed on the first tick after the agent is ready, once.
TEST(SessionControls, ATextHeldWhileTheAgentStartsIsTypedOnceItIsReady) {
  ControlsFixture f;
  const base::Uuid id = base::Uuid::random();
  SessionHost& host = f.addHost(id, false);
  f.controls->send("hello", id, f.owner());
  ASSERT_EQ(host.input().held().size(), 1u);
  for (int tick = 0; tick < 3; ++tick) {
    f.controls->flushHeldChat(id, f.now());
    f.run(1s);
  }
  EXPECT_EQ(host.input().held().size(), 1u) << "not ready yet";
  EXPECT_EQ(f.keys->bytes, "");
  host.apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
  f.controls->flushHeldChat(id, f.now());
  f.run(1s);
  // A second flush after the text went out: the expected bytes hold the paste once, so this
  // catches a text that is typed but left in the held list.
  f.controls->flushHeldChat(id, f.now());
  f.run(1s);
  EXPECT_TRUE(host.input().held().empty());
  EXPECT_EQ(f.keys->bytes, kPasteHello + "\r");
  EXPECT_TRUE(f.errors().empty());
}

TEST(SessionControls, QueuedTextsGoInOrderOnceTheDelegatedSessionIsReady) {
  ControlsFixture f;
  const base::Uuid id = base::Uuid::random();
  SessionHost& host = f.addHost(id, false);
  f.entries.at(id).openedBy = core::SessionOrigin{};
  f.controls->send("one", id, std::nullopt);
  f.controls->send("two", id, std::nullopt);
  f.controls->deliverQueuedInputs();
  EXPECT_EQ(host.input().queued().size(), 2u) << "not ready yet";
  host.apply(core::StatusLineInfo{.modelID = "claude-sonnet-4-5"});
  // One call sends the whole queue, unlike held texts, which go one per flush. The bytes must show
  // each paste closed and followed by its own Enter before the next begins.
  f.controls->deliverQueuedInputs();
  f.run(2s);
  EXPECT_TRUE(host.input().queued().empty());
  EXPECT_EQ(f.keys->bytes, "\x1b[200~one\x1b[201~\r\x1b[200~two\x1b[201~\r");
}

// A switch command with a value becomes a pending switch and its text is not typed, whatever the
// case of its letters: "/MODEL opus" leaves "opus" pending. Without a value the client gets a
// hint. An unknown value or extra words make it ordinary text for the agent, so "/model opus now"
// is typed and no switch is pending.
TEST(SessionControls, TypedSwitchCommandsAndHints) {
  struct Case {
    const char* text;
    std::vector<std::string> errors;
    bool typed;
    std::optional<std::string> pendingModel;
  };
  for (const Case& c : std::vector<Case>{
           {"/model", {SessionControls::kPickModel}, false, std::nullopt},
           {"/effort", {SessionControls::kPickEffort}, false, std::nullopt},
           {"/MODEL opus", {}, false, "opus"},
           {"/effort bogus", {}, true, std::nullopt},
           {"/model opus now", {}, true, std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    ControlsFixture f;
    f.host().input().promptTyped(f.now());  // keeps the switch from being typed at once
    f.controls->send(c.text, f.sessionID, f.owner());
    f.run(1s);
    EXPECT_EQ(f.errors(), c.errors);
    EXPECT_EQ(f.keys->bytes.find(c.text) != std::string::npos, c.typed);
    EXPECT_EQ(f.host().switches().value(Kind::Model), c.pendingModel);
    EXPECT_TRUE(f.host().input().sent().isEmpty()) << "slash commands are never tracked";
  }
}

TEST(SessionControls, DeliveryWatchPressesEnterOnceThenShowsTheTextAsFailed) {
  ControlsFixture f;
  f.controls->send("hello", f.sessionID, f.owner());
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, kPasteHello + "\r");
  ASSERT_EQ(f.host().input().sent().items().size(), 1u);
  const std::string itemID = f.host().input().sent().items()[0].id;
  EXPECT_TRUE(itemID.starts_with("sent-"));
  // The text stays in the box: one more Enter at 3 s, nothing more before 14.5 s.
  f.show(idleScreen("hello"));
  // One second has already passed, so this ends 3.5 s after the send, just beyond the extra Enter
  // at 3 s.
  f.run(2500ms);
  EXPECT_EQ(f.keys->bytes, kPasteHello + "\r\r");
  f.run(10900ms);  // 14.4 s
  EXPECT_FALSE(f.host().input().sent().items()[0].failed);
  // Now at 15.4 s: past the failure at 14.5 s but before the watch settles at 15.5 s.
  f.run(1000ms);
  EXPECT_TRUE(f.host().input().sent().items()[0].failed) << "failed at 14.5 s";
  // Ends at 17.4 s, after the watch has settled, to show that settling neither removes the failed
  // text nor presses Enter again.
  f.run(2000ms);
  ASSERT_EQ(f.host().input().sent().items().size(), 1u) << "a failed text is kept, never dropped";
  EXPECT_EQ(f.keys->bytes, kPasteHello + "\r\r");

  // Sent again while it still sits in the box: only Enter, and the same item.
  f.controls->send("hello", f.sessionID, f.owner());
  f.run(100ms);
  EXPECT_EQ(f.keys->bytes, kPasteHello + "\r\r\r");
  ASSERT_EQ(f.host().input().sent().items().size(), 1u);
  EXPECT_EQ(f.host().input().sent().items()[0].id, itemID);
  EXPECT_FALSE(f.host().input().sent().items()[0].failed);
  // Now it left the box but never reached the transcript: retyped after clearing the
  // leftover the model reports... here none, so typed plainly.
  f.host().input().markSendFailed(itemID);
  // With the box empty, Enter alone would submit nothing, so the full paste is expected this time.
  // The sent list must still have one item, not a second one for the same words.
  f.show(idleScreen());
  f.controls->send("hello", f.sessionID, f.owner());
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, kPasteHello + "\r\r\r" + kPasteHello + "\r");
  EXPECT_EQ(f.host().input().sent().items().size(), 1u);
}

TEST(SessionControls, ATextTheTranscriptNeverConfirmsIsShownAsFailedNotDropped) {
  // The box empties (the agent took the keys) but the transcript never shows the text.
  ControlsFixture f;
  f.controls->send("hello", f.sessionID, f.owner());
  // Runs past the settling at 15.5 s, so the failed item is checked after the watch has done its
  // last step.
  f.run(16s);
  ASSERT_EQ(f.host().input().sent().items().size(), 1u);
  EXPECT_TRUE(f.host().input().sent().items()[0].failed);
  ASSERT_EQ(f.host().input().sent().pending().size(), 1u);
  EXPECT_TRUE(f.host().input().sent().pending()[0].failed);
}

TEST(SessionControls, ATextTheTranscriptShowsLeavesTheSentList) {
  ControlsFixture f;
  f.controls->send("hello", f.sessionID, f.owner());
  f.run(1s);
  f.transcriptShows("hello");
  // Together with the first second this covers the whole watch, so a text wrongly marked as failed
  // at 14.5 s would be noticed.
  f.run(15s);
  EXPECT_TRUE(f.host().input().sent().isEmpty());
}

TEST(SessionControls, TextsAreHeldBehindAPromptAndTypedOnePerTickInOrder) {
  ControlsFixture f;
  f.show(permissionScreen());
  for (const char* text : {"one", "two", "three"}) f.controls->send(text, f.sessionID, f.owner());
  ASSERT_EQ(f.host().input().held().size(), 3u);
  for (const auto& held : f.host().input().held()) EXPECT_TRUE(held.id.starts_with("held-"));
  const std::string firstID = f.host().input().held()[0].id;
  f.controls->flushHeldChat(f.sessionID, f.now());
  EXPECT_EQ(f.host().input().held().size(), 3u) << "the prompt is still open";

  f.show(idleScreen());
  f.watches[f.sessionID].card.reset();  // the watch takes the card down with its prompt
  // The screen is idle again, yet this text may not be typed at once: it would overtake the three
  // that were sent before it.
  f.controls->send("four", f.sessionID, f.owner());
  EXPECT_EQ(f.host().input().held().size(), 4u) << "held behind the ones still held";
  f.controls->flushHeldChat(f.sessionID, f.now());
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, "\x1b[200~one\x1b[201~\r");
  ASSERT_NE(f.host().input().sent().waiting(firstID), nullptr) << "sent under its held id";
  // One text goes per flush, so three rounds empty the list of "two", "three" and "four". The
  // second between them lets each text be typed before the next flush.
  for (int tick = 0; tick < 3; ++tick) {
    f.controls->flushHeldChat(f.sessionID, f.now());
    f.run(1s);
  }
  EXPECT_EQ(f.keys->bytes,
            "\x1b[200~one\x1b[201~\r\x1b[200~two\x1b[201~\r\x1b[200~three\x1b[201~\r"
            "\x1b[200~four\x1b[201~\r");
  EXPECT_TRUE(f.host().input().held().empty());
}

// Whether the card shows already or comes back is the prompt watch's (SessionPromptsTest's
// HeldTextCards); the controls ask for it for each text held behind the prompt.
TEST(SessionControls, AHeldTextAsksForThePromptsCardUnlessAHookCardAsks) {
  ControlsFixture f;
  f.show(permissionScreen());
  f.controls->send("one", f.sessionID, f.owner());
  f.controls->send("two", f.sessionID, f.owner());
  f.watches[f.sessionID].card.reset();
  f.controls->send("three", f.sessionID, f.owner());
  EXPECT_EQ(f.cardsShown.size(), 3u);
  // A hook's card asks the same question: no second card.
  f.watches[f.sessionID].card.reset();
  auto request = core::HookEnvelope::decode(
      R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls -la"}})");
  ASSERT_TRUE(request.isOk());
  f.host().addPermission(*core::PendingPermission::create(base::Uuid::random(), request.value()));
  // The text is held like the others, but the count of card requests stays at three because the
  // hook's card already asks the user.
  f.controls->send("four", f.sessionID, f.owner());
  EXPECT_EQ(f.cardsShown.size(), 3u);
  EXPECT_EQ(f.host().input().held().size(), 4u);
}

TEST(SessionControls, ATextSentWhileAHookCardIsPendingIsHeldBeforeThePromptIsDrawn) {
  ControlsFixture f;  // the idle screen: the agent has not drawn its prompt yet
  auto request = core::HookEnvelope::decode(
      R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})");
  ASSERT_TRUE(request.isOk());
  const base::Uuid cardID = base::Uuid::random();
  f.host().addPermission(*core::PendingPermission::create(cardID, request.value()));
  f.controls->send("later", f.sessionID, f.owner());
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, "");
  ASSERT_EQ(f.host().input().held().size(), 1u);
  f.controls->flushHeldChat(f.sessionID, f.now());
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, "") << "the card is still open";
  // Taking the card away is the only change here; the screen was idle all along. So it was the
  // pending permission that held the text back.
  f.host().removePermission(cardID);
  f.controls->flushHeldChat(f.sessionID, f.now());
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, "\x1b[200~later\x1b[201~\r");
}

// Sets up several reasons at once to check which one is reported. Each step adds or removes one
// condition, and the answer must be the reason that is tested first, so the order of the steps
// matters.
TEST(SessionControls, HeldInputWaitsForEveryReason) {
  ControlsFixture f;
  SessionHost& host = f.host();
  EXPECT_EQ(f.controls->inputWait(host, f.now()), std::nullopt);
  host.requestSwitch(Kind::Model, "opus", std::nullopt);
  host.markSwitchSent(Kind::Model, f.now().secondsSince1970());
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::Switching);
  // The switch is still marked as sent, so both reasons apply and the card must win.
  f.controls->part(host.id).switchPrompt.card = SwitchCard{};
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::Card);
  f.controls->part(host.id).switchPrompt.card.reset();
  host.dropSwitch(Kind::Model);
  // A switch dialog is the switch watch's: held input waits for it as a switch, not a prompt.
  f.show(permissionScreen());
  host.requestSwitch(Kind::Model, "opus", std::nullopt);
  host.markSwitchSent(Kind::Model, f.now().secondsSince1970());
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::Switching);
  host.dropSwitch(Kind::Model);
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::Prompt);
  // The prompt is still on the screen, and its card is reported before it.
  f.watches[host.id].card = core::TerminalCard{};
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::Card);
  f.watches[host.id].card.reset();
  // Keys just pressed for a card: the idle screen may be the one before they took effect.
  f.show(idleScreen());
  f.watches[host.id].quietUntil = f.now().adding(1);
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::Quiet);
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.controls->inputWait(host, f.now()), std::nullopt);
  f.show(permissionScreen());
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::Prompt);
  f.show(core::TerminalScreen(std::vector<std::string>{"● working"}));
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::NoInputBox);
  // The screen still has no input box, but a session that cannot take keys is reported as not
  // ready before anything else is looked at.
  host.dropStandInKeys();
  EXPECT_EQ(f.controls->inputWait(host, f.now()), InputWait::NotReady);
}

TEST(SessionControls, AGuestCancelsOnlyItsOwnHeldTexts) {
  ControlsFixture f;
  f.show(permissionScreen());
  // The account is written in mixed case here and in lower case when cancelling, since the same
  // guest must be recognised either way.
  f.controls->send("by Mina", f.sessionID, f.guest("Mina@Example.com"));
  f.controls->send("by owner", f.sessionID, f.owner());
  const std::string mina = f.host().input().held()[0].id;
  const std::string owners = f.host().input().held()[1].id;
  f.controls->cancelHeld(owners, f.sessionID, f.guest("mina@example.com"));
  EXPECT_EQ(f.errors(), std::vector<std::string>{SessionControls::kGuestMayNot});
  f.controls->cancelHeld(mina, f.sessionID, f.guest("mina@example.com"));
  // An id that is no longer held, or never was, is ignored: no error reaches the client and the
  // other held text stays.
  f.controls->cancelHeld("held-unknown", f.sessionID, f.owner());
  ASSERT_EQ(f.host().input().held().size(), 1u);
  f.controls->cancelHeld(owners, f.sessionID, f.owner());
  EXPECT_TRUE(f.host().input().held().empty());
  EXPECT_EQ(f.errors().size(), 1u);
}

// The draft is quoted up to 40 characters of its first line that is not blank, with "…" when
// anything was left out: 41 letters give 40 and the mark, "ab\ncd" gives "ab…", and so does
// "\nab". A prompt or an unreadable box gives the prompt text instead, and an empty box no
// refusal.
TEST(SendNowRefusal, QuotesTheDraftsFirstLine) {
  const std::string forty(40, 'a');
  struct Case {
    const char* name;
    bool prompt;
    std::optional<std::string> draft;
    std::optional<std::string> quoted;  // none: no refusal; "": the prompt text
  };
  for (const Case& c : std::vector<Case>{
           {"prompt", true, "", ""},
           {"no box", false, std::nullopt, ""},
           {"empty box", false, std::string(), std::nullopt},
           {"forty", false, forty, forty},
           {"forty-one", false, forty + "b", forty + "…"},
           {"two lines", false, "ab\ncd", "ab…"},
           {"leading blank line", false, "\nab", "ab…"},
       }) {
    SCOPED_TRACE(c.name);
    const auto refusal = SendNowRefusal::make(c.prompt, c.draft);
    if (!c.quoted) {
      EXPECT_FALSE(refusal);
      continue;
    }
    ASSERT_TRUE(refusal);
    if (c.quoted->empty()) {
      EXPECT_EQ(refusal->message(),
                "터미널에 확인 창이 떠 있어 지금 보내지 못했어요. 터미널에서 창에 먼저 답해 "
                "주세요.");
    } else {
      EXPECT_EQ(refusal->message(), "터미널 입력창에 쓰던 글 \"" + *c.quoted +
                                        "\"이 있어 지금 보내지 못했어요. 터미널에서 그 글을 "
                                        "보내거나 지운 뒤 다시 눌러 주세요.");
    }
  }
  // Characters are what a person sees: 41 Hangul syllables are cut after 40.
  std::string hangul;
  for (int i = 0; i < 41; ++i) hangul += "가";
  const auto refusal = SendNowRefusal::make(false, hangul);
  ASSERT_TRUE(refusal);
  // Each of these syllables takes three bytes in UTF-8, so 40 of them are the first 120 bytes. The
  // closing quote in the searched text makes sure that nothing follows the mark.
  EXPECT_NE(refusal->message().find(hangul.substr(0, 40 * 3) + "…\""), std::string::npos);
}

// A working session whose agent holds a queued input.
void makeWorkingWithQueue(ControlsFixture& f) {
  // The submitted prompt is what puts the session to work; the transcript line below then adds the
  // queued input. Send-now needs both, as the idle session in the test shows.
  auto prompt = core::HookEnvelope::decode(
      R"({"hook_event_name":"UserPromptSubmit","session_id":"s","prompt":"go"})");
  ASSERT_TRUE(prompt.isOk());
  f.host().apply(prompt.value(), f.now());
  const std::string json = R"({"type":"queue-operation","operation":"enqueue","timestamp":)"
                           R"("2026-12-16T20:42:49.035Z","content":"also this"})";
  std::vector<core::ChatLog::Line> lines{core::ChatLog::Line{
      core::TranscriptParser::parseLine(json), static_cast<std::int64_t>(json.size()), true}};
  f.host().read(std::nullopt, std::move(lines), std::nullopt, f.now());
}

TEST(SessionControls, SendNowPressesItsKeysAndIsLockedOutForEightSeconds) {
  ControlsFixture f;
  SessionHost& host = f.host();
  EXPECT_FALSE(f.controls->canSendNow(host, f.now())) << "idle, nothing queued";
  f.controls->sendNow(f.sessionID, f.owner());
  EXPECT_TRUE(f.errors().empty()) << "an inapplicable send-now gets no message";

  makeWorkingWithQueue(f);
  ASSERT_TRUE(f.controls->canSendNow(host, f.now()));
  // A draft in the box must stop send-now: the client gets the refusal, and no press time is
  // stored, so the lockout does not start and the next try can go ahead at once.
  f.show(idleScreen("draft text"));
  f.controls->sendNow(f.sessionID, f.owner());
  ASSERT_EQ(f.errors().size(), 1u);
  EXPECT_FALSE(host.input().sendNowAt()) << "a refusal changes nothing";
  f.show(idleScreen());
  f.controls->sendNow(f.sessionID, f.owner());
  f.run(1s);
  EXPECT_EQ(f.keys->bytes, "\x18\x13");
  // One second has passed since the press, so this reaches 7.9 s. The last 100 ms then land
  // exactly on 8 s, where pressing is allowed again.
  f.run(6900ms);
  EXPECT_FALSE(f.controls->canSendNow(host, f.now())) << "7.9 s after the press";
  f.run(100ms);
  EXPECT_TRUE(f.controls->canSendNow(host, f.now())) << "8 s after the press";
}

}  // namespace VARNEL_UNITY_ID
}  // namespace varnel::kit
