#include "node/kit/run/local_runs.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/async/blocking_pool.h"
#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/kit/client/client_connection.h"
#include "node/kit/shell/shell_command.h"
#include "node/wire/message/server_message.h"

namespace varnel::kit {

namespace fs = std::filesystem;

// The command in its client's state. Until its process runs (it is started off the actor)
// a stop is remembered and applied once it does.
class LocalRuns::Run final : public ClientRun {
 public:
  void stop() override {
    if (command) {
      command->stop(CommandRun::End::Stopped);
    } else {
      stopAsked = true;
    }
  }
  std::shared_ptr<CommandRun> command;
  bool stopAsked = false;
};

namespace {

wire::WireRunExit::End wireEnd(CommandRun::End end) {
  switch (end) {
    case CommandRun::End::Exited: return wire::WireRunExit::End::Exited;
    case CommandRun::End::TimedOut: return wire::WireRunExit::End::TimedOut;
    case CommandRun::End::Stopped: return wire::WireRunExit::End::Stopped;
  }
  return wire::WireRunExit::End::Failed;
}

// What starting a command off the actor found.
struct Started {
  std::shared_ptr<CommandRun> command;
  std::optional<std::string> missingFolder;  // the folder as the refusal names it
  std::optional<std::string> failure;        // why the shell could not be started
};

}  // namespace

std::shared_ptr<LocalRuns> LocalRuns::create(base::SerialExecutor& executor, platform::LogLines log,
                                             ClientHub& clients, std::function<bool()> shellsAllowed,
                                             std::map<std::string, std::string> environment,
                                             std::shared_ptr<platform::ProcessSpawner> spawner) {
  return create(Services{.executor = executor,
                         .log = std::move(log),
                         .clients = clients,
                         .shellsAllowed = std::move(shellsAllowed),
                         .environment = std::move(environment),
                         .spawner = std::move(spawner),
                         .containment = platform::ProcessContainment::create()});
}

std::shared_ptr<LocalRuns> LocalRuns::create(Services services) {
  return std::shared_ptr<LocalRuns>(new LocalRuns(std::move(services)));
}

LocalRuns::~LocalRuns() {
  std::lock_guard held(gate_->lock);
  gate_->open = false;
}

std::string LocalRuns::workingFolder(const std::optional<std::string>& cwd, const std::string& home) {
  const std::string_view given = cwd ? base::text::trimmingWhitespaceAndNewlines(*cwd) : std::string_view();
  if (given.empty()) return home;
  fs::path path;
  if (given == "~") {
    path = home;
  } else if (given.starts_with("~/") || given.starts_with("~\\")) {
    path = fs::path(home) / std::string(given.substr(2));
  } else {
    path = std::string(given);
  }
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  std::string standard = absolute.lexically_normal().string();
  while (standard.size() > 1 && standard.back() == '/') standard.pop_back();
  return standard;
}

void LocalRuns::refuse(const ClientConnection& client, const std::string& run,
                       wire::WireRunExit::End end, std::string reason) {
  client.send(wire::ServerMessage::RunExit{
      {.run = run, .end = end, .code = std::nullopt, .error = std::move(reason)}});
}

base::Task<void> LocalRuns::startRun(wire::WireRunStart start, std::shared_ptr<ClientConnection> client) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<LocalRuns> alive = weak_from_this();
  co_await executor;
  // Queued without a share of the runs: they may have gone meanwhile.
  if (alive.expired()) co_return;
  using End = wire::WireRunExit::End;
  // Only a request that came through the device network with this run's mesh mark is
  // another PC's node; a paired device or a process of this PC is not.
  if (!client->peer()) {
    refuse(*client, start.run, End::Refused, std::string(kNotFromAPeer));
    co_return;
  }
  if (!services_.shellsAllowed || !services_.shellsAllowed()) {
    refuse(*client, start.run, End::Refused, std::string(kShellsOff));
    co_return;
  }
  ClientState* state = services_.clients.state(client->id());
  if (!state || state->runs.contains(start.run)) co_return;
  const std::string command(base::text::trimmingWhitespaceAndNewlines(start.command));
  if (command.empty() || base::text::graphemeCount(command) > kCommandLimit) {
    refuse(*client, start.run, End::Refused, std::string(kBadCommand));
    co_return;
  }
  // Filed before the first suspension: a repeated handle is ignored while this one starts.
  auto slot = std::make_shared<Run>();
  state->runs[start.run] = slot;
  const base::Uuid clientID = client->id();

