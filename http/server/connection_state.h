#pragma once
// Conn: one accepted connection as the server's reactor side keeps it (where its request
// stands, its input and output, its deadlines, the handle or WebSocket a handler was given),
// shared by the server's connections, parked requests and upgrades. Internal to http/server.
//
// Thread safety: reactor thread only.

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/files/unique_fd.h"
#include "http/io/io_reactor.h"
#include "http/parse/chunked_decoder.h"
#include "http/parse/http_request_parser.h"
#include "http/websocket/websocket_codec.h"

namespace varnel::http {

class HTTPConnection;
class ResponseStream;
class ServerWebSocket;

namespace detail {

using TimePoint = IoReactor::TimePoint;

inline TimePoint::duration seconds(double value) {
  return std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(value));
}

inline constexpr TimePoint kNever = TimePoint::max();

// What every connection is watched for; EPOLLOUT joins once a write is refused.
inline constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

struct Mark {
  std::uint64_t end;       // cumulative output offset where the entry ends
  std::size_t count;       // payload bytes counted against the WebSocket limit
  bool closeAfter;
  bool pong = false;
  bool message = false;  // a message the WebSocket counts among those waiting
};

// One piece of a connection's output: bytes of its own, a frame shared with other
// connections (terminal output sent to many clients is encoded once), or `fileCount` bytes
// of a file from `fileOffset`, which the kernel sends from its page cache (no copy held).
struct OutChunk {
  std::string owned;
  std::shared_ptr<const std::string> shared;
  bool pong = false;
  std::shared_ptr<const base::UniqueFd> file;
  std::uint64_t fileOffset = 0;
  std::uint64_t fileCount = 0;
  std::string_view bytes() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
  std::uint64_t size() const { return file ? fileCount : bytes().size(); }
};

struct Conn {
  enum class State { Head, Body, Handling, Answering, Lingering, WebSocket };

  std::uint64_t id = 0;
  int fd = -1;
  std::uint64_t token = 0;
  std::optional<std::string> remote;
  State state = State::Head;
  bool closed = false;
  bool watchingWrites = false;  // EPOLLOUT in the epoll set (after a refused write)
  bool drained = false;         // the last read ended with the kernel's queue empty
  bool readContinues = false;   // a job will read on (the last read stopped at its turn's share)
  std::uint32_t continuedEvents = 0;  // the hang-up events that job acts on

  HeadBuffer headIn;  // the head while it arrives; `in` takes its bytes once it has ended
  std::string in;
  HTTPRequestParser::Head head;
  std::optional<ChunkedDecoder> chunked;
  TimePoint headDeadline = kNever;
  TimePoint idleDeadline = kNever;
  TimePoint bodyDeadline = kNever;  // the whole body, however steadily it comes
  TimePoint windowEnd = kNever;
  std::size_t windowBytes = 0;
  std::size_t windowNeed = 0;
  bool inputCapped = false;

  std::deque<OutChunk> out;
  std::size_t outFront = 0;  // bytes of out.front() already written
  std::uint64_t queuedTotal = 0;
  std::uint64_t writtenTotal = 0;
  TimePoint writeSince = kNever;  // last progress while output is waiting
  TimePoint lingerDeadline = kNever;
  TimePoint graceDeadline = kNever;

  std::weak_ptr<HTTPConnection> connection;
  std::shared_ptr<ServerWebSocket> socket;
  WebSocketReader reader;
  std::deque<Mark> marks;
  std::uint64_t handshakeEnd = 0;  // queuedTotal where the 101 ends
  bool closeWhenWritten = false;
  bool readPaused = false;  // WebSocket: inbound bytes stay in the kernel
  bool writeIdleApplies = true;  // the write deadline cuts it (a WebSocket's owner may opt out)
  // Probation (not logged in yet): the message cap, the login deadline, and the bytes of
  // half-received messages counted in the server's total.
  std::size_t probationCap = 0;  // 0: not on probation
  TimePoint loginDeadline = kNever;
  std::size_t heldCounted = 0;

  // A streamed answer: the body after the head comes in pieces.
  std::shared_ptr<ResponseStream> stream;
  std::uint64_t bodyFrom = 0;   // queuedTotal where the body begins
  std::uint64_t bodyLeft = 0;   // body bytes still to come
  bool fileSendBuffer = false;  // the send buffer was set for a file's bytes
  bool corked = false;  // TCP_CORK set while a file's bytes are queued (see Connections::flush)

  std::uint64_t timer = 0;
  TimePoint timerDue = kNever;

  bool hasOutput() const { return !out.empty(); }
};

}  // namespace detail
}  // namespace varnel::http
