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

#include <memory>
#include <optional>
#include <string>

#include "base/async/executor.h"
#include "base/async/spawn.h"
#include "base/date.h"
#include "base/uuid.h"
#include "node/core/screen/terminal_screen.h"
#include "node/core/session/session_core.h"
#include "node/core/transcript/transcript_reader.h"
#include "node/kit/chat/chat_stream.h"
#include "node/kit/session/input_pipeline.h"
#include "node/kit/session/session_terminal.h"

namespace varnel::kit {

class SessionHost {
 public:
  static constexpr std::chrono::milliseconds kTerminateGrace{2000};
  static constexpr std::chrono::milliseconds kNudgeRestore{80};

  SessionHost(base::Uuid id, base::Executor& executor);
  ~SessionHost();
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  // Makes a created, not yet started terminal the session's: a running one before it is
  // ended (2 s grace), the per-process state is reset and the core learns of the start.
  void attach(std::shared_ptr<SessionTerminal> terminal, base::Date now);
  // Cancels the transcript watch and ends the process (2 s grace). Clears nothing.
  void terminate();
  // Makes the agent redraw: one column narrower now, the old size back 0.08 s later on
  // the executor's clock. Without a terminal nothing happens.
  void nudge(base::Date now);
  // The current screen; rebuilt only when the terminal or its generation changed.
  core::TerminalScreen terminalScreen();

  const base::Uuid id;
  // Tells this host from a later one under the same id (set by its owner).
  std::uint64_t serial = 0;
  core::SessionCore core;
  std::shared_ptr<SessionTerminal> terminal;
  // Shared with the read that runs on the blocking pool; one read at a time (`reading`).
  std::shared_ptr<core::TranscriptReader> reader = std::make_shared<core::TranscriptReader>();
  bool reading = false;
  bool readAgain = false;
  std::optional<std::string> pendingFollow;
  bool pollingSlowly = false;
  base::SpawnHandle watcher;
  InputPipeline input;
  // The session's chat as its viewers see it.
  ChatStream chat;
  std::optional<base::Date> lastNudge;
  std::optional<base::Date> lastSignalAt;
  bool launchedWithBypass = false;
  std::optional<std::string> exitReason;

  // A nudge in flight: the size to give back once the last overlapping one ends.
  struct NudgeState {
    const SessionTerminal* terminal = nullptr;  // identity only
    SessionTerminal::Size original;
    int pending = 0;
  };

 private:
  struct ScreenCache {
    std::shared_ptr<SessionTerminal> terminal;
    std::uint64_t generation = 0;
    core::TerminalScreen screen;
  };
  base::Executor& executor_;
  std::optional<ScreenCache> screenCache_;
  std::shared_ptr<NudgeState> nudge_;
};

struct TerminalHost {
  base::Uuid id;
  std::string title;
  std::optional<base::Uuid> workspaceID;
  std::shared_ptr<SessionTerminal> terminal;
};

}  // namespace varnel::kit
