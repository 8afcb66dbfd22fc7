#include "platform/pty/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace varnel::platform {

namespace {

using Clock = std::chrono::steady_clock;

struct Launched {
  pid_t pid = -1;
  int master = -1;
};

std::string findProgram(const PtySpec& spec) {
  if (spec.program.find('/') != std::string::npos) return spec.program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : spec.environment) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    const std::string dir = end > at ? path.substr(at, end - at) : ".";
    const std::string candidate = dir + "/" + spec.program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return spec.program;
}

base::Result<Launched> launchOnThisThread(const PtySpec& spec, Pty::Size size) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(size.columns);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
    return base::Error::fromErrno("openpty", errno);
  }
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int code = errno;
    close(master);
    close(slave);
    return base::Error::fromErrno("pipe2", code);
  }
  // Everything the child needs is made before the fork: it may not allocate.
  const std::string program = findProgram(spec);
  std::vector<std::string> argvStorage{spec.program};
  argvStorage.insert(argvStorage.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : argvStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage = spec.environment;
  std::vector<char*> envp;
  for (std::string& entry : envStorage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();

  const pid_t pid = fork();
  if (pid < 0) {
    const int code = errno;
    close(master);
    close(slave);
    close(report[0]);
    close(report[1]);
    return base::Error::fromErrno("fork", code);
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD}) signal(sig, SIG_DFL);
    int code = 0;
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) code = errno;
    if (code == 0 && (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0)) code = errno;
    if (code == 0 && chdir(spec.directory.c_str()) != 0) code = errno;
    if (code == 0) {
      execve(program.c_str(), argv.data(), envp.data());
      code = errno;
    }
    [[maybe_unused]] const auto written = write(report[1], &code, sizeof code);
    _exit(127);
  }
  close(slave);
  close(report[1]);
  int childErrno = 0;
  ssize_t got;
  do {
    got = read(report[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return base::Error::fromErrno("execve " + program, childErrno);
  }
  return Launched{pid, master};
}

}  // namespace

struct PtyLauncher::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  bool stopping = false;
  std::thread thread;

  void run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopping || !tasks.empty(); });
        if (tasks.empty()) return;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  base::Result<Launched> launch(const PtySpec& spec, Pty::Size size) {
    std::promise<base::Result<Launched>> promise;
    auto future = promise.get_future();
    {
      std::lock_guard lock(mutex);
      tasks.push_back([&] { promise.set_value(launchOnThisThread(spec, size)); });
    }
    wake.notify_one();
    return future.get();
  }
};

PtyLauncher::PtyLauncher() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

PtyLauncher::~PtyLauncher() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->thread.join();
}

struct Pty::State {
  Callbacks callbacks;
  pid_t pid = -1;
  int master = -1;

  mutable std::mutex mutex;
  std::condition_variable wake;
  Size size;
  bool running = true;
  bool stopWriting = false;
  std::atomic<bool> stopReading{false};
  bool drained = false;
  std::deque<std::string> queue;
  std::size_t queued = 0;
  // Nanoseconds of the steady clock at the last output; written by the reader.
  std::atomic<std::int64_t> lastOutput{Clock::now().time_since_epoch().count()};
  std::optional<Clock::time_point> killAt;

  std::thread reader;
  std::thread writer;
  std::thread waiter;

