#include "platform/process/process_spawner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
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

extern char** environ;

namespace varnel::platform {

namespace detail {
void KnownChildren::add(pid_t pid) {
  std::lock_guard guard(mutex);
  pids.push_back(pid);
}
void KnownChildren::remove(pid_t pid) {
  std::lock_guard guard(mutex);
  pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
}
bool KnownChildren::contains(pid_t pid) {
  std::lock_guard guard(mutex);
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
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
  // Not waited for: leave it to the orphan pass, which reaps it once it has ended.
  if (known_ && !status_) known_->remove(pid_);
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
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, options) == 0) break;
    if (errno == EINTR) continue;
    return Error::fromErrno("waitid", errno);
  }
  if (info.si_pid == 0) return std::optional<ExitStatus>();  // WNOHANG, still running
  status_ = statusFrom(info);
  pidfd_.reset();
  if (known_) known_->remove(pid_);
  return status_;
}

Result<ExitStatus> Child::wait() {
  auto status = TRY(waitFor(std::chrono::milliseconds(-1)));
  if (!status) return Error::fromMessage("wait ended while the child still runs");
  return *status;
}

void Child::signalGroup(int signal) const {
  if (pid_ <= 0) return;
  ::kill(-pid_, signal);
  if (container_) container_->signal(signal, pid_);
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
  const LaunchSpec* spec = nullptr;
  std::optional<Result<Child>> result;
  // Set instead of `spec` by forkOnSpawnerThread.
  ForkFunction* forkChild = nullptr;
  std::optional<Result<pid_t>> forked;
  bool done = false;
};

Result<std::unique_ptr<ProcessSpawner>> ProcessSpawner::create() {
  std::unique_ptr<ProcessSpawner> spawner(new ProcessSpawner());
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
    wake_.notify_all();
  }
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
  wake_.notify_all();
  wake_.wait(lock, [&] { return request.done; });
  return true;
}

Result<Child> ProcessSpawner::launch(const LaunchSpec& spec) {
  Request request{.spec = &spec};
  if (!submit(request)) return Error::fromMessage("the process spawner has stopped");
  return std::move(*request.result);
}

Result<pid_t> ProcessSpawner::forkOnSpawnerThread(ForkFunction forkChild) {
  Request request{.forkChild = &forkChild};
  if (!submit(request)) return Error::fromMessage("the process spawner has stopped");
  if (request.result) return request.result->error();  // stopped meanwhile
  return std::move(*request.forked);
}

