#include "platform/process/process_spawner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/process/child_start.h"

extern char** environ;

namespace varnel::platform {

namespace detail {
ChildBook::ChildBook() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ChildBook::add(pid_t pid) {
  std::lock_guard guard(mutex_);
  known_.push_back(pid);
}
void ChildBook::remove(pid_t pid) {
  std::lock_guard guard(mutex_);
  known_.erase(std::remove(known_.begin(), known_.end(), pid), known_.end());
}
bool ChildBook::contains(pid_t pid) {
  std::lock_guard guard(mutex_);
  return std::find(known_.begin(), known_.end(), pid) != known_.end();
}

bool ChildBook::abandon(pid_t pid, UniqueFd pidfd) {
  {
    std::lock_guard guard(mutex_);
    if (closed_) return false;
    abandoned_.push_back(Dropped{pid, std::move(pidfd)});
  }
  wake();
  return true;
}

void ChildBook::wake() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

std::vector<int> ChildBook::abandonedPidfds() {
  std::lock_guard guard(mutex_);
  std::vector<int> out;
  for (const Dropped& d : abandoned_)
    if (d.pidfd.isValid()) out.push_back(d.pidfd.get());
  return out;
}

void ChildBook::reapEnded() {
  std::lock_guard guard(mutex_);
  std::erase_if(abandoned_, [&](Dropped& d) {
    siginfo_t info{};
    const int result = ::waitid(P_PID, static_cast<id_t>(d.pid), &info, WEXITED | WNOHANG);
    if (result == 0 && info.si_pid == 0) return false;  // still running
    known_.erase(std::remove(known_.begin(), known_.end(), d.pid), known_.end());
    return true;  // reaped (or reaped elsewhere: ECHILD)
  });
}

void ChildBook::close() {
  std::vector<Dropped> left;
  {
    std::lock_guard guard(mutex_);
    closed_ = true;
    left.swap(abandoned_);
  }
  for (Dropped& d : left) {
    ::kill(-d.pid, SIGKILL);
    ::kill(d.pid, SIGKILL);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(d.pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    remove(d.pid);
  }
}

std::size_t ChildBook::abandonedCount() {
  std::lock_guard guard(mutex_);
  return abandoned_.size();
}
}  // namespace detail

namespace {

ExitStatus statusFrom(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{.code = info.si_status};
  return ExitStatus{.code = 0, .signal = info.si_status};
}

int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

namespace detail {
ExecPlan::ExecPlan(std::string resolved, const std::string& argv0,
                   const std::vector<std::string>& arguments,
                   const std::optional<std::vector<std::string>>& environment)
    : program(std::move(resolved)) {
  argvStore.push_back(argv0);
  argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (environment) {
    inheritEnvironment = false;
    envStore = *environment;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
}
}  // namespace detail

std::optional<std::string> findExecutable(const std::string& name, const std::string& path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) folder = ".";
    std::string candidate = folder + "/" + name;
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// ---- Child ----

Child::~Child() {
  if (!book_ || status_ || pid_ <= 0) return;
  // A child still running is reaped by the spawner thread once it ends; when that thread
  // has stopped, the child already had its SIGKILL and is waited for here.
  if (book_->abandon(pid_, std::move(pidfd_))) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
  }
  book_->remove(pid_);
}

Result<std::optional<ExitStatus>> Child::waitFor(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pidfd_.isValid()) {
    pollfd p{.fd = pidfd_.get(), .events = POLLIN, .revents = 0};
    int timeoutMs = timeout.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout.count());
    for (;;) {
      const int ready = ::poll(&p, 1, timeoutMs < 0 ? -1 : timeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return Error::fromErrno("poll", errno);
      if (ready == 0) return std::optional<ExitStatus>();
      break;
    }
  }
  siginfo_t info{};
  int options = WEXITED;
  if (!pidfd_.isValid() && timeout.count() >= 0) options |= WNOHANG;
  // Looked at first without reaping: while the zombie holds the group's number, every
  // process in that group is the child's, and the later signals to the group go to those.
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, options | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return Error::fromErrno("waitid", errno);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // WNOHANG, still running
  // The group's signals go to this list before the reap, not after it: a signal by the
  // number sent after the reap could reach a group the number was given to. A signal that
  // found no list yet is sent before the list is set, so before the reap.
  auto members = processGroupMembers(pid_);
  {
    std::lock_guard<std::mutex> hold(*groupLock_);
    groupAtEnd_ = std::move(members);
  }
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) == 0) break;
    if (errno == EINTR) continue;
    return Error::fromErrno("waitid", errno);
  }
  status_ = statusFrom(info);
  pidfd_.reset();
  if (book_) book_->remove(pid_);
  return status_;
}

Result<ExitStatus> Child::wait() {
  auto status = TRY(waitFor(std::chrono::milliseconds(-1)));
  if (!status) return Error::fromMessage("wait ended while the child still runs");
  return *status;
}

