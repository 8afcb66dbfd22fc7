#pragma once
// ResponseStream: the body of one answer, written piece by piece by a task, with bounded
// memory: a write resumes only once the connection has sent all but `lowMark` bytes of
// what is queued, so a client that reads slowly (or not at all) holds at most about one
// piece and the low mark of ours. The head went out first with the body's real
// Content-Length (HTTPConnection::respondStream).
//
//   auto stream = connection->respondStream(head, fileSize, BodyFollows::Yes);
//   while (auto piece = co_await offThread([&] { return readNext(file); })) {
//     if (!co_await stream->write(std::move(*piece))) co_return;   // the client is gone
//   }
//
// A file's bytes go without a copy of ours: writeFile queues a segment of the file that the
// reactor hands to sendfile, from the page cache straight to the socket. The reactor must
// never wait for the disk, so a segment is only what the page cache holds
// (base::cachedLength); the rest is read on a pool and written as a piece.
//
// A body that ends short of its Content-Length (end() early, or the stream dropped) closes
// the connection: the client sees a cut body, never a wrong one. The server's write
// deadline (`writeIdle`) still cuts a client that takes nothing.
//
// Thread safety: thread-safe; write is for tasks and resumes on the task's executor, one
// write at a time.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/async/waiters.h"
#include "base/files/unique_fd.h"

namespace varnel::http {

namespace detail {
class ServerCore;
}

// `count` bytes of `file` from `offset`, all of them in the page cache.
struct FileSegment {
  std::shared_ptr<const base::UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
};

class ResponseStream {
 public:
  static constexpr std::size_t lowMark = 256 << 10;

  // `bodyLength`: the body's bytes after the head, `queued` of them queued with it.
  ResponseStream(std::weak_ptr<detail::ServerCore> core, std::uint64_t id, std::uint64_t bodyLength,
                 std::uint64_t queued = 0);
  // Ends the body where it stands.
  ~ResponseStream();
  ResponseStream(const ResponseStream&) = delete;
  ResponseStream& operator=(const ResponseStream&) = delete;

  // Queues `piece` and waits until no more than `lowMark` bytes are left unsent. False
  // when the connection has closed (stop writing).
  base::Task<bool> write(std::string piece);
  // Queues `count` bytes of `file` from `offset`, all of them in the page cache, and waits
  // as write does. The file is read when the client takes the bytes: one that shrank by
  // then ends the body short (the connection closes), as does a read error.
  base::Task<bool> writeFile(std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset, std::uint64_t count);
  // writeFile's queueing alone, from any thread (a pool job that opened the file hands its
  // first segment to the reactor itself, a hop fewer before the first byte); drained() then
  // waits as writeFile does. False when the connection has closed.
  bool queueFile(std::shared_ptr<const base::UniqueFd> file, std::uint64_t offset, std::uint64_t count);
  // Waits until no more than `lowMark` bytes are left unsent; false once closed.
  base::Task<bool> drained();
  // A buffer of a piece already sent, emptied, to read the next piece into (an empty string
  // when none has come back yet): a stream then goes on with two buffers instead of a new
  // allocation per piece, which the allocator's per-thread pools would keep around.
  std::string takeSpare();
  // The body is complete (or cut here); idempotent. Once the whole body is queued the
  // reactor has nothing to cut, and no job is posted.
  void end();
  bool isClosed() const { return closed_.load(); }

  // The reactor's side: body bytes written so far; the connection closed.
  void progressed(std::uint64_t written);
  void markClosed();
  // A sent piece's buffer, kept when it is large and fewer than two are kept.
  void recycle(std::string piece);
  // Holds `held` for the stream's life, which the connection shares until it is closed: what
  // a writer that queued the whole body keeps for as long as its answer is under way, with no
  // task waiting for the stream to drain.
  void keep(std::shared_ptr<void> held);

 private:
  const std::weak_ptr<detail::ServerCore> core_;
  const std::uint64_t id_;
  const std::uint64_t bodyLength_;
  std::atomic<std::uint64_t> queued_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  base::Waiters<int> progress_;
  std::mutex sparesLock_;
  std::vector<std::string> spares_;
  std::shared_ptr<void> kept_;  // guarded by sparesLock_
};

}  // namespace varnel::http
