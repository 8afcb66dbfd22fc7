#include "node/kit/run/remote_runs.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/text/grapheme.h"
#include "base/text/whitespace.h"
#include "node/core/chat/remote_run.h"
#include "node/core/launch/varnel_tool.h"
#include "node/wire/message/client_message.h"
#include "node/wire/message/server_message.h"
#include "node/wire/vocabulary/wire_feature.h"

namespace varnel::kit {

using base::WireJSON;
using Result = core::RemoteRun::Result;

namespace {

const std::string kOpenTerminals = "\"Open terminals\"";

MCPServer::CallResult failure(std::string text) { return {std::move(text), true}; }

// A string argument trimmed of white space and newlines; another type counts as missing.
std::string trimmedString(const WireJSON& arguments, std::string_view key) {
  const WireJSON* value = arguments[key];
  const std::string* text = value ? value->stringValue() : nullptr;
  return text ? std::string(base::text::trimmingWhitespaceAndNewlines(*text)) : std::string();
}

// Why a session's link ended, as a "Could not reach" text names it.
std::string lostReason(const PeerSession::Received& received) {
  if (received.refusal) return received.refusal->empty() ? "the connection was refused" : *received.refusal;
  if (received.closed) return "the connection closed";
  return {};
}

}  // namespace

RemoteRuns::RemoteRuns(Services services)
    : peer_(std::move(services.peer)), calls_(services.calls), self_(std::make_shared<RemoteRuns*>(this)) {}

RemoteRuns::~RemoteRuns() = default;

std::int64_t RemoteRuns::elapsed(const RemoteRunCall& call) const {
  const base::Date end = call.endedAt.value_or(peer_.now());
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(end.secondsSince1970() - call.startedAt.secondsSince1970()));
}

std::int64_t RemoteRuns::timeoutOf(const WireJSON* value) {
  const auto number = value ? value->numberValue() : std::nullopt;
  if (!number || std::isnan(*number)) return wire::WireRunStart::defaultTimeout;
  if (*number <= 1) return 1;
  if (*number > static_cast<double>(wire::WireRunStart::maxTimeout)) return wire::WireRunStart::maxTimeout;
  return static_cast<std::int64_t>(*number);
}

void RemoteRuns::drop(const std::shared_ptr<RemoteRunCall>& call) {
  auto found = calls_.find(call->id);
  if (found != calls_.end() && found->second == call) calls_.erase(found);
  if (call->link) call->link->close();
}

