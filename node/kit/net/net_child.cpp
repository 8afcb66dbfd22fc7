#include "node/kit/net/net_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "base/async/blocking_pool.h"

namespace varnel::kit {

namespace {

constexpr std::size_t kOutputReadChunk = 16 * 1024;
// Reads per readiness turn, so one chatty child does not hold the reactor.
constexpr int kReadsPerTurn = 8;

// The mesh library the helper runs in-process writes verbose diagnostics of its own.
constexpr std::string_view kMeshLibrary = "nebula";

bool mentionsMeshLibrary(std::string_view text) {
  if (text.size() < kMeshLibrary.size()) return false;
  for (std::size_t at = 0; at + kMeshLibrary.size() <= text.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < kMeshLibrary.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(text[at + i])) == kMeshLibrary[i];
    }
    if (same) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Cuts lines out of a byte stream: each at most NetChild::kLineCap bytes, the rest of an
// overlong line dropped up to its line feed.
struct LineCutter {
  std::string partial;
  bool dropping = false;
  bool any = false;  // something of an unfinished line arrived

  // Feeds bytes up to and including the first line feed; returns how many it took and
  // whether a line is complete (then `partial` holds it).
  std::pair<std::size_t, bool> feed(std::string_view bytes) {
    const std::size_t at = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, at);
    any = any || !piece.empty() || at != std::string_view::npos;
    if (!dropping) {
      const std::size_t room = NetChild::kLineCap - partial.size();
      partial.append(piece.substr(0, room));
      if (piece.size() > room) dropping = true;
    }
    if (at == std::string_view::npos) return {bytes.size(), false};
    return {at + 1, true};
  }
  std::string take() {
    std::string line = std::move(partial);
    partial.clear();
    dropping = false;
    any = false;
    return line;
  }
};

}  // namespace

struct NetChild::Io {
  explicit Io(platform::Child c) : child(std::move(c)) {}
  platform::Child child;
  base::UniqueFd input, output, error;
  std::uint64_t outputToken = 0, errorToken = 0, pidToken = 0;
  std::uint64_t lastOutputTimer = 0, killTimer = 0, settleTimer = 0, timeoutTimer = 0;
  std::string pending;  // read from the output pipe, not yet cut into lines
  std::size_t pendingAt = 0;
  LineCutter outputLines, errorLines;
  std::optional<int> exitCode;
};

base::Result<std::shared_ptr<NetChild>> NetChild::launch(const Services& services, Spec spec) {
  return start(services, std::move(spec), Mode::Lines, 0);
}

base::Result<std::shared_ptr<NetChild>> NetChild::start(const Services& services, Spec spec,
                                                        Mode mode, std::size_t outputCap) {
  if (spec.input.size() > kInputCap) return base::Error::fromMessage("input");
  platform::LaunchSpec launch{.program = spec.helper,
                              .arguments = std::move(spec.arguments),
                              .environment = std::move(spec.environment),
                              .input = mode == Mode::Lines ? platform::StreamMode::Pipe
                                                           : platform::StreamMode::Null,
                              .output = platform::StreamMode::Pipe,
                              .error = platform::StreamMode::Pipe};
  auto launched = services.spawner.launch(launch);
  if (launched.isError()) return launched.error();
  platform::Child child = launched.releaseValue();
  auto io = std::make_unique<Io>(std::move(child));
  io->input = io->child.takeInput();
  io->output = io->child.takeOutput();
  io->error = io->child.takeError();
  // A fresh pipe takes kInputCap bytes in one write without blocking.
  if (!spec.input.empty()) {
    const ssize_t wrote = ::write(io->input.get(), spec.input.data(), spec.input.size());
    if (wrote != static_cast<ssize_t>(spec.input.size())) {
      const int code = wrote < 0 ? errno : EPIPE;
      io->child.signalGroup(SIGKILL);
      return base::Error::fromErrno("write", code);
    }
  }
  for (int fd : {io->output.get(), io->error.get()}) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
      const int code = errno;
      io->child.signalGroup(SIGKILL);
      return base::Error::fromErrno("fcntl", code);
    }
  }
  const pid_t pid = io->child.pid();
  std::shared_ptr<NetChild> made(
      new NetChild(services, std::move(spec.label), pid, mode, outputCap));
  made->io_ = std::move(io);
  if (!services.reactor.post([made] { made->watch(); })) {
    made->io_->child.signalGroup(SIGKILL);
    return base::Error::fromMessage("reactor");
  }
  return made;
}

