#pragma once
// SessionHost: what the node keeps for one hosted agent session besides its entry in
// the workspace list: the session model, the transcript reader and the state of its
// watch, the current agent terminal, the input pipeline and the screen cache.
//
// A host holds a sequence of terminals: none at first, then each launch attaches a new
// one (created, not yet started; the one before is ended with a 2 s grace), and after
// the process ends the host keeps the ended terminal until the next launch.
//
//   auto host = std::make_unique<SessionHost>(id, executor);
//   host->attach(SessionTerminal::create(120, 40), now);  // then start the terminal
//   host->terminalScreen();                               // cached per screen change
//
// TerminalHost is the smaller record of a terminal that is not an agent session: a
// shell or the setup terminal.
//
// Thread safety: affine to the node actor: use only there. The terminal and the reader
// are shared with work off the actor (the pty's threads, a transcript read on the pool).

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <string>

#include "base/async/clock.h"
#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/core/launch/session_switches.h"
#include "node/core/terminal/switch_prompt.h"
#include "node/core/terminal/terminal_card.h"
#include "node/core/terminal/terminal_prompt.h"
#include "node/core/terminal/terminal_screen.h"
#include "node/core/session/session_core.h"
#include "node/core/agent/task_list.h"
#include "node/core/transcript/claude_session_record.h"
#include "node/core/transcript/transcript_reader.h"
#include "node/kit/chat/chat_stream.h"
#include "node/kit/session/input_pipeline.h"
#include "node/kit/terminal/session_terminal.h"
#include "node/wire/vocabulary/wire_text.h"

namespace varnel::kit {

class SessionHost {
 public:
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};
  static constexpr std::chrono::milliseconds kNudgeRestore{80};

  SessionHost(base::Uuid id, base::Executor& executor);
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  // Makes a created, not yet started terminal the session's: a running one before it is
  // ended (2 s grace) and the texts held for it are dropped, the per-process state is reset
  // and the core learns of the start. Texts held while no agent ran (the session's first
  // start, a relaunch after an exit) wait for the new one. Returns how many were dropped.
  std::size_t attach(std::shared_ptr<SessionTerminal> terminal, base::Date now);
  // Cancels the transcript watch and ends the process (2 s grace). Clears nothing.
  void terminate();
  // Makes the agent redraw: one column narrower now, the old size back 0.08 s later on
  // the executor's clock. Without a terminal nothing happens.
  void nudge(base::Date now);
  // The current screen; rebuilt only when the terminal or its generation changed.
  core::TerminalScreen terminalScreen();
  // The reply the agent is writing, read off its screen before the transcript has it. None
  // without a process, outside a working turn and while a permission request waits (the
  // screen then shows the request, not the reply). Read again only when the terminal, its
  // screen generation or the chat changed.
  std::optional<std::string> liveReply();
  // Whether the agent process runs (the session controls type only into a running one).
  bool hasProcess() const;
  // Where typed keys go: the running terminal; null without a process.
  std::shared_ptr<InputSink> keys() const;

  // Tests of the session controls put a fixed screen and a key recorder here in place
  // of an agent process; a host without one uses its terminal.
  struct StandIn {
    core::TerminalScreen screen;
    std::shared_ptr<InputSink> keys;
    // The width the screen's rows were drawn at (the live reply rejoins wrapped rows).
    std::int64_t columns = 120;
  };
  void setStandIn(StandIn standIn) { standIn_ = std::move(standIn); }
  // The stand-in shows another screen / its process is gone (no keys). Precondition: a
  // stand-in was set.
  void showOnStandIn(core::TerminalScreen screen) { standIn_->screen = std::move(screen); }
  void dropStandInKeys() { standIn_->keys = nullptr; }
  bool hasStandIn() const { return standIn_.has_value(); }

  // What the screen shows: a switch dialog or else a terminal prompt (at most one of them),
  // read once per screen change; both none without a terminal.
  struct TerminalPrompts {
    std::optional<core::SwitchPrompt> switchPrompt;
    std::optional<core::TerminalPrompt> terminalPrompt;
  };
  TerminalPrompts terminalPrompts();