void Child::signalGroup(int signal) const {
  if (pid_ <= 0 || !groupLock_) return;
  ChildGroup group(pid_);
  // Held while signalling: the reap waits for the list, so while there is none the zombie
  // or the running child holds the number, and a signal by it reaches the child's group.
  std::lock_guard<std::mutex> hold(*groupLock_);
  group.left = groupAtEnd_;
  if (container_) {
    container_->signal(signal, group);
  } else {
    signalChildGroup(group, signal);
  }
}

Result<ExitStatus> Child::terminateGroup(std::chrono::milliseconds grace) {
  if (status_) {
    signalGroup(SIGKILL);  // what the child left behind in its group
    return *status_;
  }
  signalGroup(SIGTERM);
  auto ended = TRY(waitFor(grace));
  // The group is killed even when the child itself obeyed SIGTERM: its members may not.
  signalGroup(SIGKILL);
  if (ended) return *ended;
  return wait();
}

// ---- ProcessSpawner ----

struct ProcessSpawner::Request {
  const LaunchSpec* launch = nullptr;
  std::optional<Result<Child>> result;
  bool done = false;
};

Result<std::unique_ptr<ProcessSpawner>> ProcessSpawner::create() {
  std::unique_ptr<ProcessSpawner> spawner(new ProcessSpawner());
  if (spawner->book_->wakeFd() < 0) return Error::fromErrno("eventfd", errno);
  try {
    spawner->thread_ = std::thread([raw = spawner.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error::fromErrno("pthread_create", e.code().value());
  }
  return spawner;
}

ProcessSpawner::~ProcessSpawner() {
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  book_->wake();
  if (thread_.joinable()) thread_.join();
}

Result<void> ProcessSpawner::becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return Error::fromErrno("prctl(PR_SET_CHILD_SUBREAPER)", errno);
  return {};
}

bool ProcessSpawner::submit(Request& request) {
  std::unique_lock lock(mutex_);
  if (stopping_) return false;
  requests_.push_back(&request);
  book_->wake();
  done_.wait(lock, [&] { return request.done; });
  return true;
}

Result<Child> ProcessSpawner::launch(const LaunchSpec& asked) {
  Request request{.launch = &asked};
  if (!submit(request)) return Error::fromMessage("the process spawner has stopped");
  return std::move(*request.result);
}

void ProcessSpawner::run() {
  pthread_setname_np(pthread_self(), "spawner");
  using Steady = std::chrono::steady_clock;
  auto nextPass = Steady::now() + std::chrono::seconds(1);
  for (;;) {
    // Sleeps until a request, a dropped child's end or the next orphan pass.
    std::vector<pollfd> watched{{.fd = book_->wakeFd(), .events = POLLIN, .revents = 0}};
    for (int fd : book_->abandonedPidfds()) watched.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    int subreaper = 0;
    const bool passes = ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0;
    int timeout = -1;
    if (passes) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextPass - Steady::now());
      timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 1000));
    }
    if (::poll(watched.data(), watched.size(), timeout) > 0 && (watched[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)!::read(book_->wakeFd(), &count, sizeof count);
    }
    book_->reapEnded();
    if (passes && Steady::now() >= nextPass) {
      reapOrphans();
      nextPass = Steady::now() + std::chrono::seconds(1);
    }
    std::deque<Request*> taken;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      taken.swap(requests_);
    }
    for (Request* request : taken) {
      launchNow(*request);
      std::lock_guard lock(mutex_);
      request->done = true;
      done_.notify_all();
    }
  }
  // Dropped children are reaped before this thread ends (and with it their death signal).
  book_->close();
  std::lock_guard lock(mutex_);
  for (Request* request : requests_) {
    request->result.emplace(Error::fromMessage("the process spawner has stopped"));
    request->done = true;
  }
  requests_.clear();
  done_.notify_all();
}

int ProcessSpawner::reapOrphans() {
  // Children of every thread of this process, from /proc (each thread has its own list).
  std::vector<pid_t> children;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream list(std::string("/proc/self/task/") + entry->d_name + "/children");
      pid_t pid;
      while (list >> pid) children.push_back(pid);
    }
    ::closedir(tasks);
  }
  // Under the fork lock: a child started after the list above was read is in the book
  // before this loop can reach it.
  std::lock_guard forking(forkLock_);
  int reaped = 0;
  for (pid_t pid : children) {
    if (book_->contains(pid)) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

namespace {

Error stepError(detail::ChildStep step, int code) {
  using detail::ChildStep;
  switch (step) {
    case ChildStep::Exec: return Error::fromErrno("execve", code);
    case ChildStep::Folder: return Error::fromErrno("chdir", code);
    case ChildStep::Clone: return Error::fromErrno("clone", code);
    case ChildStep::DeathSignal: return Error::fromErrno("prctl", code);
    case ChildStep::Group: return Error::fromErrno("setsid/setpgid", code);
    case ChildStep::Terminal: return Error::fromErrno("ioctl(TIOCSCTTY)", code);
    case ChildStep::Streams: return Error::fromErrno("dup2", code);
    case ChildStep::Cgroup:
    case ChildStep::None: break;
  }
  return Error::fromErrno("child start", code);
}

}  // namespace

Result<DetachedChild> startDetached(const DetachedSpec& spec) {
  const UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!input.isValid()) return Error::fromErrno("open", errno);
  const UniqueFd output(
      ::open(spec.output.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!output.isValid()) return Error::fromErrno("open", errno);
  const detail::ExecPlan prepared(spec.program, spec.program, spec.arguments, spec.environment);
  detail::ChildSteps steps;
  steps.program = prepared.program.c_str();
  steps.argv = prepared.argv.data();
  steps.envp = prepared.envp.data();
  steps.streams[0] = input.get();
  steps.streams[1] = output.get();
  steps.streams[2] = output.get();
  steps.detached = true;
  steps.parent = ::getpid();
  const detail::ChildStart started = detail::startChild(steps);
  if (started.failed != detail::ChildStep::None) {
    if (started.pid > 0) {
      int status = 0;
      while (::waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    return stepError(started.failed, started.error);
  }
  // Not reaped yet, so the pid still names this child when its pidfd is opened.
  DetachedChild child;
  child.pid = started.pid;
  child.pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, started.pid, 0)));
  return child;
}

