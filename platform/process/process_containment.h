#pragma once
// ProcessContainment: keeps every process a child starts within reach, so that ending the
// child ends all of them. A process group alone does not: a descendant that calls setsid
// (a daemonising tool, a terminal multiplexer, `setsid` itself) leaves the group, and
// killing the group leaves it running after its session is gone.
//
// Each contained child gets a `Container`, in one of two ways chosen per container:
// - cgroup: a cgroup v2 folder of its own under the node's own cgroup ("varnel-<node
//   pid>-<n>"), which the child joins before its exec, so everything it ever starts
//   is in it whatever it does with sessions or groups. SIGKILL goes through cgroup.kill
//   (the kernel kills every member at once, new forks included); other signals go to each
//   process listed in cgroup.procs. The child carries the mark below as well: one that
//   could not join is still found by it. Once every child of the container is known to
//   have joined, its processes are read from cgroup.procs alone (a process that moves
//   itself into another cgroup it may write to is then out of reach).
// - marked orphans, where the node's cgroup cannot be written (no cgroup v2, no delegation,
//   no cgroup.kill): the child carries "VARNEL_CONTAINER=<id>" in its environment, which
//   its descendants inherit. A signal goes to the child's process group, to every
//   descendant found through the parent links in /proc, and to every process that carries
//   the mark: the orphans whose parent died (adopted by the node when it is a subreaper,
//   else by init) are found that way. A descendant that clears its environment and whose
//   parent has died is out of reach of this way. Only processes started since the
//   container was made are looked at. Where the node is a child subreaper (from before the
//   container was made), every orphan of the container comes to the node, so only the
//   node's own tree is read (its children's marks, their descendants through
//   /proc/<pid>/task/<tid>/children); elsewhere every process's stat and the newer ones'
//   environments are.
//
//   auto containment = ProcessContainment::create();
//   auto child = TRY(spawner.launch({.program = "claude", ..., .container = TRY(containment->make())}));
//   child.terminateGroup(2s);          // the group, and everything in the container
//
// Threading contract: ProcessContainment is thread-safe (make() blocks on a mkdir).
// Container is immutable after construction but for the spawner's notes of its children's
// joins (atomic): signal() and members() may run on any thread (they read /proc and block
// briefly); procsFd() is read and noteJoin() called by the spawner.

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files/unique_fd.h"
#include "base/result.h"

namespace varnel::platform {

// A child's process group, named by the child's pid. The number names that group for sure
// only while the child is unreaped (its zombie holds the number); once it is reaped and the
// group has emptied, the number may be handed to any new process, and any process may lead
// a group of its own (setsid). So after the reap the group is never signalled by its
// number: only the members it had just before the reap (taken while the zombie still held
// the number) are, each through a pidfd checked against its start.
struct ChildGroup {
  // A leader not reaped yet.
  ChildGroup(pid_t leader = 0) : leader(leader) {}
  pid_t leader;  // 0: none
  // Once the leader's end is taken (it is reaped, or about to be): the group's other members
  // just before, with their start times (the clock ticks since boot of /proc's start times).
  // Nothing while the leader's number still names the group.
  std::optional<std::vector<std::pair<pid_t, unsigned long long>>> left;
};

// The processes in process group `group` but its leader, with their start times.
std::vector<std::pair<pid_t, unsigned long long>> processGroupMembers(pid_t group);
// Sends `signal` to the group: by its number while the leader is unreaped, else to each of
// the members it had at the reap that still runs.
void signalChildGroup(const ChildGroup& group, int signal);

// How a container holds its processes.
enum class ContainerKind { Cgroup, MarkedOrphans };

// Which ways ProcessContainment may use.
enum class ContainmentMode {
  Automatic,          // a cgroup where the node's own cgroup can be written, else marks
  MarkedOrphansOnly,  // never a cgroup (for tests of that way, and systems that forbid it)
};

class Container {
 public:
  ~Container();  // removes the cgroup folder once it is empty (no failure reported)
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  ContainerKind kind() const { return kind_; }
  // The environment entry the child starts with ("VARNEL_CONTAINER=<id>"), both ways: it
  // also names the container in a process listing.
  const std::string& mark() const { return mark_; }
  // The open cgroup.procs a new child writes "0" to before exec, joining the cgroup; -1
  // for marked orphans.
  int procsFd() const { return procs_.get(); }
  // The spawner's note, for each child it started in this container, of whether the child
  // wrote itself into the cgroup (false without procsFd()). One that did not keeps the
  // marks' search on for good.
  void noteJoin(bool joined);
  // Sends `signal` to every process in the container; `leader` is the child it was made
  // for (its process group counts too: see ChildGroup). SIGKILL is repeated until nothing
  // of the container is left running or 50 passes have run.
  void signal(int signal, const ChildGroup& leader) const;
  // The processes of the container still running (zombies left out), `leader` included
  // while it runs.
  std::vector<pid_t> members(const ChildGroup& leader) const;

