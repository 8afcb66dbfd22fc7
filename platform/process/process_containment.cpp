#include "platform/process/process_containment.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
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
constexpr int kEmptyEnvironmentReads = 20;
constexpr std::chrono::microseconds kEmptyEnvironmentPause{100};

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

// A small /proc file's text read with one read(2); empty when it cannot be read (the
// process may end between listing and reading: ESRCH). Used for the files read once per
// process in a scan, where the general reader's allocations and stat call would count.
std::string_view smallFileOf(const char* path, char (&buffer)[1024]) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return got > 0 ? std::string_view(buffer, static_cast<std::size_t>(got)) : std::string_view();
}

// One process as /proc/<pid>/stat shows it.
struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  unsigned long long started = 0;  // clock ticks since boot
  bool kernelThread = false;
};

std::optional<ProcStat> procStatOf(pid_t pid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  char buffer[1024];
  const std::string_view text = smallFileOf(path, buffer);
  // "pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime
  // stime cutime cstime priority nice threads itrealvalue starttime ...": comm may hold
  // spaces and parentheses, so fields count from the last ')'.
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  auto field = [&rest]() -> std::string_view {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view taken = rest.substr(0, end);
    rest.remove_prefix(end);
    return taken;
  };
  auto number = [](std::string_view text, auto& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
  };
  ProcStat stat;
  const std::string_view state = field();
  if (state.size() != 1) return std::nullopt;
  stat.state = state.front();
  if (!number(field(), stat.parent) || !number(field(), stat.group)) return std::nullopt;
  for (int skipped = 0; skipped < 3; ++skipped) field();  // session tty tpgid
  unsigned long flags = 0;
  if (!number(field(), flags)) return std::nullopt;
  constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
  stat.kernelThread = (flags & kKernelThread) != 0;
  for (int skipped = 0; skipped < 12; ++skipped) field();  // minflt ... itrealvalue
  if (!number(field(), stat.started)) return std::nullopt;
  return stat;
}

// Now on the clock /proc's start times count on (CLOCK_BOOTTIME, in clock ticks), rounded
// down as the kernel rounds a start time.
unsigned long long bootTicksNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long hertz = ::sysconf(_SC_CLK_TCK);
  const unsigned long long perSecond = hertz > 0 ? static_cast<unsigned long long>(hertz) : 100;
  return static_cast<unsigned long long>(now.tv_sec) * perSecond +
         static_cast<unsigned long long>(now.tv_nsec) / (1000000000ULL / perSecond);
}

bool isSubreaper() {
  int subreaper = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
}

// Whether /proc lists each thread's children (a kernel option): the tree is read from them.
bool childrenListed() {
  static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
  return listed;
}

