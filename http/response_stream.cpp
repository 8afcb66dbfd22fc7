/*
 * Hands body pieces to the server core and suspends the writer while more than lowMark bytes are
 * unsent, until progressed() or markClosed() wakes it.
 */
#include "http/response_stream.h"

#include <chrono>

#include "base/async/executor.h"
#include "http/server_core.h"

namespace varnel::http {

ResponseStream::ResponseStream(std::weak_ptr<detail::ServerCore> core, std::uint64_t id)
    : core_(std::move(core)), id_(id) {}

ResponseStream::~ResponseStream() { end(); }

base::Task<bool> ResponseStream::write(std::string piece) {
  if (closed_) co_return false;
  auto core = core_.lock();
  if (!core) co_return false;
  // Counted before the hand-over: if written_ overtook queued_, the unsigned difference would wrap
  // into a huge backlog.
  queued_ += piece.size();
  core->streamWrite(id_, std::move(piece));
  // A suspended write must not keep the core alive.
  core.reset();
  auto& clock = base::Executor::current()->clock();
  while (!closed_ && queued_.load() - written_.load() > lowMark) {
    // Taken before the second look, so a notify between that look and the wait is not lost.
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
  if (auto core = core_.lock()) core->streamEnd(id_);
}

void ResponseStream::progressed(std::uint64_t written) {
  written_ = written;
  if (queued_.load() - written <= lowMark) progress_.notify(0);
}

void ResponseStream::markClosed() {
  // Set before the notify, so a woken write() returns false.
  closed_ = true;
  progress_.notify(0);
}

}  // namespace varnel::http
