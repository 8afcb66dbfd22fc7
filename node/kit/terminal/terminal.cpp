#include "node/kit/terminal/terminal.h"

#include <signal.h>
#include <sys/epoll.h>

#include <algorithm>

#include "base/async/blocking_pool.h"
#include "base/async/executor.h"
#include "base/async/sleep.h"
#include "http/io/io_reactor.h"
#include "http/server/server_websocket.h"
#include "http/websocket/websocket_codec.h"
#include "platform/process/process_spawner.h"

namespace varnel::kit {

namespace {

constexpr std::size_t kReadChunk = 64 << 10;
// Bytes fed to the screen under one hold of its lock.
constexpr std::size_t kFeedSlice = 32 << 10;
// Bytes read per readiness before the reactor turns to its other work (about a millisecond
// of a flood).
constexpr std::size_t kReadBudget = 64 << 10;
// A pty gives at most a few KiB per read. Handed on as it comes, a flood costs each client
// a send and a wake-up per read, and the screen's feeder a wake-up per read; so after output
// has gone out, what the log gains is held for up to kHoldWindow (clients: or until
// kFrameCap bytes wait, the screen: a feed slice) and goes out as one frame, one feed.
// Output after a quiet spell (an echo, a prompt) goes out at once. The cap is at most a quarter of
// the log, so held bytes never leave the log before they go out (a client behind them would
// be cut loose for nothing). Each frame costs every client a send and a wake-up of its
// reader: with 2 ms and 256 KiB (against 1 ms and 128 KiB) the thread writing to ten clients
// spent about a sixth less per MB (terminal_bench's Fanout_Rounds).
constexpr std::size_t kFrameCap = 256 << 10;
constexpr std::chrono::microseconds kHoldWindow{2000};
constexpr std::size_t kMinLogCapacity = 4 * kReadChunk;
// After the child ended, what still holds the terminal (a background job it left) gets
// this long before its group is killed, and output this long before it is cut.
constexpr std::chrono::milliseconds kOutputDrain{1000};
constexpr std::chrono::milliseconds kOutputCut{3000};

// A whole binary frame: the terminal id, then `count` log bytes from `from`.
std::shared_ptr<const std::string> outputFrame(const base::Uuid& id, const OutputLog& log,
                                               std::uint64_t from, std::size_t count) {
  auto frame = std::make_shared<std::string>();
  frame->reserve(count + id.bytes().size() + 10);
  http::WebSocketCodec::appendHeader(*frame, http::WebSocketCodec::Opcode::Binary,
                                     id.bytes().size() + count, true, std::nullopt);
  frame->append(reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size());
  log.copy(from, count, *frame);
  return frame;
}

std::string_view idBytes(const base::Uuid& id) {
  return {reinterpret_cast<const char*>(id.bytes().data()), id.bytes().size()};
}

}  // namespace

// The reactor's side: the pty and its watches. Made by start(), used on the reactor
// thread, torn down there after the terminal is gone.
struct Terminal::Io {
  std::unique_ptr<platform::Pty> pty;
  std::uint64_t masterToken = 0;
  std::uint32_t masterEvents = 0;
  std::uint64_t pidToken = 0;
  bool outputOpen = true;
  std::vector<std::uint64_t> timers;
  std::uint64_t holdTimer = 0;  // while set, new output waits for it (or for kFrameCap)
  std::string pendingInput;  // taken from the input queue, not yet written
  std::vector<char> buffer = std::vector<char>(kReadChunk);