  void readLoop() {
    std::vector<char> buffer(65536);
    while (true) {
      if (stopReading.load(std::memory_order_relaxed)) break;
      pollfd pfd{master, POLLIN, 0};
      const int ready = poll(&pfd, 1, 50);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      const ssize_t n = read(master, buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // EIO: nobody holds the terminal any more
      lastOutput.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (callbacks.onOutput)
        callbacks.onOutput(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    {
      std::lock_guard lock(mutex);
      drained = true;
    }
    wake.notify_all();
  }

  void writeLoop() {
    while (true) {
      std::string chunk;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopWriting || !queue.empty(); });
        if (stopWriting) return;
        chunk = std::move(queue.front());
        queue.pop_front();
        queued -= chunk.size();
      }
      std::size_t done = 0;
      while (done < chunk.size()) {
        pollfd pfd{master, POLLOUT, 0};
        const int ready = poll(&pfd, 1, 50);
        {
          std::lock_guard lock(mutex);
          if (stopWriting) return;
        }
        if (ready <= 0) continue;
        const ssize_t n = write(master, chunk.data() + done, chunk.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;  // the terminal is gone: drop the rest of this write
        done += static_cast<std::size_t>(n);
      }
    }
  }

  void waitLoop() {
    int status = 0;
    while (true) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      std::unique_lock lock(mutex);
      if (killAt && Clock::now() >= *killAt) {
        kill(-pid, SIGKILL);
        killAt.reset();
      }
      wake.wait_for(lock, std::chrono::milliseconds(20));
    }
    // Let the last output drain: 100 ms without output, 1 s at most.
    const auto exited = Clock::now();
    {
      std::unique_lock lock(mutex);
      while (!drained) {
        const auto now = Clock::now();
        if (now - exited >= std::chrono::seconds(1)) break;
        if (now - exited >= std::chrono::milliseconds(100) &&
            now - Clock::time_point(Clock::duration(lastOutput.load())) >=
                std::chrono::milliseconds(100)) {
          break;
        }
        wake.wait_for(lock, std::chrono::milliseconds(20));
      }
    }
    // What the child left running on its terminal ends with it.
    kill(-pid, SIGKILL);
    {
      std::unique_lock lock(mutex);
      wake.wait_for(lock, std::chrono::seconds(3), [&] { return drained; });
      stopReading = true;
      stopWriting = true;
      running = false;
    }
    wake.notify_all();
    reader.join();
    writer.join();
    PtyExit exit;
    if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
    if (callbacks.onExit) callbacks.onExit(exit);
  }
};

namespace {

Pty::Size clamp(int columns, int rows) {
  return Pty::Size{std::clamp(columns, Pty::minColumns, Pty::maxColumns),
                   std::clamp(rows, Pty::minRows, Pty::maxRows)};
}

}  // namespace

base::Result<std::unique_ptr<Pty>> Pty::start(PtyLauncher& launcher, const PtySpec& spec,
                                              Callbacks callbacks) {
  const Size size = clamp(spec.columns, spec.rows);
  auto launched = launcher.impl().launch(spec, size);
  if (launched.isError()) return launched.error();
  auto state = std::make_shared<State>();
  state->callbacks = std::move(callbacks);
  state->pid = launched.value().pid;
  state->master = launched.value().master;
  state->size = size;
  State* raw = state.get();
  state->reader = std::thread([raw] { raw->readLoop(); });
  state->writer = std::thread([raw] { raw->writeLoop(); });
  state->waiter = std::thread([raw] { raw->waitLoop(); });
  return std::unique_ptr<Pty>(new Pty(std::move(state)));
}

Pty::~Pty() {
  terminate(std::chrono::milliseconds(0));
  state_->waiter.join();
  close(state_->master);
}

bool Pty::send(std::string_view bytes) {
  if (bytes.empty()) return true;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->running || state_->queued + bytes.size() > maxQueuedInput) return false;
    state_->queue.emplace_back(bytes);
    state_->queued += bytes.size();
  }
  state_->wake.notify_all();
  return true;
}

Pty::Size Pty::resize(int columns, int rows) {
  const Size size = clamp(columns, rows);
  std::lock_guard lock(state_->mutex);
  state_->size = size;
  if (state_->running) {
    struct winsize ws {};
    ws.ws_col = static_cast<unsigned short>(size.columns);
    ws.ws_row = static_cast<unsigned short>(size.rows);
    ioctl(state_->master, TIOCSWINSZ, &ws);
  }
  return size;
}

Pty::Size Pty::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->size;
}

pid_t Pty::pid() const { return state_->pid; }

bool Pty::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

void Pty::terminate(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->running) return;
    kill(-state_->pid, SIGHUP);
    const auto at = Clock::now() + grace;
    if (!state_->killAt || at < *state_->killAt) state_->killAt = at;
  }
  state_->wake.notify_all();
}

}  // namespace varnel::platform