NetChild::NetChild(const Services& services, std::string label, pid_t pid, Mode mode,
                   std::size_t outputCap)
    : reactor_(services.reactor),
      log_(services.log),
      label_(std::move(label)),
      pid_(pid),
      mode_(mode),
      outputCap_(outputCap),
      channel_(base::AsyncStream<Event>::create()) {}

NetChild::~NetChild() {
  if (!io_) return;
  // The watches must leave the epoll set before their descriptors close.
  std::shared_ptr<Io> io(std::move(io_));
  http::IoReactor& reactor = reactor_;
  reactor.post([io, &reactor] {
    // Nobody can stop it any more: a child still running when its last holder let go (a
    // restart's old join, dropped by a node that stops meanwhile) is killed, not left behind.
    if (!io->exitCode) io->child.signalGroup(SIGKILL);
    for (std::uint64_t token : {io->outputToken, io->errorToken, io->pidToken}) {
      if (token != 0) reactor.unwatch(token);
    }
    for (std::uint64_t timer : {io->lastOutputTimer, io->killTimer, io->settleTimer,
                                io->timeoutTimer}) {
      if (timer != 0) reactor.cancelTimer(timer);
    }
  });
}

bool NetChild::stopping() const {
  std::lock_guard guard(mutex_);
  return stopping_;
}

// ---- The consumer's side ----

base::Task<std::optional<NetChild::Event>> NetChild::next() {
  std::optional<Event> event = co_await channel_.stream.next();
  if (event && event->kind == Event::Kind::Line) {
    bool resume = false;
    {
      std::lock_guard guard(mutex_);
      if (queued_ > 0) --queued_;
      if (paused_ && queued_ <= kQueuedLines / 2) {
        paused_ = false;
        resume = true;
      }
    }
    if (resume) {
      std::weak_ptr<NetChild> weak = weak_from_this();
      reactor_.post([weak] {
        auto self = weak.lock();
        if (!self || !self->io_) return;
        self->readOutput();
      });
    }
  }
  co_return event;
}

base::Task<void> NetChild::stop(base::Clock::Duration grace) {
  const std::int64_t since = settled_.notifiedCount();
  bool settled;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
    settled = stopSettled_;
  }
  if (settled) co_return;
  std::weak_ptr<NetChild> weak = weak_from_this();
  const bool posted = reactor_.post([weak, grace] {
    auto self = weak.lock();
    if (!self || !self->io_) return;
    Io& io = *self->io_;
    io.input.reset();  // the helper's --parent-stdin sees its end
    if (io.exitCode) return;  // its exit is being finished
    http::IoReactor& reactor = self->reactor_;
    io.killTimer = reactor.addTimer(reactor.now() + grace, [weak] {
      auto child = weak.lock();
      if (!child || !child->io_) return;
      child->io_->killTimer = 0;
      child->kill();
    });
  });
  if (!posted) co_return;
  // The reactor bounds every step; this deadline only guards against a lost wake-up.
  const auto deadline = reactor_.now() + grace + kKillWait + std::chrono::seconds(1);
  std::int64_t seen = since;
  for (;;) {
    {
      std::lock_guard guard(mutex_);
      if (stopSettled_) co_return;
    }
    if (reactor_.now() >= deadline) co_return;
    const base::WaitEnd end =
        co_await settled_.wait(0, deadline, base::WaitOptions{.since = seen});
    if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) co_return;
    seen = settled_.notifiedCount();
  }
}

// ---- The reactor's side ----

void NetChild::watch() {
  Io& io = *io_;
  std::weak_ptr<NetChild> weak = weak_from_this();
  io.pidToken = reactor_.watch(io.child.pidfd(), EPOLLIN, [weak](std::uint32_t) {
    if (auto self = weak.lock()) self->childEnded();
  });
  io.errorToken = reactor_.watch(io.error.get(), EPOLLIN, [weak](std::uint32_t) {
    if (auto self = weak.lock()) self->readError();
  });
  watchOutput();
}

