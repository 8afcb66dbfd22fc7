#pragma once
// startChild: the one place a child process of the node comes to life (ProcessSpawner's
// children, and startDetached's).
//
// The child is made with clone(CLONE_VM | CLONE_VFORK): it borrows the node's memory until
// its execve, so nothing of the node is copied. A fork() copies the page tables of a node
// of hundreds of MB and write-protects every page, and each thread of the node then takes
// a page fault on its first write to each page until the child has exec'd: with a score of
// agents starting, that stalled the actor for seconds. The calling thread is suspended
// until the child has exec'd or failed; the other threads of the node run on.
//
// Because the child shares the node's memory, it runs only raw system calls on data made
// before the clone (no allocation, no locks, no sanitizer runtime: this file is built
// without instrumentation), on a stack of its own. Its steps, in order: signal handlers
// back to their defaults, SIGKILL when the calling thread ends (PR_SET_PDEATHSIG follows
// the thread, not the process; a detached child has none), a new session or a process
// group of its own, the cgroup, the controlling terminal, the standard streams, every
// other descriptor closed at exec, the folder, the signal mask cleared, execve. A step that fails ends the child and its
// step and errno come back through the shared memory.
//
// Threading contract: startChild blocks the calling thread (the spawner's) for the clone
// and the exec. ChildSteps is read only.

#include <sys/types.h>

namespace varnel::platform::detail {

// What the child does, all of it made before the clone.
struct ChildSteps {
  const char* program = nullptr;  // resolved path
  char* const* argv = nullptr;
  char* const* envp = nullptr;    // the whole environment
  const char* directory = nullptr;  // nullptr: stay in the node's folder
  // Descriptors that become the child's 0, 1 and 2; -1 leaves that stream as it is.
  int streams[3] = {-1, -1, -1};
  // A terminal's slave: the child starts a new session and makes it its controlling
  // terminal. -1: the child starts a process group of its own instead.
  int terminal = -1;
  // An open cgroup.procs the child joins before anything it runs can fork; -1: none.
  int cgroupProcs = -1;
  pid_t parent = 0;  // the node's pid: a child whose parent already died ends at once
  // A child that outlives the node: a session of its own and no death signal (`parent`
  // is then unused; `terminal` stays -1).
  bool detached = false;
};

// The step that failed, when the child could not be started.
enum class ChildStep { None, Clone, DeathSignal, Group, Cgroup, Terminal, Streams, Folder, Exec };

struct ChildStart {
  pid_t pid = -1;  // the child (also when a step failed: it has then exited, unreaped)
  ChildStep failed = ChildStep::None;
  int error = 0;   // the errno of the failed step
  bool joinedCgroup = false;  // it wrote itself into `cgroupProcs`
};

ChildStart startChild(const ChildSteps& steps) noexcept;

}  // namespace varnel::platform::detail
