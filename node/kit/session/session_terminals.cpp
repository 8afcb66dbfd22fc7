// The hub's terminals: shells of a workspace or of the machine, and the setup terminal.
#include "node/kit/session/session_hub.h"


#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/async/sleep.h"
#include "node/core/launch/claude_locator.h"
#include "node/core/launch/hook_token.h"
#include "node/core/launch/launch_config.h"
#include "node/core/terminal/folder_trust.h"
#include "node/core/terminal/session_defaults.h"
#include "node/core/workspace/git_head.h"
#include "platform/instance/state_files.h"
#include "node/kit/shell/shell_command.h"
#include "platform/instance/node_paths.h"
#include "platform/process/claude_command.h"
#include "platform/pty/pty_environment.h"

namespace varnel::kit {

// ---- terminals ----

void SessionHub::syncTerminals() {
  // Builds the whole registry anew instead of patching it, so it has to be called after each
  // change to hosts_, shells_ or setupHost_. A host without a terminal is still listed, with a
  // null one; terminals in retired_ are not listed.
  std::map<base::Uuid, TerminalRegistry::Entry> entries;
  for (const auto& [id, h] : hosts_) entries[id] = {h->terminal()};
  for (const TerminalHost& shell : shells_) entries[shell.id] = {shell.terminal};
  if (setupHost_) entries[setupHost_->id] = {setupHost_->terminal};
  services_.terminals.replace(std::move(entries));
}

// Holds a replaced or closed terminal while its process uses up its grace time; without this the
// last reference could go while the program still runs. One that has not started or has already
// ended needs no holding. The exit handlers take the entries out again.
void SessionHub::retire(const std::shared_ptr<SessionTerminal>& terminal) {
  if (terminal && terminal->started() && terminal->running()) retired_.push_back(terminal);
}

// Wraps a hub method as an exit handler. The handler only posts, so the hub's state changes on its
// executor, and not inside SessionTerminal::start, which calls the handler itself when a launch
// fails. If the hub is gone by the time the post runs, nothing happens. The executor is held by
// plain pointer and has to outlive the terminals.
SessionTerminal::ExitHandler SessionHub::onHubExecutor(
    std::function<void(SessionHub&, std::optional<int>)> then) {
  return [weak = weak_from_this(), executor = &services_.executor,
          then = std::move(then)](std::optional<int> code) {
    executor->post([weak, then, code] {
      if (auto hub = weak.lock()) then(*hub, code);
    });
  };
}

// The log is copied into the callback, so an error line can still be written after the hub is
// gone.
Terminal::Services SessionHub::terminalServices() const {
  return Terminal::Services{.reactor = services_.reactor,
                            .spawner = services_.spawner,
                            .pool = services_.pool,
                            .owner = services_.executor,
                            .logError = [log = services_.log](std::string_view line) {
                              log.error(std::string(line));
                            },
                            .containment = containment_};
}

// Everything is handed over as parameters, which the coroutine keeps in its own frame, so nothing
// of the hub is used once this returns. The result of the start is ignored, because a failed
// launch already reaches the hub through the exit handler.
void SessionHub::startInBackground(std::shared_ptr<SessionTerminal> terminal, base::Uuid id,
                                   platform::PtySpec spec) {
  base::spawn(services_.executor,
              [](base::BlockingPool& pool, Terminal::Services services,
                 std::shared_ptr<SessionTerminal> terminal, base::Uuid id,
                 platform::PtySpec spec) -> base::Task<void> {
                auto start = base::offThread(pool, [services, terminal, id, spec] {
                  return terminal->start(services, id, spec).isOk();
                });
                co_await start;
              },
              std::ref(services_.pool), terminalServices(), std::move(terminal), id, std::move(spec));
}

// Returns the text of an error, or nullopt on success. Success means only that the shell is listed
// and its start is under way.
std::optional<std::string> SessionHub::openShell(const base::Uuid& workspaceID) {
  const auto found = std::find_if(list_.workspaces.begin(), list_.workspaces.end(),
                                  [&](const core::Workspace& w) { return w.id == workspaceID; });
  if (found == list_.workspaces.end()) return kNoWorkspace;
  startShell(workspaceID, found->folderPath);
  return std::nullopt;
}

void SessionHub::openMachineShell() {
  startShell(std::nullopt, ShellCommand::home(services_.environment));
}

// The order matters: the exit handler is set, then the shell is listed, and only then does the
// process start. An exit that comes at once, such as from a failed launch, then finds the shell in
// shells_ and removes it.
void SessionHub::startShell(std::optional<base::Uuid> workspaceID, std::string directory) {
  const ShellLaunch launch = ShellCommand::interactive(services_.environment);
  const base::Uuid id = base::Uuid::random();
  auto terminal =
      SessionTerminal::create(services_.terminalSize.first, services_.terminalSize.second);
  terminal->onExit(onHubExecutor(
      [id, which = std::weak_ptr<SessionTerminal>(terminal)](SessionHub& hub, std::optional<int>) {
        hub.shellExited(id, which);
      }));
  shells_.push_back(TerminalHost{id, launch.title, workspaceID, terminal});
  syncTerminals();  // listed before its process starts
  startInBackground(terminal, id,
                    platform::PtySpec{.program = launch.executable,
                                      .arguments = launch.arguments,
                                      .environment = platform::PtyEnvironment::merged(
                                          {}, environmentEntries(ShellCommand::environment(
                                                  services_.environment)),
                                          platform::PtyEnvironment::utf8Locale()),
                                      .directory = std::move(directory)});
  services_.marks.markState();
}

void SessionHub::shellExited(const base::Uuid& shellID,
                             const std::weak_ptr<SessionTerminal>& which) {
  const auto ended = which.lock();
  // A closed shell waits in retired_ until this point.
  std::erase_if(retired_, [&](const auto& t) { return t == ended; });
  const auto before = shells_.size();
  std::erase_if(shells_, [&](const TerminalHost& shell) {
    return shell.id == shellID && shell.terminal == ended;
  });
  // Nothing was removed when closeShell had already taken the shell off the list, so clients need
  // no second update.
  if (shells_.size() == before) return;
  syncTerminals();
  services_.marks.markState();
}

void SessionHub::closeShell(const base::Uuid& shellID) {
  const auto before = shells_.size();
  std::erase_if(shells_, [&](const TerminalHost& shell) {
    if (shell.id != shellID) return false;
    // terminate comes before the entry goes, and retire then keeps a running process's terminal.
    // If the start has not finished, terminate leaves its request in the terminal, and start
    // either refuses or ends the new process.
    shell.terminal->terminate(SessionHost::kTerminateGrace);
    retire(shell.terminal);
    return true;
  });
  if (shells_.size() == before) return;
  syncTerminals();
  services_.marks.markState();
}

void SessionHub::closeShells(const base::Uuid& workspaceID) {
  // The ids are gathered first because closeShell erases from shells_, which would invalidate the
  // iterators of a loop over it. Machine shells have no workspaceID and so never match here.
  std::vector<base::Uuid> ids;
  for (const TerminalHost& shell : shells_)
    if (shell.workspaceID == workspaceID) ids.push_back(shell.id);
  for (const base::Uuid& id : ids) closeShell(id);
}

// Takes in the machine shells as well, which closeShells leaves open.
void SessionHub::closeAllShells() {
  std::vector<base::Uuid> ids;
  for (const TerminalHost& shell : shells_) ids.push_back(shell.id);
  for (const base::Uuid& id : ids) closeShell(id);
}

// Recheck only spawns a check and opens no terminal. The other actions run a command in the single
// setup terminal, and its exit brings on a check through setupExited.
std::optional<std::string> SessionHub::runSetup(SetupAction action) {
  if (action == SetupAction::Recheck) {
    base::spawn(services_.executor, "setup check",
                [weak = weak_from_this()] { return checkSetup(weak); });
    return std::nullopt;
  }
  ShellLaunch launch;
  if (action == SetupAction::Install) {
    launch = ShellCommand::install();
  } else {
    const std::optional<std::string> claude = claudePath_ ? claudePath_ : locateClaude();
    // Returns before setupHost_ is touched, so a setup terminal that is already open stays.
    if (!claude) return kSetupNoClaude;
    std::vector<std::string> arguments;
    if (action == SetupAction::Logout)
      arguments.assign(core::ClaudeSetups::kLogoutArguments.begin(),
                       core::ClaudeSetups::kLogoutArguments.end());
    else
      arguments = core::ClaudeSetups::loginArguments(action == SetupAction::LoginConsole);
    launch = ShellLaunch{*claude, std::move(arguments),
                         action == SetupAction::Logout ? "Claude Code 로그아웃"
                                                       : "Claude Code 로그인"};
  }
  // Only one setup terminal is kept: the earlier one is told to end and is held in retired_ before
  // the new one overwrites it.
  if (setupHost_) {
    setupHost_->terminal->terminate(SessionHost::kTerminateGrace);
    retire(setupHost_->terminal);
  }
  // A fresh id for each run lets setupExited tell them apart: when run A is replaced by run B, A's
  // late exit carries A's id and does not match B.
  const base::Uuid id = base::Uuid::random();
  auto terminal =
      SessionTerminal::create(services_.terminalSize.first, services_.terminalSize.second);
  terminal->onExit(onHubExecutor([id](SessionHub& hub, std::optional<int>) {
    hub.setupExited(id);
  }));
  setupHost_ = TerminalHost{id, launch.title, std::nullopt, terminal};
  syncTerminals();
  services_.log.info("설치·로그인 터미널을 열었어요: " + launch.title);
  startInBackground(terminal, id,
                    platform::PtySpec{.program = launch.executable,
                                      .arguments = launch.arguments,
                                      .environment = platform::PtyEnvironment::merged(
                                          {}, environmentEntries(ShellCommand::environment(
                                                  services_.environment)),
                                          platform::PtyEnvironment::utf8Locale()),
                                      .directory = ShellCommand::home(services_.environment)});
  services_.marks.markState();
  return std::nullopt;
}

void SessionHub::setupExited(const base::Uuid& setupID) {
  // The handler passes only an id and no terminal, so retired_ is swept by state: whatever has
  // started and no longer runs is dropped.
  std::erase_if(retired_, [](const auto& t) { return t->started() && !t->running(); });
  if (!setupHost_ || setupHost_->id != setupID) return;
  base::spawn(services_.executor,
              [](std::weak_ptr<SessionHub> weak, base::Uuid setupID) -> base::Task<void> {
                // The check runs even after a failed or cancelled command, since the exit code is
                // not looked at. Another setup terminal may open while it runs, which is why the
                // id is compared again afterwards.
                co_await checkSetup(weak);
                auto hub = weak.lock();
                if (!hub) co_return;
                // A ready agent closes the terminal; otherwise it stays with its last screen.
                if (hub->setup_ != core::ClaudeSetup::Ready || !hub->setupHost_ ||
                    hub->setupHost_->id != setupID)
                  co_return;
                // No terminate or retire is needed, as the exit of this terminal is what led here.
                hub->setupHost_.reset();
                hub->syncTerminals();
                hub->services_.marks.markState();
              },
              weak_from_this(), setupID);
}

}  // namespace varnel::kit
