#pragma once
// ForeignProcesses: processes the node did not start (an agent CLI a person runs in their
// own terminal), read from /proc and signalled without ever hitting a stranger.
//
//   ForeignProcesses procs;                         // the real /proc
//   auto facts = procs.facts(pid);                  // argv, cwd, exact start ticks
//   if (facts && procs.isAlive(pid))
//     procs.send(EndStep::interrupt, pid, facts->startTicks);
//
// A pid is only a number: the process it named may have ended and the number been handed
// to another program. Every signal therefore goes through a pidfd opened first and checked
// against the start ticks (field 22 of /proc/<pid>/stat) the caller saw, so a reused pid
// is never signalled. A zombie (state Z) or a dead task (X) counts as gone; a process of
// another user (kill answers EPERM) counts as alive, but is never signalled: a node run as
// root could reach it, and another person's agent is not ours to stop. A process belongs
// to a user when its real, effective and saved uids are all that user's (`owner`).
//
// `EndStep::kill` also ends the process groups of the process's children, collected from a
// ppid scan just before the SIGKILL: the agent's tool commands run in groups of their own,
// and once the agent is killed they would be reparented to pid 1 and run on.
//
// The agent writes a pid domain into its records: "linux:<machine-id>:pid:[<inode>]", the
// machine and the pid namespace whose numbers its pid is in. `pidDomain()` is ours; a
// record of another domain names a pid of another machine or container.
//
// Tests give another /proc root (a fake tree) and a signal function that records.
//
// Thread safety: immutable after construction; every call reads /proc (blocking, short)
// and may be made from any thread.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace varnel::platform {

enum class EndStep { interrupt, terminate, kill };  // SIGINT, SIGTERM, SIGKILL

// What /proc says of one process.
struct ProcessFacts {
  std::vector<std::string> arguments;  // program first; empty for a kernel thread
  std::optional<std::string> cwd;      // the cwd link's target; absent when unreadable
  std::uint64_t startTicks = 0;        // clock ticks after boot (field 22 of stat)
  bool operator==(const ProcessFacts&) const = default;
};

// One row of /proc/<pid>/stat that the tree walk needs.
struct ProcessRow {
  pid_t pid = 0;
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  std::uint64_t startTicks = 0;
  bool operator==(const ProcessRow&) const = default;
};

class ForeignProcesses {
 public:
  // Sends `signal` (0 probes) to `pid`; answers 0 or the errno of the failure.
  using SignalFunction = std::function<int(pid_t pid, int signal)>;

  struct Options {
    std::string procRoot = "/proc";
    std::string machineIDFile = "/etc/machine-id";
    // Empty: the real kernel (pidfds for checked signals, kill(2) for groups and probes).
    SignalFunction signal{};
    // The only user whose processes `send` signals: the node's own.
    uid_t user = ::geteuid();
  };

  ForeignProcesses() : ForeignProcesses(Options{}) {}
  explicit ForeignProcesses(Options options);

  // False for pids below 1, for a pid nobody holds (ESRCH), and for a zombie or dead
  // task; true when the process exists, also when it is another user's (EPERM).
  bool isAlive(pid_t pid) const;
  // argv (NUL-separated cmdline), the cwd link and the start ticks; nothing when the
  // process does not exist or its stat cannot be read (argv then empty, cwd absent for
  // another user's process).
  std::optional<ProcessFacts> facts(pid_t pid) const;
  // The stat row; nothing when the process does not exist or the line cannot be read.
  std::optional<ProcessRow> row(pid_t pid) const;
  // The user the process runs as (the "Uid:" line of its status): its real uid when the
  // effective and saved uids are the same; nothing when they differ (a set-user-id program
  // run by someone else) or the line cannot be read.
  std::optional<uid_t> owner(pid_t pid) const;
  // True when the process runs as `Options::user`.
  bool isOwn(pid_t pid) const;
  // The process groups led by `pid` or by one of its descendants (found by walking
  // parent links over every process), never our own group nor groups 0 and 1, and only
  // groups whose leader runs as `Options::user`.
  std::set<pid_t> childGroups(pid_t pid) const;
  // "linux:<machine-id>:pid:[<inode>]"; nothing when either part cannot be read.
  std::optional<std::string> pidDomain() const;
  // Sends the step's signal to `pid` when it still is the process that started at
  // `startTicks` and runs as `Options::user`; for `kill` first collects childGroups and SIGKILLs them after the
  // process. True when the signal reached the process (the groups are best effort).
  bool send(EndStep step, pid_t pid, std::uint64_t startTicks) const;

  // Every pid under the root.
  std::vector<pid_t> pids() const;

  // Parses one stat line ("pid (comm) S ppid pgrp ... starttime ..."); the command may
  // hold spaces and parentheses.
  static std::optional<ProcessRow> parseStatLine(std::string_view line);
  // The signal number of a step.
  static int signalOf(EndStep step);

 private:
  std::string path(pid_t pid, std::string_view leaf) const;
  int probe(pid_t pid) const;
  bool signalChecked(pid_t pid, std::uint64_t startTicks, int signal) const;

  Options options_;
};

}  // namespace varnel::platform