  // Stops watching, ends the child's group if it was not reaped, closes the terminal.
  void teardown(http::IoReactor& reactor) {
    if (masterToken != 0) reactor.unwatch(masterToken);
    if (pidToken != 0) reactor.unwatch(pidToken);
    masterToken = pidToken = 0;
    for (std::uint64_t timer : timers) reactor.cancelTimer(timer);
    timers.clear();
    if (holdTimer != 0) reactor.cancelTimer(holdTimer);
    holdTimer = 0;
    pty.reset();
  }
};

std::shared_ptr<Terminal> Terminal::create(Services services, Options options,
                                           Callbacks callbacks) {
  const auto size = platform::Pty::clamp(options.columns, options.rows);
  options.columns = size.columns;
  options.rows = size.rows;
  options.logCapacity = std::max(options.logCapacity, kMinLogCapacity);
  auto terminal = std::shared_ptr<Terminal>(
      new Terminal(std::move(services), std::move(options), std::move(callbacks)));
  // Answers to the program's terminal queries go back in as input. Weak: the hook must
  // never keep the terminal alive, and it is cleared before the terminal goes.
  terminal->screen_.setReply([weak = std::weak_ptr<Terminal>(terminal)](std::string_view bytes) {
    if (auto self = weak.lock()) self->write(bytes);
  });
  return terminal;
}

Terminal::Terminal(Services services, Options options, Callbacks callbacks)
    : services_(std::move(services)),
      options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      screen_(options_.columns, options_.rows),
      log_(options_.logCapacity),
      intended_{options_.columns, options_.rows} {}

Terminal::~Terminal() {
  // No strong reference is left, so no feed slice, reactor callback or exit delivery of
  // this terminal is running; the ones still queued find it gone.
  stopping_ = true;
  screen_.setReply({});
  if (!io_) return;
  std::shared_ptr<Io> io(std::move(io_));
  http::IoReactor& reactor = services_.reactor;
  if (reactor.isReactorThread()) {
    io->teardown(reactor);
  } else if (!reactor.post([io, &reactor] { io->teardown(reactor); })) {
    io->pty.reset();  // the reactor has stopped: nothing watches the descriptors any more
  }
}

void Terminal::start(const platform::PtySpec& given) {
  if (started_.exchange(true)) return;
  platform::PtySpec spec = given;
  const auto size = screen_.size();
  spec.columns = size.columns;
  spec.rows = size.rows;
  if (services_.containment && !spec.container) {
    // Without a container the terminal still runs; only its process group is then ended.
    if (auto made = services_.containment->make(); made.isOk()) {
      spec.container = made.releaseValue();
      spec.environment.push_back(spec.container->mark());
    }
  }
  auto pty = platform::Pty::start(services_.spawner, spec);
  if (pty.isError()) {
    if (services_.logError) services_.logError(spec.program + " 실행 실패: " + pty.error().text());
    const platform::PtyExit exit{.code = pty.error().code() != 0 ? pty.error().code() : 1};
    {
      std::lock_guard guard(lock_);
      ended_ = true;
      exit_ = exit;
      exitDelivered_ = true;
    }
    deliverExit(exit);
    return;
  }
  io_ = std::make_unique<Io>();
  io_->pty = std::move(pty.value());
  pty_ = io_->pty.get();  // before pid_: running() implies a pty
  pid_ = io_->pty->pid();
  {
    std::lock_guard guard(inputLock_);
    accepting_ = true;
  }
  services_.reactor.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->watch();
  });
}

std::optional<pid_t> Terminal::pid() const {
  if (!running()) return std::nullopt;
  return pid_.load();
}

bool Terminal::running() const {
  std::lock_guard guard(lock_);
  return pid_.load() != 0 && !exit_;
}

// ---- The reactor's side ----

void Terminal::watch() {
  std::weak_ptr<Terminal> weak = weak_from_this();
  io_->pidToken = services_.reactor.watch(io_->pty->pidfd(), EPOLLIN, [weak](std::uint32_t) {
    if (auto self = weak.lock()) self->childEnded();
  });
  updateEvents();
  flushInput();  // what was typed (or answered) before the watch
}

void Terminal::onMaster(std::uint32_t events) {
  if (events & EPOLLOUT) flushInput();
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable();
}