base::Task<RemoteRuns::CallResult> RemoteRuns::varnelRun(WireJSON arguments, base::Uuid caller, HungUp hungUp) {
  using Step = PeerCaller::Connected::Step;
  auto arriving = peer_.arrive();
  if (!co_await arriving) co_return failure(std::string(kGone));
  const PeerCaller::Services& services = peer_.services();
  if (auto refused = services.callerRefusal ? services.callerRefusal(caller) : std::nullopt)
    co_return failure(*refused);
  const std::string machineArgument = trimmedString(arguments, "machine");
  const std::string command = trimmedString(arguments, "command");
  std::optional<std::string> cwd = trimmedString(arguments, "cwd");
  if (cwd->empty()) cwd.reset();
  const std::int64_t timeout = timeoutOf(arguments["timeout"]);
  if (machineArgument.empty() || command.empty()) co_return failure("machine and command are required.");
  if (base::text::graphemeCount(command) > kCommandLimit)
    co_return failure("The command is longer than " + std::to_string(kCommandLimit) +
                      " characters. Put it in a script file on that PC and run the script.");
  // Counted and filed in one step on the actor: an overlapping call sees this one.
  if (PeerCaller::runningOf(calls_, caller) >= kRunningLimit)
    co_return failure("At most " + std::to_string(kRunningLimit) +
                      " commands can run at once from this session. Wait for one or stop it with varnel_run_stop.");
  Lookup found = services.machine(machineArgument, kHereHint);
  if (auto* refusal = std::get_if<std::string>(&found)) co_return failure(*refusal);
  const auto& machine = std::get<wire::WireNet::Machine>(found);

  const auto startedSteady = services.clock.steadyNow();
  auto call = std::make_shared<RemoteRunCall>();
  call->id = base::Uuid::random();
  call->caller = caller;
  call->machine = machine.id;
  call->machineName = machine.name;
  call->command = command;
  call->timeout = timeout;
  call->startedAt = peer_.now();
  calls_[call->id] = call;

  auto connecting = peer_.connect(PeerCaller::Attempt{
      .machine = machine.id,
      .feature = wire::WireFeature::remoteRun,
      .deadline = startedSteady + services.callSlice,
      .settingsBy = PeerCaller::SettingsBy::FirstReply,
      .attach = [this, call](const std::shared_ptr<PeerLink>& opened) -> PeerSession::Handler {
        call->link = opened;
        return [weak = std::weak_ptr<RemoteRuns*>(self_), id = call->id,
                link = opened.get()](PeerLink::Event event) -> base::Task<void> {
          if (auto runs = weak.lock()) (*runs)->runEvent(id, link, event);
          co_return;
        };
      },
      .filed = [this, call] { return calls_.contains(call->id); },
      .greeted = [call](const wire::WireHello& hello) { call->machineName = hello.name; },
      .ended = [call] { return call->lost.has_value(); }});
  const PeerCaller::Connected connected = co_await connecting;
  switch (connected.step) {
    case Step::Gone:
      co_return failure(std::string(kGone));
    case Step::Unreachable:
      drop(call);
      co_return failure("Could not reach " + call->machineName + ": " + connected.reason);
    case Step::NotFiled:
      // Its calling session ended while the link opened.
      call->link->close();
      co_return failure("This session is not running in Varnel Code.");
    case Step::NoHello: {
      std::string reason = call->lost.value_or(lostReason(connected.received));
      if (reason.empty()) reason = "it did not answer in time";
      drop(call);
      co_return failure("Could not reach " + call->machineName + ": " + reason);
    }
    case Step::Older:
      drop(call);
      co_return failure(call->machineName +
                        " runs an older Varnel Code that cannot run commands from other PCs: Varnel Code on that "
                        "PC must be updated first. Until then, use varnel_open_session to do the work there.");
    case Step::ShellsOff:
      drop(call);
      co_return failure(call->machineName + " does not allow shells from other devices (its " + kOpenTerminals +
                        " setting is off), so it cannot run commands. Ask the user to turn it on in that PC's "
                        "settings.");
    case Step::Ready:
      break;
  }
  if (!calls_.contains(call->id)) {
    call->link->close();
    co_return failure("This session is not running in Varnel Code.");
  }
  if (call->link)
    call->link->send(wire::ClientMessage::StartRun{{.run = call->handle(),
                                                    .command = command,
                                                    .cwd = cwd,
                                                    .timeout = timeout,
                                                    .callerMachineName = services.nodeName ? services.nodeName() : ""}});
  services.log.info(call->machineName + "에서 명령을 실행해요 (" + call->handle() + ")");
  auto outcome = runOutcome(call, connected.replyBy, std::move(hungUp));
  co_return co_await outcome;
}

base::Task<RemoteRuns::CallResult> RemoteRuns::runOutcome(std::shared_ptr<RemoteRunCall> call,
                                                          base::Clock::SteadyTime deadline, HungUp hungUp) {
  while (true) {
    const auto since = peer_.services().waits.notifiedCount();
    if (!call->running()) co_return finalResult(*call);
    if (hungUp && hungUp()) {
      stopCall(*call, "Cancelled");
      co_return failure("Cancelled; the command was stopped on " + call->machineName + ".");
    }
    if (peer_.services().clock.steadyNow() >= deadline) {
      auto [text, dropped] = call->output.take();
      const auto slice = std::chrono::duration_cast<std::chrono::seconds>(peer_.services().callSlice).count();
      Result result{.state = Result::State::Running,
                    .run = call->handle(),
                    .machine = call->machineName,
                    .command = call->command,
                    .exitCode = std::nullopt,
                    .elapsed = elapsed(*call),
                    .output = std::move(text),
                    .truncated = dropped,
                    .next = "Still running on " + call->machineName +
                            "; this is not an error. Each call returns within about " + std::to_string(slice) +
                            " seconds so the request is not cut off. Call " + std::string(core::VarnelTool::kRunWait) +
                            " with this run now, in this same turn, until it finishes (you may do other work in "
                            "between), or " + std::string(core::VarnelTool::kRunStop) + " to stop it."};
      co_return CallResult{result.json(), false};
    }
    auto waiting = peer_.wait(call->id, deadline, since);
    if (!co_await waiting) co_return failure(std::string(kGone));
  }
}

