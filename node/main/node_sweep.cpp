#include "node/main/node_sweep.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "node/main/node_port.h"
#include "platform/instance/state_files.h"
#include "platform/process_table.h"

namespace varnel::kit {

namespace {

std::string lastPiece(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::string NodeSweep::Running::description() const {
  return path.value_or("경로를 읽지 못한 프로그램") + " (PID " + std::to_string(pid) + ")";
}

std::vector<NodeSweep::Running> NodeSweep::Outcome::blockers() const {
  std::vector<Running> out;
  for (const auto& r : remaining)
    if (r.listensOnPort) out.push_back(r);
  out.insert(out.end(), portHolders.begin(), portHolders.end());
  return out;
}

bool NodeSweep::isNode(const std::optional<std::string>& path) {
  return path && lastPiece(*path) == nodeImage;
}

bool NodeSweep::isInside(const std::string& path, const std::string& folder) {
  std::string f = withoutTrailingSlashes(folder);
  if (f.empty()) return false;
  return path.size() > f.size() + 1 && path.compare(0, f.size(), f) == 0 && path[f.size()] == '/';
}

std::vector<NodeSweep::Running> NodeSweep::snapshot(std::uint16_t port) {
  std::set<pid_t> listening = platform::listeningPIDs(port);
  std::set<pid_t> ids = listening;
  for (pid_t pid : platform::processIDs())
    if (auto name = platform::processImageName(pid); name && *name == nodeImage) ids.insert(pid);
  std::vector<Running> out;
  for (pid_t pid : ids)
    out.push_back(Running{pid, platform::processImagePath(pid), listening.count(pid) > 0});
  return out;
}

NodeSweep::Plan NodeSweep::plan(const std::vector<Running>& snapshot,
                                const std::vector<std::string>& folders, pid_t ownPID) {
  Plan out;
  for (const auto& entry : snapshot) {
    if (entry.pid == ownPID) continue;
    if (entry.path && isNode(entry.path)) {
      bool inside = std::any_of(folders.begin(), folders.end(),
                                [&](const std::string& f) { return isInside(*entry.path, f); });
      if (entry.listensOnPort || inside) out.stop.push_back(entry);
    } else if (entry.listensOnPort) {
      out.portHolders.push_back(entry);
    }
  }
  return out;
}

NodeSweep::Outcome NodeSweep::stopNodes(std::uint16_t port, const std::vector<std::string>& folders,
                                        const platform::EnvironmentMap& environment) {
  Outcome outcome;
  pid_t own = ::getpid();
  auto nodeName = [](const std::string& name) { return name == nodeImage; };
  if (auto installed = platform::Autostart::installedPID(environment); installed && *installed != own) {
    auto path = platform::processImagePath(*installed);
    auto result = platform::stopNode(*installed, nodeName);
    if (result.outcome != platform::StopOutcome::NotRunning)
      outcome.stopped.push_back({Running{result.pid, path, false}, result});
    if (result.outcome != platform::StopOutcome::Denied) {
      std::string file = platform::Autostart::stateDirectory(environment) + "/node.pid";
      ::unlink(file.c_str());
    }
  }
  for (const auto& running : plan(snapshot(port), folders, own).stop) {
    auto result = platform::stopNode(running.pid, nodeName);
    if (result.outcome != platform::StopOutcome::NotRunning) outcome.stopped.push_back({running, result});
  }
  Plan after = plan(snapshot(port), folders, own);
  outcome.remaining = after.stop;
  for (const auto& [running, result] : outcome.stopped) {
    if (result.outcome != platform::StopOutcome::Denied) continue;
    const auto pid = running.pid;  // clang 14 cannot capture a structured binding
    bool listed = std::any_of(after.stop.begin(), after.stop.end(),
                              [pid](const Running& r) { return r.pid == pid; });
    if (!listed) outcome.remaining.push_back(running);
  }
  outcome.portHolders = after.portHolders;
  return outcome;
}

std::vector<NodeSweep::Running> NodeSweep::portHolders(std::uint16_t port) {
  std::vector<Running> out;
  pid_t own = ::getpid();
  for (auto entry : snapshot(port))
    if (entry.listensOnPort && entry.pid != own) out.push_back(entry);
  return out;
}

void NodeSweep::recordPortHolders(const std::vector<Running>& holders,
                                  const platform::EnvironmentMap& environment) {
  std::filesystem::path file =
      std::filesystem::path(platform::Autostart::stateDirectory(environment)) / "port-holder.txt";
  if (holders.empty()) {
    ::unlink(file.c_str());
    return;
  }
  std::string text;
  for (const auto& h : holders) text += (text.empty() ? "" : ", ") + h.description();
  (void)platform::replaceStateFile(file, text, platform::FileSecrecy::OwnerOnly);
}

std::optional<std::string> NodeSweep::program(const platform::RunValue& value) {
  if (value.empty() || value.front().empty()) return std::nullopt;
  return value.front();
}

std::optional<std::string> NodeSweep::folder(const platform::RunValue& value) {
  auto p = program(value);
  if (!p) return std::nullopt;
  auto slash = p->rfind('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  return p->substr(0, slash);
}

std::optional<std::uint16_t> NodeSweep::port(const platform::RunValue& value) {
  for (std::size_t i = 1; i + 1 < value.size(); ++i)
    if (value[i] == "--port") return NodePort::parse(value[i + 1]);
  return std::nullopt;
}

std::optional<std::string> NodeSweep::reportLine(const Running& running,
                                                 const platform::Stopped& result) {
  std::string ending;
  switch (result.outcome) {
    case platform::StopOutcome::Stopped: ending = "를 껐어요."; break;
    case platform::StopOutcome::Killed:
      ending = "가 멈추라는 알림에 답하지 않아 강제로 껐어요.";
      break;
    case platform::StopOutcome::Denied: ending = "를 끌 권한이 없어요."; break;
    case platform::StopOutcome::NotRunning: return std::nullopt;
  }
  return "켜 둔 노드 " + running.description() + ending;
}

std::vector<std::string> sweepFolders(const std::vector<std::string>& stopFolders,
                                      const std::optional<platform::RunValue>& registered) {
  std::vector<std::string> out = stopFolders;
  if (registered)
    if (auto f = NodeSweep::folder(*registered)) out.push_back(*f);
  return out;
}

}  // namespace varnel::kit
