#pragma once
// SessionControls: what a user does to a running agent session through its terminal,
// and what the node does around it: a user's text is typed into the agent's input box
// (held while a prompt is open, the agent is still starting or a launch is replacing it,
// queued for a delegated session that is not ready, retried when it did not arrive) and watched until the transcript shows it; send-now makes the
// agent read its queued input; model and effort switches are typed as the agent's own
// commands when it is idle and settled by its status line, with the dialogs the agent may
// show on the way; the published suggestion, task list and turn activity are worked out
// here, and turns the agent never reported as finished are ended.
//
//   auto controls = SessionControls::create(services);
//   controls->send("fix the test", sessionID, requester);   // typed, held or refused
//   controls->tickRows(now);                                  // the tick's rows, in order
//
// Every text and key goes through the session's InputPipeline, in order behind earlier
// typing. Delayed steps (the delivery watch, delayed typing after a switch command, the
// redraw nudge, send-now's lockout) are tasks on the executor that hold the controls
// weakly and look the session up again after every pause; their pauses run on the
// executor's clock (ManualClock in tests).
//
// Thread safety: affine to the executor in its services (the node actor): use only there.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/executor.h"
#include "base/async/task.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/core/launch/session_switches.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/session/status_line.h"
#include "node/core/agent/task_list.h"
#include "node/core/workspace/workspace_list.h"
#include "platform/instance/log_lines.h"
#include "node/kit/controls/switch_prompt_watch.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_host.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/message/server_message.h"
#include "node/wire/session/wire_activity.h"
#include "node/wire/session/wire_session_detail.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::kit {

// Who asked: the client (answers go only to it) and, for a share guest, the guest.
struct ControlRequester {
  base::Uuid client;
  std::optional<InputSender> guest;
};

// Why held input must wait, in the order the reasons are tested.
enum class InputWait { NotReady, Card, Switching, Prompt, NoInputBox, Quiet };

// Why send-now was not pressed, with the text for the client.
struct SendNowRefusal {
  enum class Kind { Prompt, Draft };
  Kind kind = Kind::Prompt;
  std::string draft;
  // A prompt on the terminal, or no input box to read (draft none): Prompt; a non-empty
  // draft: Draft; an empty box: nothing.
  static std::optional<SendNowRefusal> make(bool prompt, const std::optional<std::string>& draft);
  std::string message() const;
};

// Stores a model or effort choice: gets the save's error text, or nothing when it was written.
using ControlChoiceSaved = SessionHub::Saved;

// The hosted sessions as the controls reach them.
class ControlSessions {
 public:
  virtual ~ControlSessions() = default;
  // The hosted session, or null.
  virtual SessionHost* host(const base::Uuid& sessionID) = 0;
  // Every hosted session's id, in the hub's order.
  virtual std::vector<base::Uuid> sessionIDs() const = 0;
  // The session's entry in the workspace list.
  virtual std::optional<core::WorkspaceSession> entry(const base::Uuid& sessionID) const = 0;
  // Makes the session's transcript poll fast (a text was just typed).
  virtual void quickenTranscriptWatch(const base::Uuid& sessionID) = 0;
  // Stores a model or effort choice in the session's entry and saves the list; `done`
  // gets the save's error text, or nothing when it was written.
  virtual void choose(const base::Uuid& sessionID, std::optional<std::string> model,
                      std::optional<std::string> effort, ControlChoiceSaved done) = 0;
};

// The hub as the controls reach it, held weakly: once it is gone nothing is hosted, and a
// choice is not stored (its `done` is not called).
class HubForControls final : public ControlSessions {
 public:
  explicit HubForControls(std::weak_ptr<SessionHub> hub) : hub_(std::move(hub)) {}
  SessionHost* host(const base::Uuid& sessionID) override;
  std::vector<base::Uuid> sessionIDs() const override;
  std::optional<core::WorkspaceSession> entry(const base::Uuid& sessionID) const override;
  void quickenTranscriptWatch(const base::Uuid& sessionID) override;
  void choose(const base::Uuid& sessionID, std::optional<std::string> model,
              std::optional<std::string> effort, ControlChoiceSaved done) override;

