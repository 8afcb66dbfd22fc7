#include "node/kit/remote/remote_desk.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/async/spawn.h"
#include "base/async/waiters.h"
#include "base/overloaded.h"
#include "base/text/whitespace.h"
#include "node/core/launch/varnel_tool.h"
#include "node/kit/mcp/mcp_catalogue.h"
#include "node/kit/net/gateway.h"
#include "node/kit/remote/machine_list.h"
#include "node/kit/remote/remote_hint.h"
#include "node/kit/session/session_hub.h"
#include "node/kit/shell/shell_command.h"
#include "platform/instance/node_info.h"

namespace varnel::kit {

using base::WireJSON;

namespace {
using ChildState = RemoteChild::State;
}  // namespace

RemoteDesk::RemoteDesk(Services services)
    : services_(std::move(services)), home_(ShellCommand::home(services_.environment)) {
  if (!services_.network) services_.network = std::make_shared<Network>();
  if (!services_.marks) services_.marks = std::make_shared<Marks>();
  const auto milliseconds = [](double seconds) {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  };
  // What the commands and the copies share; only the refusal of a session another PC opened
  // names what it cannot do.
  const auto peerCalls = [&](std::string cannot) {
    return PeerCaller::Services{
        .executor = services_.executor,
        .clock = services_.clock,
        .log = services_.log,
        .waits = hub_.waits,
        .callSlice = milliseconds(hub_.timing.callSlice),
        .openReply = milliseconds(hub_.timing.openReply),
        .waitCheck = hub_.timing.waitCheck,
        .callerRefusal = [this, cannot](const base::Uuid& caller) -> std::optional<std::string> {
          const auto entry = services_.sessions.list().session(caller);
          if (!entry || !services_.sessions.host(caller)) return "This session is not running in Varnel Code.";
          if (entry->openedBy)
            return "This session was opened by a session on another PC and cannot " + cannot + " (depth limit 1).";
          return std::nullopt;
        },
        .machine = [this](std::string_view machine, std::string_view hint) -> PeerCaller::Lookup {
          auto found = peerMachine(machine, hint);
          if (auto* refused = std::get_if<PeerMachineFailure>(&found)) return refused->text;
          return std::get<wire::WireNet::Machine>(std::move(found));
        },
        .open = [this](std::string machine, double timeout) -> base::Task<PeerSession::Opened> {
          auto opening = services_.network->openPeer(std::move(machine), timeout);
          co_return co_await opening;
        },
        .nodeName = [this] { return services_.here->nodeName(); },
        .hosted = [this](const base::Uuid& caller) { return services_.sessions.host(caller) != nullptr; }};
  };
  // An agent runs commands on a PC in bursts: the next one takes the link the last one used.
  PeerCaller::Services runCalls = peerCalls("run commands on other PCs");
  runCalls.keepIdle = kKeepRunLinks;
  runs_ = std::make_unique<RemoteRuns>(RemoteRuns::Services{.peer = std::move(runCalls), .calls = hub_.runCalls});
  copies_ = std::make_unique<RemoteCopies>(RemoteCopies::Services{
      .peer = peerCalls("copy files to or from other PCs"),
      .calls = hub_.copyCalls,
      .selfMachine = [this] { return services_.network->selfMachine(); },
      .sessionFolder = [this](const base::Uuid& caller) -> std::optional<std::string> {
        if (auto workspace = services_.sessions.list().workspace(caller)) return workspace->folderPath;
        return std::nullopt;
      },
      .home = home_,
      .grant = grants(),
      .access = services_.network->access(),
      .runPull = pulls(),
      .partFiles = services_.partFiles});
}

std::function<void(const std::string&, const std::string&, const std::vector<std::string>&)> RemoteDesk::grants()
    const {
  if (!services_.transfers) return nullptr;
  return [transfers = services_.transfers](const std::string& transfer, const std::string& machine,
                                           const std::vector<std::string>& paths) {
    transfers->grant(transfer, machine, paths);
  };
}

std::function<void(std::function<void()>)> RemoteDesk::pulls() const {
  if (!services_.transfers) return nullptr;
  return [transfers = services_.transfers](std::function<void()> run) { transfers->runPull(std::move(run)); };
}

std::shared_ptr<RemoteDesk> RemoteDesk::create(Services services) {
  return std::shared_ptr<RemoteDesk>(new RemoteDesk(std::move(services)));
}

base::Date RemoteDesk::now() const {
  return services_.clock.wallDate();
}

// ---- dispatch ----

const std::vector<RemoteDesk::ToolRow>& RemoteDesk::toolRows() {
  static const std::vector<ToolRow> rows = {
      {core::VarnelTool::kListMachines,
       [](RemoteDesk& desk, WireJSON, base::Uuid caller, HungUp) {
         return desk.varnelListMachines(caller);
       }},
      {core::VarnelTool::kOpenSession,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.varnelOpen(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kWait,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.varnelWait(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kSend,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp) -> base::Task<CallResult> {
         co_return desk.varnelSend(arguments, caller);
       }},
      {core::VarnelTool::kRead,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp) -> base::Task<CallResult> {
         co_return desk.varnelRead(arguments, caller);
       }},
      {core::VarnelTool::kClose,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp) -> base::Task<CallResult> {
         co_return desk.varnelClose(arguments, caller);
       }},
      {core::VarnelTool::kSendFiles,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.varnelSendFiles(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kFetchFiles,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.varnelFetchFiles(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kRun,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.runs().varnelRun(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kRunWait,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.runs().varnelRunWait(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kRunStop,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp) {
         return desk.runs().varnelRunStop(std::move(arguments), caller);
       }},
      {core::VarnelTool::kPutFiles,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.copies().varnelPutFiles(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kGetFiles,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.copies().varnelGetFiles(std::move(arguments), caller, std::move(hungUp));
       }},
      {core::VarnelTool::kFilesWait,
       [](RemoteDesk& desk, WireJSON arguments, base::Uuid caller, HungUp hungUp) {
         return desk.copies().varnelFilesWait(std::move(arguments), caller, std::move(hungUp));
       }},
  };
  return rows;
}

base::Task<RemoteDesk::CallResult> RemoteDesk::runVarnelTool(std::string name, WireJSON arguments,
                                                             base::Uuid session, HungUp hungUp) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  // Queued without a share of the desk: once it went, no tool is there (as NodeTools answers).
  if (alive.expired()) co_return CallResult{"Unknown tool " + name, true};
  for (const ToolRow& row : toolRows()) {
    if (row.name != name) continue;
    auto running = row.run(*this, std::move(arguments), session, std::move(hungUp));
    co_return co_await running;
  }
  co_return CallResult{"Unknown tool " + name, true};
}

base::Task<RemoteDesk::CallResult> RemoteDesk::call(std::weak_ptr<RemoteDesk> desk, std::string name,
                                                    WireJSON arguments, base::Uuid session, HungUp hungUp) {
  auto held = desk.lock();
  if (!held) co_return CallResult{"Unknown tool " + name, true};
  auto running = held->runVarnelTool(std::move(name), std::move(arguments), session, std::move(hungUp));
  held.reset();
  co_return co_await running;
}

std::optional<std::string> RemoteDesk::callMachine(const WireJSON& arguments, const base::Uuid& caller) const {
  const auto text = [&](std::string_view key) -> std::optional<std::string> {
    const WireJSON* value = arguments[key];
    const std::string* member = value ? value->stringValue() : nullptr;
    if (!member) return std::nullopt;
    return std::string(base::text::trimmingWhitespaceAndNewlines(*member));
  };
  if (auto machine = text("machine"); machine && !machine->empty()) {
    const auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    };
    for (const wire::WireNet::Machine& known : services_.network->record().machines)
      if (known.id == *machine || same(known.name, *machine) || (known.hostname && same(*known.hostname, *machine)))
        return known.name;
    return machine;
  }
  if (auto named = child(arguments, caller)) return named->machineName;
  if (auto run = text("run"))
    if (auto id = base::Uuid::parse(*run))
      if (auto found = hub_.runCalls.find(*id); found != hub_.runCalls.end() && found->second->caller == caller)
        return found->second->machineName;
  if (auto transfer = text("transfer"))
    if (auto id = base::Uuid::parse(*transfer))
      if (auto found = hub_.copyCalls.find(*id); found != hub_.copyCalls.end() && found->second->caller == caller)
        return found->second->machineName;
  return std::nullopt;
}

std::optional<std::vector<MCPServer::Tool>> RemoteDesk::mcpTools(const base::Uuid& session) const {
  const std::optional<core::WorkspaceSession> entry = services_.sessions.list().session(session);
  if (!entry || !services_.sessions.host(session)) return std::nullopt;
  // A session another PC opened may not open, run or copy anything further.
  return MCPServer::tools(!entry->openedBy.has_value());
}

std::optional<std::string> RemoteDesk::remoteHint(const core::WorkspaceSession& session) const {
  const wire::WireNet net = services_.network->record();
  const std::string name = services_.here->nodeName();
  std::vector<std::string> names;
  for (const MCPServer::Tool& tool : MCPServer::tools(!session.openedBy.has_value()))
    names.push_back(tool.name);
  HintInputs inputs{.net = net, .nodeName = name, .os = platform::NodeInfo::os, .openedBy = session.openedBy,
                    .folder = std::nullopt, .home = home_, .tools = {}};
  if (auto workspace = services_.sessions.list().workspace(session.id)) inputs.folder = workspace->folderPath;
  for (const std::string& tool : names) inputs.tools.push_back(tool);
  return kit::remoteHint(inputs);
}

// ---- cards ----

std::vector<wire::WirePermission> RemoteDesk::remoteApprovalCards(const base::Uuid& session) const {
  std::vector<wire::WirePermission> cards = hub_.approvalCards(session);
  for (wire::WirePermission& card : fileApprovalCards(session)) cards.push_back(std::move(card));
  return cards;
}

bool RemoteDesk::isRemoteCard(const base::Uuid& card, const base::Uuid& session) const {
  if (isFileCard(card, session)) return true;
  const auto found = hub_.approvals.find(card);
  return found != hub_.approvals.end() && found->second->caller == session && !found->second->decision;
}

bool RemoteDesk::answerRemoteCard(const base::Uuid& card, const base::Uuid& session,
                                  const wire::ClientMessage::Decision& decision) {
  if (answerFileCard(card, session, decision)) return true;
  if (!isRemoteCard(card, session)) return false;
  hub_.approvals.at(card)->decision =
      std::holds_alternative<wire::ClientMessage::Decision::Allow>(decision.value);
  wakeOpening(card);
  services_.marks->cardsChanged(session);
  return true;
}

void RemoteDesk::wakeOpening(const base::Uuid& approval) {
  for (const auto& [id, child] : hub_.children)
    if (child->approval == approval) hub_.waits.notify(id);
}

// ---- the tick and the ends ----

void RemoteDesk::tickRemote(base::Date now) {
  const auto since = [&](base::Date then) { return now.secondsSince1970() - then.secondsSince1970(); };
  std::vector<std::shared_ptr<RemoteChild>> done;
  for (const auto& [id, child] : hub_.children)
    if (child->state == ChildState::Done && child->waiters == 0) done.push_back(child);
  for (const auto& child : done) {
    if (child->unclaimedSince && !child->userTouched && child->viewers == 0) {
      base::Date from = *child->unclaimedSince;
      if (child->lastViewed && *child->lastViewed > from) from = *child->lastViewed;
      if (since(from) >= hub_.timing.unclaimedClose) {
        if (child->memos == 0) closeChild(*child, "끝난 뒤 받는 곳이 없어 자동으로 닫았어요");
        continue;
      }
    }
    base::Date last = std::max(child->lastWaited, child->turn.doneSince.value_or(now));
    if (child->lastViewed) last = std::max(last, *child->lastViewed);
    if (child->viewers == 0 && since(last) >= hub_.timing.idleClose && child->memos == 0)
      closeChild(*child, "오래 쉬어 자동으로 닫았어요");
  }
  // Children whose session there exited, or whose finished turn waits for its reply, are
  // judged again even when nothing comes from the other side.
  std::vector<std::shared_ptr<RemoteChild>> judged;
  for (const auto& [id, child] : hub_.children)
    if (child->isOpen() && (child->exitSeenAt || child->turn.replyAwaitedSince)) judged.push_back(child);
  for (const auto& child : judged) {
    evaluate(*child);
    hub_.waits.notify(child->id);
  }
}

void RemoteDesk::remoteCallerEnded(const base::Uuid& session, Hosting hosting) {
  for (const auto& child : hub_.openChildren(session)) {
    if (child->approval) {
      withdraw(*child, "This session closed before the user answered.");
    } else if (child->memos <= 0) {
      child->closing = true;
      if (child->session && child->link)
        child->link->send(wire::ClientMessage::CloseSession{.session = *child->session, .discardMemos = false});
      if (child->link) child->link->close();
      markClosed(*child, "부른 세션이 끝나 닫았어요");
    } else if (hosting == Hosting::Gone) {
      markClosed(*child, "부른 세션이 끝나 따라 읽기를 그만뒀어요");
    }
  }
  for (const auto& [id, approval] : hub_.approvals) {
    if (approval->caller != session || approval->decision) continue;
    approval->decision = false;
    wakeOpening(id);
  }
  // The commands its agent started elsewhere are stopped there and forgotten.
  runs_->callerEnded(session);
  // So are its copies; what they had half written goes with them.
  copies_->callerEnded(session);
  // Its file cards are declined and the files it was fetching stop.
  remoteFilesCallerEnded(session);
  if (hosting == Hosting::Gone)
    std::erase_if(hub_.children, [&](const auto& entry) { return entry.second->caller == session; });
}

void RemoteDesk::closeChild(RemoteChild& child, const std::string& reason) {
  child.closing = true;
  if (child.session && child.link)
    child.link->send(wire::ClientMessage::CloseSession{.session = *child.session, .discardMemos = false});
  if (child.link) child.link->close();
  markClosed(child, reason);
}

void RemoteDesk::markClosed(RemoteChild& child, const std::string& reason) {
  if (!child.isOpen()) return;
  child.tokens += child.turnTokens;
  child.turnTokens = 0;
  child.state = ChildState::Closed;
  child.reason = reason;
  child.endedAt = now();
  const base::Uuid id = child.id;
  const base::Uuid caller = child.caller;
  if (!child.closing) {
    child.closing = true;
    if (child.link) child.link->close();
  }
  release(child);
  services_.marks->childrenChanged(caller);
  hub_.waits.notify(id);
}

void RemoteDesk::withdraw(RemoteChild& child, const std::string& text) {
  if (!child.isOpen() || child.withdrawn) return;
  child.withdrawn = true;
  child.toolError = text;
  child.state = ChildState::Failed;
  child.endedAt = now();
  const base::Uuid id = child.id;
  const base::Uuid caller = child.caller;
  const std::optional<base::Uuid> card = child.approval;
  child.approval.reset();
  release(child);
  if (card && hub_.approvals.erase(*card) > 0) {
    wakeOpening(*card);
    services_.marks->cardsChanged(caller);
  }
  services_.marks->childrenChanged(caller);
  hub_.waits.notify(id);
}

void RemoteDesk::release(RemoteChild& child) {
  // A send still moving ends with its session, and with it the read grant its PC was given.
  for (const auto& [handle, transfer] : child.transfers)
    if (transfer->direction == RemoteTransfer::Direction::Send && !transfer->isFinal())
      failTransfer(*transfer, child, "The session on " + child.machineName + " closed.");
  constexpr std::size_t kKeptSegments = 50;
  if (child.chat.size() > kKeptSegments)
    child.chat.erase(child.chat.begin(), child.chat.end() - kKeptSegments);
  std::vector<std::shared_ptr<RemoteChild>> ended;
  for (const auto& [id, other] : hub_.children)
    if (other->caller == child.caller && !other->isOpen() && other->waiters == 0) ended.push_back(other);
  std::stable_sort(ended.begin(), ended.end(), [](const auto& a, const auto& b) {
    return a->endedAt.value_or(a->startedAt) > b->endedAt.value_or(b->startedAt);
  });
  for (std::size_t i = static_cast<std::size_t>(std::max(hub_.timing.keepClosed, 0)); i < ended.size(); ++i)
    if (ended[i]->id != child.id) {
      for (const auto& [handle, transfer] : ended[i]->transfers) release(*transfer);
      hub_.children.erase(ended[i]->id);
    }
}

// ---- machines ----

std::variant<wire::WireNet::Machine, PeerMachineFailure> RemoteDesk::peerMachine(
    std::string_view machine, std::string_view hereHint) const {
  return kit::peerMachine(services_.network->record(), services_.here->nodeName(), machine, hereHint);
}

namespace {

// The probes of one listing: filled by their roots, read by the listing once all ended or
// its time is up (then a probe still running counts as late and its answer is dropped).
struct Gathering {
  std::mutex lock;
  std::map<std::string, PeerProbe> results;  // guarded by lock
  std::size_t left = 0;                      // guarded by lock
  base::Waiters<int> ended;
};

}  // namespace

base::Task<RemoteDesk::CallResult> RemoteDesk::varnelListMachines(base::Uuid /*caller*/) {
  base::Executor& executor = services_.executor;
  const std::weak_ptr<RemoteDesk> alive = weak_from_this();
  co_await executor;
  // Queued without a share of the desk: it may have gone meanwhile (as the node stops).
  if (alive.expired()) co_return CallResult{"Cancelled.", true};
  const wire::WireNet net = services_.network->record();
  ThisPC here{.name = services_.here->nodeName(), .os = std::string(platform::NodeInfo::os), .home = home_, .folders = {}};
  for (const core::Workspace& workspace : services_.sessions.list().workspaces)
    here.folders.push_back(workspace.folderPath);
  std::map<std::string, PeerProbe> probes;
  if (net.phase == wire::WireNet::Phase::Joined) {
    auto gathering = std::make_shared<Gathering>();
    std::vector<std::string> online;
    for (const wire::WireNet::Machine& machine : net.machines)
      if (machine.online && usableMachineID(machine.id)) online.push_back(machine.id);
    gathering->left = online.size();
    base::Clock& clock = services_.executor.clock();
    const auto deadline = clock.steadyNow() + std::chrono::duration_cast<base::Clock::Duration>(
                                                  std::chrono::duration<double>(kProbeTimeout));
    for (const std::string& id : online)
      base::spawn(services_.executor, "machine probe",
                  [network = services_.network, gathering, id]() -> base::Task<void> {
                    auto looking = network->probe(id, kProbeTimeout);
                    PeerProbe result = co_await looking;
                    {
                      std::lock_guard guard(gathering->lock);
                      gathering->results.insert_or_assign(id, std::move(result));
                      --gathering->left;
                    }
                    gathering->ended.notify(0);
                  });
    while (true) {
      const std::int64_t since = gathering->ended.notifiedCount();
      {
        std::lock_guard guard(gathering->lock);
        if (gathering->left == 0) break;
      }
      if (clock.steadyNow() >= deadline) break;
      auto waiting = gathering->ended.wait(0, deadline, base::WaitOptions{.check = std::nullopt, .since = since});
      if (co_await waiting == base::WaitEnd::Cancelled) co_return CallResult{"Cancelled.", true};
    }
    co_await executor;
    if (alive.expired()) co_return CallResult{"Cancelled.", true};
    {
      std::lock_guard guard(gathering->lock);
      probes = gathering->results;
    }
    for (const std::string& id : online)
      if (!probes.contains(id))
        probes.emplace(id, PeerProbe{std::nullopt, std::nullopt, std::nullopt, std::string(PeerProbe::kLate)});
  }
  co_return CallResult{machineListText(here, net, probes), false};
}

}  // namespace varnel::kit