void ProcessSpawner::launchNow(Request& request) {
  const LaunchSpec& asked = *request.launch;
  auto fail = [&](Error error) { request.result.emplace(std::move(error)); };

  std::string searchPath;
  if (asked.searchPath) {
    searchPath = *asked.searchPath;
  } else {
    const char* pathVariable = std::getenv("PATH");
    searchPath = pathVariable ? pathVariable : "/usr/bin:/bin";
  }
  auto program = findExecutable(asked.program, searchPath);
  if (!program) return fail(Error::fromErrno("execve", ENOENT));

  // The child's whole environment; a container's child carries its mark, in place of any
  // the node itself was started with.
  std::vector<std::string> environment;
  if (asked.environment) {
    environment = *asked.environment;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  }
  if (asked.container) {
    const std::string& mark = asked.container->mark();
    const std::string key = mark.substr(0, mark.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.starts_with(key); });
    environment.push_back(mark);
  }
  const detail::ExecPlan prepared(*program, asked.program, asked.arguments, environment);

  // Pipes: [0] read end, [1] write end; all close-on-exec. The child's ends are dup2'ed
  // onto 0/1/2, which clears the flag on the copies only.
  const bool onTerminal = asked.terminal >= 0;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  auto makePipe = [&](int* p) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if (!onTerminal && ((asked.input == StreamMode::Pipe && !makePipe(in)) ||
                      (asked.output == StreamMode::Pipe && !makePipe(out)) ||
                      (asked.error == StreamMode::Pipe && !asked.errorToOutput && !makePipe(err)))) {
    const int code = errno;
    closeAll();
    return fail(Error::fromErrno("pipe2", code));
  }
  const UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto source = [&](StreamMode mode, int pipeEnd) {
    if (mode == StreamMode::Pipe) return pipeEnd;
    if (mode == StreamMode::Null) return nullFd.get();
    return -1;  // Inherit
  };
  detail::ChildSteps steps;
  steps.program = prepared.program.c_str();
  steps.argv = prepared.argv.data();
  steps.envp = prepared.envp.data();
  steps.directory = asked.directory ? asked.directory->c_str() : nullptr;
  steps.streams[0] = source(asked.input, in[0]);
  steps.streams[1] = source(asked.output, out[1]);
  steps.streams[2] = asked.errorToOutput && asked.output == StreamMode::Pipe ? out[1] : source(asked.error, err[1]);
  steps.terminal = asked.terminal;
  steps.cgroupProcs = asked.container ? asked.container->procsFd() : -1;
  steps.parent = ::getpid();

  std::unique_lock forking(forkLock_);
  const detail::ChildStart started = detail::startChild(steps);
  // In the book at once, so that no orphan pass reaps a child that ends right away.
  if (started.failed == detail::ChildStep::None) book_->add(started.pid);
  forking.unlock();
  // A child that had no cgroup to join counts as one that missed it: the container's end
  // then looks for its mark too.
  if (asked.container && started.failed == detail::ChildStep::None)
    asked.container->noteJoin(steps.cgroupProcs >= 0 && started.joinedCgroup);
  for (int* p : {in}) {
    if (p[0] >= 0) ::close(p[0]);
    p[0] = -1;
  }
  for (int* p : {out, err})
    if (p[1] >= 0) {
      ::close(p[1]);
      p[1] = -1;
    }
  if (started.failed != detail::ChildStep::None) {
    if (started.pid > 0) {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(started.pid), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }
    closeAll();
    return fail(stepError(started.failed, started.error));
  }

  Child child;
  child.pid_ = started.pid;
  child.pidfd_ = UniqueFd(openPidfd(started.pid));
  child.input_ = UniqueFd(in[1]);
  child.output_ = UniqueFd(out[0]);
  child.error_ = UniqueFd(err[0]);
  child.book_ = book_;
  child.container_ = asked.container;
  request.result.emplace(std::move(child));
}

}  // namespace varnel::platform