// Which events the master is watched for: output unless reading is paused or over, input
// space while input waits. Nothing at all unwatches it (a hang-up is reported whatever
// the mask, and must not spin while paused).
void Terminal::updateEvents() {
  if (!io_ || !io_->pty) return;
  bool paused;
  {
    std::lock_guard guard(lock_);
    paused = paused_;
  }
  std::uint32_t want = 0;
  if (io_->outputOpen && !paused) want |= EPOLLIN;
  if (!io_->pendingInput.empty()) want |= EPOLLOUT;
  if (want == io_->masterEvents) return;
  http::IoReactor& reactor = services_.reactor;
  if (want == 0) {
    reactor.unwatch(io_->masterToken);
    io_->masterToken = 0;
  } else if (io_->masterToken == 0) {
    io_->masterToken =
        reactor.watch(io_->pty->master(), want, [weak = weak_from_this()](std::uint32_t events) {
          if (auto self = weak.lock()) self->onMaster(events);
        });
  } else {
    reactor.modify(io_->masterToken, want);
  }
  io_->masterEvents = want;
}

void Terminal::readable() {
  if (!io_->outputOpen) return;
  // Under lock_. A read may take a whole chunk: with less room than that the screen is a
  // whole log behind, and reading stops until it catches up.
  const auto roomForARead = [this] {
    const std::size_t room = log_.capacity() - static_cast<std::size_t>(log_.end() - screenOffset_);
    if (room < kReadChunk) paused_ = true;
    return room >= kReadChunk;
  };
  bool mayRead;
  {
    std::lock_guard guard(lock_);
    mayRead = roomForARead();
  }
  if (!mayRead) {
    updateEvents();
    return;
  }
  const platform::Pty::Read read =
      io_->pty->readAvailable(io_->buffer, kReadBudget, [&](std::string_view bytes) {
        std::lock_guard guard(lock_);
        log_.append(bytes);
        return roomForARead();
      });
  const bool got = read.bytes > 0;
  const bool ended = read.ended;
  if (got || ended) handOut(ended);
  if (ended) {
    outputEnded();
    return;
  }
  updateEvents();
}

// Reactor thread. Hands new output on at once when nothing went out within the hold window
// or the output ended; within the window, to clients once a frame's worth is held and to the
// screen once a slice is, and the rest when the window closes.
void Terminal::handOut(bool now) {
  const bool windowOpen = io_->holdTimer != 0;
  bool feed;
  {
    std::lock_guard guard(lock_);
    const std::uint64_t end = log_.end();
    const std::size_t cap = std::min(kFrameCap, log_.capacity() / 4);
    if (clients_.empty()) {
      fannedOut_ = end;
    } else if (now || !windowOpen || end - fannedOut_ >= cap) {
      fanOutLocked();
    }
    feed = now || !windowOpen || end - screenOffset_ >= kFeedSlice;
  }
  if (feed) scheduleFeed();
  if (windowOpen || now) return;
  http::IoReactor& reactor = services_.reactor;
  io_->holdTimer = reactor.addTimer(reactor.now() + kHoldWindow, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->io_) return;
    self->io_->holdTimer = 0;
    bool held;
    {
      std::lock_guard guard(self->lock_);
      held = self->log_.end() > std::min(self->fannedOut_, self->screenOffset_);
    }
    // Nothing came in the window: the next output goes out at once.
    if (held) self->handOut(false);
  });
}

void Terminal::flushInput() {
  if (!io_ || !io_->pty) return;
  {
    std::lock_guard guard(inputLock_);
    io_->pendingInput += input_;
    input_.clear();
    inputPosted_ = false;
  }
  std::size_t written = 0;
  std::string& pending = io_->pendingInput;
  while (written < pending.size()) {
    auto wrote = io_->pty->write(std::string_view(pending).substr(written));
    if (wrote.isError()) {
      written = pending.size();  // the terminal is gone: the rest is dropped
      break;
    }
    if (wrote.value() == 0) break;  // full: EPOLLOUT says when it takes more
    written += wrote.value();
  }
  pending.erase(0, written);
  {
    std::lock_guard guard(inputLock_);
    inputQueued_ -= std::min(written, inputQueued_);
  }
  updateEvents();
}

