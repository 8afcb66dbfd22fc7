/*
 * Reads facts about other processes from a /proc tree and sends them signals after checking who
 * they are. A pid alone is not an identity, since the system reuses it, so callers keep the start
 * ticks from facts and hand them back to send. Before a checked signal goes out, the ticks must
 * still match and isOwn must accept the owner. The proc root, the machine id file and the signal
 * function come from the options, and a supplied signal function replaces the real system calls.
 * Nothing is cached: each query reads the tree again, and a process that ends midway gives an
 * absent result.
 */
#include "platform/foreign_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <map>

#include "base/files/atomic_file.h"

namespace varnel::platform {

namespace {

bool isDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The whole text must be one number in the range of the type: "12x", an empty text and an
// overflowing value all give nothing. A signed type accepts a leading minus.
template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> readLink(const std::string& link) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a completely filled buffer may hold only part
  // of it and is rejected.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A small /proc file (stat, cmdline): one read loop; absent when it cannot be opened.
// ESRCH in the middle (the process ended while read) counts as unreadable.
std::optional<std::string> readProcFile(const std::string& path) {
  auto text = base::readWholeFile(path);
  if (text.isError()) return std::nullopt;
  return text.releaseValue();
}

// Signal 0 delivers nothing and only tests whether the process could be signalled. The result is 0
// or the errno value.
int realProbe(pid_t pid) { return ::kill(pid, 0) == 0 ? 0 : errno; }

}  // namespace

ForeignProcesses::ForeignProcesses(Options options) : options_(std::move(options)) {}

std::string ForeignProcesses::path(pid_t pid, std::string_view leaf) const {
  std::string out = options_.procRoot;
  out += '/';
  out += std::to_string(pid);
  out += '/';
  out += leaf;
  return out;
}

int ForeignProcesses::signalOf(EndStep step) {
  switch (step) {
    case EndStep::interrupt: return SIGINT;
    case EndStep::terminate: return SIGTERM;
    case EndStep::kill: return SIGKILL;
  }
  // Reached only by a value outside the three named steps.
  return SIGKILL;
}

// The command name in field 2 may itself hold spaces and parentheses. For "12 (a) b) S 1 12 ..."
// the first " (" ends the pid and the last ")" ends the name "a) b", so counting starts correctly
// at the state "S".
std::optional<ProcessRow> ForeignProcesses::parseStatLine(std::string_view line) {
  const std::size_t open = line.find(" (");
  const std::size_t close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcessRow row;
  const auto pid = decimal<pid_t>(line.substr(0, open));
  if (!pid) return std::nullopt;
  row.pid = *pid;
  std::string_view rest = line.substr(close + 1);
  // Fields from 3 on: state, ppid, pgrp, ..., starttime (22).
  for (int field = 3; field <= 22; ++field) {
    const std::size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(start);
    // The last field has no space after it, so the end of the text closes it.
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view text = rest.substr(0, end);
    if (field == 3) {
      if (text.size() != 1) return std::nullopt;
      row.state = text[0];
    } else if (field == 4 || field == 5) {
      const auto value = decimal<pid_t>(text);
      if (!value) return std::nullopt;
      (field == 4 ? row.parent : row.group) = *value;
    } else if (field == 22) {
      const auto ticks = decimal<std::uint64_t>(text);
      if (!ticks) return std::nullopt;
      row.startTicks = *ticks;
      // Field 22 is the last one needed, and later fields are not looked at. Running out of text
      // before it makes the line unusable.
      return row;
    }
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<ProcessRow> ForeignProcesses::row(pid_t pid) const {
  if (pid < 1) return std::nullopt;
  const auto line = readProcFile(path(pid, "stat"));
  if (!line) return std::nullopt;
  auto parsed = parseStatLine(*line);
  // A line that names another pid than the one asked for is not trusted as an answer.
  if (!parsed || parsed->pid != pid) return std::nullopt;
  return parsed;
}

// Gives a user id only when the real, effective and saved ids agree. A process that runs a setuid
// program can have differing ids and then has no single owner here.
std::optional<uid_t> ForeignProcesses::owner(pid_t pid) const {
  if (pid < 1) return std::nullopt;
  const auto status = readProcFile(path(pid, "status"));
  if (!status) return std::nullopt;
  std::string_view rest = *status;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    // The newline is skipped too, unless the last line has none.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    // Real, effective, saved set and file system uids.
    std::optional<uid_t> ids[3];
    for (auto& id : ids) {
      const std::size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) return std::nullopt;
      line.remove_prefix(start);
      const std::size_t stop = std::min(line.find_first_of(" \t"), line.size());
      id = decimal<uid_t>(line.substr(0, stop));
      if (!id) return std::nullopt;
      line.remove_prefix(stop);
    }
    if (ids[1] != ids[0] || ids[2] != ids[0]) return std::nullopt;
    return ids[0];
  }
  return std::nullopt;
}

bool ForeignProcesses::isOwn(pid_t pid) const { return owner(pid) == options_.user; }

int ForeignProcesses::probe(pid_t pid) const {
  return options_.signal ? options_.signal(pid, 0) : realProbe(pid);
}

bool ForeignProcesses::isAlive(pid_t pid) const {
  // To kill, 0 and negative numbers mean process groups, not one process, so they must not reach
  // the probe.
  if (pid < 1) return false;
  const int error = probe(pid);
  // EPERM means that the process exists but may not be signalled by this user, so it still counts
  // as alive.
  if (error != 0 && error != EPERM) return false;
  // kill(0) succeeds on a zombie until its parent reaps it: the stat state tells.
  const auto stat = row(pid);
  if (!stat) {
    // Gone between the probe and the read, or stat unreadable for a live process.
    return ::access(path(pid, "stat").c_str(), F_OK) == 0;
  }
  return stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
}

// The stat row is required, but an unreadable command line only leaves the argument list empty.
std::optional<ProcessFacts> ForeignProcesses::facts(pid_t pid) const {
  const auto stat = row(pid);
  if (!stat) return std::nullopt;
  ProcessFacts out;
  out.startTicks = stat->startTicks;
  if (const auto cmdline = readProcFile(path(pid, "cmdline"))) {
    std::string_view rest = *cmdline;
    while (!rest.empty()) {
      // Arguments end with a zero byte each, so "a\0b\0" gives two entries and no empty third one,
      // while an empty argument between two zero bytes is kept.
      const std::size_t end = std::min(rest.find('\0'), rest.size());
      out.arguments.emplace_back(rest.substr(0, end));
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  out.cwd = readLink(path(pid, "cwd"));
  // The process may have ended and the pid been reused between the reads: the start
  // ticks read again must not have moved.
  const auto again = row(pid);
  if (!again || again->startTicks != out.startTicks) return std::nullopt;
  return out;
}

// A snapshot: a listed process may be gone by the time its row is read, so callers must accept an
// absent row. A folder that cannot be opened gives an empty list.
std::vector<pid_t> ForeignProcesses::pids() const {
  std::vector<pid_t> out;
  DIR* dir = ::opendir(options_.procRoot.c_str());
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the other names in /proc, such as "self", as well as "." and "..".
    if (!isDecimal(entry->d_name)) continue;
    if (const auto pid = decimal<pid_t>(entry->d_name)) out.push_back(*pid);
  }
  ::closedir(dir);
  return out;
}

// Finds the process groups to end along with a process. Say 100 is in group 90, its child 101
// leads group 101, and 102, a child of 101, is in that group too. The family is 100, 101 and 102;
// group 90 is dropped because its leader is outside the family, and the result is 101 alone,
// provided that isOwn accepts it.
std::set<pid_t> ForeignProcesses::childGroups(pid_t pid) const {
  std::set<pid_t> groups;
  if (pid < 1) return groups;
  std::multimap<pid_t, ProcessRow> children;  // parent -> child
  // One pass over the process list records each parent link, so the walk below needs no further
  // reads.
  for (pid_t each : pids()) {
    if (const auto stat = row(each)) children.emplace(stat->parent, *stat);
  }
  // Descendants, breadth first; `seen` guards against a parent loop in a damaged tree.
  std::set<pid_t> family{pid};
  std::vector<pid_t> queue{pid};
  std::vector<ProcessRow> members;
  // The starting process is a member too, so a group it leads itself is included.
  if (const auto self = row(pid)) members.push_back(*self);
  while (!queue.empty()) {
    const pid_t parent = queue.back();
    queue.pop_back();
    auto [begin, end] = children.equal_range(parent);
    for (auto it = begin; it != end; ++it) {
      // A pid already in the family is not queued again, which is what ends the walk on a loop.
      if (!family.insert(it->second.pid).second) continue;
      members.push_back(it->second);
      queue.push_back(it->second.pid);
    }
  }
  // Signalling this process's own group would end the caller as well.
  const pid_t ours = ::getpgrp();
  for (const ProcessRow& member : members) {
    // Only groups that the family itself leads: never the user's shell's group.
    if (member.group <= 1 || member.group == ours || !family.count(member.group)) continue;
    // A tool that became another user (sudo) leads a group that is not ours to end.
    if (!isOwn(member.group)) continue;
    groups.insert(member.group);
  }
  return groups;
}

// Names the space in which a pid has a meaning: the same number on another machine, or in another
// pid namespace of this one, is a different process. The result has the form "linux:<machine
// id>:pid:[N]", and without either part there is none.
std::optional<std::string> ForeignProcesses::pidDomain() const {
  auto machine = base::readWholeFile(options_.machineIDFile);
  if (machine.isError()) return std::nullopt;
  std::string id = machine.releaseValue();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ' || id.back() == '\r')) id.pop_back();
  if (id.empty()) return std::nullopt;
  const auto ns = readLink(options_.procRoot + "/self/ns/pid");
  if (!ns) return std::nullopt;
  return "linux:" + id + ":" + *ns;
}

bool ForeignProcesses::signalChecked(pid_t pid, std::uint64_t startTicks, int signal) const {
  if (pid < 1) return false;
  // With a supplied signal function no pidfd is opened; the same identity checks still apply.
  if (options_.signal) {
    const auto stat = row(pid);
    if (!stat || stat->startTicks != startTicks || !isOwn(pid)) return false;
    return options_.signal(pid, signal) == 0;
  }
  // The pidfd pins the process: once its start ticks match, the signal cannot reach a
  // process started afterwards under the same number.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return false;
  bool sent = false;
  // The row is read after the pidfd is open. In the other order, the process could end and its
  // number be reused between the check and the open.
  const auto stat = row(pid);
  if (stat && stat->startTicks == startTicks && isOwn(pid))
    sent = ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
  ::close(fd);
  return sent;
}

bool ForeignProcesses::send(EndStep step, pid_t pid, std::uint64_t startTicks) const {
  if (pid < 1) return false;
  // The gentler steps reach just the process itself, which can then end its children in its own
  // way.
  if (step != EndStep::kill) return signalChecked(pid, startTicks, signalOf(step));
  const auto stat = row(pid);
  // Checked before the groups are collected, so that the family of an unrelated process with a
  // reused pid is not gathered.
  if (!stat || stat->startTicks != startTicks || !isOwn(pid)) return false;
  // Must come before the kill: once the process is dead its children get a new parent, and the
  // family can no longer be found from this pid.
  const std::set<pid_t> groups = childGroups(pid);
  const bool sent = signalChecked(pid, startTicks, SIGKILL);
  // A negative pid addresses a whole group. The groups are signalled whether or not the first
  // signal was sent, and the returned value speaks only for the process itself.
  for (pid_t group : groups) {
    if (options_.signal) {
      options_.signal(-group, SIGKILL);
    } else {
      ::kill(-group, SIGKILL);
    }
  }
  return sent;
}

}  // namespace varnel::platform