void ProcessSpawner::run() {
  pthread_setname_np(pthread_self(), "spawner");
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (requests_.empty()) {
      wake_.wait_for(lock, std::chrono::seconds(1));
      int subreaper = 0;
      if (::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) == 0 && subreaper != 0) {
        lock.unlock();
        reapOrphans();
        lock.lock();
      }
      continue;
    }
    Request* request = requests_.front();
    requests_.pop_front();
    lock.unlock();
    if (request->forkChild != nullptr) {
      std::lock_guard forking(forkLock_);
      Result<pid_t> forked = (*request->forkChild)();
      if (forked.isOk()) known_->add(forked.value());
      request->forked.emplace(std::move(forked));
    } else {
      launchNow(*request);
    }
    lock.lock();
    request->done = true;
    wake_.notify_all();
  }
  for (Request* request : requests_) {
    request->result.emplace(Error::fromMessage("the process spawner has stopped"));
    request->done = true;
  }
  requests_.clear();
  wake_.notify_all();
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
  // Under the fork lock: a child forked after the list above was read is claimed before
  // this loop can reach it.
  std::lock_guard forking(forkLock_);
  int reaped = 0;
  for (pid_t pid : children) {
    if (known_->contains(pid)) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

void ProcessSpawner::launchNow(Request& request) {
  const LaunchSpec& spec = *request.spec;
  auto fail = [&](Error error) { request.result.emplace(std::move(error)); };

  const char* pathVariable = std::getenv("PATH");
  auto program = findExecutable(spec.program, pathVariable ? pathVariable : "/usr/bin:/bin");
  if (!program) return fail(Error::fromErrno("execve", ENOENT));

  // A container's child carries its mark, in place of any the node itself was started with.
  std::optional<std::vector<std::string>> environment = spec.environment;
  if (spec.container) {
    if (!environment) {
      environment.emplace();
      for (char** entry = environ; *entry != nullptr; ++entry) environment->emplace_back(*entry);
    }
    const std::string& mark = spec.container->mark();
    const std::string key = mark.substr(0, mark.find('=') + 1);
    std::erase_if(*environment, [&](const std::string& e) { return e.starts_with(key); });
    environment->push_back(mark);
  }
  const detail::ExecPlan prepared(*program, spec.program, spec.arguments, environment);

  // Pipes: [0] read end, [1] write end; all close-on-exec. The child's ends are dup2'ed
  // onto 0/1/2, which clears the flag on the copies only.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err, report})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  auto makePipe = [&](int* p) { return ::pipe2(p, O_CLOEXEC) == 0; };
  if ((spec.input == StreamMode::Pipe && !makePipe(in)) ||
      (spec.output == StreamMode::Pipe && !makePipe(out)) ||
      (spec.error == StreamMode::Pipe && !spec.errorToOutput && !makePipe(err)) ||
      !makePipe(report)) {
    const int code = errno;
    closeAll();
    return fail(Error::fromErrno("pipe2", code));
  }
  const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const char* directory = spec.directory ? spec.directory->c_str() : nullptr;
  const Container* container = spec.container.get();

  std::unique_lock forking(forkLock_);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    closeAll();
    if (nullFd >= 0) ::close(nullFd);
    return fail(Error::fromErrno("fork", code));
  }
  if (pid == 0) {
    // The child: async-signal-safe calls only, in a fixed order.
    auto die = [&](int code) {
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    ::setpgid(0, 0);
    // Into its container before anything else can fork; a refusal leaves the mark to
    // find it by.
    if (container != nullptr) (void)container->enterFromChild();
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) die(errno);
    if (::getppid() != parent) ::_exit(127);  // the node died before the line above
    sigset_t all;
    sigemptyset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    auto connect = [&](StreamMode mode, int pipeEnd, int target) {
      int source = -1;
      if (mode == StreamMode::Pipe) source = pipeEnd;
      if (mode == StreamMode::Null) source = nullFd;
      if (source < 0) return;  // Inherit
      if (::dup2(source, target) < 0) die(errno);
    };
    connect(spec.input, in[0], 0);
    connect(spec.output, out[1], 1);
    if (spec.errorToOutput && spec.output == StreamMode::Pipe) {
      if (::dup2(out[1], 2) < 0) die(errno);
    } else {
      connect(spec.error, err[1], 2);
    }
    // Whatever a library opened without close-on-exec stays behind too.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (directory != nullptr && ::chdir(directory) != 0) {
      die(-errno);  // negative: the folder failed, not the program
    }
    if (prepared.inheritEnvironment) {
      ::execve(prepared.program.c_str(), prepared.argv.data(), environ);
    } else {
      ::execve(prepared.program.c_str(), prepared.argv.data(), prepared.envp.data());
    }
    die(errno);
  }

  // The parent. setpgid here too, so the group exists before anyone signals it. Known at
  // once, so that no orphan pass reaps a child that ends right away.
  ::setpgid(pid, pid);
  known_->add(pid);
  forking.unlock();
  if (nullFd >= 0) ::close(nullFd);
  ::close(report[1]);
  report[1] = -1;
  for (int* p : {in}) {
    ::close(p[0]);
    p[0] = -1;
  }
  for (int* p : {out, err})
    if (p[1] >= 0) {
      ::close(p[1]);
      p[1] = -1;
    }
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  report[0] = -1;
  if (got == sizeof code) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    known_->remove(pid);
    closeAll();
    if (code < 0) return fail(Error::fromErrno("chdir", -code));
    return fail(Error::fromErrno("execve", code));
  }

  Child child;
  child.pid_ = pid;
  child.pidfd_ = UniqueFd(openPidfd(pid));
  child.input_ = UniqueFd(in[1]);
  child.output_ = UniqueFd(out[0]);
  child.error_ = UniqueFd(err[0]);
  child.known_ = known_;
  child.container_ = spec.container;
  request.result.emplace(std::move(child));
}

}  // namespace varnel::platform
