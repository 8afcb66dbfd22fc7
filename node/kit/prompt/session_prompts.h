#pragma once
// SessionPrompts: the node's side of what Claude Code asks on its own terminal. A prompt
// that stays unchanged for 0.8 s while the agent says it waits becomes a terminal card in
// the session's detail; a client's answer to the card is pressed as keys through the
// session's input pipeline (a question form is driven page by page); the folder-trust
// dialog is answered key by key when a client asks (or on its own for a session another
// machine opened).
//
//   auto prompts = SessionPrompts::create({.executor = actor, .sessions = hub, ...});
//   prompts->watchFolderTrust(now);                // the tick, then per session:
//   prompts->watchTerminalPrompt(sessionID, now);
//   prompts->answerTerminalCard(cardID, sessionID, decision, now);   // "permission.answer"
//   prompts->trustFolder(sessionID, "화면");                          // "session.trustFolder"
//   if (prompts->handleTrustExit(sessionID, host, code)) /* launched again */;  // agent ended
//
// Whether the agent waits is read from a hook's hint on the watch or, without one, from
// the agent's per-process session record (<pid>.json in its sessions folder), at most once
// every 2 s per process.
//
// Thread safety: affine to the executor in its services (the node actor). Its tasks (the
// question drive's pacing, the trust answer) hold it weakly and look the session up again
// after every pause.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/async/task.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/terminal_card.h"
#include "node/core/transcript/claude_session_record.h"
#include "platform/instance/log_lines.h"
#include "node/kit/controls/session_controls.h"
#include "node/kit/session/publish_schedule.h"
#include "node/kit/session/session_hub.h"
#include "node/wire/message/client_message.h"

namespace varnel::kit {

class SessionPrompts : public std::enable_shared_from_this<SessionPrompts>, public ControlPrompts {
 public:
  struct Services {
    base::Executor& executor;
    SessionHub& sessions;
    PublishSchedule& marks;
    platform::LogLines log;
    // The agent's per-process session records.
    std::filesystem::path claudeSessions;
    std::function<base::Date()> now;
    core::FolderTrustTiming trustTiming = {};
  };

  static constexpr double kRecordFresh = 2.0;
  static constexpr int kDriveSteps = 150;
  static constexpr std::chrono::milliseconds kDrivePause{400};
  static constexpr std::chrono::milliseconds kTrustPause{50};
  static constexpr std::chrono::milliseconds kTrustRedraw{1500};

  // What the prompts keep for one hosted session: the agent's per-process session record read
  // last, the folder-trust answer under way, whether this process showed the trust dialog and
  // whether answering it gave up, the watch of prompts on its screen with their card and why
  // the agent ended (when it ended at the trust dialog) (these reset when a new process
  // starts), and whether a delegated session was already launched again after ending at the
  // dialog (for the host's life). Dropped when the hub says the session ended.
  struct Part {
    struct RecordCache {
      pid_t pid = 0;
      base::Date at;
      std::optional<core::ClaudeSessionRecord> record;
    };
    std::optional<RecordCache> recordCache;
    std::optional<base::SpawnHandle> trustAnswer;
    bool trustSeen = false;
    bool trustStuck = false;
    bool trustRelaunched = false;
    core::TerminalPromptWatch terminalPrompt;
    std::optional<std::string> exitReason;
  };

  static std::shared_ptr<SessionPrompts> create(Services services);
  // As the node makes them: the records under the agent's configuration folder (the parent
  // of `claudeProjects`, then "sessions"), the time from `clock` (which outlives the
  // prompts); the controls, made before them, watch terminal prompts through them.
  static std::shared_ptr<SessionPrompts> create(base::Executor& executor, SessionHub& sessions,
                                                SessionControls& controls, PublishSchedule& marks,
                                                platform::LogLines log,
                                                const std::filesystem::path& claudeProjects,
                                                const base::Clock& clock);

  // The session's part; made empty on first use.
  Part& part(const base::Uuid& sessionID) { return parts_[sessionID]; }
  // The session's part, or null when nothing is kept for it.
  const Part* findPart(const base::Uuid& sessionID) const;
  // Whether answering the session's folder-trust dialog gave up (a person must answer it).
  bool trustStuck(const base::Uuid& sessionID) const;
  // The card of the prompt on the session's terminal, or null.
  const core::TerminalCard* terminalCard(const base::Uuid& sessionID) const;
  // The hub's counts now, a card on an agent's screen counted as work.
  SessionCounts sessionCounts() const;
  // Why the session's agent ended, when the prompts know ("folderTrust"); none otherwise.
  std::optional<std::string> exitReason(const base::Uuid& sessionID) const;
  // Keys were just pressed for a card: the screen may not show their effect before `until`.
  bool keysJustPressed(const base::Uuid& sessionID, base::Date at) const override;
  // The controls' view of the watch: whether the session shows a card of a terminal prompt.
  bool terminalCardShown(const base::Uuid& sessionID) const override { return terminalCard(sessionID) != nullptr; }