RemoteRuns::CallResult RemoteRuns::finalResult(RemoteRunCall& call) {
  call.delivered = true;
  auto [text, dropped] = call.output.take();
  using End = wire::WireRunExit::End;
  Result result{.state = Result::State::Stopped,
                .run = call.handle(),
                .machine = call.machineName,
                .command = call.command,
                .exitCode = std::nullopt,
                .elapsed = elapsed(call),
                .output = std::move(text),
                .truncated = dropped,
                .next = std::nullopt};
  bool isError = false;
  const std::string stoppedNote =
      call.stopNote ? *call.stopNote + ": the command was stopped on " + call.machineName + "." : std::string();
  if (call.exit) {
    switch (call.exit->end) {
      case End::Refused:
      case End::Failed:
        return failure(call.machineName + " did not run the command: " + call.exit->error.value_or("unknown error"));
      case End::Exited:
        result.state = Result::State::Done;
        result.exitCode = call.exit->code;
        isError = !call.exit->code || *call.exit->code != 0;
        break;
      case End::TimedOut:
        result.state = Result::State::TimedOut;
        result.next = "The command ran longer than its time limit (" + std::to_string(call.timeout) +
                      " seconds) and was stopped on " + call.machineName + ". Pass a longer timeout (at most " +
                      std::to_string(wire::WireRunStart::maxTimeout) + " seconds) if it needs more time.";
        isError = true;
        break;
      case End::Stopped:
        if (call.stopNote) {
          result.next = stoppedNote;
        } else {
          result.exitCode = call.exit->code;
        }
        break;
    }
  } else if (call.stopNote) {
    result.next = stoppedNote;
  } else if (call.lost && *call.lost != "stopped") {
    result.next = "Lost the connection to " + call.machineName + " (" + *call.lost + "), so the command was stopped there.";
  }
  return CallResult{result.json(), isError};
}

void RemoteRuns::stopCall(RemoteRunCall& call, std::optional<std::string> note) {
  if (!call.running()) return;
  if (!call.stopNote) call.stopNote = std::move(note);
  if (call.link) call.link->send(wire::ClientMessage::StopRun{call.handle()});
}

std::shared_ptr<RemoteRunCall> RemoteRuns::runCall(const WireJSON& arguments, const base::Uuid& caller) const {
  const WireJSON* value = arguments["run"];
  const std::string* text = value ? value->stringValue() : nullptr;
  if (!text) return nullptr;
  const auto id = base::Uuid::parse(base::text::trimmingWhitespace(*text));
  if (!id) return nullptr;
  auto found = calls_.find(*id);
  if (found == calls_.end() || found->second->caller != caller) return nullptr;
  return found->second;
}

RemoteRuns::CallResult RemoteRuns::unknownRun(const WireJSON& arguments) {
  const WireJSON* value = arguments["run"];
  const std::string* text = value ? value->stringValue() : nullptr;
  return failure("Unknown run " + (text ? *text : std::string()) + ". Use the run handle returned by " +
                 std::string(core::VarnelTool::kRun) + ".");
}