 private:
  friend class ProcessContainment;
  Container(ContainerKind kind, std::string id, std::optional<std::filesystem::path> folder,
            base::UniqueFd procs);
  std::vector<pid_t> cgroupMembers() const;
  std::vector<pid_t> markedMembers(const ChildGroup& leader) const;
  std::vector<pid_t> treeMembers(const ChildGroup& leader) const;

  const ContainerKind kind_;
  const std::string mark_;
  const std::optional<std::filesystem::path> folder_;  // the cgroup folder
  const base::UniqueFd procs_;                          // its cgroup.procs, for the child
  // When it was made, in the clock ticks since boot of /proc's start times: no process
  // started earlier is in it.
  const unsigned long long born_;
  // Whether this process was a child subreaper when it was made (and /proc lists children).
  const bool adoptsOrphans_;
  // Some child joined the cgroup; some child could not.
  std::atomic<bool> joined_{false};
  std::atomic<bool> missed_{false};
};

class ProcessContainment {
 public:
  struct Options {
    ContainmentMode mode = ContainmentMode::Automatic;
    // Where cgroup folders go; absent: the node's own cgroup v2 folder, found through
    // /proc/self/cgroup and /proc/self/mountinfo.
    std::optional<std::filesystem::path> cgroupParent;
  };

  // Never fails: without a usable cgroup tree containers use marks.
  static std::shared_ptr<ProcessContainment> create(Options options);
  static std::shared_ptr<ProcessContainment> create() { return create(Options{}); }

  // A new, empty container. Fails only when even a mark cannot be made (never today); a
  // cgroup folder that cannot be made falls back to marks for this container. The one
  // prepare() made ahead, when there is one, is handed out (to this caller only).
  base::Result<std::shared_ptr<Container>> make();
  // Makes one container ahead for the next make(), unless one waits already: a caller that
  // starts children one after the other calls it once a child has ended, and the next start
  // does not wait for the cgroup folder's mkdir. Blocks on that mkdir; nothing where
  // containers are marks only.
  void prepare();
  // The folder cgroup containers are made in, when there is one.
  const std::optional<std::filesystem::path>& cgroupParent() const { return cgroupParent_; }

  // The node's own cgroup v2 folder, when the system has a cgroup v2 hierarchy.
  static std::optional<std::filesystem::path> ownCgroupFolder();

 private:
  ProcessContainment(ContainmentMode mode, std::optional<std::filesystem::path> parent)
      : mode_(mode), cgroupParent_(std::move(parent)) {}
  std::shared_ptr<Container> makeNew();

  const ContainmentMode mode_;
  const std::optional<std::filesystem::path> cgroupParent_;
  // One count for the whole process: two containments never hand out the same mark (nor
  // the same cgroup folder name).
  static inline std::atomic<unsigned long> next_{1};
  std::mutex spareLock_;
  std::shared_ptr<Container> spare_;  // made by prepare(), guarded by spareLock_
};

}  // namespace varnel::platform
