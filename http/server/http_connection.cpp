/*
 * Gives a request's handler one chance to answer and lets it learn that the peer has gone. Each
 * way of answering first passes claim(), which sets done_ under lock_, then locks the weak core
 * and hands it the result under id_. The core is reached only after the claim, so a handle whose
 * server is gone still counts as finished. Hang-up state is separate: markHungUp() records it once
 * and wakes blocked threads, waiting tasks and registered callbacks.
 */
#include "http/server/http_connection.h"

#include <algorithm>
#include <chrono>

#include "base/async/executor.h"

#include "http/server/response_stream.h"
#include "http/server/server_core.h"

namespace varnel::http {

HTTPConnection::HTTPConnection(std::weak_ptr<detail::ServerCore> core, std::uint64_t id,
                               std::optional<std::string> remoteAddress)
    : core_(std::move(core)), id_(id), remoteAddress_(std::move(remoteAddress)) {}

HTTPConnection::~HTTPConnection() { finish(); }

bool HTTPConnection::claim() {
  std::lock_guard guard(lock_);
  if (done_) return false;
  done_ = true;
  onHangUp_.clear();
  return true;
}

void HTTPConnection::respond(const HTTPServer::Response& response) { answer(response, false); }

void HTTPConnection::respondThen(const HTTPServer::Response& response,
                                 const std::function<void()>& followUp) {
  answer(response, true);
  if (followUp) followUp();
}

void HTTPConnection::answer(const HTTPServer::Response& response, bool now) {
  if (!claim()) return;
  auto core = core_.lock();
  if (!core) return;
  std::string bytes = response.head();
  bytes += response.body;
  if (now)
    core->answerNow(id_, std::move(bytes));
  else
    core->answer(id_, std::move(bytes));
}

void HTTPConnection::respondRaw(std::string bytes) {
  if (!claim()) return;
  if (auto core = core_.lock()) core->answerNow(id_, std::move(bytes));
}

IoReactor* HTTPConnection::reactor() const {
  auto core = core_.lock();
  return core ? core->reactor() : nullptr;
}

std::shared_ptr<ResponseStream> HTTPConnection::respondStream(const HTTPServer::Response& head,
                                                              std::uint64_t contentLength,
                                                              BodyFollows follows) {
  if (!claim()) return nullptr;
  auto core = core_.lock();
  if (!core) return nullptr;
  // The head announces contentLength either way, only the stream's length changes: for 5000 with
  // No, the client reads "5000" and the stream expects 0 bytes.
  const std::uint64_t body = follows == BodyFollows::Yes ? contentLength : 0;
  auto stream = std::make_shared<ResponseStream>(core_, id_, body);
  core->streamStart(id_, head.head(contentLength), body, stream, {});
  return stream;
}

std::shared_ptr<ResponseStream> HTTPConnection::respondStream(const HTTPServer::Response& head,
                                                              std::uint64_t contentLength, FileSegment first) {
  if (!claim()) return nullptr;
  auto core = core_.lock();
  if (!core) return nullptr;
  // Cut before both uses, so the stream's count of bytes already queued matches what the reactor
  // gets: a 1 MiB segment with 70000 announced counts as 70000 in both.
  first.count = std::min(first.count, contentLength);
  auto stream = std::make_shared<ResponseStream>(core_, id_, contentLength, first.count);
  core->streamStart(id_, head.head(contentLength), contentLength, stream, std::move(first));
  return stream;
}

void HTTPConnection::finish() {
  respond(HTTPServer::Response::text("응답 없음", 500));
}

bool HTTPConnection::isLoopback() const {
  // A missing address or an IPv6 one gives false.
  return remoteAddress_ && remoteAddress_->starts_with("127.");
}

bool HTTPConnection::isFinished() const {
  std::lock_guard guard(lock_);
  return done_;
}

bool HTTPConnection::hasHungUp() const {
  std::lock_guard guard(lock_);
  return hungUp_;
}

void HTTPConnection::markHungUp() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard guard(lock_);
    if (hungUp_) return;
    hungUp_ = true;
    // Swapped out so they run without lock_, which is not recursive: a callback may call
    // respond(), which locks it again.
    callbacks.swap(onHangUp_);
  }
  hungUpSignal_.notify_all();
  hangUpWaiters_.notify(0);
  for (auto& callback : callbacks) callback();
}

void HTTPConnection::onHangUp(std::function<void()> callback) {
  {
    std::lock_guard guard(lock_);
    // Once done, the callback is dropped, in line with claim() clearing those already registered.
    if (done_) return;
    if (!hungUp_) {
      onHangUp_.push_back(std::move(callback));
      return;
    }
  }
  // Already gone: still call it on the reactor thread, as promised.
  auto core = core_.lock();
  if (core && core->reactor()) core->reactor()->post(std::move(callback));
}

bool HTTPConnection::waitUntilClosed(double timeout) {
  auto core = core_.lock();
  // Blocking here would hold up the very thread that reports hang-ups.
  if (core && core->reactor() && core->reactor()->isReactorThread()) return hasHungUp();
  // Lets go of the server before sleeping, so a long wait does not keep it alive.
  core.reset();
  std::unique_lock guard(lock_);
  if (timeout <= 0) return hungUp_;
  return hungUpSignal_.wait_for(guard, std::chrono::duration<double>(timeout), [this] { return hungUp_; });
}

base::Task<bool> HTTPConnection::closed(base::Clock::Duration timeout) {
  // Keeps this connection alive for the whole wait.
  std::shared_ptr<HTTPConnection> self = shared_from_this();
  const base::Clock::SteadyTime deadline = base::Executor::current()->clock().steadyNow() + timeout;
  // Read before the flag is checked: a hang-up landing between the check and the wait then shows
  // as a count past `since` and is not missed.
  const std::int64_t since = hangUpWaiters_.notifiedCount();
  if (hasHungUp()) co_return true;
  co_await hangUpWaiters_.wait(0, deadline, base::WaitOptions{.since = since});
  // The flag decides, not how the wait ended, so a hang-up that coincides with the timeout still
  // gives true.
  co_return hasHungUp();
}

std::shared_ptr<Socket> HTTPConnection::takeSocket() {
  // The claim stays spent even if take() yields nothing; no answer can follow.
  if (!claim()) return nullptr;
  auto core = core_.lock();
  if (!core) return nullptr;
  auto taken = core->take(id_);
  if (!taken) return nullptr;
  return Socket::adopt(taken->fd, remoteAddress_, std::move(taken->pending));
}

}  // namespace varnel::http