base::Task<RemoteRuns::CallResult> RemoteRuns::varnelRunWait(WireJSON arguments, base::Uuid caller, HungUp hungUp) {
  auto arriving = peer_.arrive();
  if (!co_await arriving) co_return failure(std::string(kGone));
  auto call = runCall(arguments, caller);
  if (!call) co_return unknownRun(arguments);
  auto outcome = runOutcome(call, peer_.services().clock.steadyNow() + peer_.waitSlice(arguments), std::move(hungUp));
  co_return co_await outcome;
}

base::Task<RemoteRuns::CallResult> RemoteRuns::varnelRunStop(WireJSON arguments, base::Uuid caller) {
  auto arriving = peer_.arrive();
  if (!co_await arriving) co_return failure(std::string(kGone));
  auto call = runCall(arguments, caller);
  if (!call) co_return unknownRun(arguments);
  if (!call->running()) co_return finalResult(*call);
  stopCall(*call, std::nullopt);
  const auto deadline = peer_.services().clock.steadyNow() + kStopWait;
  while (call->running() && peer_.services().clock.steadyNow() < deadline) {
    const auto since = peer_.services().waits.notifiedCount();
    if (!call->running()) break;
    auto waiting = peer_.wait(call->id, deadline, since);
    if (!co_await waiting) co_return failure(std::string(kGone));
  }
  if (call->running()) {
    call->lost = "stopped";
    call->endedAt = peer_.now();
    if (call->link) call->link->close();
  }
  co_return finalResult(*call);
}

void RemoteRuns::runEvent(const base::Uuid& id, const PeerLink* link, const PeerLink::Event& event) {
  auto found = calls_.find(id);
  if (found == calls_.end()) return;
  RemoteRunCall& call = *found->second;
  if (!call.link || call.link.get() != link) return;
  using M = wire::ServerMessage;
  if (!event.message) {
    call.link.reset();
    if (call.running()) {
      call.lost = "the connection closed";
      call.endedAt = peer_.now();
    }
  } else if (const auto* hello = event.message->as<M::Hello>()) {
    call.machineName = hello->hello.name;
  } else if (const auto* refused = event.message->as<M::Unauthorized>()) {
    if (call.running()) {
      call.lost = refused->reason.empty() ? "the connection was refused" : refused->reason;
      // Ended here: without its end time the tick would keep it for ever.
      call.endedAt = peer_.now();
    }
  } else if (const auto* unreachable = event.message->as<M::Unreachable>()) {
    if (call.running()) {
      call.lost = unreachable->reason.empty() ? "the connection was refused" : unreachable->reason;
      call.endedAt = peer_.now();
    }
  } else if (const auto* output = event.message->as<M::RunOutput>()) {
    if (output->run != call.handle()) return;
    if (output->dropped && *output->dropped > 0) call.output.noteDropped(*output->dropped);
    call.output.append(output->text);
  } else if (const auto* exit = event.message->as<M::RunExit>()) {
    if (exit->exit.run != call.handle()) return;
    call.exit = exit->exit;
    call.endedAt = peer_.now();
    // Nothing more comes for this run: the link may serve the next call to that PC.
    peer_.release(std::exchange(call.link, nullptr));
  } else {
    return;
  }
  peer_.services().waits.notify(id);
}

void RemoteRuns::tick(base::Date now) {
  PeerCaller::dropEnded(calls_, now, peer_.services().hosted);
  peer_.expireKept();
}

void RemoteRuns::callerEnded(const base::Uuid& caller) {
  for (auto it = calls_.begin(); it != calls_.end();) {
    RemoteRunCall& call = *it->second;
    if (call.caller != caller) {
      ++it;
      continue;
    }
    if (call.running()) {
      if (!call.stopNote) call.stopNote = "The calling session ended";
      if (auto link = call.link) {
        link->send(wire::ClientMessage::StopRun{call.handle()});
        // The stop goes out first; the link closes after it (its close gives what is
        // queued up to 2 s).
        link->close();
      }
    }
    it = calls_.erase(it);
  }
}

void RemoteRuns::closeLinks() {
  PeerCaller::closeLinks(calls_);
  peer_.closeKept();
}

void RemoteRuns::closeKept() { peer_.closeKept(); }

}  // namespace varnel::kit