void NetChild::watchOutput() {
  Io& io = *io_;
  if (io.outputToken != 0 || !io.output.isValid()) return;
  io.outputToken = reactor_.watch(io.output.get(), EPOLLIN,
                                  [weak = weak_from_this()](std::uint32_t) {
                                    if (auto self = weak.lock()) self->readOutput();
                                  });
}

// A watch is removed rather than masked: a hang-up is reported whatever the mask.
void NetChild::unwatchOutput() {
  Io& io = *io_;
  if (io.outputToken == 0) return;
  reactor_.unwatch(io.outputToken);
  io.outputToken = 0;
}

void NetChild::pushLine(std::string line) {
  {
    std::lock_guard guard(mutex_);
    ++queued_;
    if (queued_ >= kQueuedLines) paused_ = true;
  }
  channel_.writer.push(Event{.kind = Event::Kind::Line, .line = std::move(line)});
}

// Cuts what was read into lines while the queue has room, then reads more; stops reading
// while the queue is full (the consumer's next() starts it again).
void NetChild::readOutput() {
  Io& io = *io_;
  const auto paused = [this] {
    std::lock_guard guard(mutex_);
    return paused_;
  };
  for (int reads = 0;;) {
    while (io.pendingAt < io.pending.size()) {
      if (mode_ == Mode::Lines && paused()) {
        unwatchOutput();
        return;
      }
      const std::string_view rest = std::string_view(io.pending).substr(io.pendingAt);
      if (mode_ == Mode::Collect) {
        bool over;
        {
          std::lock_guard guard(mutex_);
          const std::size_t room = outputCap_ - std::min(outputCap_, collected_.size());
          collected_.append(rest.substr(0, room));
          over = rest.size() > room;
          if (over) tooLarge_ = true;
        }
        io.pendingAt = io.pending.size();
        if (over) {
          kill();
          unwatchOutput();
          io.output.reset();
          if (io.exitCode) finish();
          return;
        }
        continue;
      }
      const auto [taken, complete] = io.outputLines.feed(rest);
      io.pendingAt += taken;
      if (complete) pushLine(io.outputLines.take());
    }
    io.pending.clear();
    io.pendingAt = 0;
    if (!io.output.isValid()) return;
    if (reads == kReadsPerTurn) {
      watchOutput();
      return;
    }
    ++reads;
    io.pending.resize(kOutputReadChunk);
    const ssize_t got = ::read(io.output.get(), io.pending.data(), kOutputReadChunk);
    if (got > 0) {
      io.pending.resize(static_cast<std::size_t>(got));
      continue;
    }
    io.pending.clear();
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      watchOutput();
      return;
    }
    // The end of the output (or a read error, which ends it the same way).
    if (mode_ == Mode::Lines && io.outputLines.any) pushLine(io.outputLines.take());
    unwatchOutput();
    io.output.reset();
    if (io.exitCode) finish();
    return;
  }
}

void NetChild::readError() {
  Io& io = *io_;
  char buffer[4096];
  const auto logLine = [this](std::string line) {
    const std::string_view text = trimmed(line);
    if (text.empty() || mentionsMeshLibrary(text)) return;
    log_.info("varnel-net " + label_ + ": " + std::string(text));
  };
  for (int reads = 0; reads < kReadsPerTurn; ++reads) {
    const ssize_t got = ::read(io.error.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) {
      if (io.errorLines.any) logLine(io.errorLines.take());
      if (io.errorToken != 0) reactor_.unwatch(io.errorToken);
      io.errorToken = 0;
      io.error.reset();
      return;
    }
    std::string_view rest(buffer, static_cast<std::size_t>(got));
    while (!rest.empty()) {
      const auto [taken, complete] = io.errorLines.feed(rest);
      rest.remove_prefix(taken);
      if (complete) logLine(io.errorLines.take());
    }
  }
}

