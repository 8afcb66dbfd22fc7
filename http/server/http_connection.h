#pragma once
// HTTPConnection: the answer-once handle of one request's connection.
//
//   void handle(std::shared_ptr<HTTPConnection> connection, HTTPServer::Request request) {
//     if (!connection->isLoopback()) return connection->respond(Response::text("...", 403));
//     holdings.park(connection);                        // answer later, from any thread
//     connection->onHangUp([weak] { ... });             // the caller went away
//   }
//
// Exactly one of respond, respondThen, finish, takeSocket and the WebSocket upgrade acts; the others do
// nothing afterwards. Answering queues the bytes; the reactor writes them and closes.
//
// Thread safety: thread-safe. `waitUntilClosed` blocks (on the reactor thread it only
// reports `hasHungUp`); `takeSocket` waits for the reactor (on the reactor thread it acts at
// once); `closed` is for tasks and resumes on the task's executor.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/async/waiters.h"
#include "http/server/http_server.h"
#include "http/server/response_stream.h"
#include "http/io/socket.h"

namespace varnel::http {

class HTTPConnection : public std::enable_shared_from_this<HTTPConnection> {
 public:
  // Made by the server for each complete request.
  HTTPConnection(std::weak_ptr<detail::ServerCore> core, std::uint64_t id,
                 std::optional<std::string> remoteAddress);
  // Dropped unanswered: answered 500 "응답 없음".
  ~HTTPConnection();
  HTTPConnection(const HTTPConnection&) = delete;
  HTTPConnection& operator=(const HTTPConnection&) = delete;

  // Answers and closes; ignored once done.
  void respond(const HTTPServer::Response& response);
  // Answers as respond does, then runs `followUp` on this thread, once, whether or not this
  // call answered (already answered, taken, hung up, or the server gone). On the reactor
  // thread the answer is written before `followUp` runs (what the socket takes at once), so
  // work the answer does not wait for adds nothing to its latency; elsewhere it is queued
  // for the reactor first.
  void respondThen(const HTTPServer::Response& response, const std::function<void()>& followUp);
  // Answers with `head` (its body ignored) and the Content-Length `contentLength`, then a
  // body streamed through the returned ResponseStream (with BodyFollows::No, as for HEAD,
  // nothing follows the head). Null when already answered.
  enum class BodyFollows { Yes, No };
  std::shared_ptr<ResponseStream> respondStream(const HTTPServer::Response& head,
                                                std::uint64_t contentLength, BodyFollows follows);
  // The same with the body's first bytes, `first` (as ResponseStream::queueFile takes
  // them), handed to the reactor in the head's job: they leave with it, without another
  // wake-up of the reactor between them. The stream goes on after them.
  std::shared_ptr<ResponseStream> respondStream(const HTTPServer::Response& head, std::uint64_t contentLength,
                                                FileSegment first);
  // Answers with `bytes`, a whole HTTP answer as another server gave it (a proxy passing it
  // on; it must say "Connection: close"), written as respond writes, then closes. Ignored
  // once done.
  void respondRaw(std::string bytes);
  // The reactor the connection is served on, for a descriptor a handler watches beside it
  // (a proxy's connection onward); null once the server is gone.
  IoReactor* reactor() const;
  // Answers 500 "응답 없음" unless already done.
  void finish();
  const std::optional<std::string>& remoteAddress() const { return remoteAddress_; }
  // True when the peer's address begins with "127.".
  bool isLoopback() const;
  bool isFinished() const;
  // Never blocks: the peer has hung up (closed, reset or shut its side).
  bool hasHungUp() const;
  // Calls `callback` on the reactor thread once the peer hangs up (at once, on the reactor,
  // when it already has). Not called after the connection is answered or taken.
  void onHangUp(std::function<void()> callback);
  // Blocks up to `timeout` seconds: true as soon as the peer has hung up. Not for the
  // reactor thread (returns hasHungUp() there).
  bool waitUntilClosed(double timeout);
  // For tasks: true as soon as the peer has hung up, false once `timeout` of the task's
  // executor clock has passed (or the task is cancelled).
  base::Task<bool> closed(base::Clock::Duration timeout);
  // Takes the raw connection out of the reactor as a blocking Socket (bytes that arrived
  // after the request are read from it first); nothing when already done or gone.
  std::shared_ptr<Socket> takeSocket();

  // The server's side (reactor thread).
  void markHungUp();
  std::uint64_t id() const { return id_; }
  // Test-and-set of `done`: true for the one caller that may act.
  bool claim();
  const std::weak_ptr<detail::ServerCore>& core() const { return core_; }

 private:
  const std::weak_ptr<detail::ServerCore> core_;
  const std::uint64_t id_;
  const std::optional<std::string> remoteAddress_;
  // Claims and hands the answer's bytes to the server (`now`: written before returning on
  // the reactor thread).
  void answer(const HTTPServer::Response& response, bool now);
  mutable std::mutex lock_;
  std::condition_variable hungUpSignal_;
  bool done_ = false;                              // guarded by lock_
  bool hungUp_ = false;                            // guarded by lock_
  std::vector<std::function<void()>> onHangUp_;    // guarded by lock_
  base::Waiters<int> hangUpWaiters_;
};

}  // namespace varnel::http