void Terminal::childEnded() {
  // Unwatched before the reap, which closes the pidfd: another thread may be given its
  // number at once, and an unwatch after the close would take that file out of the reactor.
  services_.reactor.unwatch(io_->pidToken);
  io_->pidToken = 0;
  auto exit = io_->pty->reap();
  if (!exit) {
    // A readable pidfd means the child ended; should it not have, keep waiting for it.
    if (io_->pty->pidfd() >= 0) {
      io_->pidToken = services_.reactor.watch(io_->pty->pidfd(), EPOLLIN, [weak = weak_from_this()](std::uint32_t) {
        if (auto self = weak.lock()) self->childEnded();
      });
    }
    return;
  }
  {
    std::lock_guard guard(inputLock_);
    accepting_ = false;
    input_.clear();
    inputQueued_ = 0;
  }
  {
    std::lock_guard guard(lock_);
    exit_ = *exit;
    settled_.notify_all();
  }
  if (io_->outputOpen) {
    // What the child left running on its terminal ends with it.
    afterReactor(kOutputDrain, [](Terminal& self) {
      if (self.io_->outputOpen) self.io_->pty->signalGroup(SIGKILL);
    });
    afterReactor(kOutputCut, [](Terminal& self) { self.outputEnded(); });
  } else {
    io_->pty->signalGroup(SIGKILL);  // as in outputEnded: the output ended first
  }
  maybeDeliverExit();
}

void Terminal::outputEnded() {
  if (!io_->outputOpen) return;
  io_->outputOpen = false;
  bool childGone;
  {
    std::lock_guard guard(lock_);
    ended_ = true;
    childGone = exit_.has_value();
    settled_.notify_all();
  }
  // The child has ended and nothing holds its terminal any more: what it left running
  // elsewhere (a descendant that left its group) ends with it too.
  if (childGone) io_->pty->signalGroup(SIGKILL);
  io_->pendingInput.clear();
  updateEvents();
  maybeDeliverExit();
}

void Terminal::afterReactor(std::chrono::milliseconds delay, std::function<void(Terminal&)> job) {
  services_.reactor.post([weak = weak_from_this(), delay, job = std::move(job)]() mutable {
    auto self = weak.lock();
    if (!self || !self->io_) return;
    http::IoReactor& reactor = self->services_.reactor;
    self->io_->timers.push_back(
        reactor.addTimer(reactor.now() + delay, [weak, job = std::move(job)] {
          if (auto self = weak.lock(); self && self->io_) job(*self);
        }));
  });
}

// ---- Clients ----

void Terminal::fanOutLocked() {
  // Most clients are at the same offset: one frame each distinct offset, shared.
  std::uint64_t frameFrom = 0;
  std::shared_ptr<const std::string> frame;
  const std::uint64_t end = log_.end();
  for (Client& client : clients_) {
    if (client.waiting || client.offset >= end) continue;
    if (client.socket->aboveHighWatermark() || client.offset < log_.begin()) {
      client.waiting = true;  // clientDrained carries on
      continue;
    }
    if (!frame || frameFrom != client.offset) {
      frameFrom = client.offset;
      frame = outputFrame(options_.id, log_, frameFrom, static_cast<std::size_t>(end - frameFrom));
    }
    client.socket->sendShared(frame, frame->size());
    client.offset = end;
  }
  fannedOut_ = end;
  std::erase_if(clients_, [](const Client& client) { return client.socket->isClosed(); });
}

void Terminal::sendRangeLocked(Client& client) {
  const std::uint64_t end = log_.end();
  if (client.offset >= end) return;
  auto frame = outputFrame(options_.id, log_, client.offset,
                           static_cast<std::size_t>(end - client.offset));
  client.socket->sendShared(frame, frame->size());
  client.offset = end;
}