 private:
  std::weak_ptr<SessionHub> hub_;
};

// The terminal prompt watch as the controls reach it (the prompts'): a text is held behind
// the prompt (its card is shown unless it shows already or an answer to it is on its way);
// whether the session shows a card of a prompt on its terminal; whether keys were just
// pressed for one. Each default shows nothing and answers no.
class ControlPrompts {
 public:
  virtual ~ControlPrompts() = default;
  virtual void cardForHeldText(const core::TerminalPrompt&, const base::Uuid&, base::Date) {}
  virtual bool terminalCardShown(const base::Uuid&) const { return false; }
  virtual bool keysJustPressed(const base::Uuid&, base::Date) const { return false; }
};

// What the controls reach of areas their folder does not include, or that are made after
// them (the node's adapter, dispatch/'s `AroundForControls`): a reply to a connected client,
// the title the catalogue gives a model or effort value, when a session's turn started (the
// hook desk's word), and the note of a text that went into a session.
class ControlsAround {
 public:
  virtual ~ControlsAround() = default;
  virtual void reply(const base::Uuid& client, wire::ServerMessage message) = 0;
  virtual std::string title(core::SessionSwitches::Kind kind, const std::string& value) = 0;
  virtual std::optional<base::Date> turnStartedAt(const base::Uuid& session) = 0;
  virtual void sent(const std::string& text, const base::Uuid& session,
                    const std::optional<InputSender>& sender) = 0;
};

class SessionControls : public std::enable_shared_from_this<SessionControls> {
 public:
  using Kind = core::SessionSwitches::Kind;
  struct Services {
    base::Executor& executor;
    platform::LogLines log;
    PublishSchedule& marks;
    // The hosted sessions (the hub's, `HubForControls`).
    std::shared_ptr<ControlSessions> sessions;
    // Sends to a connected client; dropped when it is gone.
    std::function<void(const base::Uuid& client, wire::ServerMessage)> reply;
    using ChoiceSaved = ControlChoiceSaved;
    // The title the node's messages give a model or effort value (the catalogue's).
    std::function<std::string(Kind, const std::string& value)> title;
    // The agent's configuration folder (its task files lie under "tasks").
    std::filesystem::path claudeHome = {};
    // When the session's current turn started (the hook desk's word); none when unknown.
    std::function<std::optional<base::Date>(const base::Uuid&)> turnStartedAt = {};
    // A text goes into the session now, typed by `sender` (none: the owner): the sender book
    // notes it, a guest's typing is audited.
    std::function<void(const std::string& text, const base::Uuid&,
                       const std::optional<InputSender>& sender)>
        sent = {};
  };

  // Seconds of the delivery watch: one more Enter, failed, settled.
  static constexpr double kEnterAgainAfter = 3;
  static constexpr double kFailedAfter = 14.5;
  static constexpr double kSettleAfter = 15.5;
  // Send-now is not pressed again within this many seconds.
  static constexpr double kSendNowLockout = 8;

  static inline const std::string kNotReady =
      "Claude가 아직 준비되지 않아 글을 보내지 못했어요. 준비되면 다시 보내 주세요.";
  static inline const std::string kPickModel = "모델은 입력창 아래 모델 이름을 눌러 골라 주세요.";
  static inline const std::string kPickEffort =
      "노력 수준은 입력창 아래 노력 칩을 눌러 골라 주세요.";
  static inline const std::string kGuestMayNot = "공유받은 세션에서는 할 수 없어요";