  const std::string home = ShellCommand::home(services_.environment);
  const std::string folder = workingFolder(start.cwd, home);
  const bool cwdGiven = start.cwd && !base::text::trimmingWhitespaceAndNewlines(*start.cwd).empty();
  const std::string named = cwdGiven ? *start.cwd : home;
  CommandRun::Options options{
      .timeout = std::chrono::seconds(std::clamp<std::int64_t>(start.timeout, 1, wire::WireRunStart::maxTimeout)),
      .flushInterval = services_.flushInterval,
      .grace = services_.grace};
  // The pump reports from its own thread: output straight to the client, the end's removal
  // through the gate onto the actor.
  std::function<void(CommandRun::Event)> send =
      [weakClient = std::weak_ptr<ClientConnection>(client), run = start.run, gate = gate_,
       containment = services_.containment,
       &executor = services_.executor, weak = weak_from_this(), weakSlot = std::weak_ptr<Run>(slot),
       clientID](CommandRun::Event event) {
        auto to = weakClient.lock();
        if (const auto* output = std::get_if<CommandRun::Output>(&event)) {
          if (to)
            to->send(wire::ServerMessage::RunOutput{
                .run = run,
                .text = output->text,
                .dropped = output->dropped > 0 ? std::optional<std::int64_t>(output->dropped) : std::nullopt});
          return;
        }
        const auto& exit = std::get<CommandRun::Exit>(event);
        if (to)
          to->send(wire::ServerMessage::RunExit{
              {.run = run,
               .end = wireEnd(exit.end),
               .code = exit.code ? std::optional<std::int64_t>(*exit.code) : std::nullopt,
               .error = std::nullopt}});
        bool open = false;
        {
          std::lock_guard held(gate->lock);
          open = gate->open;
          if (open)
            executor.post([weak, weakSlot, run, clientID] {
              auto self = weak.lock();
              auto ended = weakSlot.lock();
              if (!self || !ended) return;
              // Only this run's entry: a later run may use the handle again.
              ClientState* owner = self->services_.clients.state(clientID);
              if (!owner) return;
              auto found = owner->runs.find(run);
              if (found != owner->runs.end() && found->second == ended) owner->runs.erase(found);
            });
        }
        // The next run's container, made while no run waits for it (not once the runs are
        // gone with the node).
        if (open && containment) containment->prepare();
      };
  auto starting = base::offThread(
      [spawner = services_.spawner, containment = services_.containment, folder, named, command,
       environment = services_.environment, options, send = std::move(send), run = start.run]() mutable {
        Started started;
        std::error_code error;
        if (!fs::is_directory(folder, error)) {
          started.missingFolder = named;
          return started;
        }
        if (containment) {
          // Without a container the command still runs; only its process group then ends
          // with it.
          if (auto made = containment->make(); made.isOk()) options.container = made.releaseValue();
        }
        auto launched = CommandRun::start(*spawner, run, ShellCommand::oneShot(command), folder,
                                          environment, std::move(options), std::move(send));
        if (launched.isError()) {
          started.failure = launched.error().text();
        } else {
          started.command = launched.releaseValue();
        }
        return started;
      });
  Started started = co_await starting;
  if (alive.expired()) {
    // The node stopped while the shell started: it ends with every other command.
    if (started.command) started.command->stop(CommandRun::End::Stopped);
    co_return;
  }

  ClientState* now = services_.clients.state(clientID);
  const bool filed = now && now->runs.contains(start.run) && now->runs.at(start.run) == slot;
  if (!started.command) {
    if (filed) now->runs.erase(start.run);
    if (started.missingFolder)
      refuse(*client, start.run, End::Refused, "there is no folder " + *started.missingFolder + " on this PC");
    else
      refuse(*client, start.run, End::Failed, "could not start the shell: " + started.failure.value_or(""));
    co_return;
  }
  slot->command = started.command;
  // Stopped while it started (its client left, a stop came, shells were turned off).
  if (slot->stopAsked) started.command->stop(CommandRun::End::Stopped);
  services_.log.info(start.callerMachineName + "의 세션이 이 PC에서 명령을 실행해요 (" + start.run + ")");
}

void LocalRuns::stopRun(const std::string& run, const ClientConnection& client) {
  ClientState* state = services_.clients.state(client.id());
  if (!state) return;
  auto found = state->runs.find(run);
  if (found != state->runs.end() && found->second) found->second->stop();
}

void LocalRuns::stopAllLocalRuns() {
  for (const auto& [id, client] : services_.clients.all())
    if (ClientState* state = services_.clients.state(id))
      for (const auto& [handle, run] : state->runs)
        if (run) run->stop();
}

}  // namespace varnel::kit
