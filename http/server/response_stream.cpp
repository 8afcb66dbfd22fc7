/*
 * Paces the writer of a streamed body against the connection that sends it. Writers add to
 * `queued_` and pass the bytes to the core; the reactor reports its running total through
 * `progressed`, and the gap between the two decides whether `drained` waits. Closing sets a flag
 * and wakes the same waiters. Sent buffers come back through `recycle` for `takeSpare`, under a
 * separate lock.
 */
#include "http/server/response_stream.h"

#include <chrono>

#include "base/async/executor.h"
#include "http/server/server_core.h"

namespace varnel::http {

ResponseStream::ResponseStream(std::weak_ptr<detail::ServerCore> core, std::uint64_t id, std::uint64_t bodyLength,
                               std::uint64_t queued)
    : core_(std::move(core)), id_(id), bodyLength_(bodyLength), queued_(queued) {}

ResponseStream::~ResponseStream() { end(); }

base::Task<bool> ResponseStream::write(std::string piece) {
  if (closed_) co_return false;
  auto core = core_.lock();
  if (!core) co_return false;
  // Counted before the job is posted: were the reactor to report the piece first, `queued_ -
  // written_` would wrap to a huge unsigned value.
  queued_ += piece.size();
  core->streamWrite(id_, std::move(piece));
  // The wait may be long and must not keep the server's core alive.
  core.reset();
  auto waiting = drained();
  co_return co_await waiting;
}

base::Task<bool> ResponseStream::writeFile(std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                                           std::uint64_t count) {
  if (!queueFile(std::move(file), offset, count)) co_return false;
  auto waiting = drained();
  co_return co_await waiting;
}

bool ResponseStream::queueFile(std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset,
                               std::uint64_t count) {
  if (closed_) return false;
  auto core = core_.lock();
  if (!core) return false;
  queued_ += count;
  core->streamFile(id_, std::move(file), offset, count);
  return true;
}

base::Task<bool> ResponseStream::drained() {
  auto& clock = base::Executor::current()->clock();
  while (!closed_ && queued_.load() - written_.load() > lowMark) {
    // Read before the second check and given to the wait, so that a notification arriving in
    // between still ends it. The hour's timeout merely sends the loop round to check again.
    const std::int64_t since = progress_.notifiedCount();
    if (closed_ || queued_.load() - written_.load() <= lowMark) break;
    const auto end = co_await progress_.wait(0, clock.steadyNow() + std::chrono::hours(1),
                                             base::WaitOptions{.since = since});
    if (end == base::WaitEnd::Cancelled || end == base::WaitEnd::Closed) co_return false;
  }
  co_return !closed_;
}

void ResponseStream::end() {
  if (ended_.exchange(true)) return;
  // The jobs that queued the whole body run before any later one: nothing to cut short.
  if (queued_.load() >= bodyLength_) return;
  if (auto core = core_.lock()) core->streamEnd(id_);
}

void ResponseStream::progressed(std::uint64_t written) {
  written_ = written;
  // `written` is a running total. With 700 KiB queued, 400 written leaves 300 and wakes nobody;
  // 444 leaves 256, exactly the mark, and does.
  if (queued_.load() - written <= lowMark) progress_.notify(0);
}

std::string ResponseStream::takeSpare() {
  std::lock_guard guard(sparesLock_);
  if (spares_.empty()) return {};
  std::string spare = std::move(spares_.back());
  spares_.pop_back();
  spare.clear();
  return spare;
}

void ResponseStream::recycle(std::string piece) {
  // Below this a buffer is a head or a short last piece: not worth keeping.
  constexpr std::size_t kWorthKeeping = 64 << 10;
  if (piece.capacity() < kWorthKeeping) return;
  std::lock_guard guard(sparesLock_);
  if (spares_.size() < 2) spares_.push_back(std::move(piece));
}

void ResponseStream::keep(std::shared_ptr<void> held) {
  std::lock_guard guard(sparesLock_);
  kept_ = std::move(held);
}

void ResponseStream::markClosed() {
  // Set before the notification, so a woken `drained` sees it and returns false.
  closed_ = true;
  progress_.notify(0);
}

}  // namespace varnel::http
