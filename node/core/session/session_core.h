#pragma once
// SessionCore: the in-memory model of one Claude Code session the node hosts:
// its state and display phase, the chat built from its transcript, its
// subagents, the files it changed, its last status line, the permission
// requests it waits on, and a few flags about launching and interrupting.
//
// Where the input comes from: the node's hook handling applies every hook
// request of the session (apply), adds and answers permission requests, and
// applies the signals of the process, of users looking at the session and of
// the quiet-turn settling; the transcript reader hands over each batch of
// parsed transcript lines (read); the status-line script's records end up in
// apply(StatusLineInfo). Session hosting creates one core per hosted session
// and calls processStarted when an agent process is attached; the core
// survives restarts of the agent and keeps its chat.
//
//   SessionCore core;
//   core.processStarted(now);
//   auto [old, current] = core.apply(promptSubmitHook, now);  // Idle -> Working
//   if (auto read = core.read(std::nullopt, lines, ChatLog::Limit::node, now)) publish();
//
// Every operation is a function of the old value and its arguments: the
// caller passes every time (wall-clock dates for what is shown and for the
// agent tree, monotonic instants for the interrupt gate). Nothing here does
// I/O.
//
// Thread safety: a value with one owner, affine to the node's actor; readers
// on other threads get copies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/date.h"
#include "base/uuid.h"
#include "node/core/session/agent_tree.h"
#include "node/core/chat/chat_log.h"
#include "node/core/chat/file_changes.h"
#include "node/core/agent/hook_envelope.h"
#include "node/core/session/interrupt_gate.h"
#include "node/core/session/pending_permission.h"
#include "node/core/agent/permission_mode.h"
#include "node/core/session/session_state.h"
#include "node/core/session/status_line.h"
#include "node/core/session/terminal_permission_tracker.h"
#include "node/core/chat/transcript_batch.h"

namespace varnel::core {

// What a transcript read did beyond changing the chat.
struct TranscriptRead {
  // The batch ended the turn because it showed the user's interrupt.
  bool endedByInterrupt = false;
  bool operator==(const TranscriptRead&) const = default;
};

class SessionCore {
 public:
  // The display before and after a hook request; the node compares them to
  // decide on a notice.
  struct DisplayChange {
    SessionDisplay old{};
    SessionDisplay current{};
    bool operator==(const DisplayChange&) const = default;
  };

  // Whether the node holds a live agent process for the session.
  enum class HasProcess : bool { No, Yes };

  // Every field at its initial value.
  SessionCore() = default;

  // ---- Reading ----

  const SessionState& state() const { return state_; }
  // The main agent's last message, from the last Stop hook that carried one.
  const std::optional<std::string>& lastMessage() const { return lastMessage_; }
  // When the current agent process was started.
  const std::optional<base::Date>& launchedAt() const { return launchedAt_; }
  // As last reported by a hook of the main agent.
  const std::optional<PermissionMode>& permissionMode() const { return permissionMode_; }
  // Why the agent could not be started.
  const std::optional<std::string>& launchError() const { return launchError_; }
  const ChatLog& chat() const { return chat_; }
  const AgentTree& agents() const { return agents_; }
  // The transcript file being followed.
  const std::optional<std::string>& transcriptPath() const { return transcriptPath_; }
  const FileChanges& changes() const { return changes_; }
  // The last status-line record.
  const std::optional<StatusLineInfo>& status() const { return status_; }
  // The permission requests held open, in order of arrival.
  const std::vector<PendingPermission>& permissions() const { return permissions_; }

  // The node may send input: a live process that started, reported its status
  // line, and has not exited.
  bool isReady(HasProcess process) const;
  // A live process with a working turn or a pending permission request.
  bool isInterruptible(HasProcess process) const;

  // ---- Changing ----

  // Applies one hook request that arrived at `now`: the agent tree, the file
  // changes, the permission mode of the main agent, the terminal's permission
  // requests and the state. Tool and subagent hooks of agents that run on in
  // the background after the turn ended leave the state alone, and so does the
  // stop of the agent that summarises a compaction. The permission requests
  // of an agent are settled (dropped) by its tool's post hook, its Stop or new
  // prompt, and all of them by the session's end.
  DisplayChange apply(const HookEnvelope& envelope, base::Date now);
  // Applies one signal: an exit stops every agent, an interrupt stops the
  // foreground agents, a new process starts a new agent tree.
  void apply(const SessionSignal& signal, base::Date now);
  void apply(StatusLineInfo status);