  // ---- terminal prompts and cards ----
  // The prompt on the session's screen, when its agent runs, has reported a status line
  // and no model or effort switch is under way.
  std::optional<core::TerminalPrompt> terminalPrompt(SessionHost& host);
  void watchTerminalPrompt(const base::Uuid& sessionID, base::Date now);
  // The tick's rows: the folder-trust dialogs, then each hosted session's terminal prompt.
  void tick(base::Date now);
  void showTerminalCard(const core::TerminalPrompt& prompt, const base::Uuid& sessionID,
                        base::Date now);
  // A text is held behind `prompt`: its card is shown (a dismissed one brought back) unless
  // it shows already or an answer is on its way to that prompt (its keys just pressed, or a
  // form being filled in), whose second card would take a second answer.
  void cardForHeldText(const core::TerminalPrompt& prompt, const base::Uuid& sessionID,
                       base::Date now) override;
  // False when the session shows no card with that id (the answer is for another card).
  bool answerTerminalCard(const base::Uuid& cardID, const base::Uuid& sessionID,
                          const wire::ClientMessage::Decision& decision, base::Date now);
  std::optional<core::ClaudeSessionRecord> claudeSessionRecord(SessionHost& host,
                                                               base::Date now);
  // The user answers the agent's current request in the terminal: its prompt gets no card
  // until it leaves the screen, also when the agent draws it only after this answer.
  void leaveToTerminal(SessionHost& host, base::Date now);

  // ---- what hooks tell the watch ----
  // The agent waits for the user on its screen since `at`; none: not any more.
  void waitHinted(const base::Uuid& sessionID, std::optional<base::Date> at);
  // The agent asks on its terminal what a held request asked (it hung up on the request);
  // a question form's questions are kept to drive its answer.
  void askedOnScreen(SessionHost& host, std::vector<core::UserQuestion> questions,
                     base::Date now);
  // A person chose to answer the held request in the terminal: the questions are kept, and
  // the prompt gets no card (leaveToTerminal).
  void leftToTerminal(SessionHost& host, std::vector<core::UserQuestion> questions,
                      base::Date now);
  // The held request was answered from a card: the agent's own prompt of it, still on its
  // screen for a moment, is not read as a new one.
  void answeredHere(SessionHost& host, base::Date now);

  // ---- question forms ----
  std::optional<std::vector<core::UserQuestion>> formQuestions(const core::QuestionForm& form,
                                                               const SessionHost& host) const;
  void startQuestionDrive(const std::map<std::string, std::string, std::less<>>& answers,
                          const core::TerminalCard& card, const base::Uuid& sessionID,
                          base::Date now);
  void driveQuestionForm(const base::Uuid& sessionID, base::Date now);
  void stopQuestionDrive(SessionHost& host, base::Date now, const std::string& reason);

  // ---- folder trust ----
  void watchFolderTrust();
  // `by` names who asked, for the log: "화면" (a client) or "맡긴 세션" (the watch).
  void trustFolder(const base::Uuid& sessionID, const std::string& by);
  static bool trustStepOver(const SessionHost& host);
  // The session's agent ended (`code` -1 when it gave none). True when the agent was
  // launched again: a delegated session that ended at the trust dialog with a failure is
  // started once more in the same folder. Otherwise an exit at the dialog is recorded as
  // the session's exit reason ("folderTrust") and false is returned.
  bool handleTrustExit(const base::Uuid& sessionID, SessionHost& host, int code);

 private:
  explicit SessionPrompts(Services services) : services_(std::move(services)) {}
  void changed(const base::Uuid& sessionID);
  void press(SessionHost& host, std::vector<std::string> keys);
  static base::Task<void> paceDrive(std::weak_ptr<SessionPrompts> weak, base::Uuid sessionID);
  static base::Task<void> answerTrust(std::weak_ptr<SessionPrompts> weak, base::Uuid sessionID,
                                      std::string folder);
  static base::Task<void> redrawAfterTrust(std::weak_ptr<SessionPrompts> weak,
                                           base::Uuid sessionID, std::uint64_t serial);

  Services services_;
  std::map<base::Uuid, Part> parts_;
};

}  // namespace varnel::kit
