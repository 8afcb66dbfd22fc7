#pragma once
// ProcessSpawner: starts child processes the way the node needs them on Linux.
//
// Every child is started from one long-lived spawner thread, because PR_SET_PDEATHSIG
// follows the thread that started it, not the process: the child gets SIGKILL when that
// thread (and so the node) ends. Children are made by clone(CLONE_VM | CLONE_VFORK)
// (child_start.h), never by a fork() of the whole node, so starting one copies nothing of
// the node and stalls none of its other threads. Each child starts in a process group of
// its own (or, on a terminal, a session of its own) so that it and whatever it starts can
// be ended together. Every descriptor is created close-on-exec; the child keeps only its
// three standard streams. An exec failure comes back as the errno of execve, so a missing
// program is a clear error, never a hang. The child is then waited for through a pidfd.
//
//   auto spawner = MUST(ProcessSpawner::create());
//   auto child = TRY(spawner->launch({.program = "/bin/echo", .arguments = {"hi"},
//                                     .output = StreamMode::Pipe}));
//   std::string text = readAll(child.takeOutput());
//   ExitStatus status = TRY(child.wait());
//
// Every child is reaped: a Child dropped before its child has ended hands its pidfd to the
// spawner thread, which reaps the child when it ends, so no zombie outlives its owner. Only
// the spawner starts children and keeps the book of them; nothing outside can claim a pid
// (a claim made after a child was started would race the orphan pass for its status).
//
// Destroying the spawner ends its thread, so children it started receive SIGKILL (the
// dropped ones are reaped first): keep it for as long as the node runs.
//
// Threading contract: ProcessSpawner is thread-safe; launch() blocks the caller until the
// child has exec'd (call it from a blocking-pool thread, not from an actor). A Child is
// owned by one thread at a time, except signalGroup(), which is thread-safe.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files/unique_fd.h"
#include "base/result.h"
#include "platform/process/process_containment.h"

namespace varnel::platform {

using base::Error;
using base::Result;
using base::UniqueFd;

// How a child's standard stream is connected.
enum class StreamMode { Null, Pipe, Inherit };

struct LaunchSpec {
  // A path, or a bare name searched on $PATH of the node.
  std::string program;
  std::vector<std::string> arguments;  // after argv[0] (argv[0] is `program`)
  // "KEY=VALUE" texts that replace the node's environment; absent: inherit it.
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> directory;
  StreamMode input = StreamMode::Null;
  StreamMode output = StreamMode::Null;
  StreamMode error = StreamMode::Null;
  // Standard error goes to the standard output pipe (needs output == Pipe).
  bool errorToOutput = false;
  // Where the child and everything it starts are kept (ProcessContainment); none: only
  // its process group holds them.
  std::shared_ptr<Container> container;
  // The $PATH a bare `program` is searched on; absent: the node's.
  std::optional<std::string> searchPath;
  // A terminal's slave side: the child starts a session of its own with it as its
  // controlling terminal and its three standard streams (the stream modes are then
  // ignored). The caller keeps and closes its descriptor. -1: no terminal.
  int terminal = -1;
};

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
  int code = 0;    // valid when signal == 0
  int signal = 0;  // the terminating signal, or 0
  // The shell's number: the exit code, or 128 + signal.
  int shellCode() const { return signal != 0 ? 128 + signal : code; }
  bool operator==(const ExitStatus&) const = default;
};

namespace detail {
// What a child needs to exec, made before the clone (after it, only raw system calls
// are allowed: no allocation). Owns the strings the pointer arrays point into, so it must
// not be copied or moved once made.
struct ExecPlan {
  // `program` is the resolved path, `argv0` the name the child sees; no `environment`
  // means the child inherits this process's environment.
  ExecPlan(std::string program, const std::string& argv0, const std::vector<std::string>& arguments,
           const std::optional<std::vector<std::string>>& environment);
  ExecPlan(const ExecPlan&) = delete;
  ExecPlan& operator=(const ExecPlan&) = delete;

  std::string program;
  std::vector<std::string> argvStore;
  std::vector<std::string> envStore;
  std::vector<char*> argv;
  std::vector<char*> envp;
  bool inheritEnvironment = true;
};

// The book of the children a spawner started and nobody has reaped yet (the orphan pass
// leaves them alone), and of the ones dropped unreaped, which the spawner thread reaps.
// Shared by the spawner and its Childs (a Child may outlive its spawner). Thread-safe.
class ChildBook {
 public:
  ChildBook();
  void add(pid_t pid);
  void remove(pid_t pid);
  bool contains(pid_t pid);
  // Hands a running child over to the spawner thread to reap once it ends; false when
  // that thread has stopped (the child then had its SIGKILL: the caller waits for it).
  bool abandon(pid_t pid, UniqueFd pidfd);
  // Wakes the spawner thread.
  void wake();
  int wakeFd() const { return wake_.get(); }
  // The spawner thread: the dropped children to watch; reaps those that ended.
  std::vector<int> abandonedPidfds();
  void reapEnded();
  // The spawner thread, when it stops: kills and reaps every dropped child, and refuses
  // any dropped after that.
  void close();
  std::size_t abandonedCount();

 private:
  std::mutex mutex_;
  std::vector<pid_t> known_;
  struct Dropped {
    pid_t pid;
    UniqueFd pidfd;
  };
  std::vector<Dropped> abandoned_;
  bool closed_ = false;
  UniqueFd wake_;  // an eventfd
};
}  // namespace detail

class Child {
 public:
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  // Does not wait: a child that still runs is handed to the spawner thread, which reaps it
  // when it ends.
  ~Child();

