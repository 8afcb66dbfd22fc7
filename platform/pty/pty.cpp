/*
 * Runs one child program on a pseudo terminal and turns its descriptors' results into small values
 * an event loop can act on. Starting opens the master and slave sides, sets the window size,
 * launches the child on the slave and then drops that side here. Afterwards output and input pass
 * through the non-blocking master, while the child's end is collected by polling its status with
 * no wait. The recorded exit is shared state: it makes the status come out once and decides how
 * destruction kills what is left.
 */
#include "platform/pty/pty.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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

}  // namespace

Pty::Size Pty::clamp(int columns, int rows) {
  return Size{std::clamp(columns, minColumns, maxColumns), std::clamp(rows, minRows, maxRows)};
}

Pty::Pty(Child child, base::UniqueFd master, Size size, std::shared_ptr<Container> container)
    : child_(std::move(child)), master_(std::move(master)), container_(std::move(container)), size_(size) {}

base::Result<std::unique_ptr<Pty>> Pty::start(ProcessSpawner& spawner, const PtySpec& wanted) {
  const Size size = clamp(wanted.columns, wanted.rows);
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  // The last PATH entry wins: with "PATH=/a" then "PATH=/b" the program is searched on "/b".
  // Without an entry the default above stands, so this process's own PATH is never used.
  for (const std::string& entry : wanted.environment)
    if (entry.starts_with("PATH=")) path = entry.substr(5);

  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal, here and at
  // the slave's open.
  base::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.isValid()) return base::Error::fromErrno("posix_openpt", errno);
  if (::grantpt(master.get()) != 0) return base::Error::fromErrno("grantpt", errno);
  if (::unlockpt(master.get()) != 0) return base::Error::fromErrno("unlockpt", errno);
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0)
    return base::Error::fromErrno("ptsname_r", errno);
  base::UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.isValid()) return base::Error::fromErrno("open " + std::string(name), errno);
  // Set before the launch, so the child's first size query already sees the wanted size.
  setWindow(master.get(), size);

  // The child's whole environment is the one given at launch, never this process's.
  auto child = spawner.launch({.program = wanted.program,
                               .arguments = wanted.arguments,
                               .environment = wanted.environment,
                               .directory = wanted.directory,
                               .container = wanted.container,
                               .searchPath = path,
                               .terminal = slave.get()});
  if (child.isError()) {
    // The failed step picks the name in the message: "chdir" is reported with the folder, any
    // other call with the program.
    const base::Error& error = child.error();
    return base::Error::fromErrno(error.call() + " " + (error.call() == "chdir" ? wanted.directory : wanted.program),
                                  error.code());
  }
  slave.reset();  // only the child holds the terminal now: its last exit ends the output
  ::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK);
  if (child.value().pidfd() < 0) {
    child.value().signalGroup(SIGKILL);  // a kernel without pidfds: the owner could not watch it
    return base::Error::fromErrno("pidfd_open", ENOSYS);
  }
  return std::unique_ptr<Pty>(new Pty(child.releaseValue(), std::move(master), size, wanted.container));
}

Pty::~Pty() {
  if (exit_) {
    // The child has ended; what it started and left running must not outlive it.
    if (container_) child_.signalGroup(SIGKILL);
    return;
  }
  // The kill comes before the reap, which does not wait and so may still find the child running.
  signalGroup(SIGKILL);
  reap();  // not ended yet: dropping child_ hands it to the spawner thread, which reaps it
}

Pty::Read Pty::read(std::span<char> buffer) {
  while (true) {
    // `buffer` must not be empty: a read of zero bytes returns 0, which is taken below as the end
    // of the output.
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
  // The budget is checked before a read, not within it: with 8192 and a 1024-byte buffer, 8191
  // bytes so far allow one more full read, 9215 in all.
  while (all.bytes < budget) {
    const Read one = read(buffer);
    all.bytes += one.bytes;
    // `take` never sees an empty view. Bytes it answers false to are already consumed and counted,
    // so a later call does not return them again.
    const bool more = one.bytes == 0 || take(std::string_view(buffer.data(), one.bytes));
    if (one.ended) all.ended = true;
    if (one.ended || one.bytes == 0 || !more) break;
  }
  return all;
}

base::Result<std::size_t> Pty::write(std::string_view bytes) {
  while (true) {
    const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
    // May be less than was passed; the caller keeps the rest and offers it again.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return base::Error::fromErrno("write", errno);
  }
}

Pty::Size Pty::resize(int columns, int rows) {
  const Size size = clamp(columns, rows);
  // Held across the ioctl too, so that two resizes at once cannot leave `size_` and the terminal
  // with different sizes.
  std::lock_guard guard(sizeLock_);
  size_ = size;
  setWindow(master_.get(), size);
  return size;
}

Pty::Size Pty::size() const {
  std::lock_guard guard(sizeLock_);
  return size_;
}

void Pty::signalGroup(int signal) const { child_.signalGroup(signal); }

std::optional<PtyExit> Pty::reap() {
  if (exit_) return std::nullopt;
  auto ended = child_.waitFor(std::chrono::milliseconds(0));
  if (ended.isError()) {
    exit_ = PtyExit{.code = -1};  // ECHILD: someone else reaped it, which the book rules out
    return exit_;
  }
  // No error but an empty value means the child still runs; `exit_` stays unset, so a later call
  // asks again.
  if (!ended.value()) return std::nullopt;
  exit_ = PtyExit{.code = ended.value()->code, .signal = ended.value()->signal};
  return exit_;
}

}  // namespace varnel::platform