void Terminal::subscribe(const base::Uuid& id, std::shared_ptr<http::ServerWebSocket> socket) {
  std::lock_guard guard(lock_);
  std::erase_if(clients_, [&](const Client& client) { return client.id == id; });
  const std::string replay = log_.replay();
  auto frame = http::ServerWebSocket::sharedBinaryFrame(idBytes(options_.id), replay);
  socket->sendShared(frame, frame->size());
  clients_.push_back(Client{.id = id, .socket = std::move(socket), .offset = log_.end()});
}

void Terminal::unsubscribe(const base::Uuid& id) {
  std::lock_guard guard(lock_);
  std::erase_if(clients_, [&](const Client& client) { return client.id == id; });
}

void Terminal::clientDrained(const base::Uuid& id) {
  auto find = [&]() -> Client* {
    for (Client& client : clients_)
      if (client.id == id) return &client;
    return nullptr;
  };
  // The screen moves on while its snapshot is taken; the log then may no longer hold the
  // output after it. A few tries always catch up (the screen is at most a log behind).
  for (int attempt = 0; attempt < 4; ++attempt) {
    {
      std::lock_guard guard(lock_);
      Client* client = find();
      if (!client || !client->waiting) return;
      if (client->offset >= log_.begin()) {
        client->waiting = false;
        sendRangeLocked(*client);
        return;
      }
    }
    // Cut loose: what it missed is gone. It gets the screen as it is now instead.
    const HeadlessScreen::Snapshot snapshot = screen_.snapshot();
    std::lock_guard guard(lock_);
    Client* client = find();
    if (!client || !client->waiting) return;
    if (snapshot.fed < log_.begin()) continue;
    auto frame = http::ServerWebSocket::sharedBinaryFrame(idBytes(options_.id), snapshot.bytes);
    client->socket->sendShared(frame, frame->size());
    client->offset = snapshot.fed;
    client->waiting = false;
    ++snapshotsSent_;
    sendRangeLocked(*client);
    return;
  }
}

// ---- The screen ----

void Terminal::scheduleFeed() {
  {
    std::lock_guard guard(lock_);
    if (feeding_ || screenOffset_ >= log_.end()) return;
    feeding_ = true;
  }
  services_.pool.run([weak = weak_from_this()] { feedScreen(weak); });
}

// On a pool thread. The terminal is held only for one slice at a time, so destroying it
// stops the feeding at the next slice instead of after the whole backlog.
void Terminal::feedScreen(const std::weak_ptr<Terminal>& weak) {
  std::string slice;
  while (true) {
    auto self = weak.lock();
    if (!self || self->stopping_) return;
    slice.clear();
    std::uint64_t from;
    {
      std::lock_guard guard(self->lock_);
      from = self->screenOffset_;
      if (from >= self->log_.end()) {
        self->feeding_ = false;
        self->settled_.notify_all();
      } else {
        self->log_.copy(from, kFeedSlice, slice);
      }
    }
    if (slice.empty()) {
      self->maybeDeliverExit();
      return;
    }
    self->screen_.feed(slice);
    bool resume = false;
    {
      std::lock_guard guard(self->lock_);
      self->screenOffset_ = from + slice.size();
      if (self->paused_ && self->log_.end() - self->screenOffset_ <= self->log_.capacity() / 4) {
        self->paused_ = false;
        resume = true;
      }
    }
    if (resume) {
      self->services_.reactor.post([weak] {
        if (auto terminal = weak.lock(); terminal && terminal->io_) {
          terminal->updateEvents();
          terminal->readable();
        }
      });
    }
  }
}