  // One reading of the screen for a pass over every session (the node's once-a-second
  // tick), drawn off the actor: read() renders the screen and reads its prompts on any
  // thread; between beginPass and endPass the host answers terminalScreen and terminalPrompts
  // from it, so the pass renders no screen on the actor and reads each session's once, however
  // often its rows look and however much the agent draws meanwhile (a streaming agent's
  // screen changes between any two looks). A reading of another terminal than the host's
  // (a launch came between) is not used.
  struct PassScreen {
    std::shared_ptr<SessionTerminal> terminal;
    std::uint64_t generation = 0;
    core::TerminalScreen screen;
    TerminalPrompts prompts;
    static PassScreen read(std::shared_ptr<SessionTerminal> terminal);
  };
  void beginPass(PassScreen reading);
  void endPass();
  // The prompt of a turn that the agent shows: none without a process, before its first
  // status line (its start-up screens are no prompt of a turn) and while a model or effort
  // switch is under way (its dialogs belong to the switch watch). The one reading of "a
  // prompt is open" for cards, held input, send-now and the suggestion.
  std::optional<core::TerminalPrompt> openPrompt();
  // Nobody has looked at the session for a while: what was built of its chat goes (the
  // node's notes stay); the next update builds it again from the session's log.
  void dropChatCaches();

  const base::Uuid id;
  // Tells this host from a later one under the same id (set by the hub that made it).
  std::uint64_t serial() const { return serial_; }

  // ---- what every area reads ----
  // The session model. Its changes go through the operations below, each the core's
  // operation of the same name, so the areas that change it can be found by name.
  const core::SessionCore& core() const { return core_; }
  const std::shared_ptr<SessionTerminal>& terminal() const { return terminal_; }
  // The input pipeline and the chat stream are parts with operations of their own.
  InputPipeline& input() { return input_; }
  const InputPipeline& input() const { return input_; }
  // The session's chat as its viewers see it.
  ChatStream& chat() { return chat_; }
  const ChatStream& chat() const { return chat_; }
  // Whether the running agent was launched allowed to bypass permissions.
  bool launchedWithBypass() const { return launchedWithBypass_; }
  // A launch prepares the next agent: until it attaches one, the running agent is the one it
  // replaces.
  bool launchUnderWay() const { return launching_ != 0; }

  // ---- changes of the session model ----
  core::SessionCore::DisplayChange apply(const core::HookEnvelope& envelope, base::Date now) {
    return core_.apply(envelope, now);
  }
  void apply(const core::SessionSignal& signal, base::Date now) { core_.apply(signal, now); }
  void apply(core::StatusLineInfo status) { core_.apply(std::move(status)); }
  void follow(std::string transcriptPath) { core_.follow(std::move(transcriptPath)); }
  std::optional<core::TranscriptRead> read(std::optional<std::uint64_t> reset,
                                           std::vector<core::ChatLog::Line> lines,
                                           const std::optional<core::ChatLog::Limit>& limit,
                                           base::Date now) {
    return core_.read(reset, std::move(lines), limit, now);
  }
  void processStarted(base::Date at) { core_.processStarted(at); }
  void failLaunch(std::string reason) { core_.failLaunch(std::move(reason)); }
  void addPermission(core::PendingPermission permission) {
    core_.addPermission(std::move(permission));
  }
  std::optional<core::PendingPermission> removePermission(const base::Uuid& requestID) {
    return core_.removePermission(requestID);
  }
  void answeredPermission(const std::optional<std::string>& agentID) {
    core_.answeredPermission(agentID);
  }
  bool beginInterrupt(core::InterruptGate::Instant now, base::Date wallNow) {
    return core_.beginInterrupt(now, wallNow);
  }
  bool takeLeftoverFlag() { return core_.takeLeftoverFlag(); }

  // The agent's last sign of life in this process: a hook or a change of its transcript
  // (none since the launch). A quiet turn and a busy transcript watch are read from it.
  // The one write of it: the hook desk and the transcript watch each note what they saw.
  void noteSignal(base::Date at) { lastSignalAt_ = at; }
  std::optional<base::Date> lastSignal() const { return lastSignalAt_; }