// The children of every thread of `pid` (each thread has its own list); empty when the
// process has ended.
std::vector<pid_t> childrenOf(const std::string& pid) {
  std::vector<pid_t> out;
  const std::string tasks = "/proc/" + pid + "/task";
  DIR* folder = ::opendir(tasks.c_str());
  if (folder == nullptr) return out;
  // Opened relative to the task folder: a node has tens of threads, and each full /proc
  // path would be looked up from the root again.
  const int at = ::dirfd(folder);
  char name[sizeof(dirent::d_name) + 16];
  char list[4096];
  while (dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    std::snprintf(name, sizeof name, "%s/children", entry->d_name);
    const int fd = ::openat(at, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    for (ssize_t got; (got = ::read(fd, list, sizeof list)) > 0;) text.append(list, static_cast<std::size_t>(got));
    ::close(fd);
    std::string_view rest = text;
    while (!rest.empty()) {
      const auto end = std::min(rest.find(' '), rest.size());
      if (const auto child = pidFromText(rest.substr(0, end))) out.push_back(*child);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  ::closedir(folder);
  return out;
}

bool isRunning(pid_t pid) {
  auto stat = procStatOf(pid);
  return stat && stat->state != 'Z' && stat->state != 'X';
}

bool environmentHolds(pid_t pid, const std::string& entry) {
  const fs::path path = "/proc/" + std::to_string(pid) + "/environ";
  auto read = base::readWholeFile(path);
  // A process in the middle of an exec shows an empty environment until its new image has
  // one (a shell's `exec sleep` right after it started): it is read again for a little
  // while rather than taken for one without the mark. One that really has none (env -i)
  // costs that little while; one that cannot be read (another user's) none.
  for (int again = 0; read.isOk() && read.value().empty() && again < kEmptyEnvironmentReads && isRunning(pid);
       ++again) {
    std::this_thread::sleep_for(kEmptyEnvironmentPause);
    read = base::readWholeFile(path);
  }
  const std::string environment = read.isOk() ? read.releaseValue() : std::string();
  std::string_view rest = environment;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == entry) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Every process under /proc but this one started at or after `since` (clock ticks since
// boot), with its stat; zombies left out.
std::map<pid_t, ProcStat> runningProcesses(unsigned long long since) {
  std::map<pid_t, ProcStat> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc)) {
    const auto pid = pidFromText(entry->d_name);
    if (!pid || *pid == self) continue;
    auto stat = procStatOf(*pid);
    // Kernel threads (no environment, never anyone's descendant) are no member either.
    if (stat && stat->started >= since && !stat->kernelThread && stat->state != 'Z' && stat->state != 'X')
      out.emplace(*pid, *stat);
  }
  ::closedir(proc);
  return out;
}

// Whether the process `pid` of that stat is in the child's group: its group number is the
// leader's, and, once the leader was reaped, it is one of the members the group had then.
bool inChildGroup(pid_t pid, const ProcStat& stat, const ChildGroup& group) {
  if (group.leader <= 0 || stat.group != group.leader) return false;
  return !group.left || std::find(group.left->begin(), group.left->end(),
                                  std::pair<pid_t, unsigned long long>(pid, stat.started)) != group.left->end();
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

std::vector<std::pair<pid_t, unsigned long long>> processGroupMembers(pid_t group) {
  std::vector<std::pair<pid_t, unsigned long long>> out;
  if (group <= 0) return out;
  for (const auto& [pid, stat] : runningProcesses(0)) {
    if (stat.group == group && pid != group) out.emplace_back(pid, stat.started);
  }
  return out;
}

void signalChildGroup(const ChildGroup& group, int signal) {
  if (group.leader <= 0) return;
  if (!group.left) {
    ::kill(-group.leader, signal);
    return;
  }
  for (const auto& [pid, started] : *group.left) {
    // Through a pidfd, checked once it is open: the number may have been handed on since.
    const base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.isValid()) continue;
    const auto now = procStatOf(pid);
    if (!now || !inChildGroup(pid, *now, group)) continue;
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0);
  }
}

// ---- Container ----

Container::Container(ContainerKind kind, std::string id, std::optional<fs::path> folder,
                     base::UniqueFd procs)
    : kind_(kind),
      mark_(std::string(kMarkKey) + id),
      folder_(std::move(folder)),
      procs_(std::move(procs)),
      // A tick early: the start time and this reading may round to either side of a tick.
      born_(bootTicksNow() - 1),
      adoptsOrphans_(isSubreaper() && childrenListed()) {}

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

std::vector<pid_t> Container::markedMembers(const ChildGroup& leader) const {
  // This process adopts every orphan of its descendants while it is a subreaper (and was
  // one when the container was made, so none went to init before): the container's
  // processes are then all in this process's tree, which is read in place of the whole
  // process list.
  if (adoptsOrphans_ && isSubreaper()) return treeMembers(leader);
  // Only processes started since the container was made can be in it: the others' stat is
  // read, never their environment.
  const auto processes = runningProcesses(born_);
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, stat] : processes) children.emplace(stat.parent, pid);
  // Marked processes and the descendants of each (one that cleared its environment is
  // still reached while its parent lives); the leader's group too (ChildGroup: after the
  // leader's reap its number may name another group).
  std::set<pid_t> found;
  std::vector<pid_t> pending;
  for (const auto& [pid, stat] : processes) {
    if (inChildGroup(pid, stat, leader) || environmentHolds(pid, mark_)) pending.push_back(pid);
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

std::vector<pid_t> Container::treeMembers(const ChildGroup& leader) const {
  // The roots: this process's children started since the container was made that carry
  // the mark or are in the leader's group (the leader itself while it runs, and the
  // orphans this process adopted); everything below a root is the container's.
  std::vector<pid_t> pending;
  for (pid_t child : childrenOf("self")) {
    const auto stat = procStatOf(child);
    if (!stat || stat->started < born_ || stat->state == 'Z' || stat->state == 'X') continue;
    if (inChildGroup(child, *stat, leader) || environmentHolds(child, mark_)) pending.push_back(child);
  }
  std::set<pid_t> found;
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!isRunning(pid) || !found.insert(pid).second) continue;
    for (pid_t child : childrenOf(std::to_string(pid))) pending.push_back(child);
  }
  return std::vector<pid_t>(found.begin(), found.end());
}

void Container::noteJoin(bool joined) { (joined ? joined_ : missed_).store(true); }

std::vector<pid_t> Container::members(const ChildGroup& leader) const {
  // Every child inside: all they start is in the cgroup too, and the search of the marks
  // (the node's whole tree, every thread's children) has nothing to add.
  if (kind_ == ContainerKind::Cgroup && joined_.load() && !missed_.load()) {
    std::vector<pid_t> inside = cgroupMembers();
    std::sort(inside.begin(), inside.end());
    return inside;
  }
  std::set<pid_t> all;
  for (pid_t pid : markedMembers(leader)) all.insert(pid);
  for (pid_t pid : cgroupMembers()) all.insert(pid);
  return std::vector<pid_t>(all.begin(), all.end());
}

void Container::signal(int signal, const ChildGroup& leader) const {
  signalChildGroup(leader, signal);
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
  {
    std::lock_guard held(spareLock_);
    if (spare_) return std::exchange(spare_, nullptr);
  }
  return makeNew();
}

void ProcessContainment::prepare() {
  // A mark costs nothing to make; made ahead it would only widen what its search reads
  // (every process started since it was made).
  if (mode_ != ContainmentMode::Automatic || !cgroupParent_) return;
  {
    std::lock_guard held(spareLock_);
    if (spare_) return;
  }
  std::shared_ptr<Container> made = makeNew();
  if (made->kind() != ContainerKind::Cgroup) return;
  std::lock_guard held(spareLock_);
  // Another prepare() was quicker: this one's folder goes with it.
  if (!spare_) spare_ = std::move(made);
}

std::shared_ptr<Container> ProcessContainment::makeNew() {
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