void Terminal::maybeDeliverExit() {
  platform::PtyExit exit;
  {
    std::lock_guard guard(lock_);
    if (!ended_ || !exit_ || exitDelivered_ || screenOffset_ < log_.end()) return;
    exitDelivered_ = true;
    exit = *exit_;
  }
  deliverExit(exit);
}

void Terminal::deliverExit(platform::PtyExit exit) {
  services_.owner.post([weak = weak_from_this(), exit] {
    auto self = weak.lock();
    if (self && self->callbacks_.onExit) self->callbacks_.onExit(exit);
  });
}

// ---- Input, size, end ----

bool Terminal::write(std::string_view bytes) {
  if (bytes.empty()) return true;
  bool post;
  {
    std::lock_guard guard(inputLock_);
    if (!accepting_ || inputQueued_ + bytes.size() > maxQueuedInput) return false;
    input_ += bytes;
    inputQueued_ += bytes.size();
    post = !inputPosted_;
    inputPosted_ = true;
  }
  if (post) {
    services_.reactor.post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->io_) self->flushInput();
    });
  }
  return true;
}

platform::Pty::Size Terminal::resize(int columns, int rows) {
  const auto size = platform::Pty::clamp(columns, rows);
  std::lock_guard guard(sizeLock_);
  intended_ = size;
  applySizeLocked(nudging_ ? platform::Pty::Size{size.columns - 1, size.rows} : size);
  return size;
}

void Terminal::applySizeLocked(platform::Pty::Size size) {
  size = platform::Pty::clamp(size.columns, size.rows);
  if (platform::Pty* pty = pty_.load()) pty->resize(size.columns, size.rows);
  screen_.resize(size.columns, size.rows);
}

platform::Pty::Size Terminal::size() const {
  const auto size = screen_.size();
  return {size.columns, size.rows};
}

void Terminal::nudge() {
  {
    std::lock_guard guard(sizeLock_);
    // A nudge inside another is part of it: the first one's end gives the size back.
    if (nudging_) return;
    nudging_ = true;
    applySizeLocked({intended_.columns - 1, intended_.rows});
  }
  afterReactor(std::chrono::milliseconds(80), [](Terminal& self) {
    std::lock_guard guard(self.sizeLock_);
    self.nudging_ = false;
    self.applySizeLocked(self.intended_);
  });
}

void Terminal::terminate(std::chrono::milliseconds grace) {
  if (!running()) return;
  // Set before running() turns true and kept until the terminal goes.
  pty_.load()->signalGroup(SIGHUP);
  afterReactor(grace, [](Terminal& self) {
    if (self.io_->pty && !self.io_->pty->reaped()) self.io_->pty->signalGroup(SIGKILL);
  });
}

base::Task<void> Terminal::endAll(std::vector<std::shared_ptr<Terminal>> terminals,
                                  std::chrono::milliseconds grace, std::chrono::milliseconds limit) {
  for (const auto& terminal : terminals) terminal->terminate(grace);
  base::Clock& clock = base::Executor::current()->clock();
  const auto deadline = clock.steadyNow() + limit;
  while (clock.steadyNow() < deadline) {
    if (std::none_of(terminals.begin(), terminals.end(),
                     [](const auto& terminal) { return terminal->running(); }))
      co_return;
    if (co_await base::sleepFor(std::chrono::milliseconds(50)) == base::SleepEnd::Cancelled) co_return;
  }
}

std::string Terminal::replay() const {
  std::lock_guard guard(lock_);
  return log_.replay();
}

Terminal::Stats Terminal::stats() const {
  std::lock_guard guard(lock_);
  return Stats{.read = log_.end(),
               .screenFed = screenOffset_,
               .logStored = log_.stored(),
               .readingPaused = paused_,
               .clients = clients_.size(),
               .snapshotsSent = snapshotsSent_};
}

void Terminal::settle() {
  std::unique_lock guard(lock_);
  settled_.wait(guard, [&] { return stopping_ || screenOffset_ >= log_.end(); });
}

}  // namespace varnel::kit