  static std::shared_ptr<SessionControls> create(Services services);
  // As the node makes them: over the hub (held weakly; a session's part goes when the hub
  // says it ended), the task files under the agent's configuration folder (the parent of
  // `claudeProjects`), the rest through `around`.
  static std::shared_ptr<SessionControls> create(base::Executor& executor, platform::LogLines log,
                                                 PublishSchedule& marks,
                                                 const std::shared_ptr<SessionHub>& sessions,
                                                 const std::filesystem::path& claudeProjects,
                                                 std::shared_ptr<ControlsAround> around);
  // The terminal prompt watch (the prompts', made after the controls), held weakly: until
  // it is given and once it is gone, no card is shown or asked for.
  void usePrompts(std::weak_ptr<ControlPrompts> prompts) { prompts_ = std::move(prompts); }

  // What the controls keep for one hosted session: the tasks read from the agent's task
  // files and the ids tried, whether all tasks were completed at the last look (none before
  // the first), the display name of the share guest who sent the text typed last (none
  // for the owner), and the watch of the agent's switch dialog with its card. Dropped when
  // the session's host ends (`sessionEnded`).
  struct Part {
    std::vector<core::TaskList::Item> filledTasks;
    std::set<std::string> taskFilesTried;
    std::optional<bool> tasksAllDone;
    std::optional<std::string> lastSender;
    SwitchPromptWatch switchPrompt;
  };
  // The hub's "session ended": the session's part goes.
  void sessionEnded(const base::Uuid& sessionID) { parts_.erase(sessionID); }
  // The session's part; made empty on first use.
  Part& part(const base::Uuid& sessionID) { return parts_[sessionID]; }
  // The card of the switch dialog the session shows, or null.
  const SwitchCard* switchCard(const base::Uuid& sessionID) const;

  // ---- sending (client messages "session.send", "session.cancelHeld", "session.sendNow")
  void send(const std::string& text, const base::Uuid& sessionID,
            const std::optional<ControlRequester>& from);
  void cancelHeld(const std::string& heldID, const base::Uuid& sessionID,
                  const std::optional<ControlRequester>& from);
  void sendNow(const base::Uuid& sessionID, const std::optional<ControlRequester>& from);
  bool canSendNow(const SessionHost& host, base::Date now) const;
  std::optional<InputWait> inputWait(SessionHost& host, base::Date now) const;

  // ---- the tick's rows ----
  // All of them, in order: quiet turns end, switches, each hosted session's first held
  // text, the queued texts of delegated sessions.
  void tick(base::Date now);
  // Types the first held text of the session when nothing makes input wait.
  void flushHeldChat(const base::Uuid& sessionID, base::Date now);
  // Sends the texts queued for delegated sessions that became ready.
  void deliverQueuedInputs();

  // Types a user's text: after the rest of the gap when a switch command was just typed,
  // confirming or closing a switch dialog that would swallow it.
  void typeChat(const std::string& text, const base::Uuid& sessionID, base::Date now);
  void typeChatNow(const std::string& text, const base::Uuid& sessionID);

  // ---- switches (client messages "session.model", "session.effort") ----
  void requestSwitch(core::SessionSwitches::Kind kind, const std::string& value,
                     const base::Uuid& sessionID, const std::optional<ControlRequester>& from);
  // Types the switch commands that are due.
  void flushSwitches(const base::Uuid& sessionID, base::Date now);
  // The tick's row: dialogs, expiry and flushing for every session with a switch or card.
  void tickSwitches(base::Date now);
  // Each status line of the session: settles switches and adopts choices made in the
  // terminal. The status-line route calls it after the core took the line.
  void switchesSaw(const core::StatusLineInfo& status, const base::Uuid& sessionID,
                   base::Date now);
  void watchSwitchPrompt(const base::Uuid& sessionID, base::Date now);
  // A switch card answered from "permission.answer": true when it was this session's.
  enum class CardDecision { Allow, Deny, Change, Keep, Terminal };
  bool answerSwitchCard(const base::Uuid& cardID, const base::Uuid& sessionID,
                        CardDecision decision);