void NetChild::childEnded() {
  Io& io = *io_;
  // Unwatched before the wait, which closes the pidfd once it reaps: another thread may be
  // given its number at once, and an unwatch after the close would take that file out.
  reactor_.unwatch(io.pidToken);
  io.pidToken = 0;
  auto waited = io.child.waitFor(std::chrono::milliseconds(0));
  if (waited.isError()) {
    io.exitCode = -1;
  } else if (!waited.value()) {
    // Not reapable yet: the pidfd is watched again.
    io.pidToken = reactor_.watch(io.child.pidfd(), EPOLLIN, [weak = weak_from_this()](std::uint32_t) {
      if (auto self = weak.lock()) self->childEnded();
    });
    return;
  } else {
    io.exitCode = waited.value()->shellCode();
  }
  if (!io.output.isValid()) {
    finish();
    return;
  }
  io.lastOutputTimer = reactor_.addTimer(reactor_.now() + kOutputAfterExit,
                                         [weak = weak_from_this()] {
                                           auto self = weak.lock();
                                           if (!self || !self->io_) return;
                                           self->io_->lastOutputTimer = 0;
                                           self->finish();
                                         });
}

// Hands out the exit event once: after the end of the output, or when the last output has
// been awaited long enough.
void NetChild::finish() {
  Io& io = *io_;
  {
    std::lock_guard guard(mutex_);
    if (ended_) return;
    ended_ = true;
  }
  if (io.lastOutputTimer != 0) reactor_.cancelTimer(io.lastOutputTimer);
  if (io.killTimer != 0) reactor_.cancelTimer(io.killTimer);
  if (io.settleTimer != 0) reactor_.cancelTimer(io.settleTimer);
  if (io.timeoutTimer != 0) reactor_.cancelTimer(io.timeoutTimer);
  io.lastOutputTimer = io.killTimer = io.settleTimer = io.timeoutTimer = 0;
  unwatchOutput();
  io.output.reset();
  if (io.error.isValid()) readError();
  if (io.errorToken != 0) reactor_.unwatch(io.errorToken);
  io.errorToken = 0;
  io.error.reset();
  io.input.reset();
  channel_.writer.push(Event{.kind = Event::Kind::Exit, .code = io.exitCode.value_or(-1)});
  channel_.writer.finish();
  settleStop();
}

void NetChild::kill() {
  Io& io = *io_;
  if (io.exitCode) return;
  io.child.signalGroup(SIGKILL);
  if (io.settleTimer != 0) return;
  io.settleTimer = reactor_.addTimer(reactor_.now() + kKillWait, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->io_) return;
    self->io_->settleTimer = 0;
    self->settleStop();
  });
}

void NetChild::settleStop() {
  {
    std::lock_guard guard(mutex_);
    stopSettled_ = true;
  }
  settled_.notify(0);
}

base::Task<base::Result<NetChild::Run, NetChild::RunFailure>> NetChild::runOnce(
    Services services, base::BlockingPool& pool, Spec spec, base::Clock::Duration timeout,
    std::size_t outputCap) {
  spec.input.clear();
  auto starting = base::offThread(pool, [&services, &spec, outputCap] {
    return start(services, std::move(spec), Mode::Collect, outputCap);
  });
  auto started = co_await starting;
  if (started.isError()) co_return RunFailure::NotStarted;
  std::shared_ptr<NetChild> child = started.releaseValue();
  std::weak_ptr<NetChild> weak = child;
  child->reactor_.post([weak, timeout] {
    auto self = weak.lock();
    if (!self || !self->io_) return;
    http::IoReactor& reactor = self->reactor_;
    self->io_->timeoutTimer = reactor.addTimer(reactor.now() + timeout, [weak] {
      auto running = weak.lock();
      if (!running || !running->io_) return;
      running->io_->timeoutTimer = 0;
      if (running->io_->exitCode) return;
      {
        std::lock_guard guard(running->mutex_);
        running->timedOut_ = true;
      }
      running->kill();
    });
  });
  int code = -1;
  while (auto event = co_await child->next()) {
    if (event->kind == Event::Kind::Exit) code = event->code;
  }
  // The exit event came from the reactor thread after the flags were set there.
  std::string output;
  bool tooLarge, timedOut;
  {
    std::lock_guard guard(child->mutex_);
    tooLarge = child->tooLarge_;
    timedOut = child->timedOut_;
    output = std::move(child->collected_);
  }
  if (tooLarge) co_return RunFailure::OutputTooLarge;
  if (timedOut) co_return RunFailure::TimedOut;
  co_return Run{.code = code, .output = std::move(output)};
}

}  // namespace varnel::kit