  // Follows a transcript file; the file changes of another one are dropped.
  void follow(std::string transcriptPath);

  // Applies one batch of transcript lines: `reset`, when present, starts the
  // chat anew from that byte offset of the file (a change in itself). The chat
  // is trimmed to `limit` when one is given. Nothing when the batch changed
  // nothing to publish; the chat still counts the bytes of such lines, so
  // that its byte count keeps matching the file.
  std::optional<TranscriptRead> read(std::optional<std::uint64_t> reset,
                                     std::vector<ChatLog::Line> lines,
                                     const std::optional<ChatLog::Limit>& limit, base::Date now);
  // The same for a transcript reader's batch.
  std::optional<TranscriptRead> read(TranscriptBatch batch,
                                     const std::optional<ChatLog::Limit>& limit, base::Date now);
  // Installs a whole new chat log as read() does with its own.
  void show(ChatLog log, base::Date now);

  // A new agent process started at `at`: what belonged to the old process is
  // reset; the chat, the transcript, the file changes, the last message and
  // the permission mode carry over.
  void processStarted(base::Date at);
  void failLaunch(std::string reason);

  void addPermission(PendingPermission permission);
  // Removes every permission with that request id and returns the first;
  // nothing when none is held.
  std::optional<PendingPermission> removePermission(const base::Uuid& requestID);
  // removePermission, then counts the answered request down once.
  std::optional<PendingPermission> closePermission(const base::Uuid& requestID);
  // The node answered the permission request of that agent (nothing: the main
  // agent).
  void answeredPermission(const std::optional<std::string>& agentID);

  // Whether the node may send the interrupt key now (`now` on the monotonic
  // clock); when it may, the turn ends here: pending permissions dropped,
  // foreground agents stopped at `wallNow`, state back to idle.
  bool beginInterrupt(InterruptGate::Instant now, base::Date wallNow);
  // Ends the turn when the log shows an interrupt that the current chat does
  // not hold yet and no user message after it; true when it did.
  bool endTurnIfInterrupted(const ChatLog& log, base::Date now);
  // Whether an interrupt may have left the agent's input box holding text from before;
  // clears it.
  bool takeLeftoverFlag();

  bool operator==(const SessionCore&) const = default;

 private:
  bool hasSomethingToInterrupt() const;
  // Drops the permission requests the hook shows to be settled: the asking
  // agent's tool ran or failed, its turn ended or it took a new prompt, or
  // the session ended.
  void settlePermissions(const HookEnvelope& envelope);
  bool endTurnIfInterrupted(const ChatLog& log, const std::optional<std::string>& previousMarker,
                            base::Date now);
  // Installs `log` as the chat; `oldOrigin` and `oldRevision` are those of the
  // chat it replaces.
  void install(std::optional<ChatLog> log, std::int64_t oldOrigin, std::int64_t oldRevision,
               base::Date now);
  void endTurn(base::Date now);
  void reduce(const std::vector<SessionSignal>& signals);

  SessionState state_ = SessionState::initial();
  TerminalPermissionTracker tracker_{};
  std::optional<std::string> lastMessage_{};
  std::optional<base::Date> launchedAt_{};
  std::optional<PermissionMode> permissionMode_{};
  std::optional<std::string> launchError_{};
  ChatLog chat_ = ChatLog::empty();
  AgentTree agents_{};
  std::optional<std::string> transcriptPath_{};
  FileChanges changes_ = FileChanges::empty();
  std::optional<StatusLineInfo> status_{};
  std::vector<PendingPermission> permissions_{};
  bool inputMayHaveLeftover_ = false;
  InterruptGate interruptGate_{};
  // The chat log origin whose task notices have been applied to the agents,
  // and the serial of the last one applied.
  std::int64_t noticeOrigin_ = 0;
  std::int64_t noticeSerial_ = 0;
};

}  // namespace varnel::core