  // ---- suggestion, tasks, activity and quiet turns ----
  // The agent's suggestion to publish: only while the session is idle and nothing else
  // (a card, a held or queued text, a switch, a text on its way) is pending.
  std::optional<std::string> promptSuggestion(SessionHost& host, base::Date now) const;
  // Fills tasks the transcript refers to but never created from the agent's task files
  // (each id tried once per host). The files (regular files of at most 256 KiB) are read on
  // the blocking pool; the tasks are filled when the reads are back on the actor.
  void fillTasks(const base::Uuid& sessionID);
  // When every task has just become completed, notes it in the session's chat and returns
  // true.
  bool noteTasksDone(const base::Uuid& sessionID);
  // The chat's task list with the filled tasks in it.
  core::TaskList effectiveTasks(const SessionHost& host) const;
  std::optional<std::vector<wire::WireTask>> wireTasks(const SessionHost& host) const;
  std::optional<wire::WireActivity> activity(SessionHost& host,
                                             const std::optional<std::string>& cwd) const;
  static std::optional<std::int64_t> backgroundTasks(const SessionHost* host);
  static std::optional<std::int64_t> backgroundAgents(const SessionHost* host);
  // The tick's row: ends turns left working with no hook or transcript change for
  // `quietTurnLimit` seconds while the terminal is idle.
  void settleQuietTurns(base::Date now);
  double quietTurnLimit = 120;

  base::Date now() const;

 private:
  explicit SessionControls(Services services);
  bool terminalCardShown(const base::Uuid& sessionID) const;
  bool holdChatForTerminalPrompt(const std::string& text, const base::Uuid& sessionID,
                                 const std::optional<InputSender>& sender);
  bool holdForDelegated(const std::string& text, const base::Uuid& sessionID);
  bool holdWhileStarting(const std::string& text, const base::Uuid& sessionID);
  void remember(const std::string& text, const base::Uuid& sessionID,
                const std::optional<InputSender>& sender);
  void deliverHeld(const core::PendingInput& held, const base::Uuid& sessionID);
  void watchDelivery(const std::string& itemID, const base::Uuid& sessionID);
  void answer(const std::optional<ControlRequester>& to, const std::string& error);
  // Presses the keys that confirm a switch dialog (at most once per 2 s).
  void confirmSwitchDialog(const std::vector<std::string>& keys, core::SessionSwitches::Kind kind,
                           const base::Uuid& sessionID, base::Date now);
  void closeSwitchPrompt(const base::Uuid& sessionID, core::SessionSwitches::Kind kind,
                         const std::optional<std::string>& reason, bool escape);

  void report(const core::SessionSwitches::Outcome& outcome, const base::Uuid& sessionID);
  void adoptTypedChoices(const core::StatusLineInfo& status, const base::Uuid& sessionID);
  void storeChoice(Kind kind, const std::string& value, const base::Uuid& sessionID,
                   Services::ChoiceSaved done);
  void notice(const std::optional<base::Uuid>& client, wire::WireText::Code code, Kind kind,
              const std::string& value, bool reread);
  void startNudge(const base::Uuid& sessionID);
  static base::Task<void> readTaskFiles(std::weak_ptr<SessionControls> weak, base::Uuid sessionID,
                                        std::vector<std::filesystem::path> paths);
  static base::Task<void> nudgeAfter(std::weak_ptr<SessionControls> weak, base::Uuid sessionID);

  static base::Task<void> deliveryWatch(std::weak_ptr<SessionControls> weak, base::Uuid sessionID,
                                        std::string itemID);
  static base::Task<void> typeAfter(std::weak_ptr<SessionControls> weak, base::Uuid sessionID,
                                    std::string text, double seconds);
  static base::Task<void> endSendNowLockout(std::weak_ptr<SessionControls> weak,
                                            base::Uuid sessionID);

  Services services_;
  std::weak_ptr<ControlPrompts> prompts_;
  std::map<base::Uuid, Part> parts_;
};

}  // namespace varnel::kit
