#include "platform/process/process_containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/files/atomic_file.h"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarkKey = "VARNEL_CONTAINER=";
constexpr std::string_view kFolderPrefix = "varnel-";
constexpr int kKillPasses = 50;

// A /proc file's text; empty when it cannot be read. A process may end between listing and
// reading (ESRCH), so failures are values here, never exceptions (an ifstream read through
// istreambuf_iterator throws on such a read error).
std::string wholeFileOf(const fs::path& path) {
  auto text = base::readWholeFile(path);
  return text.isOk() ? text.releaseValue() : std::string();
}

std::optional<pid_t> pidFromText(std::string_view text) {
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// One process as /proc/<pid>/stat shows it.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
};

std::optional<ProcStat> procStatOf(pid_t pid) {
  const std::string text = wholeFileOf("/proc/" + std::to_string(pid) + "/stat");
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  ProcStat stat;
  if (!(rest >> stat.state >> stat.parent >> stat.group)) return std::nullopt;
  return stat;
}

bool environmentHolds(pid_t pid, const std::string& entry) {
  const std::string environment = wholeFileOf("/proc/" + std::to_string(pid) + "/environ");
  std::string_view rest = environment;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Every process under /proc but this one, with its stat; zombies left out.
std::map<pid_t, ProcStat> runningProcesses() {
  std::map<pid_t, ProcStat> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    const auto pid = pidFromText(entry->d_name);
    if (!pid || *pid == self) continue;
    auto stat = procStatOf(*pid);
    if (stat && stat->state != 'Z' && stat->state != 'X') out.emplace(*pid, *stat);
  }
  ::closedir(proc);
  return out;
}

bool isRunning(pid_t pid) {
  auto stat = procStatOf(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

// Removes container folders of nodes that have ended (an empty cgroup folder is removed by
// rmdir; a populated one stays).
void removeEndedContainerFolders(const fs::path& parent) {
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kFolderPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kFolderPrefix.size());
    const auto pid = pidFromText(rest.substr(0, rest.find('-')));
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // that node still runs
    ::rmdir(it->path().c_str());
  }
}

}  // namespace

// ---- Container ----

Container::Container(ContainerKind kind, std::string id, std::optional<fs::path> folder,
                     base::UniqueFd procs)
    : kind_(kind), mark_(std::string(kMarkKey) + id), folder_(std::move(folder)), procs_(std::move(procs)) {}

Container::~Container() {
  if (folder_) ::rmdir(folder_->c_str());
}

std::vector<pid_t> Container::cgroupMembers() const {
  std::vector<pid_t> out;
  if (!folder_) return out;
  std::istringstream list(wholeFileOf(*folder_ / "cgroup.procs"));
  pid_t pid;
  while (list >> pid) {
    if (pid != ::getpid() && isRunning(pid)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> Container::markedMembers(pid_t leader) const {
  const auto processes = runningProcesses();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, stat] : processes) children.emplace(stat.parent, pid);
  // Marked processes and the descendants of each (one that cleared its environment is
  // still reached while its parent lives); the leader's group too. A group id stays
  // allocated while the group has members, so it never names an unrelated group.
  std::set<pid_t> found;
  std::vector<pid_t> pending;
  for (const auto& [pid, stat] : processes) {
    if ((leader > 0 && stat.group == leader) || environmentHolds(pid, mark_)) pending.push_back(pid);
  }
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!found.insert(pid).second) continue;
    const auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  return std::vector<pid_t>(found.begin(), found.end());
}

std::vector<pid_t> Container::members(pid_t leader) const {
  std::set<pid_t> all;
  for (pid_t pid : markedMembers(leader)) all.insert(pid);
  for (pid_t pid : cgroupMembers()) all.insert(pid);
  return std::vector<pid_t>(all.begin(), all.end());
}

void Container::signal(int signal, pid_t leader) const {
  if (leader > 0) ::kill(-leader, signal);
  if (folder_ && signal == SIGKILL) {
    // The kernel kills every member, forks in flight included.
    const base::UniqueFd kill(::open((*folder_ / "cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
    if (kill.isValid()) (void)!::write(kill.get(), "1", 1);
  }
  // The marks and the cgroup's list as well: a child that could not join its cgroup still
  // carries its mark.
  for (int pass = 0; pass < kKillPasses; ++pass) {
    const std::vector<pid_t> left = members(leader);
    if (left.empty()) return;
    for (pid_t pid : left) ::kill(pid, signal);
    if (signal != SIGKILL) return;
    std::this_thread::yield();
  }
}

// ---- ProcessContainment ----

std::optional<fs::path> ProcessContainment::ownCgroupFolder() {
  std::string path;
  {
    std::istringstream lines(wholeFileOf("/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("0::")) path = line.substr(3);
    }
  }
  if (path.empty()) return std::nullopt;
  std::istringstream mounts(wholeFileOf("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    // "id parent major:minor root mountpoint options... - fstype source options"
    const auto separator = line.find(" - ");
    if (separator == std::string::npos) continue;
    std::istringstream tail(line.substr(separator + 3));
    std::string type;
    if (!(tail >> type) || type != "cgroup2") continue;
    std::istringstream head(line.substr(0, separator));
    std::string id, parent, device, root, mountPoint;
    if (!(head >> id >> parent >> device >> root >> mountPoint)) continue;
    fs::path folder = fs::path(mountPoint) / fs::path(path).relative_path();
    std::error_code error;
    if (fs::is_directory(folder, error)) return folder.lexically_normal();
  }
  return std::nullopt;
}

std::shared_ptr<ProcessContainment> ProcessContainment::create(Options options) {
  std::optional<fs::path> parent;
  if (options.mode == ContainmentMode::Automatic) {
    parent = options.cgroupParent ? options.cgroupParent : ownCgroupFolder();
    if (parent) removeEndedContainerFolders(*parent);
  }
  return std::shared_ptr<ProcessContainment>(new ProcessContainment(options.mode, std::move(parent)));
}

base::Result<std::shared_ptr<Container>> ProcessContainment::make() {
  const std::string id = std::to_string(::getpid()) + "-" + std::to_string(next_.fetch_add(1));
  if (mode_ == ContainmentMode::Automatic && cgroupParent_) {
    const fs::path folder = *cgroupParent_ / (std::string(kFolderPrefix) + id);
    if (::mkdir(folder.c_str(), 0755) == 0) {
      base::UniqueFd procs(::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      struct stat info;
      // Without cgroup.kill (kernels before 5.14) a cgroup cannot end forks in flight.
      if (procs.isValid() && ::stat((folder / "cgroup.kill").c_str(), &info) == 0) {
        return std::shared_ptr<Container>(
            new Container(ContainerKind::Cgroup, id, folder, std::move(procs)));
      }
      ::rmdir(folder.c_str());
    }
  }
  return std::shared_ptr<Container>(
      new Container(ContainerKind::MarkedOrphans, id, std::nullopt, base::UniqueFd()));
}

}  // namespace varnel::platform