  pid_t pid() const { return pid_; }
  // The process group (the child's pid).
  pid_t group() const { return pid_; }
  // The pidfd (readable once the child has ended), or -1 on kernels without pidfds.
  int pidfd() const { return pidfd_.get(); }

  // The parent's ends of the pipes the LaunchSpec asked for (invalid otherwise).
  UniqueFd takeInput() { return std::move(input_); }
  UniqueFd takeOutput() { return std::move(output_); }
  UniqueFd takeError() { return std::move(error_); }

  // Blocks until the child has ended and reaps it. Fails only on an unexpected errno.
  Result<ExitStatus> wait();
  // Blocks for at most `timeout`; nullopt when the child still runs.
  Result<std::optional<ExitStatus>> waitFor(std::chrono::milliseconds timeout);
  // Sends `signal` to the child's whole process group and, when it was started in a
  // container, to everything in the container (descendants that left the group with
  // setsid, orphans of it). After the reap, the group is what is left of it (ChildGroup):
  // never a group that was given the number since.
  void signalGroup(int signal) const;
  // Ends the group: SIGTERM, then SIGKILL if the child has not ended after `grace`.
  // Returns how the child ended.
  Result<ExitStatus> terminateGroup(std::chrono::milliseconds grace);
  bool hasEnded() const { return status_.has_value(); }
  // Lets go of the container after its last signal, so that it (and its cgroup folder) is
  // released on the calling thread rather than wherever the Child is destroyed; later
  // signals reach the process group only.
  void releaseContainer() { container_.reset(); }

 private:
  friend class ProcessSpawner;
  Child() = default;
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd input_, output_, error_;
  std::optional<ExitStatus> status_;  // the owner's
  // The group's other members, taken once the child has ended and before it is reaped (while
  // its zombie holds the number): written by the owner's reap under groupLock_, read by
  // signalGroup() from any thread under it, held until its signal is sent (a pointer, so
  // that a Child stays movable; none in a moved-from Child).
  std::unique_ptr<std::mutex> groupLock_ = std::make_unique<std::mutex>();
  std::optional<std::vector<std::pair<pid_t, unsigned long long>>> groupAtEnd_;
  std::shared_ptr<detail::ChildBook> book_;  // shared with the spawner
  std::shared_ptr<Container> container_;  // shared with whoever made it
};

class ProcessSpawner {
 public:
  // Starts the spawner thread.
  static Result<std::unique_ptr<ProcessSpawner>> create();
  ~ProcessSpawner();
  ProcessSpawner(const ProcessSpawner&) = delete;
  ProcessSpawner& operator=(const ProcessSpawner&) = delete;

  // Starts a child. Fails with the errno of the step that failed: "execve" (missing or
  // not executable program: ENOENT, EACCES), "chdir" (the folder), "pipe2", "clone",
  // "setsid"/"setpgid", "ioctl(TIOCSCTTY)", "dup2", "prctl".
  // Blocks until the child has exec'd or failed.
  Result<Child> launch(const LaunchSpec& spec);

  // Makes this process a child subreaper (PR_SET_CHILD_SUBREAPER): descendants whose
  // parent dies are re-parented to us, so ones that escaped with setsid stay reachable.
  // The spawner thread then reaps adopted processes it did not start.
  static Result<void> becomeSubreaper();

  // Reaps ended processes that were adopted (not started by this spawner).
  // While this process is a subreaper it also runs on the spawner thread every second.
  // Returns how many were reaped.
  int reapOrphans();

  // Children dropped while running and not reaped yet (for tests).
  std::size_t droppedRunning() { return book_->abandonedCount(); }

 private:
  struct Request;
  ProcessSpawner() = default;
  // Queues the request for the spawner thread and waits until it is done; false when the
  // spawner has stopped.
  bool submit(Request& request);
  void run();
  void launchNow(Request& request);

  std::mutex mutex_;
  // Held across a start and the entry in the book that follows it, and across an orphan
  // pass: a child can never be seen by the pass before the book holds it.
  std::mutex forkLock_;
  std::condition_variable done_;
  std::deque<Request*> requests_;
  bool stopping_ = false;
  std::shared_ptr<detail::ChildBook> book_ = std::make_shared<detail::ChildBook>();
  std::thread thread_;
};

// A child that outlives this process (a service started for the user, such as the desktop
// app's node): made by the same clone as every child (child_start.h), in a session of its
// own without a controlling terminal, with no death signal, its input /dev/null and its
// output and errors appended to `output` (made 0600 when missing). No spawner keeps it: the
// caller waits for it through `pidfd` (waitid(P_PIDFD)), or it is left to init once this
// process has ended.
struct DetachedSpec {
  std::string program;                 // a path; not searched for
  std::vector<std::string> arguments;  // after argv[0] (argv[0] is `program`)
  std::vector<std::string> environment;  // "KEY=VALUE": the child's whole environment
  std::string output;
};
struct DetachedChild {
  pid_t pid = -1;
  UniqueFd pidfd;  // invalid on kernels without pidfds
};
// Fails with the step that failed ("open" of the output, "execve", "setsid/setpgid", ...).
// Blocks until the child has exec'd or failed.
Result<DetachedChild> startDetached(const DetachedSpec& spec);

// Finds `name` on `path` (a $PATH value) the way execvp would; a name containing "/" is
// returned as is. nullopt when no executable file is found.
std::optional<std::string> findExecutable(const std::string& name, const std::string& path);

}  // namespace varnel::platform
