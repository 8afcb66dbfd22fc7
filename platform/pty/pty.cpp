#include "platform/pty/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/process/process_spawner.h"

namespace varnel::platform {

namespace {

void setWindow(int fd, Pty::Size size) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(size.columns);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  ::ioctl(fd, TIOCSWINSZ, &ws);
}

// Runs on the spawner thread. The child's steps in a fixed order: death signal, new
// session with the terminal as controlling terminal, signals reset, standard streams,
// every other descriptor closed at exec, folder, exec. A failure before exec comes back
// through the close-on-exec pipe (negative: the folder).
base::Result<pid_t> forkPtyChild(const detail::ExecPlan& plan, const std::string& directory,
                                 int slave, const Container* container) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Error::fromErrno("pipe2", errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::Error::fromErrno("fork", code);
  }
  if (pid == 0) {
    auto die = [&](int code) {
      (void)!::write(report[1], &code, sizeof code);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) die(errno);
    if (::getppid() != parent) ::_exit(127);  // the node died before the line above
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
    if (::setsid() < 0) die(errno);
    // Before anything it runs can fork: its descendants are then in the container too.
    if (container != nullptr) (void)container->enterFromChild();
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) die(errno);
    for (int target = 0; target < 3; ++target)
      if (::dup2(slave, target) < 0) die(errno);
    // The slave's own descriptor, the master and whatever a library opened without
    // close-on-exec all close at exec; the report pipe stays usable until then.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (::chdir(directory.c_str()) != 0) die(-errno);
    ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    die(errno);
  }
  ::close(report[1]);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof code)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (code < 0) return base::Error::fromErrno("chdir " + directory, -code);
    return base::Error::fromErrno("execve " + plan.program, code);
  }
  return pid;
}

}  // namespace

Pty::Size Pty::clamp(int columns, int rows) {
  return Size{std::clamp(columns, minColumns, maxColumns), std::clamp(rows, minRows, maxRows)};
}

Pty::Pty(std::shared_ptr<detail::KnownChildren> claims, pid_t pid, base::UniqueFd master,
         base::UniqueFd pidfd, Size size, std::shared_ptr<Container> container)
    : claims_(std::move(claims)),
      pid_(pid),
      master_(std::move(master)),
      pidfd_(std::move(pidfd)),
      container_(std::move(container)),
      size_(size) {}

base::Result<std::unique_ptr<Pty>> Pty::start(ProcessSpawner& spawner, const PtySpec& spec) {
  const Size size = clamp(spec.columns, spec.rows);
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const std::string& entry : spec.environment)
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  const auto program = findExecutable(spec.program, path);
  if (!program) return base::Error::fromErrno("execve " + spec.program, ENOENT);

  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.isValid()) return base::Error::fromErrno("posix_openpt", errno);
  if (::grantpt(master.get()) != 0) return base::Error::fromErrno("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return base::Error::fromErrno("unlockpt", errno);
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0)
    return base::Error::fromErrno("ptsname_r", errno);
  base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.isValid()) return base::Error::fromErrno("open " + std::string(name), errno);
  setWindow(master.get(), size);

  // The child's whole environment is the one given at launch, never this process's.
  const detail::ExecPlan plan(*program, spec.program, spec.arguments, spec.environment);
  const int slaveFd = slave.get();
  auto forked =
      spawner.forkOnSpawnerThread([&] { return forkPtyChild(plan, spec.directory, slaveFd, spec.container.get()); });
  if (forked.isError()) return forked.error();
  const pid_t pid = forked.value();
  slave.reset();  // only the child holds the terminal now: its last exit ends the output
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.isValid()) {
    const int code = errno;
    ::kill(-pid, SIGKILL);
    spawner.unclaim(pid);  // the orphan pass reaps it
    return base::Error::fromErrno("pidfd_open", code);
  }
  return std::unique_ptr<Pty>(
      new Pty(spawner.claims(), pid, std::move(master), std::move(pidfd), size, spec.container));
}

Pty::~Pty() {
  if (exit_) {
    // The child has ended; what it started and left running must not outlive it.
    if (container_) container_->signal(SIGKILL, pid_);
    return;
  }
  signalGroup(SIGKILL);
  if (!reap()) claims_->remove(pid_);  // not ended yet: the orphan pass reaps it
}

Pty::Read Pty::read(std::span<char> buffer) {
  while (true) {
    const ssize_t n = ::read(master_.get(), buffer.data(), buffer.size());
    if (n > 0) return Read{.bytes = static_cast<std::size_t>(n)};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Read{};
    return Read{.ended = true};  // EIO: nobody holds the terminal any more
  }
}

Pty::Read Pty::readAvailable(std::span<char> buffer, std::size_t budget,
                             const std::function<bool(std::string_view)>& take) {
  Read all;
  while (all.bytes < budget) {
    const Read one = read(buffer);
    all.bytes += one.bytes;
    const bool more = one.bytes == 0 || take(std::string_view(buffer.data(), one.bytes));
    if (one.ended) all.ended = true;
    if (one.ended || one.bytes == 0 || !more) break;
  }
  return all;
}

base::Result<std::size_t> Pty::write(std::string_view bytes) {
  while (true) {
    const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return base::Error::fromErrno("write", errno);
  }
}

Pty::Size Pty::resize(int columns, int rows) {
  const Size size = clamp(columns, rows);
  std::lock_guard guard(sizeLock_);
  size_ = size;
  setWindow(master_.get(), size);
  return size;
}

Pty::Size Pty::size() const {
  std::lock_guard guard(sizeLock_);
  return size_;
}

void Pty::signalGroup(int signal) const {
  ::kill(-pid_, signal);
  if (container_) container_->signal(signal, pid_);
}

std::optional<PtyExit> Pty::reap() {
  if (exit_) return std::nullopt;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG) != 0) {
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it, which the claim rules out; the status is lost.
    exit_ = PtyExit{.code = -1};
    claims_->remove(pid_);
    return exit_;
  }
  if (info.si_pid == 0) return std::nullopt;
  exit_ = info.si_code == CLD_EXITED ? PtyExit{.code = info.si_status}
                                     : PtyExit{.code = 0, .signal = info.si_status};
  claims_->remove(pid_);
  return exit_;
}

}  // namespace varnel::platform