  // ---- model and effort switches asked for ----
  // The session controls drive them and watch the agent's switch dialog themselves; a new
  // process restarts them; a launch takes them (takeSwitches) to start the agent with them.
  const core::SessionSwitches& switches() const { return switches_; }
  void requestSwitch(core::SessionSwitches::Kind kind, std::string value,
                     std::optional<base::Uuid> requester) {
    switches_.request(kind, std::move(value), requester);
  }
  std::optional<core::SessionSwitches::Pending> dropSwitch(core::SessionSwitches::Kind kind) {
    return switches_.drop(kind);
  }
  void markSwitchSent(core::SessionSwitches::Kind kind, double at) { switches_.markSent(kind, at); }
  std::vector<core::SessionSwitches::Outcome> checkSwitches(const core::StatusLineInfo& status,
                                                            double now) {
    return switches_.check(status, now);
  }
  std::vector<core::SessionSwitches::Outcome> expireSwitches(
      double now, const std::optional<core::StatusLineInfo>& current) {
    return switches_.expire(now, current);
  }
  core::SessionSwitches takeSwitches() { return std::exchange(switches_, {}); }

  // A nudge in flight: the size to give back once the last overlapping one ends.
  struct NudgeState {
    const SessionTerminal* terminal = nullptr;  // identity only
    SessionTerminal::Size original;
    int pending = 0;
  };

 private:
  // The hub (its launch, transcript and terminal code) keeps its per-session state here.
  friend class SessionHub;
  friend struct SessionHostProbe;  // tests of the hub read the watch's state

  std::uint64_t serial_ = 0;
  core::SessionCore core_;
  std::shared_ptr<SessionTerminal> terminal_;
  // Shared with the read that runs on the blocking pool; one read at a time (`reading`).
  // A hook's read with no wait (readCached) takes it here only while no read runs.
  std::shared_ptr<core::TranscriptReader> reader_ = std::make_shared<core::TranscriptReader>();
  bool reading_ = false;
  bool readAgain_ = false;
  std::optional<std::string> pendingFollow_;
  // While the followed transcript has not been there: until then a hook's read is left to
  // the watch's schedule (each read of a missing file is a failed open).
  std::optional<base::Clock::SteadyTime> transcriptRetryAt_;
  bool pollingSlowly_ = false;
  // A turn ended naming its reply while the chat did not hold it yet: until when the watch
  // reads at its quickest for it, and the count of state publishes then (one more: the
  // turn's end went out without its reply).
  struct ReplyAwaited {
    base::Clock::SteadyTime until;
    std::uint64_t statesPublished = 0;
  };
  std::optional<ReplyAwaited> replyAwaited_;
  base::SpawnHandle watcher_;
  InputPipeline input_;
  ChatStream chat_;
  std::optional<base::Date> lastNudge_;
  bool launchedWithBypass_ = false;
  // The launch under way (0: none). A later launch takes over from an earlier one still
  // preparing, so one request gives one agent, never two started one over the other.
  std::uint64_t launching_ = 0;
  core::SessionSwitches switches_;
  std::optional<StandIn> standIn_;

  // What the screen-derived caches are read from. The terminal's identity is part of it: a
  // new launch may start at the generation the old one ended on.
  struct ScreenKey {
    std::shared_ptr<SessionTerminal> terminal;
    std::uint64_t generation = 0;
    bool operator==(const ScreenKey&) const = default;
  };
  template <typename Value>
  struct KeyedCache {
    ScreenKey key;
    Value value;
  };
  base::Executor& executor_;
  std::optional<base::Date> lastSignalAt_;
  std::optional<KeyedCache<core::TerminalScreen>> screenCache_;
  std::optional<KeyedCache<TerminalPrompts>> promptCache_;
  // Between beginPass and endPass: screenCache_ and promptCache_ stand for the screen.
  bool passHeld_ = false;
  // The live reply also depends on what the transcript already holds.
  std::optional<KeyedCache<std::optional<std::string>>> liveReplyCache_;
  std::int64_t liveReplyChatRevision_ = 0;
  std::shared_ptr<NudgeState> nudge_;
};

struct TerminalHost {
  base::Uuid id;
  std::string title;
  std::optional<base::Uuid> workspaceID;
  std::shared_ptr<SessionTerminal> terminal;
};

}  // namespace varnel::kit
